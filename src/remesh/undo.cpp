#include "undo.hpp"

#include "parallel.hpp"

#include <atomic>
#include <cmath>

namespace qn {

namespace {

// Least piece lengths of the parallel loops.
constexpr std::size_t TRIANGLE_PIECE = 8192;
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

// Whether the moves turned the triangle (its normal `n` at `after`, whose
// squared norm is `area2` and its root `root`, points at most FACING away
// from its unit normal at `before`), squashed it to no area or made it
// flatter than FLAT_TRIANGLE. A NaN makes a comparison false, so a NaN
// triangle offends only through a zero normal.
bool turned_or_flat(const Face& f, const Vec3& n, double area2, double root, std::span<const Vec3> before,
                    std::span<const Vec3> after, const RelaxParams& params) noexcept {
    const Vec3& a0 = after[f[0]];
    const Vec3& a1 = after[f[1]];
    const Vec3& a2 = after[f[2]];
    const double longest =
        nan_max(nan_max(squared_norm3(sub3(a1, a0)), squared_norm3(sub3(a2, a1))), squared_norm3(sub3(a0, a2)));
    const Vec3 u = unit3(normal_at(before, f));
    const double facing = sum_dot(u, n);
    return area2 == 0.0 || params.facing() * root >= facing || longest * params.flat >= root;
}

// Whether the moves folded the pair of triangles s and t, whose unit
// normals at `after` are us and ut: its after-cosine is below FOLD_GUARD
// and the fold is new or deepened by more than 1e-9.
bool folded(const Face& s, const Face& t, const Vec3& us, const Vec3& ut, std::span<const Vec3> before,
            const RelaxParams& params) noexcept {
    const double after_cos = einsum_dot(us, ut, params.dot);
    if (!(after_cos < params.fold_guard())) return false;
    const double before_cos = einsum_dot(unit3(normal_at(before, s)), unit3(normal_at(before, t)), DotMode::PLAIN);
    return before_cos >= params.fold_guard() || before_cos + -1e-9 > after_cos;
}

// The folded pairs with a marked triangle, as indices into `joined` (whose
// length the caller does not bound). A marked triangle's unit normal at
// `after` is in `units`; another one's is made here.
std::vector<std::size_t> folded_pairs(std::span<const FacePair> joined, const std::vector<std::uint8_t>& marks,
                                      std::span<const Face> faces, const BulkVector<Vec3>& units,
                                      std::span<const Vec3> before, std::span<const Vec3> after,
                                      const RelaxParams& params) {
    auto unit_at = [&](std::uint32_t f) { return marks[f] != 0 ? units[f] : unit3(normal_at(after, faces[f])); };
    return ordered_indices<std::size_t>(joined.size(), PAIR_PIECE, [&](std::size_t i) {
        const std::uint32_t s = pair_low(joined[i]);
        const std::uint32_t t = pair_high(joined[i]);
        if ((marks[s] | marks[t]) == 0) return false;
        return folded(faces[s], faces[t], unit_at(s), unit_at(t), before, params);
    });
}

// One pass of a round over the triangles: marks[f] is set to whether
// candidate(f) holds, each candidate's unit normal at `after` is made in
// `units` (the fold tests of the three pairs it is in read it there, so it
// is made once, not once a pair), and the candidates that the moves turned
// or flattened are given back in triangle order. `any` tells whether there
// was a candidate.
template <class Candidate>
std::vector<std::uint32_t> sweep(std::span<const Face> faces, std::span<const Vec3> before,
                                 std::span<const Vec3> after, const RelaxParams& params, BulkVector<Vec3>& units,
                                 std::vector<std::uint8_t>& marks, bool& any, Candidate candidate) {
    std::atomic<bool> found{false};
    std::vector<std::uint32_t> offending =
        ordered_collect<std::uint32_t>(faces.size(), TRIANGLE_PIECE, [&](std::size_t t, auto&& put) {
            const Face& f = faces[t];
            const bool tested = candidate(f);
            marks[t] = tested ? 1 : 0;
            if (!tested) return;
            const Vec3 n = normal_at(after, f);
            const double area2 = squared_norm3(n);
            const double root = std::sqrt(area2);
            units[t] = unit3_known(n, area2, root);
            if (!found.load(std::memory_order_relaxed)) found.store(true, std::memory_order_relaxed);
            if (turned_or_flat(f, n, area2, root, before, after, params)) put(static_cast<std::uint32_t>(t));
        });
    any = found.load(std::memory_order_relaxed);
    return offending;
}

}  // namespace

std::vector<std::uint8_t> coincident_points(std::span<const Vec3> points) {
    std::vector<std::uint8_t> flags(points.size(), 0);
    if (points.empty()) return flags;
    PointSlots slots;
    slots.enter(points, flags.data());
    return flags;
}

void undo_turns(std::span<const Vec3> before, std::span<Vec3> after, std::span<const Face> faces,
                std::span<const FacePair> joined, const RelaxParams& params) {
    BulkVector<Vec3> scratch;
    undo_turns(before, after, faces, joined, params, scratch);
}

void undo_turns(std::span<const Vec3> before, std::span<Vec3> after, std::span<const Face> faces,
                std::span<const FacePair> joined, const RelaxParams& params, BulkVector<Vec3>& units) {
    const std::size_t n = before.size();
    // A move is a change as numbers: -0.0 to +0.0 is none, a NaN always one.
    std::vector<std::uint8_t> moved(n);
    std::atomic<bool> any_moved{false};
    parallel_for(0, n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
        std::uint8_t here = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const Vec3& b = before[i];
            const Vec3& a = after[i];
            moved[i] = (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ? 1 : 0;
            here |= moved[i];
        }
        if (here != 0) any_moved.store(true, std::memory_order_relaxed);
    });
    // Only moved points are put back: without one there is nothing to test.
    if (!any_moved.load(std::memory_order_relaxed)) return;
    std::vector<std::uint8_t> queued(n, 0);
    std::vector<std::uint8_t> marks(faces.size());  // per triangle: tested this round
    units.resize(faces.size());                     // per triangle tested: its unit normal at after
    std::vector<std::uint32_t> queue;
    auto any_of = [](const std::vector<std::uint8_t>& flags) {
        return [&flags](const Face& f) { return (flags[f[0]] | flags[f[1]] | flags[f[2]]) != 0; };
    };
    const auto moved_corner = any_of(moved);
    const auto queued_corner = any_of(queued);

    for (int round = 0; round < UNDO_ROUNDS; ++round) {
        // The candidates: the triangles with a moved corner at first, then
        // those with a corner just put back and a corner still moved.
        bool any = false;
        std::vector<std::uint32_t> offending =
            round == 0 ? sweep(faces, before, after, params, units, marks, any, moved_corner)
                       : sweep(faces, before, after, params, units, marks, any,
                               [&](const Face& f) { return queued_corner(f) && moved_corner(f); });
        for (std::uint32_t p : queue) queued[p] = 0;
        std::vector<std::uint8_t> coincident;
        bool have_coincident = false;
        if (!any) {
            coincident = coincident_points(after);
            have_coincident = true;
            offending = sweep(faces, before, after, params, units, marks, any, any_of(coincident));
            if (!any) break;
        }
        const std::vector<std::size_t> folds = folded_pairs(joined, marks, faces, units, before, after, params);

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
    }
}

}  // namespace qn
