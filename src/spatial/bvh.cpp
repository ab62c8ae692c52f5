#include "bvh.hpp"

#include "clones.hpp"
#include "parallel.hpp"
#include "select.hpp"
#include "sort.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qn {


namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

inline Vec3 sub(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// <u, v>: plain (x·x' + y·y') + z·z'; fused fma(z, z', fma(x, x', y·y')).
template <bool Fused>
inline double dot(const Vec3& u, const Vec3& v) noexcept {
    if constexpr (Fused) {
        return std::fma(u[2], v[2], std::fma(u[0], v[0], u[1] * v[1]));
    } else {
        return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
    }
}

// a ∧ b of two chart vectors: a_u·b_v − b_u·a_v; fused, b_u·a_v is rounded
// and the other product is not.
template <bool Fused>
inline double wedge(double au, double av, double bu, double bv) noexcept {
    if constexpr (Fused) {
        return std::fma(au, bv, -(bu * av));
    } else {
        return au * bv - bu * av;
    }
}

// ---------------------------------------------------------------------------
// Records

// The normal (P0 − P2) × (P1 − P2) and its squared length.
template <bool Fused>
inline double plane_normal(const Vec3& P0, const Vec3& P1, const Vec3& P2, Vec3& normal) noexcept {
    const Vec3 u = sub(P0, P2), v = sub(P1, P2);
    double x, y, z;
    if constexpr (Fused) {
        x = std::fma(u[1], v[2], -(u[2] * v[1]));
        y = std::fma(u[2], v[0], -(u[0] * v[2]));
        z = std::fma(u[0], v[1], -(u[1] * v[0]));
        normal = {x, y, z};
        return std::fma(z, z, std::fma(x, x, y * y));
    } else {
        x = u[1] * v[2] - u[2] * v[1];
        y = u[2] * v[0] - u[0] * v[2];
        z = u[0] * v[1] - u[1] * v[0];
        normal = {x, y, z};
        return (x * x + y * y) + z * z;
    }
}

// The chart of the face with corners P0, P1, P2: the two axes left when the
// normal's largest component is dropped. False when the face has no area,
// and then it gets no record.
template <bool Fused>
bool chart(const Vec3& P0, const Vec3& P1, const Vec3& P2, std::uint8_t& au, std::uint8_t& av) noexcept {
    Vec3 normal;
    plane_normal<Fused>(P0, P1, P2, normal);
    const double x = normal[0], y = normal[1], z = normal[2];
    // Ties and NaN keep the lower axis.
    const double X = std::isnan(x) ? 0.0 : std::fabs(x), Y = std::fabs(y), Z = std::fabs(z);
    const double M = Y > X ? Y : X;
    if (Z > M) {
        au = 0, av = 1;
    } else if (Y > X) {
        au = 0, av = 2;
    } else {
        au = 1, av = 2;
    }
    const double d = wedge<Fused>(P1[au] - P0[au], P1[av] - P0[av], P2[au] - P0[au], P2[av] - P0[av]);
    return d != 0.0;
}

// ---------------------------------------------------------------------------
// Records the walk may pass over
//
// Most records a walk reaches lose: their computed distance d is above the
// bound β = B · BOUND_FACTOR + tolerance of the leaf that holds them. Such a
// record changes nothing at all: not B, X*, F, D, T or P, and although it
// would lower S, the flags read S only through M = min(S, β_end), and
// β_end ≤ β because B only falls. So a record may be passed over when d > β
// is certain before d is computed: when the triangle's box, or its plane,
// is far enough from q. The computed point X need not lie in the triangle,
// nor d be its exact distance; the bounds below allow for both, for records
// well enough shaped (`box_sure`); the others are always examined.
//
// Notation: u = 2^-53; E the largest extent of the triangle's box; n_t the
// exact normal of its corners (|n_t| is twice its area) and Π their plane;
// κ = E² / |n_t|; R = tree.magnitude; Q the largest |q_i|; g the exact gap
// vector from q to the triangle's box; h the exact distance from q to Π;
// D = |X − q| for the computed X. A record is `box_sure` when
// 2^-600 ≤ N ≤ 2^600 and E⁴ ≤ 1000 N as computed: that gives κ ≤ 64 (E⁴
// and N are each within a few u), so the computed n is within 915u |n_t| of
// n_t, and with R, Q ≤ 2^400 (which the walk checks) no operation of the
// record's test overflows (the pass test's own s² and τ · N may, which only
// passes over a record that is far, or none), and an underflow costs at
// most 2^-1070 / min(N, Δ) ≤ 2^-470, far below a (a ≥ 2^-187, since
// R ≥ E / 2, N ≤ 9.1 E⁴ and N ≥ 2^-600). Each error below is a sum of the
// rounding errors of the operations as the test performs them, plain or
// fused.
//
// Where X lies:
// - Segments and corners: X is a corner, or e·t + A (fma(t, e, A)) with t
//   in [0, 1] and e = B − A rounded, so each X_i lies within 3u·E + 1.01u·R
//   of the box, and X within 12.2u·R of a point of the triangle. (A NaN t
//   gives a NaN d, which changes nothing either.)
// - Inside: α̂, β̂, γ̂ in [0, 1]. The chart's exact area Δ = |n_t,w| (w the
//   dropped axis, the largest component of n) is at least |n_t| / 1.74, so
//   ℓ² / Δ ≤ 112 (ℓ ≤ E the extent of the chart's edges). Each wedge is
//   within 8.2u·|r|·ℓ of the exact one on the exact differences, so the
//   exact chart weights of (p_u, p_v) are within ε = 9 · 8.2u · 112 < 8300u
//   of the computed ones, and p_u, p_v lie within 2ε·E of the box. The
//   computed ŝ / |n| is within u (4.1 + 14.4κ) |q − c0| + 14.4uκ h of ±h, and
//   p within Err = u ((11 + 58κ) |q − c0| + 1.74 Q) of the exact projection
//   of q on Π, so p is within Err of Π and p_w within 2ε·E + 1.75 Err of
//   the box (Π's slope along the chart axes is at most 1.01).
// With |q − c0| ≤ D + 1.8E and E ≤ 2R, in every branch (the gap vector of
// X is within √3 times the per-axis allowance of g)
//       D (1 + k) ≥ |g| − a  and  D (1 + k) ≥ h − a,
// k = 3.04u (11 + 58κ) < 2^-39, a = 2^-35 (R + Q); and h ≥ H (1 − 922u) −
// 926u (D + 1.8E) for the computed H = |ŝ| / |n|, so
//       D (1 + 2^-38) ≥ H (1 − 2^-43) − 2a.
//
// The tests: G > τ, for the computed squared box distance G of the gaps
// (G ≤ (1 + u)^7 |g|² + 2^-1070), or ŝ² > τ · N (so H² > τ (1 − 5u)), where
// τ = β (1 + 2^-18) + a'² · 2^22 + 2^-1000 with a' = 2^-33 (R + Q) ≥ 2a
// (each rounded; τ is within 3u of its exact value). Either gives
// x > a' for x = |g| or H (1 − 2^-43), and with
// (x + y)² ≤ (1 + λ) x² + (1 + 1/λ) y², λ = 2^-20:
//       (x − a')² ≥ (x² − (1 + 2^20) a'²) / (1 + 2^-20)
//                 ≥ β (1 + 2^-18) (1 − 2^-40) / (1 + 2^-20) + 2^-1002,
// so the computed d ≥ (1 − 5u) D² − 2^-1070 ≥ (1 − 5u)(x − a')² / (1 +
// 2^-38)² − 2^-1070 > β. The factors and floors are far from tight; they
// lose only the records within about 2^-19 of the bound, or within
// √(a'² · 2^22) = 2^-22 (R + Q) of q.
constexpr double BOX_SURE_SHAPE = 1000.0;               // E⁴ ≤ this · N: E² < 32 √N
constexpr double BOX_SURE_NORM2_MIN = 0x1p-600;
constexpr double BOX_SURE_NORM2_MAX = 0x1p600;
constexpr double PASS_MAGNITUDE_MAX = 0x1p400;          // R + Q, else no record is passed over
constexpr double PASS_SLACK = 0x1p-33;                  // a' = this · (R + Q)
constexpr double PASS_SLACK_FACTOR = 0x1p22;
constexpr double PASS_BOUND_FACTOR = 1.0 + 0x1p-18;
constexpr double PASS_FLOOR = 0x1p-1000;

// Whether a record with these corners and squared normal length is
// `box_sure`.
inline bool record_box_sure(const Vec3 (&corners)[3], double norm2) noexcept {
    double extent = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double x = corners[0][a], y = corners[1][a], z = corners[2][a];
        const double e = std::max(std::max(x, y), z) - std::min(std::min(x, y), z);
        extent = e > extent ? e : extent;
    }
    // E⁴ is within a few u: it never underflows in the range of N allowed
    // (N ≤ 9.1 E⁴), and when it overflows the record is not box_sure.
    const double e2 = extent * extent;
    return norm2 >= BOX_SURE_NORM2_MIN && norm2 <= BOX_SURE_NORM2_MAX && e2 * e2 <= BOX_SURE_SHAPE * norm2;
}

// ---------------------------------------------------------------------------
// Build

// Doubles in IEEE 754 totalOrder as signed integers: -0 below +0, NaN beyond
// the infinity of its sign. The map is its own inverse.
inline std::int64_t total_order(double d) noexcept {
    std::int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

inline double from_total_order(std::int64_t i) noexcept {
    i ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
    double d;
    std::memcpy(&d, &i, sizeof d);
    return d;
}

// A record's place in the build: its keys along the three axes (three times
// its centroid, summed as (P1 + P2) + P0), kept as their totalOrder integers
// so that the selection compares them as they are, and its face.
struct BuildItem {
    std::int64_t key[3];
    std::uint32_t index;
    std::uint8_t axis_u, axis_v;  // its chart, kept for the leaves
};
static_assert(sizeof(BuildItem) == 32);

// The number of nodes of the subtree over n records depends on n alone, so
// every subtree's place in the preorder array is known before it is built
// and each one writes its nodes in place.
class NodeCounts {
public:
    explicit NodeCounts(std::uint32_t n) { count(n); }
    std::uint32_t of(std::uint32_t n) const { return counts_.at(n); }

private:
    std::uint32_t count(std::uint32_t n) {
        if (n <= LEAF_MAX) return 1;
        auto found = counts_.find(n);
        if (found != counts_.end()) return found->second;
        const std::uint32_t c = 1 + count(n / 2) + count(n - n / 2);
        counts_.emplace(n, c);
        return c;
    }
    // Read-only once built, so the parallel halves may share it.
    std::map<std::uint32_t, std::uint32_t> counts_{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}};
};

// The selection and the walks are built twice (QN_CLONES). FMA instructions
// appear only for the explicit fma of the fused walk, which otherwise goes
// through a library call; the wider ISA saves register copies and bit scans.

// The median selection of one range along `axis`.
QN_CLONES void select_median(BuildItem* items, std::uint32_t n, int axis) {
    nth_element_like_std(items, items + n / 2, items + n, [axis](const BuildItem& a, const BuildItem& b) {
        return a.key[axis] < b.key[axis];
    });
}

// The key box of items[0, n) along the three axes, as the extents the split
// reads: the least and the greatest key, taken in totalOrder. The keys are
// never NaN (they sum finite coordinates), and a compare of doubles would
// only differ at zeros of both signs, which give the same extents.
QN_CLONES void key_box(const BuildItem* items, std::uint32_t n, double (&extent)[3]) {
    std::int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    for (std::uint32_t k = 0; k < n; ++k) {
        for (int a = 0; a < 3; ++a) {
            const std::int64_t key = items[k].key[a];
            lo[a] = key < lo[a] ? key : lo[a];
            hi[a] = key > hi[a] ? key : hi[a];
        }
    }
    for (int a = 0; a < 3; ++a) extent[a] = from_total_order(hi[a]) - from_total_order(lo[a]);
}

// The corners of face i, checked: each corner's index, then its point's
// coordinates, in corner order.
inline RecordError face_corners(const StridedRows<double>& points, const StridedRows<std::int64_t>& faces,
                                std::size_t i, Vec3 (&P)[3]) noexcept {
    const auto n = static_cast<std::uint64_t>(points.rows);
    for (int k = 0; k < 3; ++k) {
        const std::int64_t p = faces.at(i, k);
        if (p < 0 || static_cast<std::uint64_t>(p) >= n) return RecordError::index_out_of_range;
        for (int a = 0; a < 3; ++a) {
            P[k][a] = points.at(static_cast<std::size_t>(p), a);
            if (!std::isfinite(P[k][a])) return RecordError::not_finite;
        }
    }
    return RecordError::none;
}

// The build, one recursion over the ranges of `items`: each range's
// records are rearranged around its median along its key box's widest
// axis, and once a range is a leaf its records are final and the leaf makes
// them, in leaf order, from the faces again (a copy of every record in face
// order would cost more), taking its box from them on the way. Every
// subtree's shape follows from its number of records, so the walk's inner
// nodes are written in place, in preorder. The faces are read as they were
// checked; should they have changed in the meantime (another thread writing
// the arrays), the failure is kept in `changed`.
struct Build {
    const StridedRows<double>& points;
    const StridedRows<std::int64_t>& faces;
    bool fused;
    BuildItem* items;             // face order, rearranged here into leaf order
    TreeTriangle* triangles;      // leaf order, written here
    WalkNode* walk;
    const NodeCounts& counts;
    std::atomic<RecordError>& changed;

    void prefetch_face(std::uint32_t k) const noexcept {
        __builtin_prefetch(faces.data + static_cast<std::ptrdiff_t>(items[k].index) * faces.row_stride);
    }
    void prefetch_corners(std::uint32_t k) const noexcept {
        const std::size_t row = items[k].index;
        for (int c = 0; c < 3; ++c) {
            // An address only: a prefetch never faults, and the index is
            // checked when the corners are read.
            const auto p = static_cast<std::uintptr_t>(faces.at(row, c));
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(points.data) +
                                                             p * static_cast<std::uintptr_t>(points.row_stride)));
        }
    }

    // The leaf of the n records at items[first ...].
    TreeNode leaf(std::uint32_t n, std::uint32_t first, std::uint32_t limit) const {
        // The faces are read scattered: fetch the rows of the faces of the
        // items a few steps ahead, and their corners. Items past this leaf
        // may still be rearranged (by this task: only those before `limit`
        // are read), and then a fetch is wasted, not wrong.
        constexpr std::uint32_t AHEAD = 16;
        for (std::uint32_t k = first + AHEAD; k < first + n + AHEAD; ++k) {
            if (k + AHEAD < limit) prefetch_face(k + AHEAD);
            if (k < limit) prefetch_corners(k);
        }
        Vec3 lo = {INF, INF, INF}, hi = {-INF, -INF, -INF};
        for (std::uint32_t k = 0; k < n; ++k) {
            TreeTriangle& t = triangles[first + k];
            const std::uint32_t face = items[first + k].index;
            Vec3 P[3];
            const RecordError error = face_corners(points, faces, face, P);
            if (error != RecordError::none) {
                RecordError none = RecordError::none;
                changed.compare_exchange_strong(none, error);
                P[0] = P[1] = P[2] = Vec3{0.0, 0.0, 0.0};
            }
            // The record of the face, its chart kept from the check.
            t.corners[0] = P[1];
            t.corners[1] = P[2];
            t.corners[2] = P[0];
            t.norm2 = fused ? plane_normal<true>(P[0], P[1], P[2], t.normal)
                            : plane_normal<false>(P[0], P[1], P[2], t.normal);
            t.axis_u = items[first + k].axis_u;
            t.axis_v = items[first + k].axis_v;
            t.box_sure = record_box_sure(t.corners, t.norm2);
            t.face = face;
            for (const Vec3& c : t.corners) {
                for (int a = 0; a < 3; ++a) {
                    if (c[a] < lo[a]) lo[a] = c[a];
                    if (c[a] > hi[a]) hi[a] = c[a];
                }
            }
        }
        return {lo, hi, first, n};
    }

    // The subtree over items[first, first + n), whose inner nodes (if it
    // has any) start at walk[inner]; this task owns the items before
    // `limit`.
    TreeNode node(std::uint32_t n, std::uint32_t first, unsigned depth, std::uint32_t inner,
                  std::uint32_t limit) const {
        if (n <= LEAF_MAX) return leaf(n, first, limit);
        double e[3];
        key_box(items + first, n, e);
        // The last of the widest axes.
        int axis = total_order(e[0]) > total_order(e[1]) ? 0 : 1;
        if (!(total_order(e[axis]) > total_order(e[2]))) axis = 2;
        select_median(items + first, n, axis);

        const std::uint32_t m = n / 2;
        const std::uint32_t left_nodes = counts.of(m);
        // A subtree of c nodes has (c - 1) / 2 inner ones.
        const std::uint32_t inner_of[2] = {inner + 1, inner + 1 + (left_nodes - 1) / 2};
        TreeNode child[2];
        if (depth < JOIN_DEPTH) {
            parallel_invoke([&] { child[0] = node(m, first, depth + 1, inner_of[0], first + m); },
                            [&] { child[1] = node(n - m, first + m, depth + 1, inner_of[1], limit); });
        } else {
            child[0] = node(m, first, depth + 1, inner_of[0], limit);
            child[1] = node(n - m, first + m, depth + 1, inner_of[1], limit);
        }
        WalkNode& w = walk[inner];
        for (int c = 0; c < 2; ++c) {
            for (int a = 0; a < 3; ++a) {
                w.lo[a][c] = child[c].lo[a];
                w.hi[a][c] = child[c].hi[a];
            }
            w.child[c] = {child[c].first, child[c].count};
        }
        // Minima and maxima are exact, so the union of the children's boxes
        // is the box of every corner below.
        const TreeNode& l = child[0];
        const TreeNode& r = child[1];
        TreeNode out;
        for (int a = 0; a < 3; ++a) {
            out.lo[a] = r.lo[a] < l.lo[a] ? r.lo[a] : l.lo[a];
            out.hi[a] = r.hi[a] > l.hi[a] ? r.hi[a] : l.hi[a];
        }
        out.first = inner;
        out.count = 0;
        return out;
    }
};

// ---------------------------------------------------------------------------
// Walk

// The closest point X of the segment A→B to q and its squared distance.
template <bool Fused>
inline void closest_on_segment(const Vec3& q, const Vec3& A, const Vec3& B, Vec3& X, double& d) noexcept {
    const Vec3 e = sub(B, A), w = sub(q, A);
    const double t0 = dot<Fused>(w, e);
    if (t0 == 0.0) {
        X = A;
    } else {
        const double L = dot<Fused>(e, e);
        if (std::fabs(SHORT_SEGMENT_FACTOR * t0) > L) {
            X = t0 > 0.0 ? B : A;
        } else {
            const double t = t0 / L;
            if (t < 0.0) {
                X = A;
            } else if (t > 1.0) {
                X = B;
            } else if constexpr (Fused) {
                X = {std::fma(t, e[0], A[0]), std::fma(t, e[1], A[1]), std::fma(t, e[2], A[2])};
            } else {
                X = {e[0] * t + A[0], e[1] * t + A[1], e[2] * t + A[2]};
            }
        }
    }
    const Vec3 r = sub(X, q);
    d = dot<Fused>(r, r);
}

// The closest of the corner P and the segments A1→B1, A2→B2; ties keep the
// first segment, then the corner.
template <bool Fused>
inline void closest_on_corner(const Vec3& q, const Vec3& P, const Vec3& A1, const Vec3& B1, const Vec3& A2,
                              const Vec3& B2, Vec3& X, double& d) noexcept {
    const Vec3 qp = sub(q, P);
    const double dP = dot<Fused>(qp, qp);
    Vec3 X2;
    double d2;
    closest_on_segment<Fused>(q, A1, B1, X, d);
    closest_on_segment<Fused>(q, A2, B2, X2, d2);
    if (dP < d) {
        X = P;
        d = dP;
    }
    if (d2 < d) {
        X = X2;
        d = d2;
    }
}

// The first half of a record's closest point: q projected to its plane and
// the chart weights of the projection (α, β', γ weigh c0, c1, c2). It has
// no branch, so the records of a leaf go through it one after another and
// their divisions overlap.
struct Projection {
    Vec3 p;
    double alpha, beta, gamma;
};

// s = ⟨q − c0, n⟩, the projection's first step.
template <bool Fused>
inline double plane_offset(const Vec3& q, const TreeTriangle& t) noexcept {
    return dot<Fused>(sub(q, t.corners[0]), t.normal);
}

template <bool Fused>
inline Projection project(const Vec3& q, const TreeTriangle& t, double s) noexcept {
    const Vec3& c0 = t.corners[0];
    const Vec3& c1 = t.corners[1];
    const Vec3& c2 = t.corners[2];
    const Vec3& n = t.normal;
    const double N = t.norm2;
    Projection r;
    const Vec3 moved = {q[0] - (s * n[0]) / N, q[1] - (s * n[1]) / N, q[2] - (s * n[2]) / N};
    r.p = N == 0.0 ? q : moved;
    const int u = t.axis_u, v = t.axis_v;
    const double au = c0[u] - c2[u], av = c0[v] - c2[v];
    const double bu = c1[u] - c2[u], bv = c1[v] - c2[v];
    // p[u] and p[v] by selection (u is 0 or 1, v is 1 or 2): indexing would
    // send p through memory on the way to the weights.
    const double pu = u == 0 ? r.p[0] : r.p[1];
    const double pv = v == 2 ? r.p[2] : r.p[1];
    const double ru = pu - c2[u], rv = pv - c2[v];
    const double det = wedge<Fused>(au, av, bu, bv);
    r.alpha = wedge<Fused>(ru, rv, bu, bv) / det;
    r.beta = wedge<Fused>(au, av, ru, rv) / det;
    r.gamma = 1.0 - (r.alpha + r.beta);
    return r;
}

// The second half: the closest point X of the record to q and its squared
// distance.
template <bool Fused>
inline void closest_on_triangle(const Vec3& q, const TreeTriangle& t, const Projection& r, Vec3& X,
                                double& d) noexcept {
    const Vec3& c0 = t.corners[0];
    const Vec3& c1 = t.corners[1];
    const Vec3& c2 = t.corners[2];
    const double alpha = r.alpha, beta = r.beta, gamma = r.gamma;
    if (alpha >= 0.0 && alpha <= 1.0 && beta >= 0.0 && beta <= 1.0 && gamma >= 0.0 && gamma <= 1.0) {
        X = r.p;
        const Vec3 e = sub(r.p, q);
        d = dot<Fused>(e, e);
        return;
    }
    const bool a_neg = alpha < 0.0, b_neg = beta < 0.0, g_neg = gamma < 0.0;
    if (a_neg && b_neg) {
        closest_on_corner<Fused>(q, c2, c0, c2, c2, c1, X, d);
    } else if (a_neg && g_neg) {
        closest_on_corner<Fused>(q, c1, c1, c2, c0, c1, X, d);
    } else if (a_neg) {
        closest_on_segment<Fused>(q, c1, c2, X, d);
    } else if (b_neg && g_neg) {
        closest_on_corner<Fused>(q, c0, c0, c2, c0, c1, X, d);
    } else if (b_neg) {
        closest_on_segment<Fused>(q, c0, c2, X, d);
    } else if (g_neg) {
        closest_on_segment<Fused>(q, c0, c1, X, d);
    } else {
        // Only a NaN weight gets here; such a triangle never wins.
        X = {0.0, 0.0, 0.0};
        d = INF;
    }
}

// lo − q when lo > q, else q − hi when q > hi, else +0; lo ≤ hi. Written
// as two maxima (x > y ? x : y, the form of SSE2's max) so it compiles
// without branches, which the walk could not predict: at most one of lo − q
// and q − hi is positive.
inline double axis_gap(double lo, double hi, double q) noexcept {
    const double below = lo - q, above = q - hi;
    const double gap = above > below ? above : below;
    return gap > 0.0 ? gap : 0.0;
}

// Squared distance from q to a node's box, always in the plain order.
inline double node_distance(const TreeNode& node, const Vec3& q) noexcept {
    const double dx = axis_gap(node.lo[0], node.hi[0], q[0]);
    const double dy = axis_gap(node.lo[1], node.hi[1], q[1]);
    const double dz = axis_gap(node.lo[2], node.hi[2], q[2]);
    return (dx * dx + dy * dy) + dz * dz;
}

// Both children's squared box distances at once: the same operations, one
// lane per child.
inline void child_distances(const WalkNode& node, const Vec3& q, double& dl, double& dr) noexcept {
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd();
    __m128d square[3];
    for (int a = 0; a < 3; ++a) {
        const __m128d x = _mm_set1_pd(q[a]);
        const __m128d below = _mm_sub_pd(_mm_load_pd(node.lo[a]), x);
        const __m128d above = _mm_sub_pd(x, _mm_load_pd(node.hi[a]));
        // _mm_max_pd(x, y) is x > y ? x : y, lane by lane.
        const __m128d gap = _mm_max_pd(_mm_max_pd(above, below), zero);
        square[a] = _mm_mul_pd(gap, gap);
    }
    const __m128d sum = _mm_add_pd(_mm_add_pd(square[0], square[1]), square[2]);
    dl = _mm_cvtsd_f64(sum);
    dr = _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum));
#else
    double d[2];
    for (int c = 0; c < 2; ++c) {
        const double dx = axis_gap(node.lo[0][c], node.hi[0][c], q[0]);
        const double dy = axis_gap(node.lo[1][c], node.hi[1][c], q[1]);
        const double dz = axis_gap(node.lo[2][c], node.hi[2][c], q[2]);
        d[c] = (dx * dx + dy * dy) + dz * dz;
    }
    dl = d[0];
    dr = d[1];
#endif
}

// The part of the bound τ of a record that may be passed over that
// depends on the query alone (see box_sure): +∞, so that no record is
// passed over, when R + Q is too large.
inline double pass_floor(const Vec3& q, double magnitude) noexcept {
    const double scale = magnitude + std::max(std::max(std::fabs(q[0]), std::fabs(q[1])), std::fabs(q[2]));
    if (!(scale <= PASS_MAGNITUDE_MAX)) return INF;
    const double a = PASS_SLACK * scale;
    return a * a * PASS_SLACK_FACTOR + PASS_FLOOR;
}

// Squared distance from q to a triangle's box, in the walk's arithmetic.
template <bool Fused>
inline double triangle_box_distance(const TreeTriangle& t, const Vec3& q) noexcept {
    Vec3 gap;
    for (int a = 0; a < 3; ++a) {
        const double x = t.corners[0][a], y = t.corners[1][a], z = t.corners[2][a];
        const double lo = std::min(std::min(x, y), z), hi = std::max(std::max(x, y), z);
        gap[a] = axis_gap(lo, hi, q[a]);
    }
    return dot<Fused>(gap, gap);
}

// The squared box distance G that may pass a record over (see box_sure):
// x and y in two lanes, then z. Any order of the sum is within the bound's
// allowance.
inline double pass_distance(const TreeTriangle& t, const Vec3& q) noexcept {
#if defined(__SSE2__)
    const __m128d c0 = _mm_loadu_pd(t.corners[0].data()), c1 = _mm_loadu_pd(t.corners[1].data()),
                  c2 = _mm_loadu_pd(t.corners[2].data());
    const __m128d lo = _mm_min_pd(_mm_min_pd(c0, c1), c2), hi = _mm_max_pd(_mm_max_pd(c0, c1), c2);
    const __m128d x = _mm_loadu_pd(q.data());
    const __m128d gap = _mm_max_pd(_mm_max_pd(_mm_sub_pd(x, hi), _mm_sub_pd(lo, x)), _mm_setzero_pd());
    const __m128d square = _mm_mul_pd(gap, gap);
    const double z0 = t.corners[0][2], z1 = t.corners[1][2], z2 = t.corners[2][2];
    const double dz = axis_gap(std::min(std::min(z0, z1), z2), std::max(std::max(z0, z1), z2), q[2]);
    return (_mm_cvtsd_f64(square) + _mm_cvtsd_f64(_mm_unpackhi_pd(square, square))) + dz * dz;
#else
    return triangle_box_distance<false>(t, q);
#endif
}

inline bool differs(const Vec3& a, const Vec3& b) noexcept {
    return !(a[0] == b[0]) || !(a[1] == b[1]) || !(a[2] == b[2]);
}

struct StackEntry {
    ChildRef node;
    double distance;
};

template <bool Fused>
TreeHit walk(const Vec3& q, const BuiltTree& tree) noexcept {
    const TreeTriangle* records = tree.triangles.data();
    const WalkNode* walk_nodes = tree.walk.data();
    const double tolerance = tree.tolerance;

    double best = INF;          // B
    Vec3 best_point = {0.0, 0.0, 0.0};
    std::uint32_t best_face = 0xFFFFFFFFu;
    double second = INF;        // S: the least distance met above the best
    double best_box = INF;      // D
    bool tie = false, point_differs = false;

    // The near child of an inner node is pushed last and popped at once,
    // and the bound does not change across an inner node (it is recomputed
    // from the same best distance), so the near child is handled straight
    // away and only far children are stacked: the same walk with the
    // stack's store and load taken out of the chain from one node to the
    // next.
    StackEntry stack[WALK_STACK];
    std::size_t top = 0;
    double bound = tolerance + INF;
    ChildRef current = {tree.root.first, tree.root.count};
    bool have = node_distance(tree.root, q) <= bound;
    const double floor = pass_floor(q, tree.magnitude);

    while (have) {
        if (current.count > 0) {
            // The records that may not lose, in order, and their ŝ; the
            // others lose for certain (see box_sure), even against the bound
            // of the leaf, which is at least that of each of its records.
            const double pass = bound * PASS_BOUND_FACTOR + floor;
            const TreeTriangle* examined[LEAF_MAX];
            double offset[LEAF_MAX];
            std::uint32_t n = 0;
            for (std::uint32_t k = 0; k < current.count; ++k) {
                const TreeTriangle& t = records[current.first + k];
                const double s = plane_offset<Fused>(q, t);
                examined[n] = &t;
                offset[n] = s;
                n += !(t.box_sure && (s * s > pass * t.norm2 || pass_distance(t, q) > pass));
            }
            Projection projected[LEAF_MAX];
            for (std::uint32_t k = 0; k < n; ++k) projected[k] = project<Fused>(q, *examined[k], offset[k]);
            for (std::uint32_t k = 0; k < n; ++k) {
                const TreeTriangle& t = *examined[k];
                Vec3 X;
                double d;
                closest_on_triangle<Fused>(q, t, projected[k], X, d);
                if (d < best) {
                    second = std::min(second, best);
                    best = d;
                    best_point = X;
                    best_face = t.face;
                    best_box = triangle_box_distance<Fused>(t, q);
                    tie = false;
                    point_differs = false;
                } else if (d == best) {
                    tie = true;
                    if (differs(X, best_point)) point_differs = true;
                    best_box = std::min(best_box, triangle_box_distance<Fused>(t, q));
                    if (t.face < best_face) {
                        best_point = X;
                        best_face = t.face;
                    }
                } else if (d < second) {  // false for NaN
                    second = d;
                }
            }
            bound = best * BOUND_FACTOR + tolerance;
            have = false;
        } else {
            // No prefetch of the children: with the queries in Morton order
            // their nodes and records are mostly in cache already, and the
            // prefetch instructions cost more than the misses they save.
            const WalkNode& node = walk_nodes[current.first];
            double dl, dr;
            child_distances(node, q, dl, dr);
            bound = best * BOUND_FACTOR + tolerance;  // unchanged: an inner node leaves the best as it was
            if (dr < dl) {
                stack[top] = {node.child[0], dl};
                top += dl <= bound;
                have = dr <= bound;
                current = node.child[1];
            } else {
                stack[top] = {node.child[1], dr};
                top += dr <= bound;
                have = dl <= bound;
                current = node.child[0];
            }
        }
        // Entries whose distance is above the bound are dropped.
        while (!have && top > 0) {
            const StackEntry entry = stack[--top];
            have = entry.distance <= bound;
            current = entry.node;
        }
    }

    std::uint8_t flags = 0;
    if (tie) flags |= UNSURE_CELL;
    if (point_differs) flags |= UNSURE_POINT;
    const double margin = std::min(second, bound);
    if (!(best_box < margin * MARGIN_FACTOR)) flags |= UNSURE_DISTANCE;
    return {best_point, best, best_face, flags};
}

template <bool Fused>
void walk_range(const Vec3* queries, const std::int64_t* order, const BuiltTree& tree,
                const QueryAnswers& answers, std::size_t lo, std::size_t hi) noexcept {
    constexpr std::size_t AHEAD = 16;
    for (std::size_t s = lo; s < hi; ++s) {
        const std::size_t i = order != nullptr ? static_cast<std::size_t>(order[s]) : s;
        if (order != nullptr && s + AHEAD < hi) {
            // In Morton order the queries and their slots lie all over
            // memory; fetch them early rather than stall on each one.
            const std::size_t j = static_cast<std::size_t>(order[s + AHEAD]);
            __builtin_prefetch(&queries[j]);
            __builtin_prefetch(&answers.points[j], 1);
            __builtin_prefetch(&answers.faces[j], 1);
            __builtin_prefetch(&answers.dist2[j], 1);
            __builtin_prefetch(&answers.flags[j], 1);
        }
        const TreeHit hit = walk<Fused>(queries[i], tree);
        answers.points[i] = hit.point;
        answers.faces[i] = static_cast<std::int64_t>(hit.face);
        answers.dist2[i] = hit.dist2;
        answers.flags[i] = hit.flags;
    }
}

// ---------------------------------------------------------------------------
// Query order
//
// Walks of nearby queries touch the same nodes and records, so they run in
// the order of the queries' Morton codes in a grid over the root box, which
// keeps the tree in cache. Each answer is still written at its query's own
// index, so the order changes nothing but the time.

constexpr int MORTON_BITS = 8;                  // per axis: a 256³ grid
constexpr std::size_t ORDER_MIN = 2048;         // fewer queries run as given

inline std::uint32_t spread_bits(std::uint32_t x) noexcept {  // 10 bits to every third of 30
    x &= 0x3FF;
    x = (x | (x << 16)) & 0x030000FF;
    x = (x | (x << 8)) & 0x0300F00F;
    x = (x | (x << 4)) & 0x030C30C3;
    x = (x | (x << 2)) & 0x09249249;
    return x;
}

inline std::uint32_t grid_cell(double q, double lo, double scale) noexcept {
    const double x = (q - lo) * scale;
    if (!(x > 0.0)) return 0;  // NaN included
    const double top = double((1u << MORTON_BITS) - 1);
    return x < top ? static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(top);
}

// The queries' indices in ascending order of their Morton codes, ties in
// index order (the stable argsort, so nothing depends on the schedule).
BulkVector<std::int64_t> query_order(const Vec3* queries, std::size_t k, const TreeNode& root) {
    double scale[3];
    for (int a = 0; a < 3; ++a) {
        const double extent = root.hi[a] - root.lo[a];
        scale[a] = extent > 0.0 ? double(1u << MORTON_BITS) / extent : 0.0;
    }
    BulkVector<std::int64_t> codes(k);
    parallel_for(0, k, 16384, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const Vec3& q = queries[i];
            codes[i] = spread_bits(grid_cell(q[0], root.lo[0], scale[0])) |
                       (spread_bits(grid_cell(q[1], root.lo[1], scale[1])) << 1) |
                       (spread_bits(grid_cell(q[2], root.lo[2], scale[2])) << 2);
        }
    });
    return argsort_i64(codes);
}

}  // namespace

namespace {

constexpr std::size_t RECORD_CHUNK = 16384;  // faces per piece of the record pass

// Where the record pass leaves the faces of one chunk.
struct RecordChunk {
    std::uint32_t count;  // records made, at items[chunk start ...]
    RecordError error;    // the chunk's first failure
};

// The tree over the records of the faces that have one; items[0, n) hold
// their keys and faces in face order.
BuiltTree tree_build(const StridedRows<double>& points, const StridedRows<std::int64_t>& faces,
                     LargeArray<BuildItem>& items, std::uint32_t n, bool fused, std::atomic<RecordError>& changed) {
    BuiltTree tree;
    tree.fused = fused;
    tree.triangles = LargeArray<TreeTriangle>(n);
    const NodeCounts counts(n);
    tree.walk = LargeArray<WalkNode>((counts.of(n) - 1) / 2);
    tree.root = Build{points, faces, fused, items.data(), tree.triangles.data(), tree.walk.data(), counts, changed}
                    .node(n, 0, 0, 0, n);

    const TreeNode& root = tree.root;
    const double dx = root.hi[0] - root.lo[0], dy = root.hi[1] - root.lo[1], dz = root.hi[2] - root.lo[2];
    tree.tolerance = ((dx * dx + dy * dy) + dz * dz) * TOLERANCE_FACTOR;
    for (int a = 0; a < 3; ++a)
        tree.magnitude = std::max(tree.magnitude, std::max(std::fabs(root.lo[a]), std::fabs(root.hi[a])));
    return tree;
}

}  // namespace

RecordError tree_check_faces(const StridedRows<double>& points, const StridedRows<std::int64_t>& faces) noexcept {
    for (std::size_t i = 0; i < faces.rows; ++i) {
        Vec3 P[3];
        const RecordError error = face_corners(points, faces, i, P);
        if (error != RecordError::none) return error;
    }
    return RecordError::none;
}

RecordError tree_from_faces(const StridedRows<double>& points, const StridedRows<std::int64_t>& faces, bool fused,
                            std::optional<BuiltTree>& tree) {
    tree.reset();
    const std::size_t m = faces.rows;
    // Each chunk's keys are written from the chunk's first slot on; only
    // faces without an area leave gaps.
    LargeArray<BuildItem> items(m);
    const std::size_t chunks = (m + RECORD_CHUNK - 1) / RECORD_CHUNK;
    std::vector<RecordChunk> made(chunks);
    parallel_chunks(m, RECORD_CHUNK, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        RecordChunk out{0, RecordError::none};
        for (std::size_t i = lo; i < hi; ++i) {
            Vec3 P[3];
            out.error = face_corners(points, faces, i, P);
            if (out.error != RecordError::none) break;
            std::uint8_t au, av;
            if (!(fused ? chart<true>(P[0], P[1], P[2], au, av) : chart<false>(P[0], P[1], P[2], au, av))) continue;
            BuildItem& item = items[lo + out.count++];
            for (int a = 0; a < 3; ++a) item.key[a] = total_order((P[1][a] + P[2][a]) + P[0][a]);
            item.index = static_cast<std::uint32_t>(i);
            item.axis_u = au;
            item.axis_v = av;
        }
        made[c] = out;
    });
    // The chunks before the first failing one failed nowhere.
    for (const RecordChunk& chunk : made)
        if (chunk.error != RecordError::none) return chunk.error;
    std::size_t n = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t at = c * RECORD_CHUNK;
        if (n != at) std::memmove(&items[n], &items[at], made[c].count * sizeof(BuildItem));
        n += made[c].count;
    }
    if (n == 0) return RecordError::none;
    std::atomic<RecordError> changed{RecordError::none};
    tree = tree_build(points, faces, items, static_cast<std::uint32_t>(n), fused, changed);
    if (changed.load() != RecordError::none) tree.reset();
    return changed.load();
}

// The walks, cloned as the selection is (QN_CLONES).
namespace {

QN_CLONES void walk_plain(const Vec3* queries, const std::int64_t* order, const BuiltTree& tree,
                               const QueryAnswers& answers, std::size_t lo, std::size_t hi) noexcept {
    walk_range<false>(queries, order, tree, answers, lo, hi);
}

QN_CLONES void walk_fused(const Vec3* queries, const std::int64_t* order, const BuiltTree& tree,
                               const QueryAnswers& answers, std::size_t lo, std::size_t hi) noexcept {
    walk_range<true>(queries, order, tree, answers, lo, hi);
}

}  // namespace

void query_all(const Vec3* queries, std::size_t k, const BuiltTree& tree, const QueryAnswers& answers) {
    BulkVector<std::int64_t> order;
    if (k >= ORDER_MIN) order = query_order(queries, k, tree.root);
    const std::int64_t* by = order.empty() ? nullptr : order.data();
    parallel_for(0, k, QUERY_PIECE, [&](std::size_t lo, std::size_t hi) {
        if (tree.fused) walk_fused(queries, by, tree, answers, lo, hi);
        else walk_plain(queries, by, tree, answers, lo, hi);
    });
}

}  // namespace qn
