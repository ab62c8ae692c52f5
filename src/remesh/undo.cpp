#include "undo.hpp"

#include "parallel.hpp"
#include "sort.hpp"

#include <algorithm>
#include <cmath>

namespace qn {

namespace {

// Least piece lengths of the parallel loops.
constexpr std::size_t TRIANGLE_PIECE = 8192;
constexpr std::size_t CANDIDATE_PIECE = 4096;
constexpr std::size_t PAIR_PIECE = 8192;
constexpr std::size_t POINT_PIECE = 8192;

// np.maximum: a NaN in either operand is the result.
double nan_max(double a, double b) noexcept {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
    return a < b ? b : a;
}

Vec3 normal_at(std::span<const Vec3> points, const Face& f) noexcept {
    return triangle_normal(points[f[0]], points[f[1]], points[f[2]]);
}

// The triangles with at least one flagged corner.
std::vector<std::uint32_t> flagged_triangles(std::span<const Face> faces, const std::vector<std::uint8_t>& flags) {
    return ordered_indices(faces.size(), TRIANGLE_PIECE, [&](std::size_t t) {
        const Face& f = faces[t];
        return (flags[f[0]] | flags[f[1]] | flags[f[2]]) != 0;
    });
}

// The triangles with a corner just put back and a corner still moved.
std::vector<std::uint32_t> next_candidates(std::span<const Face> faces, const std::vector<std::uint8_t>& queued,
                                           const std::vector<std::uint8_t>& moved) {
    return ordered_indices(faces.size(), TRIANGLE_PIECE, [&](std::size_t t) {
        const Face& f = faces[t];
        return (queued[f[0]] | queued[f[1]] | queued[f[2]]) != 0 && (moved[f[0]] | moved[f[1]] | moved[f[2]]) != 0;
    });
}

// Whether the moves turned the triangle (its normal at `after` points at
// most FACING away from its unit normal at `before`), squashed it to no
// area or made it flatter than FLAT_TRIANGLE. A NaN makes a comparison
// false, so a NaN triangle offends only through a zero normal.
bool turned_or_flat(const Face& f, std::span<const Vec3> before, std::span<const Vec3> after,
                    const RelaxParams& params) noexcept {
    const Vec3& a0 = after[f[0]];
    const Vec3& a1 = after[f[1]];
    const Vec3& a2 = after[f[2]];
    const Vec3 n = triangle_normal(a0, a1, a2);
    const double area2 = squared_norm3(n);
    const double longest =
        nan_max(nan_max(squared_norm3(sub3(a1, a0)), squared_norm3(sub3(a2, a1))), squared_norm3(sub3(a0, a2)));
    const Vec3 u = unit3(normal_at(before, f));
    const double facing = sum_dot(u, n);
    const double root = std::sqrt(area2);
    return area2 == 0.0 || params.facing() * root >= facing || longest * params.flat >= root;
}

// The offending candidates, in candidate order.
std::vector<std::uint32_t> turned_or_flat(const std::vector<std::uint32_t>& candidates, std::span<const Face> faces,
                                          std::span<const Vec3> before, std::span<const Vec3> after,
                                          const RelaxParams& params) {
    std::vector<std::uint32_t> at = ordered_indices(candidates.size(), CANDIDATE_PIECE, [&](std::size_t i) {
        return turned_or_flat(faces[candidates[i]], before, after, params);
    });
    for (std::uint32_t& i : at) i = candidates[i];
    return at;
}

// Whether the moves folded the pair: its after-cosine is below FOLD_GUARD
// and the fold is new or deepened by more than 1e-9.
bool folded(const Face& s, const Face& t, std::span<const Vec3> before, std::span<const Vec3> after,
            const RelaxParams& params) noexcept {
    const double after_cos = einsum_dot(unit3(normal_at(after, s)), unit3(normal_at(after, t)), params.dot);
    if (!(after_cos < params.fold_guard())) return false;
    const double before_cos = einsum_dot(unit3(normal_at(before, s)), unit3(normal_at(before, t)), DotMode::PLAIN);
    return before_cos >= params.fold_guard() || before_cos + -1e-9 > after_cos;
}

// The folded pairs with a marked triangle, as indices into `joined` (whose
// length the caller does not bound).
std::vector<std::size_t> folded_pairs(std::span<const FacePair> joined, const std::vector<std::uint8_t>& marks,
                                        std::span<const Face> faces, std::span<const Vec3> before,
                                        std::span<const Vec3> after, const RelaxParams& params) {
    return ordered_indices<std::size_t>(joined.size(), PAIR_PIECE, [&](std::size_t i) {
        const std::uint32_t s = pair_low(joined[i]);
        const std::uint32_t t = pair_high(joined[i]);
        if ((marks[s] | marks[t]) == 0) return false;
        return folded(faces[s], faces[t], before, after, params);
    });
}

}  // namespace

std::vector<std::uint8_t> coincident_points(std::span<const Vec3> points) {
    const std::size_t n = points.size();
    std::vector<std::uint8_t> flags(n, 0);
    auto key_of = [&](std::size_t i) {
        const Vec3& p = points[i];
        return static_cast<std::int64_t>(point_key(p[0], p[1], p[2]));
    };
    // The keys that more than one point has, ascending: only points with
    // such a key can coincide with another.
    std::vector<std::int64_t> shared;
    {
        BulkVector<std::int64_t> keys(n);
        parallel_for(0, n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) keys[i] = key_of(i);
        });
        sort_i64(keys);
        for (std::size_t i = 1; i < n; ++i)
            if (keys[i] == keys[i - 1] && (shared.empty() || shared.back() != keys[i])) shared.push_back(keys[i]);
    }
    if (shared.empty()) return flags;
    // The exact count goes by the coordinate words; a point whose key no
    // other point has is left out of the map, which then holds the few
    // points that might coincide, not all of them.
    std::vector<std::uint8_t> maybe(n);
    parallel_for(0, n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            maybe[i] = std::binary_search(shared.begin(), shared.end(), key_of(i)) ? 1 : 0;
    });
    PointMap<std::uint32_t> counts;
    for (std::size_t i = 0; i < n; ++i)
        if (maybe[i] != 0) ++counts.try_emplace(point_words(points[i][0], points[i][1], points[i][2]), 0).first->second;
    for (std::size_t i = 0; i < n; ++i)
        if (maybe[i] != 0) flags[i] = counts.find(point_words(points[i][0], points[i][1], points[i][2]))->second >= 2;
    return flags;
}

std::vector<Vec3> undo_turns(std::span<const Vec3> before, std::vector<Vec3> after, std::span<const Face> faces,
                             std::span<const FacePair> joined, const RelaxParams& params) {
    const std::size_t n = before.size();
    // A move is a change as numbers: -0.0 to +0.0 is none, a NaN always one.
    std::vector<std::uint8_t> moved(n);
    parallel_for(0, n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const Vec3& b = before[i];
            const Vec3& a = after[i];
            moved[i] = (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ? 1 : 0;
        }
    });
    std::vector<std::uint8_t> queued(n, 0);
    std::vector<std::uint8_t> marks(faces.size(), 0);
    std::vector<std::uint32_t> queue;
    std::vector<std::uint32_t> candidates = flagged_triangles(faces, moved);

    for (int round = 0; round < UNDO_ROUNDS; ++round) {
        std::vector<std::uint8_t> coincident;
        bool have_coincident = false;
        if (candidates.empty()) {
            coincident = coincident_points(after);
            have_coincident = true;
            candidates = flagged_triangles(faces, coincident);
            if (candidates.empty()) break;
        }
        const std::vector<std::uint32_t> offending = turned_or_flat(candidates, faces, before, after, params);

        for (std::uint32_t t : candidates) marks[t] = 1;
        const std::vector<std::size_t> folds = folded_pairs(joined, marks, faces, before, after, params);
        for (std::uint32_t t : candidates) marks[t] = 0;

        if (!have_coincident) coincident = coincident_points(after);

        queue.clear();
        auto enqueue = [&](std::uint32_t p) {
            if (moved[p] != 0 && queued[p] == 0) {
                queued[p] = 1;
                queue.push_back(p);
            }
        };
        for (std::uint32_t t : offending)
            for (std::uint32_t p : faces[t]) enqueue(p);
        for (std::size_t i : folds) {
            for (std::uint32_t p : faces[pair_low(joined[i])]) enqueue(p);
            for (std::uint32_t p : faces[pair_high(joined[i])]) enqueue(p);
        }
        for (std::size_t p = 0; p < n; ++p)
            if (coincident[p] != 0) enqueue(static_cast<std::uint32_t>(p));
        if (queue.empty()) break;

        for (std::uint32_t p : queue) {
            after[p] = before[p];
            moved[p] = 0;
        }
        candidates = next_candidates(faces, queued, moved);
        for (std::uint32_t p : queue) queued[p] = 0;
    }
    return after;
}

}  // namespace qn
