#include "flip.hpp"

#include "flip_parts.hpp"
#include "flip_valence.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace qn {

namespace flip_parts {

namespace {

constexpr std::size_t FOLD_PIECE = 2048;  // fold pairs
constexpr std::size_t FLIP_FOLDS_PIECE = FOLD_PIECE / 4;  // flips, each making up to five
constexpr std::size_t FOLDS_AHEAD = 4;  // flips ahead that the fold checks ask memory for

struct FlipCandidate {
    double score;
    std::uint32_t edge;
};

struct AcceptedFlip {
    std::uint64_t key;
    std::uint32_t index;
};

std::uint32_t face_of(std::uint32_t corner) noexcept { return corner / 3; }

std::uint32_t first_face(const EdgeTable& t, std::size_t e) noexcept { return face_of(t.half_edges[t.starts[e]]); }
std::uint32_t second_face(const EdgeTable& t, std::size_t e) noexcept {
    return face_of(t.half_edges[t.starts[e] + 1]);
}

// The feature flags as the candidates read them: an edge without exactly
// two consistently oriented faces is no candidate anyway (`oriented` is 0),
// so only the edges that the pairs name are marked here, in parallel,
// instead of every feature edge one by one.
void pair_flags(const EdgeTable& t, std::span<const IdPair> pairs, FlipWork& w) {
    parallel_fill(w.features, t.size(), std::uint8_t(0));
    for (const IdPair& p : pairs)
        if (auto e = find_edge(t, p[0], p[1])) w.features[*e] = 1;
}

std::vector<FlipCandidate> flip_candidates(const EdgeTable& t, std::span<const Vec3> points,
                                           const std::vector<std::uint8_t>* region, const FlipWork& w) {
    const auto& features = w.features;
    const auto& valence = w.valence;
    auto target = [&](std::uint32_t v) { return valence_target(w, v); };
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
            // An edge with no obtuse angle across it scores 0.0, never above
            // MIN_SCORE.
            static_assert(MIN_SCORE >= 0.0);
            score = delaunay_score(points[a], points[b], points[c], points[d]);
        } else {
            score = static_cast<double>(valence_gain(valence[a] - target(a), valence[b] - target(b),
                                                     valence[c] - target(c), valence[d] - target(d)));
        }
        if (score > MIN_SCORE) put({score, static_cast<std::uint32_t>(e)});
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
    corner_edges(t, w.edge_of);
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

bool flip_acceptable(const EdgeTable& t, std::uint32_t k, const FlipCandidate& cand, const FlipNeighbourhood& ids,
                     std::span<const std::uint32_t> owner, std::span<const Vec3> points, const FlipParams& params) {
    for (std::uint32_t f : ids)
        if (f != NONE && owner[f] != k) return false;
    const EdgeRecord& r = t.edges[cand.edge];
    const std::uint32_t c = r.opposite;
    const auto d = static_cast<std::uint32_t>(r.other_opposite);
    // The shape refuses most flips of a curved region; the search of the
    // keys for an edge (c, d) already there comes after it.
    return flip_shape_ok(points, r.a, r.b, c, d, params) && !find_edge(t, c, d);
}

std::vector<FlipRecord> select_flips(const EdgeTable& t, std::span<const Vec3> points, std::span<const Face> faces,
                                     const std::vector<std::uint8_t>* region, const FlipParams& params,
                                     FlipWork& w) {
    if (region == nullptr) valences(t, w);
    const std::vector<FlipCandidate> cands = flip_candidates(t, points, region, w);
    const std::size_t K = cands.size();
    if (K == 0) return {};

    rank_candidates(K, w, [&](std::size_t k) { return cands[k].score; });
    flip_neighbourhoods(t, faces, cands, w);
    const auto& hoods = w.hoods;
    claim_faces(faces.size(), K, w, [&](std::size_t k) -> const FlipNeighbourhood& { return hoods[k]; });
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
    const std::vector<std::uint32_t> firsts = first_per_made_edge(list);
    std::vector<FlipRecord> records;
    records.reserve(firsts.size());
    for (std::uint32_t i : firsts) records.push_back({cands[list[i].index].edge, hoods[list[i].index]});
    return records;
}

// The unit normal of a face row, through the floor of unit3.
Vec3 face_unit(std::span<const Vec3> points, const Face& f) noexcept {
    return unit3(triangle_normal(points[f[0]], points[f[1]], points[f[2]]));
}

// The fold pairs of a flip, two faces sharing an edge once it is made, in
// five blocks: the new edge, then the faces across (a, d), (a, c), (b, d)
// and (b, c). A round's pairs go block by block, each block in flip order:
// slot b k + j holds block b of flip j (of k), a pair only where the face
// across is not none.
constexpr int FOLD_BLOCKS[5][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}};

struct FoldVerdict {
    BulkVector<std::uint8_t> counts;  // folds sharper than FOLD_GUARD, per flip (five pairs at most)
    BulkVector<std::uint8_t> flags;   // a fold sharper than FOLD_COSINE not tolerated
};

// The fold cosines of every slot, and the counts of `verdict`; with
// `flag_sharp` (no hook to ask) its flags too, else flags cleared, and the
// cosines are kept in `cosines` only for the hook's list. A flip
// changes only its two faces and the faces across stay as they were, so
// the pass before the flips (`before`) keeps the unit normals of those four
// in `across` for the pass after, which makes only the two new ones.
void fold_cosines(std::span<const Vec3> points, std::span<const Face> faces, std::span<const FlipRecord> records,
                  const FlipParams& params, bool before, bool flag_sharp, BulkVector<std::array<Vec3, 4>>& across,
                  BulkVector<double>& cosines, FoldVerdict& verdict) {
    const std::size_t k = records.size();
    if (before) across.resize(k);
    if (!flag_sharp) cosines.resize(5 * k);
    verdict.counts.resize(k);
    verdict.flags.resize(k);
    const double guard = params.cosines[0], sharp = params.cosines[2];
    // A flip's faces lie anywhere, and their points too: the rows are asked
    // for two steps ahead, then their points one step ahead. (Loops of a
    // fixed count, unrolled: the compiler drops a loop that only
    // prefetches.)
    const int faces_read = before ? 6 : 2;
    auto ahead_rows = [&](std::size_t j) __attribute__((always_inline)) {
        const FlipNeighbourhood& ids = records[j].ids;
        for (int i = 0; i < 6; ++i)
            if (i < faces_read && ids[i] != NONE) __builtin_prefetch(&faces[ids[i]]);
    };
    auto ahead_points = [&](std::size_t j) __attribute__((always_inline)) {
        const FlipNeighbourhood& ids = records[j].ids;
        for (int i = 0; i < 6; ++i)
            if (i < faces_read && ids[i] != NONE)
                for (int c = 0; c < 3; ++c) __builtin_prefetch(&points[faces[ids[i]][c]]);
    };
    parallel_for(0, k, FLIP_FOLDS_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
            if (j + 2 * FOLDS_AHEAD < hi) ahead_rows(j + 2 * FOLDS_AHEAD);
            if (j + FOLDS_AHEAD < hi) ahead_points(j + FOLDS_AHEAD);
            const FlipNeighbourhood& ids = records[j].ids;
            std::array<Vec3, 6> unit;
            unit[0] = face_unit(points, faces[ids[0]]);
            unit[1] = face_unit(points, faces[ids[1]]);
            for (int i = 2; i < 6; ++i) {
                if (ids[i] == NONE) continue;
                if (before) across[j][i - 2] = face_unit(points, faces[ids[i]]);
                unit[i] = across[j][i - 2];
            }
            std::uint32_t sharper = 0;
            bool flagged = false;
            for (int b = 0; b < 5; ++b) {
                if (ids[FOLD_BLOCKS[b][1]] == NONE) continue;
                const double c = einsum_dot(unit[FOLD_BLOCKS[b][0]], unit[FOLD_BLOCKS[b][1]], params.dot);
                if (!flag_sharp) cosines[b * k + j] = c;
                if (guard > c) {
                    ++sharper;
                    if (sharp > c) flagged = true;
                }
            }
            verdict.counts[j] = static_cast<std::uint8_t>(sharper);
            verdict.flags[j] = flag_sharp && flagged ? 1 : 0;
        }
    });
}

HookStatus ask_tolerated(std::span<const Vec3> points, std::span<const Face> faces, std::span<const FlipRecord> records,
                         const FlipParams& params, const ToleratedHook& tolerated, bool before,
                         BulkVector<std::array<Vec3, 4>>& across, BulkVector<double>& cosines, FoldVerdict& verdict) {
    // Without the hook every fold sharper than both limits counts against
    // its flip, which the pass over the flips marks itself; with it the
    // folds are listed in slot order and asked about.
    fold_cosines(points, faces, records, params, before, !tolerated.present(), across, cosines, verdict);
    if (!tolerated.present()) return HookStatus::ok;
    const std::size_t k = records.size();
    const double guard = params.cosines[0], sharp = params.cosines[2];
    auto pair_of = [&](std::size_t slot, int side) {
        return records[slot % k].ids[FOLD_BLOCKS[slot / k][side]];
    };
    const std::vector<std::uint32_t> listed =
        ordered_collect<std::uint32_t>(5 * k, FOLD_PIECE, [&](std::size_t slot, auto&& put) {
            if (pair_of(slot, 1) != NONE && guard > cosines[slot] && sharp > cosines[slot])
                put(static_cast<std::uint32_t>(slot));
        });
    if (listed.empty()) return HookStatus::ok;
    std::vector<HookPoint> centres(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Face& f = faces[pair_of(listed[i], 0)];
        const Face& g = faces[pair_of(listed[i], 1)];
        const Vec3 x = mean3(points[f[0]], points[f[1]], points[f[2]]);
        const Vec3 y = mean3(points[g[0]], points[g[1]], points[g[2]]);
        for (int j = 0; j < 3; ++j) centres[i][j] = (x[j] + y[j]) * 0.5;
    }
    std::vector<std::uint8_t> ok;
    if (tolerated(centres, ok) != HookStatus::ok) return HookStatus::failed;
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (!ok[i]) verdict.flags[listed[i] % k] = 1;
    return HookStatus::ok;
}

}  // namespace

// Every edge counts once at each end, whatever its faces; an end of a
// border edge aims at 4, any other point at 6. Integer counts, so the
// parallel sums are exact in any order.
// The ends of an edge come from its key (a table built without records
// serves as well): the lower ends ascend with the keys, so a piece of
// edges divides once and the counts at the lower ends fall in order.
void valences(const EdgeTable& t, FlipWork& w) {
    parallel_fill(w.valence, t.n, std::int64_t(0));
    parallel_fill(w.border, t.n, std::uint8_t(0));
    const bool alone = loops_alone();
    const std::uint64_t n = t.n;
    parallel_for(0, t.keys.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
        std::uint64_t a = t.keys[lo] / n;
        std::uint64_t base = a * n;  // the first key whose lower end is a
        for (std::size_t e = lo; e < hi; ++e) {
            for (; t.keys[e] >= base + n; base += n) ++a;
            const std::uint64_t b = t.keys[e] - base;
            add_to<std::int64_t>(w.valence[a], 1, alone);
            add_to<std::int64_t>(w.valence[b], 1, alone);
            if (t.starts[e + 1] - t.starts[e] == 1) {
                std::atomic_ref<std::uint8_t>(w.border[a]).store(1, std::memory_order_relaxed);
                std::atomic_ref<std::uint8_t>(w.border[b]).store(1, std::memory_order_relaxed);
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

// Steps 4 to 9 of a round: the folds before, the flips, the folds after,
// the undoing of the flips that made them worse. `quads` holds the record of
// each flip's edge; `w.kept` gets one byte per flip, 1 where it stays.
HookStatus make_flips(std::span<const Vec3> points, std::span<Face> faces, std::span<const FlipRecord> records,
                      std::span<const EdgeRecord> quads, const FlipParams& params, const ToleratedHook& tolerated,
                      FlipWork& w, std::size_t& applied) {
    FoldVerdict before, after;
    auto& across = w.fold_across;
    auto& cosines = w.fold_cosines;
    auto& saved = w.saved;
    auto& kept = w.kept;
    if (ask_tolerated(points, faces, records, params, tolerated, true, across, cosines, before) != HookStatus::ok)
        return HookStatus::failed;

    // The flips of a round own their faces: each writes only its own two.
    saved.resize(records.size());
    parallel_for(0, records.size(), FOLD_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
            const FlipNeighbourhood& ids = records[j].ids;
            saved[j] = {faces[ids[0]], faces[ids[1]]};
            const EdgeRecord& r = quads[j];
            const auto d = static_cast<std::uint32_t>(r.other_opposite);
            faces[ids[0]] = {r.a, d, r.opposite};
            faces[ids[1]] = {d, r.b, r.opposite};
        }
    });

    if (ask_tolerated(points, faces, records, params, tolerated, false, across, cosines, after) != HookStatus::ok)
        return HookStatus::failed;

    kept.resize(records.size());
    parallel_for(0, records.size(), FOLD_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
            const bool worse = after.counts[j] > before.counts[j] || after.flags[j] != 0;
            if (worse) {
                faces[records[j].ids[0]] = saved[j][0];
                faces[records[j].ids[1]] = saved[j][1];
            }
            kept[j] = worse ? 0 : 1;
        }
    });
    applied = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), std::uint8_t(1)));
    return HookStatus::ok;
}

}  // namespace flip_parts

HookStatus flip_rounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                       const std::vector<std::uint8_t>* region, std::uint64_t rounds, const FlipParams& params,
                       CheckHook check, ToleratedHook tolerated) {
    using namespace flip_parts;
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
    // The tables of the rounds built from scratch, their memory kept from
    // round to round.
    EdgeTable table;
    EdgeTableBuffers buffers;
    for (; round < rounds; ++round) {
        if (!checked && check.present() && check() != HookStatus::ok) return HookStatus::failed;
        checked = false;
        build_edge_table(faces, points.size(), table, buffers, true);
        pair_flags(table, pairs, work);
        const std::vector<FlipRecord> records = select_flips(table, points, faces, region, params, work);
        if (records.empty()) return HookStatus::ok;
        std::vector<EdgeRecord> quads(records.size());
        for (std::size_t j = 0; j < records.size(); ++j) quads[j] = table.edges[records[j].edge];
        std::size_t applied = 0;
        if (make_flips(points, faces, records, quads, params, tolerated, work, applied) != HookStatus::ok)
            return HookStatus::failed;
        if (applied == 0) return HookStatus::ok;
        if (region == nullptr && stop_limit > static_cast<double>(applied)) return HookStatus::ok;
    }
    return HookStatus::ok;
}

LargeArray<std::int64_t> widen_faces(std::span<const Face> faces) {
    LargeArray<std::int64_t> wide(3 * faces.size());
    parallel_for(0, faces.size(), flip_parts::PIECE * 4, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f)
            for (int k = 0; k < 3; ++k) wide[3 * f + k] = faces[f][k];
    });
    return wide;
}

}  // namespace qn
