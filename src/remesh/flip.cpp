#include "flip.hpp"

#include "parallel.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

namespace qn {

namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t PIECE = 4096;        // edges, candidates
constexpr std::size_t FOLD_PIECE = 2048;   // fold pairs
constexpr double MIN_SCORE = 1e-9;

struct FlipCandidate {
    double score;
    std::uint32_t edge;
};

// The faces round a flip: [0] (a, b, c), [1] (b, a, d), then the faces
// across (a, d) from [1], (a, c) from [0], (b, d) from [1], (b, c) from [0].
using FlipNeighbourhood = std::array<std::uint32_t, 6>;

struct FlipRecord {
    std::uint32_t edge;
    FlipNeighbourhood ids;
};

struct AcceptedFlip {
    std::uint64_t key;
    std::uint32_t index;
};

// Two faces that share an edge once the flip is made, and the flip's place
// in the round. (The collapse keeps fold records of its own.)
struct FlipFold {
    std::uint32_t first, second, flip;
};

std::uint32_t face_of(std::uint32_t corner) noexcept { return corner / 3; }

std::uint32_t first_face(const EdgeTable& t, std::size_t e) noexcept { return face_of(t.half_edges[t.starts[e]]); }
std::uint32_t second_face(const EdgeTable& t, std::size_t e) noexcept {
    return face_of(t.half_edges[t.starts[e] + 1]);
}

// The cotangent of the angle at c of the triangle (a, b, c).
double cotangent(const Vec3& A, const Vec3& B, const Vec3& C) noexcept {
    const Vec3 p = sub3(A, C);
    const Vec3 q = sub3(B, C);
    const double s = squared_norm3(triangle_normal(C, A, B));
    const double d = (std::isnan(s) || s < 0.0) ? std::numeric_limits<double>::quiet_NaN()
                                                 : std::max(std::sqrt(s), NORM_FLOOR);
    return sum_dot(p, q) / d;
}

double flip_sign(double x) noexcept { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ (1ULL << 63)); }

// The buffers of one call's rounds, kept from round to round so that the
// later rounds reuse their memory instead of touching fresh pages.
struct FlipWork {
    BulkVector<std::int64_t> valence;
    BulkVector<std::uint8_t> border;  // an end of a border edge: target 4, else 6
    BulkVector<std::uint8_t> features;
    BulkVector<std::uint32_t> edge_of;
    BulkVector<double> priority;
    BulkVector<FlipNeighbourhood> hoods;
    BulkVector<std::uint64_t> best;
    BulkVector<std::uint32_t> owner;
    BulkVector<std::uint8_t> accepted;
};

// Sets every element of `v`, resized to n, to `value`, in parallel.
template <class T>
void fill_parallel(BulkVector<T>& v, std::size_t n, T value) {
    v.resize(n);
    parallel_for(0, n, PIECE * 16, [&](std::size_t lo, std::size_t hi) {
        std::fill(v.data() + lo, v.data() + hi, value);
    });
}

// Every edge counts once at each end, whatever its faces; an end of a
// border edge aims at 4, any other point at 6. Integer counts, so the
// parallel sums are exact in any order.
void valences(const EdgeTable& t, FlipWork& w) {
    fill_parallel<std::int64_t>(w.valence, t.n, 0);
    fill_parallel<std::uint8_t>(w.border, t.n, 0);
    parallel_for(0, t.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e) {
            const EdgeRecord& r = t.edges[e];
            std::atomic_ref<std::int64_t>(w.valence[r.a]).fetch_add(1, std::memory_order_relaxed);
            std::atomic_ref<std::int64_t>(w.valence[r.b]).fetch_add(1, std::memory_order_relaxed);
            if (r.face_count == 1) {
                std::atomic_ref<std::uint8_t>(w.border[r.a]).store(1, std::memory_order_relaxed);
                std::atomic_ref<std::uint8_t>(w.border[r.b]).store(1, std::memory_order_relaxed);
            }
        }
    });
}

// The feature flags as the candidates read them: an edge without exactly
// two consistently oriented faces is no candidate anyway (`oriented` is 0),
// so only the edges that the pairs name are marked here, in parallel,
// instead of every feature edge one by one.
void pair_flags(const EdgeTable& t, std::span<const IdPair> pairs, FlipWork& w) {
    fill_parallel<std::uint8_t>(w.features, t.size(), 0);
    for (const IdPair& p : pairs)
        if (auto e = find_edge(t, p[0], p[1])) w.features[*e] = 1;
}

std::vector<FlipCandidate> flip_candidates(const EdgeTable& t, std::span<const Vec3> points,
                                           const std::vector<std::uint8_t>* region, const FlipWork& w) {
    const auto& features = w.features;
    const auto& valence = w.valence;
    auto target = [&](std::uint32_t v) -> std::int64_t { return w.border[v] ? 4 : 6; };
    const std::size_t edges = t.size();
    return ordered_collect<FlipCandidate>(edges, PIECE, [&](std::size_t e, auto&& put) {
        const EdgeRecord& r = t.edges[e];
        if (r.oriented != 1 || features[e] != 0) return;
        const std::uint32_t a = r.a, b = r.b, c = r.opposite;
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        if (c == d) return;
        double score;
        if (region != nullptr) {
            if ((*region)[first_face(t, e)] == 0 || (*region)[second_face(t, e)] == 0) return;
            const double cot_c = cotangent(points[a], points[b], points[c]);
            const double cot_d = cotangent(points[a], points[b], points[d]);
            score = flip_sign(cot_d + cot_c);
        } else {
            const std::int64_t da = valence[a] - target(a);
            const std::int64_t db = valence[b] - target(b);
            const std::int64_t dc = valence[c] - target(c);
            const std::int64_t dd = valence[d] - target(d);
            const std::int64_t before = da * da + db * db + dc * dc + dd * dd;
            const std::int64_t after =
                (dc + 1) * (dc + 1) + (dd + 1) * (dd + 1) + (da - 1) * (da - 1) + (db - 1) * (db - 1);
            score = static_cast<double>(before - after);
        }
        if (score > MIN_SCORE) put({score, static_cast<std::uint32_t>(e)});
    });
}

// The edge of every corner's half-edge.
void corner_edges(const EdgeTable& t, FlipWork& w) {
    w.edge_of.resize(t.half_edges.size());
    parallel_for(0, t.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e)
            for (std::uint32_t i = t.starts[e]; i < t.starts[e + 1]; ++i)
                w.edge_of[t.half_edges[i]] = static_cast<std::uint32_t>(e);
    });
}

// The face across edge (x, y) from face `from`, a face that has that edge:
// the edge's first face, or its second when the first is `from`; none when
// `from` is its only face. (The edge is the one a search of the keys for
// (x, y) finds; the face's own corner names it without the search.)
std::uint32_t across(const EdgeTable& t, std::span<const std::uint32_t> edge_of, std::span<const Face> faces,
                     std::uint32_t x, std::uint32_t y, std::uint32_t from) noexcept {
    const Face& f = faces[from];
    int k = 0;
    while (k < 2 && !((f[k] == x && f[k + 1] == y) || (f[k] == y && f[k + 1] == x))) ++k;
    const std::uint32_t g = edge_of[3 * from + k];
    const std::uint32_t first = first_face(t, g);
    if (first != from) return first;
    return t.edges[g].face_count == 2 ? second_face(t, g) : NONE;
}

void flip_neighbourhoods(const EdgeTable& t, std::span<const Face> faces, std::span<const FlipCandidate> cands,
                         FlipWork& w) {
    corner_edges(t, w);
    const auto& edge_of = w.edge_of;
    auto& hoods = w.hoods;
    hoods.resize(cands.size());
    parallel_for(0, cands.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            const std::size_t e = cands[k].edge;
            const EdgeRecord& r = t.edges[e];
            const std::uint32_t a = r.a, b = r.b, c = r.opposite;
            const auto d = static_cast<std::uint32_t>(r.other_opposite);
            FlipNeighbourhood& ids = hoods[k];
            // A candidate has exactly two faces, (a, b, c) and (b, a, d).
            ids[0] = first_face(t, e);
            ids[1] = second_face(t, e);
            ids[2] = across(t, edge_of, faces, a, d, ids[1]);
            ids[3] = across(t, edge_of, faces, a, c, ids[0]);
            ids[4] = across(t, edge_of, faces, b, d, ids[1]);
            ids[5] = across(t, edge_of, faces, b, c, ids[0]);
        }
    });
}

// Each face ends with the candidate of highest priority whose
// neighbourhood holds it, the later one on a tie: what claiming the faces
// candidate by candidate gives when a candidate takes a face over from one
// of lower or equal priority. Priorities are positive (or +inf), so their
// bits order as they do; the two passes of atomic maxima give that
// outcome in any schedule.
void claim_faces(std::size_t faces, FlipWork& w) {
    const auto& priority = w.priority;
    const auto& hoods = w.hoods;
    auto& best = w.best;
    auto& owner = w.owner;
    fill_parallel<std::uint64_t>(best, faces, 0);
    fill_parallel<std::uint32_t>(owner, faces, NONE);
    auto raise_to = [](auto& slot, auto value) {
        std::atomic_ref ref(slot);
        auto seen = ref.load(std::memory_order_relaxed);
        while (seen < value && !ref.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
        }
    };
    parallel_for(0, hoods.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            const auto bits = std::bit_cast<std::uint64_t>(priority[k]);
            for (std::uint32_t f : hoods[k])
                if (f != NONE) raise_to(best[f], bits);
        }
    });
    parallel_for(0, hoods.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            const auto bits = std::bit_cast<std::uint64_t>(priority[k]);
            for (std::uint32_t f : hoods[k])
                if (f != NONE && best[f] == bits) {
                    // NONE is the largest value: an unclaimed slot is the
                    // one case a larger k must still replace.
                    std::atomic_ref ref(owner[f]);
                    std::uint32_t seen = ref.load(std::memory_order_relaxed);
                    const auto mine = static_cast<std::uint32_t>(k);
                    while ((seen == NONE || seen < mine) &&
                           !ref.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
                    }
                }
        }
    });
}

// The geometric tests of the flip of (a, b) with opposite points c and d.
bool flip_shape_ok(std::span<const Vec3> points, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   const FlipParams& params) noexcept {
    const Vec3& A = points[a];
    const Vec3& B = points[b];
    const Vec3& C = points[c];
    const Vec3& D = points[d];
    const Vec3 n1 = triangle_normal(A, B, C);
    const Vec3 n2 = triangle_normal(B, A, D);
    const Vec3 n3 = triangle_normal(A, D, C);
    const Vec3 n4 = triangle_normal(D, B, C);
    const Vec3 u1 = unit3(n1), u2 = unit3(n2), u3 = unit3(n3), u4 = unit3(n4);
    const Vec3 s{u1[0] + u2[0], u1[1] + u2[1], u1[2] + u2[2]};
    const double facing = params.cosines[1];
    if (!(sum_dot(u3, s) > facing) || !(sum_dot(s, u4) > facing)) return false;

    const double cb = sum_dot(u1, u2);
    if (std::isnan(cb)) return false;
    if (!(sum_dot(u3, u4) >= std::min(cb, 1.0) - params.flats[1])) return false;

    const double span = squared_norm3(sub3(D, C)) * params.flats[0];
    return span < norm3(n3) && span < norm3(n4);
}

bool flip_acceptable(const EdgeTable& t, std::uint32_t k, const FlipCandidate& cand, const FlipNeighbourhood& ids,
                     std::span<const std::uint32_t> owner, std::span<const Vec3> points, const FlipParams& params) {
    for (std::uint32_t f : ids)
        if (f != NONE && owner[f] != k) return false;
    const EdgeRecord& r = t.edges[cand.edge];
    const std::uint32_t c = r.opposite;
    const auto d = static_cast<std::uint32_t>(r.other_opposite);
    if (find_edge(t, c, d)) return false;
    return flip_shape_ok(points, r.a, r.b, c, d, params);
}

std::vector<FlipRecord> select_flips(const EdgeTable& t, std::span<const Vec3> points, std::span<const Face> faces,
                                     const std::vector<std::uint8_t>* region, const FlipParams& params,
                                     FlipWork& w) {
    if (region == nullptr) valences(t, w);
    const std::vector<FlipCandidate> cands = flip_candidates(t, points, region, w);
    const std::size_t K = cands.size();
    if (K == 0) return {};

    auto& priority = w.priority;
    priority.resize(K);
    const double scale = static_cast<double>(std::max<std::size_t>(K, 1));
    parallel_for(0, K, PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k)
            priority[k] = (static_cast<double>(k) * 1e-6) / scale + cands[k].score;
    });

    flip_neighbourhoods(t, faces, cands, w);
    claim_faces(faces.size(), w);
    const auto& hoods = w.hoods;
    const auto& owner = w.owner;
    auto& accepted = w.accepted;
    accepted.resize(K);
    parallel_for(0, K, PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k)
            accepted[k] = flip_acceptable(t, static_cast<std::uint32_t>(k), cands[k], hoods[k], owner, points, params)
                              ? 1
                              : 0;
    });

    std::vector<AcceptedFlip> list = ordered_collect<AcceptedFlip>(K, PIECE, [&](std::size_t k, auto&& put) {
        if (!accepted[k]) return;
        const EdgeRecord& r = t.edges[cands[k].edge];
        put({edge_key(t.n, r.opposite, static_cast<std::uint32_t>(r.other_opposite)), static_cast<std::uint32_t>(k)});
    });
    if (list.size() >= 2) {
        auto less = [](const AcceptedFlip& x, const AcceptedFlip& y) {
            return x.key != y.key ? x.key < y.key : x.index < y.index;
        };
        parallel_sort(list.begin(), list.end(), less);
    }
    // Two flips apart can make the same new edge; the lower candidate does.
    std::vector<FlipRecord> records;
    records.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0 && list[i].key == list[i - 1].key) continue;
        records.push_back({cands[list[i].index].edge, hoods[list[i].index]});
    }
    return records;
}

// The unit normal of a face row, through the floor of unit3.
Vec3 face_unit(std::span<const Vec3> points, const Face& f) noexcept {
    return unit3(triangle_normal(points[f[0]], points[f[1]], points[f[2]]));
}

std::vector<double> fold_cosines(std::span<const Vec3> points, std::span<const Face> faces,
                                 std::span<const FlipFold> folds, DotMode mode) {
    std::vector<double> cosines(folds.size());
    parallel_for(0, folds.size(), FOLD_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p)
            cosines[p] = einsum_dot(face_unit(points, faces[folds[p].first]),
                                    face_unit(points, faces[folds[p].second]), mode);
    });
    return cosines;
}

struct FoldVerdict {
    std::vector<std::uint32_t> counts;  // folds sharper than FOLD_GUARD, per flip
    std::vector<std::uint8_t> flags;    // a fold sharper than FOLD_COSINE not tolerated
};

HookStatus ask_tolerated(std::span<const Vec3> points, std::span<const Face> faces, std::span<const FlipFold> folds,
                         std::size_t flips, const FlipParams& params, const ToleratedHook& tolerated,
                         FoldVerdict& verdict) {
    const std::vector<double> cosines = fold_cosines(points, faces, folds, params.dot);
    verdict.counts.assign(flips, 0);
    verdict.flags.assign(flips, 0);
    std::vector<std::uint32_t> listed;
    const double guard = params.cosines[0], sharp = params.cosines[2];
    for (std::size_t p = 0; p < folds.size(); ++p)
        if (guard > cosines[p]) {
            ++verdict.counts[folds[p].flip];
            if (sharp > cosines[p]) listed.push_back(static_cast<std::uint32_t>(p));
        }
    if (listed.empty()) return HookStatus::ok;
    if (!tolerated.present()) {
        for (std::uint32_t p : listed) verdict.flags[folds[p].flip] = 1;
        return HookStatus::ok;
    }
    std::vector<HookPoint> centres(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const FlipFold& fold = folds[listed[i]];
        const Face& f = faces[fold.first];
        const Face& g = faces[fold.second];
        const Vec3 x = mean3(points[f[0]], points[f[1]], points[f[2]]);
        const Vec3 y = mean3(points[g[0]], points[g[1]], points[g[2]]);
        for (int j = 0; j < 3; ++j) centres[i][j] = (x[j] + y[j]) * 0.5;
    }
    std::vector<std::uint8_t> ok;
    if (tolerated(centres, ok) != HookStatus::ok) return HookStatus::failed;
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (!ok[i]) verdict.flags[folds[listed[i]].flip] = 1;
    return HookStatus::ok;
}

// The fold pairs in five blocks, each in flip order: the new edge, then the
// faces across (a, d), (a, c), (b, d) and (b, c).
std::vector<FlipFold> fold_pairs(std::span<const FlipRecord> records) {
    constexpr int blocks[5][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}};
    std::vector<FlipFold> folds;
    folds.reserve(records.size() * 5);
    for (const auto& block : blocks)
        for (std::size_t j = 0; j < records.size(); ++j) {
            const FlipNeighbourhood& ids = records[j].ids;
            if (ids[block[1]] == NONE) continue;
            folds.push_back({ids[block[0]], ids[block[1]], static_cast<std::uint32_t>(j)});
        }
    return folds;
}

// Steps 4 to 9 of a round: the folds before, the flips, the folds after,
// the undoing of the flips that made them worse. `quads` holds the record of
// each flip's edge; `kept` gets one byte per flip, 1 where it stays.
HookStatus make_flips(std::span<const Vec3> points, std::span<Face> faces, std::span<const FlipRecord> records,
                      std::span<const EdgeRecord> quads, const FlipParams& params, const ToleratedHook& tolerated,
                      std::vector<std::array<Face, 2>>& saved, std::vector<std::uint8_t>& kept,
                      std::size_t& applied) {
    const std::vector<FlipFold> folds = fold_pairs(records);
    FoldVerdict before, after;
    if (ask_tolerated(points, faces, folds, records.size(), params, tolerated, before) != HookStatus::ok)
        return HookStatus::failed;

    saved.resize(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        const FlipNeighbourhood& ids = records[j].ids;
        saved[j] = {faces[ids[0]], faces[ids[1]]};
        const EdgeRecord& r = quads[j];
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        faces[ids[0]] = {r.a, d, r.opposite};
        faces[ids[1]] = {d, r.b, r.opposite};
    }

    if (ask_tolerated(points, faces, folds, records.size(), params, tolerated, after) != HookStatus::ok)
        return HookStatus::failed;

    applied = 0;
    kept.assign(records.size(), 0);
    for (std::size_t j = 0; j < records.size(); ++j) {
        if (after.counts[j] > before.counts[j] || after.flags[j] != 0) {
            faces[records[j].ids[0]] = saved[j][0];
            faces[records[j].ids[1]] = saved[j][1];
        } else {
            kept[j] = 1;
            ++applied;
        }
    }
    return HookStatus::ok;
}

// Valences below this keep every valence score an exact even integer in
// float64, so that priorities order as (score, edge key) whatever the
// candidate count: the added part of a priority, below 1e-6, never reaches
// the next score.
constexpr std::int64_t EXACT_VALENCE = std::int64_t(1) << 20;

// A round keeping more flips than one per this many faces and threads (and
// more than REBUILD_LEAST) builds the state of the next round anew instead
// of updating it: the build runs on every thread, most of an update on one.
constexpr std::size_t REBUILD_SHARE = 16;
constexpr std::size_t REBUILD_LEAST = 1024;
// Least piece of the update's loops: a round's update is small, and a
// piece must outweigh waking a worker.
constexpr std::size_t UPDATE_PIECE = 2048;

// The valence rounds carried from round to round. A round changes only the
// faces of its kept flips, so instead of building the tables anew, the
// state of the first round (edges, valences, candidates, claims, tests) is
// updated where those flips touch it: the edges of every face round a point
// whose valence changed (which holds every edge whose score, record or
// neighbourhood can change), the faces those candidates claim, and the
// tests of the candidates whose claims changed. Every round then makes the
// same selection as one built from scratch.
class ValenceRounds {
public:
    ValenceRounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                  const FlipParams& params, FlipWork& work)
        : points_(points), faces_(faces), params_(params), w_(work), n_(points.size()) {
        pair_keys_.reserve(pairs.size());
        for (const IdPair& p : pairs) pair_keys_.push_back(edge_key(n_, p[0], p[1]));
        std::sort(pair_keys_.begin(), pair_keys_.end());
        reset();
    }

    // False when a valence is too large for the (score, key) order; the
    // caller then builds every round from scratch.
    bool exact() const noexcept { return exact_; }

    // One round; `go_on` false when the rounds end.
    HookStatus round(const ToleratedHook& tolerated, double stop_limit, bool& go_on) {
        go_on = false;
        select();
        if (records_.empty()) return HookStatus::ok;
        std::size_t applied = 0;
        if (make_flips(points_, faces_, records_, quads_, params_, tolerated, saved_, kept_, applied) !=
            HookStatus::ok)
            return HookStatus::failed;
        if (applied == 0) return HookStatus::ok;
        if (stop_limit > static_cast<double>(applied)) return HookStatus::ok;
        // Updating costs per flip what building anew costs per face, many
        // times over. Either gives the same state.
        const std::size_t threads = static_cast<std::size_t>(std::max(pool_concurrency(), 1));
        if (applied > std::max(faces_.size() / (REBUILD_SHARE * threads), REBUILD_LEAST)) reset();
        else update();
        go_on = exact_;
        return HookStatus::ok;
    }

private:
    // The state of the current faces, built from scratch.
    void reset() {
        base_ = build_edge_table(faces_, n_);
        base_count_ = static_cast<std::uint32_t>(base_.size());
        extra_keys_.clear();
        extra_corners_.clear();
        extra_ids_.clear();
        changed_around_.clear();
        list_.clear();
        exact_ = true;
        valences(base_, w_);
        for (std::uint64_t v = 0; v < n_ && exact_; ++v)
            if (w_.valence[v] >= EXACT_VALENCE) exact_ = false;
        if (!exact_) return;
        corner_edges(base_, w_);
        // first_of_[p]: the first edge whose lower end is p or above.
        first_of_.resize(n_ + 1);
        parallel_for(0, base_count_, PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t e = lo; e < hi; ++e) {
                const std::uint64_t from = e == 0 ? 0 : base_.keys[e - 1] / n_ + 1;
                for (std::uint64_t p = from; p <= base_.keys[e] / n_; ++p) first_of_[p] = static_cast<std::uint32_t>(e);
            }
        });
        const std::uint64_t past = base_count_ == 0 ? 0 : base_.keys[base_count_ - 1] / n_ + 1;
        for (std::uint64_t p = past; p <= n_; ++p) first_of_[p] = base_count_;
        alive_.assign(base_count_, 1);
        score_.resize(base_count_);
        hood_.resize(base_count_);
        parallel_for(0, base_count_, PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t e = lo; e < hi; ++e) evaluate(static_cast<std::uint32_t>(e));
        });
        first_claims();
        accepted_.assign(base_count_, 0);
        parallel_for(0, base_count_, PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t e = lo; e < hi; ++e) accepted_[e] = acceptable(static_cast<std::uint32_t>(e)) ? 1 : 0;
        });
        listed_.assign(base_count_, 0);
        for (std::uint32_t e = 0; e < base_count_; ++e)
            if (accepted_[e]) {
                list_.push_back(e);
                listed_[e] = 1;
            }
        around_ = vertex_faces(faces_, n_);
        point_mark_.assign(n_, 0);
        face_mark_.assign(faces_.size(), 0);
        edge_mark_.assign(base_count_, 0);
    }

    std::uint64_t key_of(std::uint32_t id) const noexcept {
        return id < base_count_ ? base_.keys[id] : extra_keys_[id - base_count_];
    }
    std::span<std::uint32_t> corners_of(std::uint32_t id) noexcept {
        if (id < base_count_)
            return {base_.half_edges.data() + base_.starts[id], base_.starts[id + 1] - base_.starts[id]};
        return {extra_corners_[id - base_count_].data(), 2};
    }
    std::span<const std::uint32_t> corners_of(std::uint32_t id) const noexcept {
        return const_cast<ValenceRounds*>(this)->corners_of(id);
    }
    // The first-round edge with this key (a key of two points), or NONE:
    // a search among the edges of the key's lower end only.
    std::uint32_t base_edge(std::uint64_t key) const noexcept {
        const std::uint64_t lower = key / n_;
        const auto first = base_.keys.begin() + first_of_[lower];
        const auto last = base_.keys.begin() + first_of_[lower + 1];
        const auto at = std::lower_bound(first, last, key);
        return at != last && *at == key ? static_cast<std::uint32_t>(at - base_.keys.begin()) : NONE;
    }
    std::uint32_t lookup(std::uint64_t key) const noexcept {
        const std::uint32_t e = base_edge(key);
        if (e != NONE) return alive_[e] ? e : NONE;
        const auto it = extra_ids_.find(key);
        if (it == extra_ids_.end() || !alive_[it->second]) return NONE;
        return it->second;
    }
    bool feature(std::uint64_t key) const noexcept {
        return std::binary_search(pair_keys_.begin(), pair_keys_.end(), key);
    }
    // The edge's record as the table of the current faces has it.
    EdgeRecord record(std::uint32_t id) const noexcept {
        const auto list = corners_of(id);
        const std::uint32_t c = list[0];
        const Face& f = faces_[c / 3];
        const std::uint32_t k = c % 3;
        EdgeRecord r;
        r.a = f[k];
        r.b = f[(k + 1) % 3];
        r.opposite = f[(k + 2) % 3];
        r.face_count = static_cast<std::uint32_t>(list.size());
        r.other_opposite = -1;
        r.oriented = 0;
        if (r.face_count == 2) {
            const std::uint32_t c2 = list[1];
            const Face& f2 = faces_[c2 / 3];
            const std::uint32_t k2 = c2 % 3;
            r.other_opposite = static_cast<std::int32_t>(f2[(k2 + 2) % 3]);
            r.oriented = f2[k2] == r.b ? 1 : 0;
        }
        return r;
    }
    std::uint32_t across(std::uint32_t x, std::uint32_t y, std::uint32_t from) const noexcept {
        const Face& f = faces_[from];
        int k = 0;
        while (k < 2 && !((f[k] == x && f[k + 1] == y) || (f[k] == y && f[k + 1] == x))) ++k;
        const auto list = corners_of(w_.edge_of[3 * from + k]);
        const std::uint32_t first = list[0] / 3;
        if (first != from) return first;
        return list.size() == 2 ? list[1] / 3 : NONE;
    }

    // The candidate state of one edge: its score (0 for no candidate) and
    // neighbourhood.
    void evaluate(std::uint32_t id) noexcept {
        score_[id] = 0;
        if (!alive_[id]) return;
        const EdgeRecord r = record(id);
        if (r.oriented != 1 || feature(key_of(id))) return;
        const std::uint32_t a = r.a, b = r.b, c = r.opposite;
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        if (c == d) return;
        auto dev = [&](std::uint32_t v) -> std::int64_t { return w_.valence[v] - (w_.border[v] ? 4 : 6); };
        const std::int64_t da = dev(a), db = dev(b), dc = dev(c), dd = dev(d);
        const std::int64_t before = da * da + db * db + dc * dc + dd * dd;
        const std::int64_t after =
            (dc + 1) * (dc + 1) + (dd + 1) * (dd + 1) + (da - 1) * (da - 1) + (db - 1) * (db - 1);
        if (!(static_cast<double>(before - after) > MIN_SCORE)) return;
        score_[id] = before - after;
        const auto list = corners_of(id);
        FlipNeighbourhood& ids = hood_[id];
        ids[0] = list[0] / 3;
        ids[1] = list[1] / 3;
        ids[2] = across(a, d, ids[1]);
        ids[3] = across(a, c, ids[0]);
        ids[4] = across(b, d, ids[1]);
        ids[5] = across(b, c, ids[0]);
    }

    // Whether candidate x outranks candidate y (NONE: no candidate).
    bool outranks(std::uint32_t x, std::uint32_t y) const noexcept {
        if (y == NONE) return true;
        if (score_[x] != score_[y]) return score_[x] > score_[y];
        return key_of(x) > key_of(y);
    }

    // The claims of the first round: per face the largest score, then the
    // largest edge (the largest key) of that score.
    void first_claims() {
        const std::size_t m = faces_.size();
        BulkVector<std::int64_t> best;
        best.resize(m);
        parallel_for(0, m, PIECE * 16, [&](std::size_t lo, std::size_t hi) {
            std::fill(best.data() + lo, best.data() + hi, 0);
        });
        fill_parallel<std::uint32_t>(owner_, m, NONE);
        parallel_for(0, base_count_, PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t e = lo; e < hi; ++e) {
                const std::int64_t s = score_[e];
                if (s <= 0) continue;
                for (std::uint32_t f : hood_[e]) {
                    if (f == NONE) continue;
                    std::atomic_ref ref(best[f]);
                    std::int64_t seen = ref.load(std::memory_order_relaxed);
                    while (seen < s && !ref.compare_exchange_weak(seen, s, std::memory_order_relaxed)) {
                    }
                }
            }
        });
        parallel_for(0, base_count_, PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t e = lo; e < hi; ++e) {
                const std::int64_t s = score_[e];
                if (s <= 0) continue;
                const auto mine = static_cast<std::uint32_t>(e);
                for (std::uint32_t f : hood_[e]) {
                    if (f == NONE || best[f] != s) continue;
                    std::atomic_ref ref(owner_[f]);
                    std::uint32_t seen = ref.load(std::memory_order_relaxed);
                    while ((seen == NONE || seen < mine) &&
                           !ref.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
                    }
                }
            }
        });
    }

    // The candidate that claims face f: of the candidates whose
    // neighbourhood holds it (an edge of f, or an edge of a face on an edge
    // of f), the one that outranks the others.
    std::uint32_t claimant(std::uint32_t f) const noexcept {
        std::uint32_t best = NONE;
        for (int k = 0; k < 3; ++k)
            for (std::uint32_t cc : corners_of(w_.edge_of[3 * f + k])) {
                const std::uint32_t g = cc / 3;
                for (int j = 0; j < 3; ++j) {
                    const std::uint32_t e = w_.edge_of[3 * g + j];
                    if (score_[e] <= 0 || e == best) continue;
                    const FlipNeighbourhood& ids = hood_[e];
                    if (std::find(ids.begin(), ids.end(), f) == ids.end()) continue;
                    if (outranks(e, best)) best = e;
                }
            }
        return best;
    }

    bool acceptable(std::uint32_t id) const noexcept {
        if (score_[id] <= 0) return false;
        for (std::uint32_t f : hood_[id])
            if (f != NONE && owner_[f] != id) return false;
        const EdgeRecord r = record(id);
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        if (lookup(edge_key(n_, r.opposite, d)) != NONE) return false;
        return flip_shape_ok(points_, r.a, r.b, r.opposite, d, params_);
    }

    // The round's flips: the accepted candidates by new edge key, then by
    // edge key (the candidate order), one per new edge.
    void select() {
        struct Entry {
            std::uint64_t new_key, key;
            std::uint32_t id;
        };
        std::vector<Entry> entries;
        std::size_t keep = 0;
        for (std::uint32_t id : list_) {
            if (!accepted_[id]) {
                listed_[id] = 0;
                continue;
            }
            list_[keep++] = id;
            const EdgeRecord r = record(id);
            entries.push_back(
                {edge_key(n_, r.opposite, static_cast<std::uint32_t>(r.other_opposite)), key_of(id), id});
        }
        list_.resize(keep);
        std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
            return x.new_key != y.new_key ? x.new_key < y.new_key : x.key < y.key;
        });
        records_.clear();
        quads_.clear();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0 && entries[i].new_key == entries[i - 1].new_key) continue;
            records_.push_back({entries[i].id, hood_[entries[i].id]});
            quads_.push_back(record(entries[i].id));
        }
    }

    std::vector<std::uint32_t>& around(std::uint32_t p) {
        auto [it, fresh] = changed_around_.try_emplace(p);
        if (fresh) {
            const auto base = around_.of(p);
            it->second.assign(base.begin(), base.end());
        }
        return it->second;
    }
    std::span<const std::uint32_t> faces_round(std::uint32_t p) const {
        const auto it = changed_around_.find(p);
        if (it != changed_around_.end()) return it->second;
        return around_.of(p);
    }

    // The id of the edge with this key, made alive with the two corners.
    std::uint32_t make_edge(std::uint64_t key, std::uint32_t c1, std::uint32_t c2) {
        std::uint32_t id = base_edge(key);
        if (id == NONE) {
            const auto [it, fresh] = extra_ids_.try_emplace(key, 0);
            if (fresh) {
                it->second = base_count_ + static_cast<std::uint32_t>(extra_keys_.size());
                extra_keys_.push_back(key);
                extra_corners_.push_back({});
                alive_.push_back(0);
                score_.push_back(0);
                hood_.push_back({});
                accepted_.push_back(0);
                listed_.push_back(0);
                edge_mark_.push_back(0);
            }
            id = it->second;
        }
        // A flip's new edge did not exist, so a base edge made again was
        // flipped away before and had two half-edges.
        alive_[id] = 1;
        auto list = corners_of(id);
        list[0] = std::min(c1, c2);
        list[1] = std::max(c1, c2);
        return id;
    }

    void mark_point(std::uint32_t p) {
        if (!point_mark_[p]) {
            point_mark_[p] = 1;
            points_touched_.push_back(p);
        }
    }
    void mark_edge(std::uint32_t e) {
        if (!edge_mark_[e]) {
            edge_mark_[e] = 1;
            edges_touched_.push_back(e);
        }
    }
    void mark_face(std::uint32_t f) {
        if (!face_mark_[f]) {
            face_mark_[f] = 1;
            faces_touched_.push_back(f);
        }
    }

    // Carries the kept flips into the state.
    void update() {
        if (edge_mark_.size() < alive_.size()) edge_mark_.resize(alive_.size(), 0);
        points_touched_.clear();
        edges_touched_.clear();
        faces_touched_.clear();
        for (std::size_t j = 0; j < records_.size(); ++j) {
            if (!kept_[j]) continue;
            const std::uint32_t f0 = records_[j].ids[0], f1 = records_[j].ids[1];
            const std::uint32_t fs[2] = {f0, f1};
            const EdgeRecord& r = quads_[j];
            const std::uint32_t a = r.a, b = r.b, c = r.opposite;
            const auto d = static_cast<std::uint32_t>(r.other_opposite);
            const std::uint32_t old_edge = records_[j].edge;
            alive_[old_edge] = 0;
            mark_edge(old_edge);
            std::uint32_t old_ids[6];
            for (int i = 0; i < 6; ++i) old_ids[i] = w_.edge_of[3 * fs[i / 3] + i % 3];
            const std::uint64_t new_key = edge_key(n_, c, d);
            // New rows (a, d, c) and (d, b, c): the new edge is corner 1 of
            // the first (d -> c) and corner 2 of the second (c -> d).
            const std::uint32_t id = make_edge(new_key, 3 * f0 + 1, 3 * f1 + 2);
            for (int i = 0; i < 6; ++i) {
                const std::uint32_t corner = 3 * fs[i / 3] + i % 3;
                const Face& now = faces_[fs[i / 3]];
                const std::uint64_t key = edge_key(n_, now[i % 3], now[(i % 3 + 1) % 3]);
                if (key == new_key) {
                    w_.edge_of[corner] = id;
                    continue;
                }
                // The side edge keeps its face count: one corner of the two
                // faces leaves its list and this one comes in.
                int o = 0;
                while (old_ids[o] == old_edge || key_of(old_ids[o]) != key) ++o;
                const std::uint32_t side = old_ids[o];
                const std::uint32_t gone = 3 * fs[o / 3] + o % 3;
                auto list = corners_of(side);
                auto at = std::find(list.begin(), list.end(), gone);
                *at = corner;
                std::sort(list.begin(), list.end());
                w_.edge_of[corner] = side;
            }
            w_.valence[a] -= 1;
            w_.valence[b] -= 1;
            w_.valence[c] += 1;
            w_.valence[d] += 1;
            if (w_.valence[c] >= EXACT_VALENCE || w_.valence[d] >= EXACT_VALENCE) exact_ = false;
            // Face f0 gave b up for d, f1 gave a up for c.
            std::erase(around(b), f0);
            around(d).push_back(f0);
            std::erase(around(a), f1);
            around(c).push_back(f1);
            for (std::uint32_t p : {a, b, c, d}) mark_point(p);
        }
        for (std::uint32_t p : points_touched_) {
            point_mark_[p] = 0;
            for (std::uint32_t f : faces_round(p))
                for (int k = 0; k < 3; ++k) mark_edge(w_.edge_of[3 * f + k]);
        }
        // Where a candidate's score or neighbourhood changed, the faces of
        // its old and new neighbourhoods may change hands.
        const std::size_t evaluated = edges_touched_.size();
        was_score_.resize(evaluated);
        was_hood_.resize(evaluated);
        parallel_for(0, evaluated, UPDATE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                const std::uint32_t e = edges_touched_[i];
                was_score_[i] = score_[e];
                was_hood_[i] = hood_[e];
                evaluate(e);
            }
        });
        for (std::size_t i = 0; i < evaluated; ++i) {
            const std::uint32_t e = edges_touched_[i];
            const bool was = was_score_[i] > 0, is = score_[e] > 0;
            if (!was && !is) continue;
            if (was && is && was_score_[i] == score_[e] && was_hood_[i] == hood_[e]) continue;
            if (was)
                for (std::uint32_t f : was_hood_[i])
                    if (f != NONE) mark_face(f);
            if (is)
                for (std::uint32_t f : hood_[e])
                    if (f != NONE) mark_face(f);
        }
        claim_.resize(faces_touched_.size());
        parallel_for(0, faces_touched_.size(), UPDATE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) claim_[i] = claimant(faces_touched_[i]);
        });
        for (std::size_t i = 0; i < faces_touched_.size(); ++i) {
            const std::uint32_t f = faces_touched_[i];
            face_mark_[f] = 0;
            if (claim_[i] == owner_[f]) continue;
            if (owner_[f] != NONE) mark_edge(owner_[f]);
            if (claim_[i] != NONE) mark_edge(claim_[i]);
            owner_[f] = claim_[i];
        }
        test_.resize(edges_touched_.size());
        parallel_for(0, edges_touched_.size(), UPDATE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) test_[i] = acceptable(edges_touched_[i]) ? 1 : 0;
        });
        for (std::size_t i = 0; i < edges_touched_.size(); ++i) {
            const std::uint32_t e = edges_touched_[i];
            edge_mark_[e] = 0;
            accepted_[e] = test_[i];
            if (test_[i] && !listed_[e]) {
                listed_[e] = 1;
                list_.push_back(e);
            }
        }
    }

    std::span<const Vec3> points_;
    std::span<Face> faces_;
    const FlipParams& params_;
    FlipWork& w_;  // valence, border and edge_of (per corner, an edge id)
    std::uint64_t n_;
    bool exact_ = true;

    EdgeTable base_;  // keys and starts of the first round; half_edges kept current
    std::uint32_t base_count_ = 0;
    BulkVector<std::uint32_t> first_of_;  // n + 1 offsets into the first-round edges by lower end
    std::vector<std::uint64_t> extra_keys_;  // edges made later, ids from base_count_
    std::vector<std::array<std::uint32_t, 2>> extra_corners_;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> extra_ids_;
    std::vector<std::uint64_t> pair_keys_;

    std::vector<std::uint8_t> alive_;
    std::vector<std::int64_t> score_;
    std::vector<FlipNeighbourhood> hood_;
    std::vector<std::uint8_t> accepted_, listed_;
    std::vector<std::uint32_t> list_;  // holds every accepted id, maybe others
    BulkVector<std::uint32_t> owner_;

    VertexFaces around_;
    absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> changed_around_;

    std::vector<FlipRecord> records_;
    std::vector<EdgeRecord> quads_;
    std::vector<std::array<Face, 2>> saved_;
    std::vector<std::uint8_t> kept_;

    std::vector<std::uint8_t> point_mark_, edge_mark_, face_mark_;
    std::vector<std::uint32_t> points_touched_, edges_touched_, faces_touched_, claim_;
    std::vector<std::uint8_t> test_;
    std::vector<std::int64_t> was_score_;
    std::vector<FlipNeighbourhood> was_hood_;
};

}  // namespace

HookStatus flip_rounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                       const std::vector<std::uint8_t>* region, std::uint64_t rounds, const FlipParams& params,
                       CheckHook check, ToleratedHook tolerated) {
    if (rounds == 0) return HookStatus::ok;
    const double stop_limit = static_cast<double>(faces.size()) * params.stop_share;
    FlipWork work;
    std::uint64_t round = 0;
    bool checked = false;  // the check of the round in hand is made
    if (region == nullptr && !faces.empty()) {
        if (check.present() && check() != HookStatus::ok) return HookStatus::failed;
        checked = true;
        ValenceRounds state(points, faces, pairs, params, work);
        while (state.exact()) {
            bool go_on = false;
            if (state.round(tolerated, stop_limit, go_on) != HookStatus::ok) return HookStatus::failed;
            ++round;
            if ((!go_on && state.exact()) || round == rounds) return HookStatus::ok;
            checked = false;
            // A valence grew too large: the remaining rounds are built from
            // scratch.
            if (!state.exact()) break;
            if (check.present() && check() != HookStatus::ok) return HookStatus::failed;
            checked = true;
        }
    }
    for (; round < rounds; ++round) {
        if (!checked && check.present() && check() != HookStatus::ok) return HookStatus::failed;
        checked = false;
        const EdgeTable table = build_edge_table(faces, points.size());
        pair_flags(table, pairs, work);
        const std::vector<FlipRecord> records = select_flips(table, points, faces, region, params, work);
        if (records.empty()) return HookStatus::ok;
        std::vector<EdgeRecord> quads(records.size());
        for (std::size_t j = 0; j < records.size(); ++j) quads[j] = table.edges[records[j].edge];
        std::vector<std::array<Face, 2>> saved;
        std::vector<std::uint8_t> kept;
        std::size_t applied = 0;
        if (make_flips(points, faces, records, quads, params, tolerated, saved, kept, applied) != HookStatus::ok)
            return HookStatus::failed;
        if (applied == 0) return HookStatus::ok;
        if (region == nullptr && stop_limit > static_cast<double>(applied)) return HookStatus::ok;
    }
    return HookStatus::ok;
}

LargeArray<std::int64_t> widen_faces(std::span<const Face> faces) {
    LargeArray<std::int64_t> wide(3 * faces.size());
    parallel_for(0, faces.size(), PIECE * 4, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f)
            for (int k = 0; k < 3; ++k) wide[3 * f + k] = faces[f][k];
    });
    return wide;
}

}  // namespace qn
