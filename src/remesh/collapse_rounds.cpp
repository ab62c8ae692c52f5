#include "collapse_rounds.hpp"

#include "limits.hpp"
#include "parallel.hpp"
#include "sort.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

namespace qn {

namespace {

// Least piece lengths of the parallel loops. Where an item costs much (a
// candidate's walk, a collapse's rings), pieces are short, so that the
// pieces of a mid-sized round are many more than the threads and a late
// thread does not hold the loop up.
constexpr std::size_t CANDIDATE_PIECE = 4096;
constexpr std::size_t EVALUATE_PIECE = 256;
constexpr std::size_t CLAIM_PIECE = 256;
constexpr std::size_t FACE_PIECE = 4096;
constexpr std::size_t POINT_PIECE = 4096;
constexpr std::size_t REGION_PIECE = 512;
constexpr std::size_t EDGE_PIECE = 4096;
// A pass that collects the pending or carried candidates: each costs a
// few reads, and a longer piece collects into fewer lists.
constexpr std::size_t PENDING_PIECE = 2048;

// Below one listed candidate in this many edges, the neighbour lists are
// built for the candidates' ends only.
constexpr std::size_t FEW_LISTED = 8;

constexpr std::uint32_t NO_MOVE = 0xFFu;

// Which end of an edge moves (1: a, 0: b), or NO_MOVE: a CORNER never moves,
// a LINE point only along a feature edge towards a LINE or CORNER point, a
// SMOOTH point only across an edge that is not a feature edge.
std::uint32_t moving_end(std::uint8_t ca, std::uint8_t cb, bool feature) noexcept {
    if (!feature) {
        if (ca == SMOOTH) return 1;
        if (cb == SMOOTH) return 0;
        return NO_MOVE;
    }
    if (ca == SMOOTH || cb == SMOOTH) return NO_MOVE;
    if (ca == LINE) return 1;
    if (cb == LINE) return 0;
    return NO_MOVE;
}

// Whether the feature line turns at the LINE point m (coming from o) by no
// more than LINE_TURN allows.
bool line_straight(std::uint32_t m, std::uint32_t o, std::span<const Vec3> points, const FeatureNeighbours& feature,
                   double line_turn) noexcept {
    // A LINE point lies on exactly two feature edges, so both slots are set.
    collapse_require(feature.count[m] == 2 && feature.first[m] != NO_POINT && feature.second[m] != NO_POINT);
    const std::uint32_t next = feature.first[m] == o ? feature.second[m] : feature.first[m];
    const Vec3 u = unit3(sub3(points[m], points[o]));
    const Vec3 v = unit3(sub3(points[next], points[m]));
    return sum_dot(u, v) >= line_turn;
}

// The same from either end: the sums commute.
Vec3 midpoint(const Vec3& pa, const Vec3& pb) noexcept {
    return {(pa[0] + pb[0]) * 0.5, (pa[1] + pb[1]) * 0.5, (pa[2] + pb[2]) * 0.5};
}

// The corner after p in a face that has it, and the one before.
std::uint32_t after_corner(const Face& row, std::uint32_t p) noexcept {
    return row[0] == p ? row[1] : row[1] == p ? row[2] : row[0];
}
std::uint32_t before_corner(const Face& row, std::uint32_t p) noexcept {
    return row[0] == p ? row[2] : row[1] == p ? row[0] : row[1];
}

// Whether t is within reach of every neighbour of a and b but a and b, for
// two points whose faces close round them (closed_fan): their neighbours
// are then the corners after them in their faces, each once. These are
// the points the reach test of a collapse of the edge (a, b) to t reads,
// so its verdict.
bool fans_within_reach(const Vec3& t, std::uint32_t a, std::uint32_t b, const VertexFaces& vf,
                       std::span<const Face> faces, std::span<const Vec3> points, double reach_squared,
                       DotMode mode) noexcept {
    for (const auto [end, other] : {std::array{a, b}, std::array{b, a}})
        for (const std::uint32_t f : vf.of(end)) {
            const std::uint32_t v = after_corner(faces[f], end);
            if (v == other) continue;
            if (mode_squared_norm(sub3(t, points[v]), mode) > reach_squared) return false;
        }
    return true;
}

// Faces round a point that closed_fan takes in one pass; a point on more
// is taken as not plain (which only costs a seed).
constexpr std::size_t FAN_MOST = 32;

// Whether every edge at p lies on two faces, once each way: each face round
// p gives the half-edge from p to the corner after it and the one from the
// corner before it to p, so the corners after p must be distinct, and each
// of them the corner before p in one face (then the ones before are
// distinct too, as many as they are).
bool closed_fan(std::uint32_t p, const VertexFaces& vf, std::span<const Face> faces) noexcept {
    const auto ring = vf.of(p);
    const std::size_t d = ring.size();
    if (d == 0 || d > FAN_MOST) return false;
    std::array<std::uint32_t, FAN_MOST> after, before;
    for (std::size_t i = 0; i < d; ++i) {
        after[i] = after_corner(faces[ring[i]], p);
        before[i] = before_corner(faces[ring[i]], p);
    }
    for (std::size_t i = 0; i < d; ++i) {
        std::size_t as_after = 0, as_before = 0;
        for (std::size_t j = 0; j < d; ++j) {
            as_after += after[j] == after[i] ? 1 : 0;
            as_before += before[j] == after[i] ? 1 : 0;
        }
        if (as_after != 1 || as_before != 1) return false;
    }
    return true;
}

std::size_t common_count(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y) noexcept {
    std::size_t i = 0, j = 0, count = 0;
    while (i < x.size() && j < y.size()) {
        if (x[i] == y[j]) {
            ++count;
            ++i;
            ++j;
        } else if (x[i] < y[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return count;
}

std::uint32_t moving_of(const EdgeRecord& r, std::uint8_t dir) noexcept { return dir != 0 ? r.a : r.b; }
std::uint32_t staying_of(const EdgeRecord& r, std::uint8_t dir) noexcept { return dir != 0 ? r.b : r.a; }

bool evaluate_one(const CollapseCandidate& c, const EdgeTable& table, std::span<const Vec3> points,
                  std::span<const std::uint8_t> classes, const VertexNeighbours& vn, double reach_squared,
                  DotMode mode) noexcept {
    const EdgeRecord& r = table.edges[c.edge];
    const std::uint32_t a = moving_of(r, c.dir), b = staying_of(r, c.dir);
    const Vec3 t = collapse_target(a, b, points, classes);
    const auto na = vn.of(a), nb = vn.of(b);
    if (na.empty() || nb.empty()) return false;
    // The tests only conjoin: the reach test first, as it fails for most
    // of the candidates that fail.
    for (auto list : {na, nb})
        for (std::uint32_t v : list) {
            if (v == a || v == b) continue;
            if (mode_squared_norm(sub3(t, points[v]), mode) > reach_squared) return false;
        }
    return common_count(na, nb) == 1 + (r.face_count == 2 ? 1u : 0u);
}

// From one candidate in this many points on, the claims and marks are
// reset by a pass over all of them.
constexpr std::size_t RESET_SHARE = 8;

// A claim is its pass times this plus the candidate's priority, which is
// below it: no round has as many candidates as its edges, fewer than this.
constexpr std::uint64_t CLAIM_PASS_SCALE = std::uint64_t(1) << 31;

// Whether `priority` is the largest claim on a corner of the faces round
// p (-1 on no face), for a p whose own claim the caller found equal to
// `priority`: then it is when p is on a face and no corner's claim exceeds
// it, and the walk stops at the first that does.
bool ring_max_claim_is(std::uint32_t p, std::int64_t priority, const VertexFaces& vf, std::span<const Face> faces,
                       std::span<const std::int64_t> claim) noexcept {
    const auto ring = vf.of(p);
    if (ring.empty()) return false;
    for (std::uint32_t f : ring)
        for (std::uint32_t q : faces[f])
            if (claim[q] > priority) return false;
    return true;
}

// Stores `value` in the marks of the corners of the faces round p; the
// rings of several points may share corners, so the stores are atomic.
void mark_ring(std::uint32_t p, std::uint8_t value, const VertexFaces& vf, std::span<const Face> faces,
               std::span<std::uint8_t> mark) noexcept {
    for (std::uint32_t f : vf.of(p))
        for (std::uint32_t q : faces[f]) std::atomic_ref<std::uint8_t>(mark[q]).store(value, std::memory_order_relaxed);
}

// The first round's order: longest first, equal lengths in edge order.
// The lengths are never negative (nor NaN: no NaN is a candidate), so
// their bits rise with them, and the stable ascending order of their
// complements is the longest first, equal lengths in candidate order.
BulkVector<std::int64_t> length_order(std::span<const CollapseCandidate> candidates) {
    BulkVector<std::int64_t> keys(candidates.size());
    parallel_for(0, keys.size(), EVALUATE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            keys[i] = std::numeric_limits<std::int64_t>::max() - std::bit_cast<std::int64_t>(candidates[i].key);
    });
    return argsort_i64(keys);
}

// Each candidate's place in `order` (a permutation of the c candidates,
// order(i) for i < c; c is below the edge count, under 2^31), into
// `priority`: each slot is written once, so the
// scatter runs in parallel with plain stores, and a second pass finds
// every slot holding its own place, which a repeated index would break
// (one of its slots keeps the other's place), without the locked exchange
// per candidate that catching it at the store would take.
template <class Order>
void scatter_order(std::size_t c, Order order, BulkVector<std::uint32_t>& priority) {
    priority = BulkVector<std::uint32_t>(c);
    parallel_for(0, c, EVALUATE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint64_t slot = order(i);
            collapse_require(slot < c);
            const auto place = static_cast<std::uint32_t>(i);
            std::atomic_ref<std::uint32_t>(priority[slot]).store(place, std::memory_order_relaxed);
        }
    });
    parallel_for(0, c, EVALUATE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            collapse_require(priority[order(i)] == static_cast<std::uint32_t>(i));
    });
}

// A candidate carried from one round to the next: its edge's ends in the
// mesh's numbers, the lower in the high half (so that the values ascend
// with the edges' keys), with the candidate's `dir` in the top bit, which
// no point id reaches (they are below MAX_MESH_POINTS); unpacked with a
// shift, not the division that a key by n would take.
constexpr std::uint64_t CARRIED_DIR = std::uint64_t(1) << 63;
std::uint64_t carried_edge(std::uint32_t v, std::uint32_t w, std::uint8_t dir) noexcept {
    const std::uint32_t lo = std::min(v, w), hi = std::max(v, w);
    return (static_cast<std::uint64_t>(dir) << 63) | (static_cast<std::uint64_t>(lo) << 32) | hi;
}
std::uint32_t carried_low(std::uint64_t x) noexcept { return static_cast<std::uint32_t>((x & ~CARRIED_DIR) >> 32); }
std::uint32_t carried_high(std::uint64_t x) noexcept { return static_cast<std::uint32_t>(x); }

// Past this share of the points as seeds, a round's region is the whole
// mesh (found by one parallel pass, not ring by ring).
constexpr double LOCAL_SHARE = 0.125;

// The first round's seeds are guessed from every this many points, and
// taken as too many past LOCAL_SHARE of them.
constexpr std::size_t SEED_SAMPLE = 256;

// From one face in this many rows on, a region's faces are put in order by
// a pass over the rows, not by a sort.
constexpr std::size_t SCAN_SHARE = 32;

// From a region of this share of the rows on, its points keep the mesh's
// numbers.
constexpr std::size_t KEEP_NUMBERS_SHARE = 2;

// A round whose region (taken as the last round's) has fewer faces runs
// its loops on the driver's thread: its phases are too short to pay for
// waking the pool. Only the schedule changes, never a result.
constexpr std::size_t SMALL_ROUND = 16384;

// Candidates per piece of a merge: a copy each, cheap beside the two
// binary searches that start a piece.
constexpr std::size_t MERGE_PIECE = 8192;

// Merges two lists of candidates in edge order, no edge in both, into
// `out` (as long as both), in parallel.
void merge_by_edge(std::span<const CollapseCandidate> a, std::span<const CollapseCandidate> b,
                   std::span<CollapseCandidate> out) {
    const auto by_edge = [](const CollapseCandidate& x, const CollapseCandidate& y) { return x.edge < y.edge; };
    parallel_merge(a.begin(), a.size(), b.begin(), b.size(), out.begin(), by_edge, MERGE_PIECE);
}

// A point whose faces are still those of the first round's lists.
constexpr std::uint64_t NO_LIST = ~std::uint64_t(0);

// Marks a collapsed face's row until the rows are compacted.
constexpr std::uint32_t DEAD_FACE = 0xFFFFFFFFu;

}  // namespace

CandidateList collapse_candidates(const EdgeTable& table, std::span<const Vec3> points,
                                                   double min_length, double line_turn,
                                                   std::span<const std::uint8_t> classes,
                                                   std::span<const std::uint8_t> flags,
                                                   const FeatureNeighbours& feature,
                                                   std::span<const std::uint8_t> changed) {
    return ordered_collect<CollapseCandidate, CandidateList>(table.size(), CANDIDATE_PIECE, [&](std::size_t e, auto&& put) {
        const EdgeRecord& r = table.edges[e];
        if (!changed.empty() && changed[r.a] == 0 && changed[r.b] == 0) return;
        const double length = norm3(sub3(points[r.a], points[r.b]));
        if (!(min_length > length)) return;
        if (r.oriented == 0 && r.face_count != 1) return;
        const std::uint32_t dir = moving_end(classes[r.a], classes[r.b], flags[e] != 0);
        if (dir == NO_MOVE) return;
        const std::uint32_t m = dir != 0 ? r.a : r.b, o = dir != 0 ? r.b : r.a;
        if (classes[m] == LINE && !line_straight(m, o, points, feature, line_turn)) return;
        put({static_cast<std::uint32_t>(e), static_cast<std::uint8_t>(dir), length});
    });
}

Vec3 collapse_target(std::uint32_t a, std::uint32_t b, std::span<const Vec3> points,
                     std::span<const std::uint8_t> classes) noexcept {
    if (classes[a] == SMOOTH && classes[b] == SMOOTH) return midpoint(points[a], points[b]);
    return points[b];
}

void evaluate_candidates(CandidateList& candidates, const EdgeTable& table,
                         std::span<const Vec3> points, std::span<const std::uint8_t> classes,
                         const VertexNeighbours& neighbours, double reach_squared, DotMode mode,
                         std::span<std::uint8_t> end_marks) {
    // The tests in parallel, a byte each, counted by fixed pieces; then
    // each piece moves its passing candidates to their place in a list of
    // their own, in parallel (beside the candidates, a large round holds
    // more at its later steps). On a pool of one thread they move down in
    // place instead, without that list.
    const std::size_t c = candidates.size();
    const std::size_t pieces = (c + EVALUATE_PIECE - 1) / EVALUATE_PIECE;
    BulkVector<std::uint8_t> pass(c);
    std::vector<std::size_t> at(pieces + 1, 0);
    parallel_chunks(c, EVALUATE_PIECE, [&](std::size_t k, std::size_t lo, std::size_t hi) {
        std::size_t count = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            pass[i] = evaluate_one(candidates[i], table, points, classes, neighbours, reach_squared, mode) ? 1 : 0;
            count += pass[i];
            if (end_marks.empty()) continue;
            const EdgeRecord& r = table.edges[candidates[i].edge];
            for (const std::uint32_t q : {r.a, r.b})
                std::atomic_ref<std::uint8_t>(end_marks[q]).store(0, std::memory_order_relaxed);
        }
        at[k + 1] = count;
    });
    for (std::size_t k = 0; k < pieces; ++k) at[k + 1] += at[k];
    if (loops_alone()) {
        std::size_t out = 0;
        for (std::size_t i = 0; i < c; ++i)
            if (pass[i] != 0) candidates[out++] = candidates[i];
        candidates.resize(out);
        return;
    }
    CandidateList kept(at[pieces]);
    parallel_chunks(c, EVALUATE_PIECE, [&](std::size_t k, std::size_t lo, std::size_t hi) {
        std::size_t out = at[k];
        for (std::size_t i = lo; i < hi; ++i)
            if (pass[i] != 0) kept[out++] = candidates[i];
    });
    candidates = std::move(kept);
}

std::vector<std::uint32_t> select_collapses(std::span<const std::uint32_t> moving,
                                            std::span<const std::uint32_t> staying,
                                            std::span<const std::uint32_t> priority, const VertexFaces& vertex_faces,
                                            std::span<const Face> faces, std::uint64_t passes,
                                            std::span<std::int64_t> claim, std::span<std::uint8_t> mark) {
    const std::size_t c = moving.size();
    // Every step of a pass is a set operation (a claim is the largest
    // priority on its point, marks store one value), so each runs in
    // parallel; the candidates left pending are collected in order.
    // A candidate is blocked when a corner of a face round one of its ends
    // is a winner's end: that is when the end itself is a corner of a face
    // round a winner's end, so the winners mark the corners of their rings
    // and a pending candidate reads the marks of its two ends alone (a
    // winner's own ends among them, as each end is a corner of its ring).
    // The marks stay through the passes: a candidate still pending was
    // blocked by no earlier winner, so only this pass's marks can block it.
    // A claim carries its pass above the priority, so a later pass's
    // claims outbid every earlier one's and the claims need no clearing
    // between passes: the pending candidates claim for the next pass as
    // they are collected, and the winners mark as they are found.
    if (c == 0 || passes == 0) return {};
    collapse_require(c <= CLAIM_PASS_SCALE);
    auto claim_at = [&](std::uint32_t p) { return std::atomic_ref<std::int64_t>(claim[p]); };
    auto claim_value = [&](std::uint64_t p, std::uint32_t i) {
        return static_cast<std::int64_t>(p * CLAIM_PASS_SCALE + priority[i]);
    };
    // On a pool of one thread the claims need no locked exchange, which
    // would hold every other load of the loop up.
    const bool alone = loops_alone();
    auto claim_ends = [&](std::uint32_t i, std::int64_t value) {
        for (const std::uint32_t q : {moving[i], staying[i]}) raise_slot(claim[q], value, alone, std::greater<>());
    };
    auto mark_rings = [&](std::uint32_t w, std::uint8_t value) {
        mark_ring(moving[w], value, vertex_faces, faces, mark);
        mark_ring(staying[w], value, vertex_faces, faces, mark);
    };
    std::vector<std::uint32_t> pass, chosen;
    parallel_for(0, c, CLAIM_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t x = lo; x < hi; ++x) {
            const auto i = static_cast<std::uint32_t>(x);
            claim_ends(i, claim_value(0, i));
        }
    });
    // The first pass takes every candidate, without a list of them; each
    // pass has a winner (its top candidate), so fewer passes run than there
    // are candidates and the claims stay below 2^62.
    for (std::uint64_t p = 0; p < passes; ++p) {
        const std::size_t count = p == 0 ? c : pass.size();
        auto pending = [&](std::size_t x) { return p == 0 ? static_cast<std::uint32_t>(x) : pass[x]; };
        const std::vector<std::uint32_t> winners =
            ordered_collect<std::uint32_t>(count, CLAIM_PIECE, [&](std::size_t x, auto&& put) {
                const std::uint32_t i = pending(x);
                const std::int64_t value = claim_value(p, i);
                // Each end is a corner of its own ring, so a candidate
                // outbid at an end loses without the walk, as most do.
                if (claim[moving[i]] != value || claim[staying[i]] != value) return;
                if (ring_max_claim_is(moving[i], value, vertex_faces, faces, claim) &&
                    ring_max_claim_is(staying[i], value, vertex_faces, faces, claim)) {
                    mark_rings(i, 1);
                    put(i);
                }
            });
        chosen.insert(chosen.end(), winners.begin(), winners.end());
        if (p + 1 == passes) break;
        pass = ordered_collect<std::uint32_t>(count, PENDING_PIECE, [&](std::size_t x, auto&& put) {
            const std::uint32_t i = pending(x);
            if (mark[moving[i]] != 0 || mark[staying[i]] != 0) return;
            claim_ends(i, claim_value(p + 1, i));
            put(i);
        });
        if (pass.empty()) break;
    }
    if (RESET_SHARE * c > claim.size()) {
        // Ends this many: a pass over every point costs less than the
        // scattered stores at the ends and rings.
        parallel_for(0, std::max(claim.size(), mark.size()), POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
            std::fill(claim.begin() + std::min(lo, claim.size()), claim.begin() + std::min(hi, claim.size()),
                      std::int64_t(-1));
            std::fill(mark.begin() + std::min(lo, mark.size()), mark.begin() + std::min(hi, mark.size()),
                      std::uint8_t(0));
        });
    } else {
        // The winners are distinct candidates: no more than c of them.
        parallel_for(0, c, CLAIM_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t x = lo; x < hi; ++x) {
                if (x < chosen.size()) mark_rings(chosen[x], 0);
                claim_at(moving[x]).store(-1, std::memory_order_relaxed);
                claim_at(staying[x]).store(-1, std::memory_order_relaxed);
            }
        });
    }
    parallel_sort(chosen.begin(), chosen.end(), std::less<std::uint32_t>());
    return chosen;
}

std::optional<CollapseResult> collapse_rounds(CollapseInput input, const CollapseParams& params,
                                              const CollapseCallbacks& callbacks) {
    const std::uint64_t n = input.points.size();
    std::vector<Vec3>& points = input.points;
    std::vector<Face>& faces = input.faces;
    std::vector<std::uint64_t>& pairs = input.pairs;

    // Faces keep their rows through the rounds: a collapsed face is marked
    // dead (DEAD_FACE in its first corner) and the rows are compacted once,
    // at the end, in order; so every order the rounds take from face ids is
    // the one of the compacted mesh. `merged_into` links each moved point to
    // the point it went to; `target` follows the links at the end.
    // The per-point arrays are filled in parallel as they are made.
    BulkVector<std::uint32_t> merged_into;
    parallel_iota(merged_into, n, std::uint32_t(0));
    std::size_t live = faces.size();
    CollapseResult result;
    auto finish = [&](std::uint64_t rounds_done) {
        result.target = LargeArray<std::int64_t>(n);
        parallel_for(0, n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                std::uint32_t t = merged_into[i];
                while (merged_into[t] != t) t = merged_into[t];
                result.target[i] = t;
            }
        });
        // The live rows in order, widened to the result's corners in the
        // same pass: each fixed piece of rows counts its live ones, then
        // writes them from its place.
        const bool all_live = live == faces.size();
        const std::vector<std::uint64_t> at =
            chunk_starts(faces.size(), FACE_PIECE, [&](std::size_t lo, std::size_t hi) -> std::uint64_t {
                if (all_live) return hi - lo;
                std::uint64_t count = 0;
                for (std::size_t f = lo; f < hi; ++f) count += faces[f][0] != DEAD_FACE ? 1 : 0;
                return count;
            });
        result.faces = LargeArray<std::int64_t>(3 * at.back());
        parallel_chunks(faces.size(), FACE_PIECE, [&](std::size_t k, std::size_t lo, std::size_t hi) {
            std::int64_t* out = result.faces.data() + 3 * at[k];
            for (std::size_t f = lo; f < hi; ++f) {
                if (faces[f][0] == DEAD_FACE) continue;
                for (const std::uint32_t q : faces[f]) *out++ = q;
            }
        });
        drop(faces);
        result.points = std::move(points);
        result.rounds_done = rounds_done;
        return std::optional<CollapseResult>(std::move(result));
    };
    if (params.rounds == 0) return finish(0);
    collapse_require(n <= MAX_MESH_POINTS);

    CollapseMaps maps;
    parallel_iota(maps.label, n, std::uint32_t(0));
    parallel_fill(maps.owner, n, NO_OWNER);
    BulkVector<std::int64_t> claim;
    BulkVector<std::uint8_t> mark;
    parallel_fill(claim, n, std::int64_t(-1));
    parallel_fill(mark, n, std::uint8_t(0));
    auto check = [&] { return !callbacks.check.present() || callbacks.check() == HookStatus::ok; };

    // A round's outcome at an edge depends only on the mesh within two
    // rings of its ends; `changed` marks the points within one ring of the
    // last round's collapses (every point before the first round). The
    // candidates of a round are those of the last round whose ends did not
    // change and the edges at changed points that pass the listing and the
    // evaluation now, so a round builds its tables on the faces within
    // three rings of the changed points and two of the carried candidates'
    // ends, which hold every face and edge the round reads, complete; the region
    // keeps the faces' order, so its tables order everything as the whole
    // mesh's would. The faces round a point are those of its list that are
    // alive: the first round's list, until the point stays at a collapse;
    // then the live faces round both ends, kept in `later_faces`.
    // A region's points are numbered anew, ascending (`global_of` maps
    // back, `local_of` forth), so its tables, lists and per-point arrays
    // are as long as the region, not the mesh, and order everything as
    // the whole mesh's would (a region of most of the mesh keeps the
    // mesh's numbers, as the first round does); the per-call arrays
    // indexed by point (claims, marks, labels, owners) serve the region
    // numbers, being the identity or unset wherever a round has not set
    // them. The arrays that only the
    // rounds after the first read are made when the first round is applied,
    // past its peak on the whole mesh, or before it when it is local.
    BulkVector<std::uint8_t> changed, near, seen_face;
    std::vector<std::uint32_t> changed_list;
    BulkVector<std::uint64_t> carried;  // the last round's candidates, as CARRIED_DIR says
    BulkVector<Face> region_faces;
    std::vector<std::uint32_t> inside;  // region face -> face row; empty: the rows themselves
    std::vector<std::uint32_t> global_of;  // empty: the mesh's numbers
    BulkVector<std::uint32_t> local_of;
    BulkVector<Vec3> region_points;
    BulkVector<std::uint8_t> region_changed, region_fixed;
    std::vector<std::uint64_t> region_pairs;
    auto global = [&](std::uint32_t p) { return global_of.empty() ? p : global_of[p]; };
    VertexFaces first_lists;
    BulkVector<std::uint32_t> later_faces;
    BulkVector<std::uint64_t> later_at;  // where a point's later list starts
    BulkVector<std::uint32_t> later_count;
    auto for_faces_at = [&](std::uint32_t p, auto&& visit) {
        const std::span<const std::uint32_t> list =
            later_at[p] == NO_LIST ? first_lists.of(p)
                                   : std::span<const std::uint32_t>(later_faces.data() + later_at[p], later_count[p]);
        for (const std::uint32_t f : list)
            if (faces[f][0] != DEAD_FACE) visit(f);
    };

    // The arrays the later rounds use, made once, unset.
    auto make_later_arrays = [&] {
        parallel_fill(changed, n, std::uint8_t(0));
        parallel_fill(near, n, std::uint8_t(0));
        parallel_fill(seen_face, faces.size(), std::uint8_t(0));
        parallel_fill(local_of, n, NO_POINT);
        parallel_fill(later_at, n, NO_LIST);
        parallel_fill(later_count, n, std::uint32_t(0));
    };
    // The first round's candidates are among the edges shorter than
    // min_length; where both ends of such an edge are plainly SMOOTH (each
    // edge at them on two faces, once each way, neither end fixed nor named
    // by a feature pair), its collapse would move both to the midpoint and
    // the edge is a candidate only if the midpoint passes the reach test,
    // which the faces round the ends decide. So the first round's
    // candidates have both ends among those of the short edges left by that
    // test, and when these are few, the first round runs as a later one
    // does, on the region round them, seeded with them as if they had
    // changed (nothing is carried), instead of building its tables on the
    // whole mesh. The faces round each point, which the seeds need, are
    // the first round's lists either way.
    bool whole_first = true;
    const double min_length = params.lengths[0];
    auto short_side = [&](std::uint32_t p, std::uint32_t q) {
        return min_length > norm3(sub3(points[p], points[q]));
    };
    auto passes_reach = [&](std::uint32_t p, std::uint32_t q) {
        return fans_within_reach(midpoint(points[p], points[q]), p, q, first_lists, faces, points, params.lengths[1],
                                 params.dot);
    };
    // Whether the points of a sample are seeds: past the share of them that
    // makes a region the whole mesh, the seeds are taken as too many
    // without the passes that find them all (a guess that only ever costs
    // time: either way the round gives the same). The sample takes a point
    // with no fixed mark as plain when its faces close round it, whatever
    // the pairs say.
    auto plain_here = [&](std::uint32_t p) {
        return !(p < input.fixed.size() && input.fixed[p] != 0) && closed_fan(p, first_lists, faces);
    };
    auto seeds_seem_many = [&] {
        const std::size_t samples = (n + SEED_SAMPLE - 1) / SEED_SAMPLE;
        std::atomic<std::size_t> seeds{0};
        parallel_for(0, samples, POINT_PIECE / SEED_SAMPLE, [&](std::size_t lo, std::size_t hi) {
            std::size_t here = 0;
            for (std::size_t i = lo; i < hi; ++i) {
                const auto p = static_cast<std::uint32_t>(i * SEED_SAMPLE);
                const bool p_plain = plain_here(p);
                bool seed = false;
                for (const std::uint32_t f : first_lists.of(p)) {
                    for (const std::uint32_t q : {after_corner(faces[f], p), before_corner(faces[f], p)})
                        seed = seed || (short_side(p, q) && !(p_plain && plain_here(q) && !passes_reach(p, q)));
                    if (seed) break;
                }
                here += seed ? 1 : 0;
            }
            seeds.fetch_add(here, std::memory_order_relaxed);
        });
        return static_cast<double>(seeds.load()) > LOCAL_SHARE * static_cast<double>(samples);
    };
    if (!faces.empty()) {
        first_lists = vertex_faces(faces, n);
        const bool many = seeds_seem_many();
        if (!many) {
            BulkVector<std::uint8_t> plain(n);
            parallel_for(0, n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t p = lo; p < hi; ++p)
                    plain[p] = plain_here(static_cast<std::uint32_t>(p)) ? 1 : 0;
            });
            for (const std::uint64_t pair : pairs) {
                plain[static_cast<std::uint32_t>(pair)] = 0;
                plain[static_cast<std::uint32_t>(pair >> 32)] = 0;
            }
            const bool one_thread = loops_alone();
            // Each edge from one of its half-edges at least: an edge at two
            // plain points from the one that leaves the lower end. Once the
            // seeds found are too many for a region, the round is the whole
            // mesh's, whatever the rest would add, and the points still to
            // come are passed over.
            const auto most_seeds = static_cast<std::size_t>(LOCAL_SHARE * static_cast<double>(n));
            std::atomic<std::size_t> found{0};
            changed_list = ordered_collect<std::uint32_t>(n, POINT_PIECE, [&](std::size_t x, auto&& put) {
                if (found.load(std::memory_order_relaxed) > most_seeds) return;
                const auto p = static_cast<std::uint32_t>(x);
                std::size_t here = 0;
                for (const std::uint32_t f : first_lists.of(p)) {
                    const Face& row = faces[f];
                    const std::uint32_t q = after_corner(row, p);
                    const bool both_plain = plain[p] != 0 && plain[q] != 0;
                    if (both_plain && q < p) continue;
                    if (!short_side(p, q) || (both_plain && !passes_reach(p, q))) continue;
                    for (const std::uint32_t end : {p, q})
                        if (set_if_clear(mark[end], 1, one_thread)) {
                            put(end);
                            ++here;
                        }
                }
                if (here != 0) found.fetch_add(here, std::memory_order_relaxed);
            });
            whole_first = found.load() > most_seeds;
        }
        if (whole_first) {
            parallel_for(0, changed_list.size(), POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) mark[changed_list[i]] = 0;
            });
            changed_list = {};
        } else if (changed_list.empty()) {
            // No seed: the first round would find no candidate.
            if (!check()) return std::nullopt;
            return finish(0);
        } else {
            make_later_arrays();
            parallel_for(0, changed_list.size(), POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) {
                    mark[changed_list[i]] = 0;
                    changed[changed_list[i]] = 1;
                }
            });
        }
    }

    std::size_t last_region = faces.size();
    for (std::uint64_t r = 0; r < params.rounds; ++r) {
        // The round whose tables cover the whole mesh.
        const bool whole = r == 0 && whole_first;
        std::optional<LoopThreads> alone;
        if (last_region < SMALL_ROUND) alone.emplace(1);
        const bool one_thread = loops_alone();
        if (!check()) return std::nullopt;

        std::span<const Face> region(faces);
        std::span<const Vec3> round_points(points);
        std::span<const std::uint8_t> round_changed(changed), round_fixed(input.fixed);
        std::span<const std::uint64_t> round_pairs(pairs);
        std::uint64_t round_n = n;
        inside.clear();
        global_of.clear();
        if (!whole) {
            // The seeds, the faces at a frontier and the points they add
            // are claimed by exchanges on their marks, in parallel: the
            // region is a set (its faces are sorted after), so the order
            // of the claims does not matter. A carried candidate whose ends
            // did not change is neither listed nor evaluated anew: what the
            // round reads of it (its edge, its ends' classes and faces, the
            // edges among their neighbours, the faces across its faces'
            // edges) lies within two rings of its ends, so its ends join
            // the seeds one ring later than the changed points (the ends of
            // a carried candidate that does not stay are changed points or
            // need nothing).
            // The changed points are distinct and are those whose
            // `changed` is set, so they are marked in the pass that claims
            // the carried ends outside them. The marks tell the ring a
            // point joined at (1: a changed point, 2: a carried end), which
            // only the pass over every row reads.
            const std::size_t seeds = changed_list.size();
            const std::size_t seeds_and_ends = seeds + 2 * carried.size();
            const std::vector<std::uint32_t> late =
                ordered_collect<std::uint32_t>(seeds_and_ends, REGION_PIECE, [&](std::size_t i, auto&& put) {
                    if (i < seeds) {
                        std::atomic_ref<std::uint8_t>(near[changed_list[i]]).store(1, std::memory_order_relaxed);
                        return;
                    }
                    const std::size_t k = i - seeds;
                    const std::uint32_t p = k % 2 == 0 ? carried_low(carried[k / 2]) : carried_high(carried[k / 2]);
                    if (changed[p] == 0 && set_if_clear(near[p], 2, one_thread)) put(p);
                });
            std::vector<std::uint32_t> frontier, reached;
            const bool clear_near_all =
                static_cast<double>(seeds + late.size()) > LOCAL_SHARE * static_cast<double>(n);
            if (clear_near_all) {
                // Many seeds: the rings by passes over every row. `near`
                // holds the ring a point joined at; a pass gives the
                // corners of the faces at the points of the rings so far
                // the next ring, blind to the points it adds itself, so the
                // rings are those of separate passes.
                for (std::uint8_t ring = 1; ring < 3; ++ring)
                    parallel_for(0, faces.size(), FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
                        auto level = [&](std::uint32_t q) {
                            return std::atomic_ref<std::uint8_t>(near[q]).load(std::memory_order_relaxed);
                        };
                        for (std::size_t f = lo; f < hi; ++f) {
                            const Face& row = faces[f];
                            if (row[0] == DEAD_FACE) continue;
                            bool at = false;
                            for (const std::uint32_t q : row) {
                                const std::uint8_t l = level(q);
                                at = at || (l != 0 && l <= ring);
                            }
                            if (!at) continue;
                            for (const std::uint32_t q : row)
                                if (level(q) == 0)
                                    std::atomic_ref<std::uint8_t>(near[q]).store(static_cast<std::uint8_t>(ring + 1),
                                                                                 std::memory_order_relaxed);
                        }
                    });
                inside = ordered_indices(faces.size(), FACE_PIECE, [&](std::size_t f) {
                    const Face& row = faces[f];
                    return row[0] != DEAD_FACE && (near[row[0]] != 0 || near[row[1]] != 0 || near[row[2]] != 0);
                });
            } else {
                frontier = changed_list;
                reached = changed_list;
                reached.insert(reached.end(), late.begin(), late.end());
                for (int ring = 0; ring < 3; ++ring) {
                    const std::vector<std::uint32_t> added =
                        ordered_collect<std::uint32_t>(frontier.size(), REGION_PIECE, [&](std::size_t i, auto&& put) {
                            for_faces_at(frontier[i], [&](std::uint32_t f) {
                                if (set_if_clear(seen_face[f], 1, one_thread)) put(f);
                            });
                        });
                    inside.insert(inside.end(), added.begin(), added.end());
                    if (ring == 2) break;
                    frontier = ordered_collect<std::uint32_t>(added.size(), REGION_PIECE, [&](std::size_t i, auto&& put) {
                        for (const std::uint32_t q : faces[added[i]])
                            if (set_if_clear(near[q], 1, one_thread)) put(q);
                    });
                    reached.insert(reached.end(), frontier.begin(), frontier.end());
                    if (ring == 0) frontier.insert(frontier.end(), late.begin(), late.end());
                }
                if (SCAN_SHARE * inside.size() > faces.size()) {
                    // Many faces: one pass over the rows' marks lists them
                    // in order (and clears the marks), cheaper than a sort.
                    inside = ordered_indices(faces.size(), FACE_PIECE, [&](std::size_t f) {
                        if (seen_face[f] == 0) return false;
                        seen_face[f] = 0;
                        return true;
                    });
                } else {
                    parallel_for(0, inside.size(), FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
                        for (std::size_t i = lo; i < hi; ++i) seen_face[inside[i]] = 0;
                    });
                    parallel_sort(inside.begin(), inside.end(), std::less<std::uint32_t>());
                }
            }
            // One pass clears the rings' marks (of the points reached, or
            // all) and copies the region's rows.
            region_faces.resize(inside.size());
            region = region_faces;
            const std::size_t clears = clear_near_all ? n : reached.size();
            const std::size_t passes_over = std::max(clears, inside.size());
            if (KEEP_NUMBERS_SHARE * inside.size() > faces.size()) {
                // Most of the mesh: the region keeps the mesh's numbers (the
                // tables order everything the same either way), which
                // spares the numbering and the copies of the per-point rows.
                parallel_for(0, passes_over, FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t x = lo; x < hi; ++x) {
                        if (x < clears) near[clear_near_all ? x : reached[x]] = 0;
                        if (x < inside.size()) region_faces[x] = faces[inside[x]];
                    }
                });
                drop(region_points);
                drop(region_changed);
                drop(region_fixed);
                drop(region_pairs);
            } else {
                // The same pass claims the rows' corners in `mark`, which is
                // clear between its uses; with many faces, one pass over the
                // points' marks then lists them in order, cheaper than a sort
                // of the claimed list.
                auto take_face = [&](std::size_t x, auto&& put) {
                    if (x < clears) near[clear_near_all ? x : reached[x]] = 0;
                    if (x >= inside.size()) return;
                    region_faces[x] = faces[inside[x]];
                    for (const std::uint32_t q : region_faces[x])
                        if (set_if_clear(mark[q], 1, one_thread)) put(q);
                };
                if (SCAN_SHARE * inside.size() > faces.size()) {
                    parallel_for(0, passes_over, FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
                        for (std::size_t x = lo; x < hi; ++x) take_face(x, [](std::uint32_t) {});
                    });
                    global_of = ordered_indices(n, POINT_PIECE, [&](std::size_t p) { return mark[p] != 0; });
                } else {
                    global_of = ordered_collect<std::uint32_t>(passes_over, FACE_PIECE, take_face);
                    parallel_sort(global_of.begin(), global_of.end(), std::less<std::uint32_t>());
                }
                round_n = global_of.size();
                region_points.resize(round_n);
                region_changed.resize(round_n);
                parallel_fill(region_fixed, input.fixed.empty() ? 0 : round_n, std::uint8_t(0));
                parallel_for(0, round_n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t i = lo; i < hi; ++i) {
                        const std::uint32_t g = global_of[i];
                        mark[g] = 0;
                        local_of[g] = static_cast<std::uint32_t>(i);
                        region_points[i] = points[g];
                        region_changed[i] = changed[g];
                        if (!region_fixed.empty() && g < input.fixed.size()) region_fixed[i] = input.fixed[g];
                    }
                });
                parallel_for(0, region_faces.size(), FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t i = lo; i < hi; ++i)
                        for (std::uint32_t& q : region_faces[i]) q = local_of[q];
                });
                // A pair names a region edge only with both ends in the region;
                // the numbering keeps which end is the larger.
                region_pairs =
                    ordered_collect<std::uint64_t>(pairs.size(), POINT_PIECE, [&](std::size_t i, auto&& put) {
                        const std::uint32_t v = local_of[static_cast<std::uint32_t>(pairs[i])];
                        const std::uint32_t w = local_of[static_cast<std::uint32_t>(pairs[i] >> 32)];
                        if (v != NO_POINT && w != NO_POINT) put((static_cast<std::uint64_t>(w) << 32) | v);
                    });
                round_points = region_points;
                round_changed = region_changed;
                round_fixed = region_fixed;
                round_pairs = region_pairs;
            }
        }

        last_region = region.size();
        // The tables, the candidates and the orders of the round are
        // dropped as soon as the round is past them (the edge table before
        // the fold checks, which take their face pairs with them), so that
        // on a large region they are not all held at once.
        // The faces round each point come first, while the round holds
        // least: built later, their working lists would add to the most
        // it holds, beside the candidates' ends and orders.
        VertexFaces vertex_faces_of = whole ? std::move(first_lists) : vertex_faces(region, round_n);
        EdgeTable table = build_edge_table(region, round_n);
        std::vector<std::uint8_t> classes;
        CandidateList candidates;
        {
            const std::vector<std::uint8_t> flags = mark_feature_edges(table, round_pairs);
            classes = classify_points(table, flags, round_fixed, round_n);
            // Only a LINE point's feature neighbours are read, and only
            // flagged edges make a point LINE (the flags are 0 or 1).
            const bool any_flagged = !flags.empty() && std::memchr(flags.data(), 1, flags.size()) != nullptr;
            const FeatureNeighbours feature =
                any_flagged ? collapse_feature_neighbours(table, flags, round_n) : FeatureNeighbours{};
            candidates = collapse_candidates(table, round_points, params.lengths[0], params.cosines[3], classes, flags,
                                             feature, whole ? std::span<const std::uint8_t>() : round_changed);
        }
        if (!candidates.empty()) {
            // The evaluation reads the lists of the listed candidates' ends
            // only: with few candidates, they come from the edges at those
            // ends alone, which gives each such list whole.
            VertexNeighbours neighbours;
            std::span<std::uint8_t> end_marks;
            if (FEW_LISTED * candidates.size() < table.size()) {
                auto ends = [&](const CollapseCandidate& k) {
                    return IdPair{table.edges[k.edge].a, table.edges[k.edge].b};
                };
                parallel_for(0, candidates.size(), EVALUATE_PIECE, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t i = lo; i < hi; ++i)
                        for (const std::uint32_t q : ends(candidates[i]))
                            std::atomic_ref<std::uint8_t>(mark[q]).store(1, std::memory_order_relaxed);
                });
                const std::vector<IdPair> rows =
                    ordered_collect<IdPair>(table.size(), EDGE_PIECE, [&](std::size_t e, auto&& put) {
                        const EdgeRecord& rec = table.edges[e];
                        if (mark[rec.a] != 0 || mark[rec.b] != 0) put(IdPair{rec.a, rec.b});
                    });
                neighbours = vertex_neighbours(rows, round_n);
                end_marks = mark;  // cleared by the evaluation
            } else {
                neighbours = vertex_neighbours(table, round_n);
            }
            evaluate_candidates(candidates, table, round_points, classes, neighbours, params.lengths[1], params.dot,
                                end_marks);
        }
        EdgesByPoint by_point = edges_by_point(table);
        // The carried candidates whose ends did not change, by their edges
        // in this round's table, merged with the fresh ones by edge. Past
        // the first round no order reads a candidate's length.
        {
            CandidateList kept =
                ordered_collect<CollapseCandidate, CandidateList>(carried.size(), PENDING_PIECE, [&](std::size_t i, auto&& put) {
                    const std::uint32_t lo = carried_low(carried[i]), hi = carried_high(carried[i]);
                    if (changed[lo] != 0 || changed[hi] != 0) return;
                    const auto e = global_of.empty() ? find_edge(table, by_point, lo, hi)
                                                     : find_edge(table, by_point, local_of[lo], local_of[hi]);
                    collapse_require(e.has_value());
                    put({static_cast<std::uint32_t>(*e), static_cast<std::uint8_t>(carried[i] >> 63), 0.0});
                });
            drop(carried);
            if (!kept.empty()) {
                CandidateList fresh = std::move(candidates);
                candidates = CandidateList(kept.size() + fresh.size());
                merge_by_edge(kept, fresh, candidates);
            }
        }
        if (candidates.empty()) return finish(r);
        const std::size_t c = candidates.size();

        // The order is a permutation (the callback's result was checked).
        BulkVector<std::uint32_t> priority;
        if (r == 0) {
            const BulkVector<std::int64_t> order = length_order(candidates);
            collapse_require(order.size() == c);
            scatter_order(c, [&](std::size_t i) { return static_cast<std::uint64_t>(order[i]); }, priority);
        } else {
            std::vector<std::uint64_t> order;
            collapse_require(callbacks.permutation.present());
            if (callbacks.permutation(c, order) != HookStatus::ok) return std::nullopt;
            collapse_require(order.size() == c);
            scatter_order(c, [&](std::size_t i) { return order[i]; }, priority);
        }
        // The ends of every candidate and its `dir`; the candidates
        // themselves are not needed past this.
        // Written whole by the loop below, so not zeroed first. Each
        // candidate keeps its edge, which a chosen one's collapse names.
        // The same pass unsets the region's numbers and the last round's
        // changed marks, which nothing reads past this.
        BulkVector<std::uint32_t> moving(c), staying(c), edge_of(c);
        BulkVector<std::uint8_t> dir_of(c);
        const std::size_t unsets = std::max(global_of.size(), changed_list.size());
        parallel_for(0, std::max(c, unsets), EVALUATE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                if (i < global_of.size()) local_of[global_of[i]] = NO_POINT;
                if (i < changed_list.size()) changed[changed_list[i]] = 0;
                if (i >= c) continue;
                const EdgeRecord& rec = table.edges[candidates[i].edge];
                edge_of[i] = candidates[i].edge;
                moving[i] = moving_of(rec, candidates[i].dir);
                staying[i] = staying_of(rec, candidates[i].dir);
                dir_of[i] = candidates[i].dir;
            }
        });
        drop(candidates);
        const std::vector<std::uint32_t> chosen =
            select_collapses(moving, staying, priority, vertex_faces_of, region, params.passes, claim, mark);
        drop(priority);
        // The next round's carried candidates: all of this round's, by
        // their edges' ends in the mesh's numbers (the same from either
        // end), made once the orders are dropped.
        BulkVector<std::uint64_t> next_carried(c);
        parallel_for(0, c, EVALUATE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                next_carried[i] = carried_edge(global(moving[i]), global(staying[i]), dir_of[i]);
        });
        drop(dir_of);
        std::vector<SelectedCollapse> collapses(chosen.size());
        parallel_for(0, chosen.size(), CLAIM_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) {
                const std::uint32_t i = chosen[j];
                collapses[j] = {edge_of[i], moving[i], staying[i],
                                collapse_target(moving[i], staying[i], round_points, classes)};
            }
        });
        drop(classes);
        drop(moving);
        drop(staying);
        drop(edge_of);

        const std::vector<std::uint8_t> topology = collapse_topology_ok(table, by_point, collapses);
        drop(by_point);
        if (!check()) return std::nullopt;
        std::vector<std::uint8_t> applied = collapse_geometry_ok(topology, collapses, vertex_faces_of, region,
                                                                 round_points, params.cosines[1], params.lengths[2]);
        {
            const BulkVector<std::uint32_t> group = fold_groups(vertex_faces_of, collapses, region.size());
            const std::vector<FacePair> fold_pairs =
                adjacent_face_pairs(table, std::span<const std::uint32_t>(group));
            drop(table);
            const FoldInput fold{group,      fold_pairs,        region,            round_points, collapses,
                                 params.cosines[0], params.cosines[2], params.dot, callbacks.check, callbacks.tolerated};
            if (fold_checks(fold, applied, maps) != HookStatus::ok) return std::nullopt;
        }

        std::size_t done = 0;
        for (std::size_t j = 0; j < collapses.size(); ++j) done += applied[j] != 0 ? 1 : 0;
        if (done == 0) return finish(r);

        if (whole) make_later_arrays();
        // One pass over the applied collapses. Each lists the points within
        // a ring of its ends, each point by the collapse that claims its
        // mark first (the list is a set, the next round's seeds, so its
        // order does not matter); then it relabels the faces round its
        // moving end, kills those that also hold its staying end and counts
        // the live faces round both ends, which become the staying end's
        // list (a face round both has died). The collapses touch disjoint
        // faces and points, so they run in parallel; the only label a
        // collapse's faces read that is not the identity is its own moving
        // end's. So a face round its ends dies just when it holds both, and
        // the others keep their corners, but for the moving end, which
        // becomes the staying end: the round's copy of the rows tells all
        // of it, and the mesh's rows are only written.
        auto row_of = [&](std::uint32_t f) { return inside.empty() ? f : inside[f]; };
        auto dies = [&](std::uint32_t f, const SelectedCollapse& sc) {
            return has_corner(region[f], sc.moving) && has_corner(region[f], sc.staying);
        };
        auto live_rows = [&](const SelectedCollapse& sc, auto&& visit) {
            for (const std::uint32_t end : {sc.moving, sc.staying})
                for (const std::uint32_t f : vertex_faces_of.of(end))
                    if (!dies(f, sc)) visit(row_of(f));
        };
        std::vector<std::uint64_t> at(collapses.size() + 1, 0);
        std::vector<std::uint32_t> gone(collapses.size(), 0);
        changed_list = ordered_collect<std::uint32_t>(collapses.size(), CLAIM_PIECE, [&](std::size_t j, auto&& put) {
            if (applied[j] == 0) return;
            const SelectedCollapse& sc = collapses[j];
            for (const std::uint32_t end : {sc.moving, sc.staying})
                for (const std::uint32_t f : vertex_faces_of.of(end))
                    for (const std::uint32_t q : region[f])
                        if (set_if_clear(changed[global(q)], 1, one_thread)) put(global(q));
            const std::uint32_t moving_end = global(sc.moving), staying_end = global(sc.staying);
            maps.label[moving_end] = staying_end;
            points[staying_end] = sc.target;
            for (const std::uint32_t f : vertex_faces_of.of(sc.moving)) {
                Face& row = faces[row_of(f)];
                if (dies(f, sc)) {
                    row[0] = DEAD_FACE;
                    ++gone[j];
                    continue;
                }
                for (int k = 0; k < 3; ++k) {
                    const std::uint32_t q = region[f][k];
                    row[k] = q == sc.moving ? staying_end : global(q);
                }
            }
            merged_into[moving_end] = staying_end;
            live_rows(sc, [&](std::uint32_t) { ++at[j + 1]; });
        });
        carried = std::move(next_carried);
        // Placed, then written.
        at[0] = later_faces.size();
        for (std::size_t j = 0; j < collapses.size(); ++j) {
            at[j + 1] += at[j];
            live -= gone[j];
        }
        later_faces.resize(at.back());
        parallel_for(0, collapses.size(), CLAIM_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) {
                if (applied[j] == 0) continue;
                std::uint64_t put = at[j];
                live_rows(collapses[j], [&](std::uint32_t row) { later_faces[put++] = row; });
                const std::uint32_t staying_end = global(collapses[j].staying);
                later_at[staying_end] = at[j];
                later_count[staying_end] = static_cast<std::uint32_t>(at[j + 1] - at[j]);
            }
        });
        if (whole) first_lists = std::move(vertex_faces_of);
        std::vector<std::uint64_t> mapped;
        mapped.reserve(pairs.size());
        for (const std::uint64_t p : pairs) {
            const std::uint32_t v = maps.label[static_cast<std::uint32_t>(p)];
            const std::uint32_t w = maps.label[static_cast<std::uint32_t>(p >> 32)];
            if (v == w) continue;
            mapped.push_back((static_cast<std::uint64_t>(std::max(v, w)) << 32) | std::min(v, w));
        }
        std::sort(mapped.begin(), mapped.end());
        mapped.erase(std::unique(mapped.begin(), mapped.end()), mapped.end());
        pairs = std::move(mapped);
        for (std::size_t j = 0; j < collapses.size(); ++j)
            if (applied[j] != 0) maps.label[global(collapses[j].moving)] = global(collapses[j].moving);

        if (static_cast<double>(live) * params.stop_share > static_cast<double>(done)) return finish(r + 1);
    }
    return finish(params.rounds);
}

}  // namespace qn
