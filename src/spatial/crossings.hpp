// Exact triangle-pair tests: segment hits, coplanar overlap, transversal
// crossing, and the dot product they share.
//
// Every operation below is in a fixed order and strictness so that the
// answers match the package's NumPy transcription bit for bit; nothing may
// be rearranged or contracted. Each test has a plain and a fused form
// (template argument `Fused`) that differ only in `pair_dot`. A NaN anywhere
// makes every comparison fail, so the tests answer false on NaN input.
#pragma once

#include "limits.hpp"
#include "strided.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace qn {

inline constexpr double HIT_DET_FACTOR = 1e-12;
inline constexpr double HIT_MARGIN = 1e-9;
inline constexpr double HIT_END = 0.999999999;
inline constexpr double PLANE_FACTOR = 1e-9;
inline constexpr double SCALE_FLOOR = 1e-300;
inline constexpr double TOLERANCE_FLOOR = 1e-309;
inline constexpr double OVERLAP_FACTOR = 1e-7;

namespace pair_math {

struct V3 {
    double x, y, z;
};

inline V3 point(const double* p) noexcept { return {p[0], p[1], p[2]}; }
inline V3 corner(const double* t, int k) noexcept { return {t[3 * k], t[3 * k + 1], t[3 * k + 2]}; }
inline V3 sub(V3 a, V3 b) noexcept { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 cross(V3 a, V3 b) noexcept {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(V3 a) noexcept { return std::sqrt((a.x * a.x + a.y * a.y) + a.z * a.z); }
inline V3 divide(V3 a, double d) noexcept { return {a.x / d, a.y / d, a.z / d}; }

// The running value is x, so a NaN there sticks.
inline double nan_min(double x, double y) noexcept { return (x <= y || std::isnan(x)) ? x : y; }
inline double nan_max(double x, double y) noexcept { return (y <= x || std::isnan(x)) ? x : y; }

// The divisor that normalises a direction of length `len`.
inline double direction_divisor(double len) noexcept {
    return std::isnan(len) ? len : (len > NORM_FLOOR ? len : NORM_FLOOR);
}

}  // namespace pair_math

// Plain: (x·x' + z·z') + y·y'. Fused: y·y' + fma(z, z', x·x').
template <bool Fused>
inline double pair_dot(pair_math::V3 a, pair_math::V3 b) noexcept {
    if constexpr (Fused) {
        return a.y * b.y + std::fma(a.z, b.z, a.x * b.x);
    } else {
        return (a.x * b.x + a.z * b.z) + a.y * b.y;
    }
}

inline double pair_tolerance(double scale) noexcept {
    return (scale >= SCALE_FLOOR || std::isnan(scale)) ? PLANE_FACTOR * scale : TOLERANCE_FLOOR;
}

// Whether the segment P→Q passes through the inside of triangle T (nine
// values, corner by corner), strictly away from T's edges and the ends.
// This form takes the lengths |Q − P|, |T1 − T0| and |T2 − T0| (as `length`
// gives them), so a caller testing many segments reuses them.
template <bool Fused>
inline bool segment_hit_sized(const double* P, const double* Q, const double* T, double len_d, double len_e1,
                              double len_e2, double det_factor = HIT_DET_FACTOR) noexcept {
    using namespace pair_math;
    const V3 p = point(P), t0 = corner(T, 0);
    const V3 d = sub(point(Q), p);
    const V3 e1 = sub(corner(T, 1), t0);
    const V3 e2 = sub(corner(T, 2), t0);
    const V3 h = cross(d, e2);
    const double det = pair_dot<Fused>(e1, h);
    const double limit = ((len_e1 * len_d) * len_e2) * det_factor;
    if (!(std::fabs(det) > limit)) return false;
    const double inv = 1.0 / det;
    const V3 s = sub(p, t0);
    const double u = pair_dot<Fused>(s, h) * inv;
    if (!(u > HIT_MARGIN)) return false;
    const V3 q = cross(s, e1);
    const double v = pair_dot<Fused>(d, q) * inv;
    if (!(v > HIT_MARGIN)) return false;
    const double t = pair_dot<Fused>(e2, q) * inv;
    return t > HIT_MARGIN && t < HIT_END && (u + v) < HIT_END;
}

template <bool Fused>
inline bool segment_hit(const double* P, const double* Q, const double* T) noexcept {
    using namespace pair_math;
    const V3 t0 = corner(T, 0);
    return segment_hit_sized<Fused>(P, Q, T, length(sub(point(Q), point(P))), length(sub(corner(T, 1), t0)),
                                    length(sub(corner(T, 2), t0)));
}

// A triangle's edge lengths |T1 − T0|, |T2 − T1|, |T0 − T2|; the last equals
// |T2 − T0| exactly (a difference and its negation square alike).
inline void edge_lengths(const double* T, double* out) noexcept {
    using namespace pair_math;
    out[0] = length(sub(corner(T, 1), corner(T, 0)));
    out[1] = length(sub(corner(T, 2), corner(T, 1)));
    out[2] = length(sub(corner(T, 2), corner(T, 0)));
}

namespace pair_math {

// What the plane tests start from: the tolerance, A's edges from A0, both
// normals and their lengths. False when a normal is not longer than
// scale · tol, the size test that fails both tests.
struct PairPlanes {
    double tol;
    V3 a0, b0, ea1, ea2, nA, nB;
    double lenA, lenB;
};

inline bool pair_planes(const double* A, const double* B, double scale, PairPlanes& p) noexcept {
    p.tol = pair_tolerance(scale);
    const double size = scale * p.tol;
    p.a0 = corner(A, 0);
    p.b0 = corner(B, 0);
    p.ea1 = sub(corner(A, 1), p.a0);
    p.ea2 = sub(corner(A, 2), p.a0);
    p.nA = cross(p.ea1, p.ea2);
    p.nB = cross(sub(corner(B, 1), p.b0), sub(corner(B, 2), p.b0));
    p.lenA = length(p.nA);
    p.lenB = length(p.nB);
    return p.lenA > size && p.lenB > size;
}

// The in-plane part of coplanar_overlap: A's corners relative to A0 are 0,
// ea1, ea2 and B's are rel[0..2]; nA gives the projection plane.
inline bool coplanar_projected_overlap(V3 nA, V3 ea1, V3 ea2, const V3* rel, double tol) noexcept {
    // Drop the axis of the largest normal component; ties drop the lower one.
    const double ax = std::fabs(nA.x), ay = std::fabs(nA.y), az = std::fabs(nA.z);
    const double m = ay > ax ? ay : ax;
    int drop = az > m ? 2 : (ay > ax ? 1 : 0);
    auto uv = [drop](V3 w, double& u, double& v) {
        if (drop == 0) {
            u = w.y;
            v = w.z;
        } else if (drop == 1) {
            u = w.x;
            v = w.z;
        } else {
            u = w.x;
            v = w.y;
        }
    };
    double pu[6], pv[6];  // a0, a1, a2, b0, b1, b2
    pu[0] = 0.0;
    pv[0] = 0.0;
    uv(ea1, pu[1], pv[1]);
    uv(ea2, pu[2], pv[2]);
    for (int k = 0; k < 3; ++k) uv(rel[k], pu[3 + k], pv[3 + k]);
    static constexpr int from[6] = {0, 1, 2, 3, 4, 5};
    static constexpr int to[6] = {1, 2, 0, 4, 5, 3};
    for (int e = 0; e < 6; ++e) {
        const double du = pu[to[e]] - pu[from[e]];
        const double dv = pv[to[e]] - pv[from[e]];
        const double div = direction_divisor(std::sqrt(du * du + dv * dv));
        const double nu = -dv / div, nv = du / div;
        double lo[2], hi[2];
        for (int side = 0; side < 2; ++side) {
            const int base = 3 * side;
            double s = pu[base] * nu + pv[base] * nv;
            lo[side] = s;
            hi[side] = s;
            for (int k = 1; k < 3; ++k) {
                s = pu[base + k] * nu + pv[base + k] * nv;
                lo[side] = nan_min(lo[side], s);
                hi[side] = nan_max(hi[side], s);
            }
        }
        const double overlap = nan_min(hi[0], hi[1]) - nan_max(lo[0], lo[1]);
        if (!(overlap > tol)) return false;
    }
    return true;
}

}  // namespace pair_math

// Whether B lies in A's plane (within the tolerance) and the two overlap in
// it by more than the tolerance. Not symmetric: A gives the plane.
template <bool Fused>
inline bool coplanar_overlap(const double* A, const double* B, double scale) noexcept {
    using namespace pair_math;
    PairPlanes p;
    if (!pair_planes(A, B, scale, p)) return false;
    const V3 mA = divide(p.nA, p.lenA);
    V3 rel[3];
    for (int k = 0; k < 3; ++k) {
        rel[k] = sub(corner(B, k), p.a0);
        const double dist = pair_dot<Fused>(mA, rel[k]);
        if (!(std::fabs(dist) <= p.tol)) return false;
    }
    return coplanar_projected_overlap(p.nA, p.ea1, p.ea2, rel, p.tol);
}

// The interval that triangle T covers along direction D, given the signed
// distances d of its corners from the other triangle's plane.
template <bool Fused>
inline void triangle_interval(double tol, pair_math::V3 D, const double* T, const double* d, double& lo,
                              double& hi) noexcept {
    using namespace pair_math;
    lo = INFINITY;
    hi = -INFINITY;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const double di = d[i], dj = d[j];
        if ((di > tol && dj < -tol) || (di < -tol && dj > tol)) {
            const double t = di / (di - dj);
            const V3 ti = corner(T, i), tj = corner(T, j);
            const V3 p = {(tj.x - ti.x) * t + ti.x, (tj.y - ti.y) * t + ti.y, (tj.z - ti.z) * t + ti.z};
            const double s = pair_dot<Fused>(D, p);
            lo = nan_min(lo, s);
            hi = nan_max(hi, s);
        }
        if (std::fabs(di) <= tol) {
            const double s = pair_dot<Fused>(D, corner(T, i));
            lo = nan_min(lo, s);
            hi = nan_max(hi, s);
        }
    }
}

// The last step of transversal_crossing: whether the intervals that A and B
// cover along the line where their planes meet (unit normals mA, mB; signed
// corner distances dA, dB from the other plane) overlap by more than
// OVERLAP_FACTOR · scale.
template <bool Fused>
inline bool intervals_overlap(const double* A, const double* B, pair_math::V3 mA, pair_math::V3 mB,
                              const double* dA, const double* dB, double tol, double scale) noexcept {
    using namespace pair_math;
    const V3 L = cross(mA, mB);
    const V3 D = divide(L, direction_divisor(length(L)));
    double loA, hiA, loB, hiB;
    triangle_interval<Fused>(tol, D, A, dA, loA, hiA);
    triangle_interval<Fused>(tol, D, B, dB, loB, hiB);
    return nan_min(hiA, hiB) - nan_max(loA, loB) > scale * OVERLAP_FACTOR;
}

// Whether A and B, in different planes, cut through each other along the
// line where the planes meet by more than OVERLAP_FACTOR · scale.
template <bool Fused>
inline bool transversal_crossing(const double* A, const double* B, double scale) noexcept {
    using namespace pair_math;
    PairPlanes p;
    if (!pair_planes(A, B, scale, p)) return false;
    const double tol = p.tol;
    const V3 mA = divide(p.nA, p.lenA), mB = divide(p.nB, p.lenB);
    double dA[3], dB[3];
    bool a_above = false, a_below = false, b_above = false, b_below = false;
    const double neg_tol = -tol;
    for (int k = 0; k < 3; ++k) {
        dA[k] = pair_dot<Fused>(mB, sub(corner(A, k), p.b0));
        dB[k] = pair_dot<Fused>(mA, sub(corner(B, k), p.a0));
        a_above |= dA[k] > tol;
        a_below |= dA[k] < neg_tol;
        b_above |= dB[k] > tol;
        b_below |= dB[k] < neg_tol;
    }
    if (!(a_above && a_below && b_above && b_below)) return false;
    return intervals_overlap<Fused>(A, B, mA, mB, dA, dB, tol, scale);
}

// coplanar_overlap(A, B, scale) || transversal_crossing(A, B, scale), with
// the normals, their lengths and B's distances from A's plane, which both
// compute alike, computed once.
template <bool Fused>
inline bool coplanar_or_transversal(const double* A, const double* B, double scale) noexcept {
    using namespace pair_math;
    PairPlanes p;
    if (!pair_planes(A, B, scale, p)) return false;  // both tests fail their size test
    const double tol = p.tol;
    const V3 mA = divide(p.nA, p.lenA);
    V3 rel[3];
    double dB[3];
    for (int k = 0; k < 3; ++k) {
        rel[k] = sub(corner(B, k), p.a0);
        dB[k] = pair_dot<Fused>(mA, rel[k]);
    }
    if (std::fabs(dB[0]) <= tol && std::fabs(dB[1]) <= tol && std::fabs(dB[2]) <= tol &&
        coplanar_projected_overlap(p.nA, p.ea1, p.ea2, rel, tol))
        return true;
    const double neg_tol = -tol;
    if (!((dB[0] > tol || dB[1] > tol || dB[2] > tol) && (dB[0] < neg_tol || dB[1] < neg_tol || dB[2] < neg_tol)))
        return false;
    const V3 mB = divide(p.nB, p.lenB);
    double dA[3];
    bool a_above = false, a_below = false;
    for (int k = 0; k < 3; ++k) {
        dA[k] = pair_dot<Fused>(mB, sub(corner(A, k), p.b0));
        a_above |= dA[k] > tol;
        a_below |= dA[k] < neg_tol;
    }
    if (!(a_above && a_below)) return false;
    return intervals_overlap<Fused>(A, B, mA, mB, dA, dB, tol, scale);
}

namespace pair_math {

// Two segment tests side by side, one per lane of the compiler's portable
// vector type; each lane performs exactly the scalar operations.
using D2 = double __attribute__((vector_size(16)));
using M2 = std::int64_t __attribute__((vector_size(16)));

struct V3x2 {
    D2 x, y, z;
};
inline V3x2 sub(const V3x2& a, const V3x2& b) noexcept { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3x2 cross(const V3x2& a, const V3x2& b) noexcept {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline D2 lanes_fma(D2 a, D2 b, D2 c) noexcept { return D2{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1])}; }
template <bool Fused>
inline D2 pair_dot2(const V3x2& a, const V3x2& b) noexcept {
    if constexpr (Fused) {
        return a.y * b.y + lanes_fma(a.z, b.z, a.x * b.x);
    } else {
        return (a.x * b.x + a.z * b.z) + a.y * b.y;
    }
}
inline V3x2 pack(const double* p0, const double* p1) noexcept {
    return {D2{p0[0], p1[0]}, D2{p0[1], p1[1]}, D2{p0[2], p1[2]}};
}

// Lane i: whether segment P[i]→Q[i] hits triangle T[i], with the lengths
// len_d, len_e1, len_e2 of lane i: segment_hit_sized's steps, all computed
// and the conditions combined at the end, for callers whose early exits
// would be mispredicted. (A zero det only makes inv infinite; the
// determinant condition is false then anyway.)
template <bool Fused>
inline bool segment_hits2(const double* const* P, const double* const* Q, const double* const* T, D2 len_d,
                          D2 len_e1, D2 len_e2) noexcept {
    const V3x2 p = pack(P[0], P[1]), t0 = pack(T[0], T[1]);
    const V3x2 d = sub(pack(Q[0], Q[1]), p);
    const V3x2 e1 = sub(pack(T[0] + 3, T[1] + 3), t0);
    const V3x2 e2 = sub(pack(T[0] + 6, T[1] + 6), t0);
    const V3x2 h = cross(d, e2);
    const D2 det = pair_dot2<Fused>(e1, h);
    const D2 limit = ((len_e1 * len_d) * len_e2) * HIT_DET_FACTOR;
    const D2 inv = 1.0 / det;
    const V3x2 s = sub(p, t0);
    const D2 u = pair_dot2<Fused>(s, h) * inv;
    const V3x2 q = cross(s, e1);
    const D2 v = pair_dot2<Fused>(d, q) * inv;
    const D2 t = pair_dot2<Fused>(e2, q) * inv;
    const D2 abs_det = det < 0.0 ? -det : det;  // NaN stays NaN either way
    const M2 hit = (abs_det > limit) & (u > HIT_MARGIN) & (v > HIT_MARGIN) & (t > HIT_MARGIN) & (t < HIT_END) &
                   ((u + v) < HIT_END);
    return (hit[0] | hit[1]) != 0;
}

}  // namespace pair_math

// edge_hits with each triangle's edge_lengths given, all six tests run, two
// at a time.
template <bool Fused>
inline bool edge_hits_unbranched(const double* A, const double* B, const double* lenA, const double* lenB) noexcept {
    using pair_math::D2;
    bool hit = false;
    for (int k = 0; k < 3; ++k) {
        const int j = (k + 1) % 3;
        const double* P[2] = {A + 3 * k, B + 3 * k};
        const double* Q[2] = {A + 3 * j, B + 3 * j};
        const double* T[2] = {B, A};
        hit |= pair_math::segment_hits2<Fused>(P, Q, T, D2{lenA[k], lenB[k]}, D2{lenB[0], lenA[0]},
                                                D2{lenB[2], lenA[2]});
    }
    return hit;
}

// Bit flags of crossing_tests: 1 edge hits, 2 coplanar overlap, 4 transversal.
template <bool Fused>
inline bool edge_hits(const double* A, const double* B) noexcept {
    for (int k = 0; k < 3; ++k) {
        const int j = (k + 1) % 3;
        if (segment_hit<Fused>(A + 3 * k, A + 3 * j, B)) return true;
        if (segment_hit<Fused>(B + 3 * k, B + 3 * j, A)) return true;
    }
    return false;
}

template <bool Fused>
inline std::uint8_t pair_test_bits(const double* A, const double* B, double scale) noexcept {
    return static_cast<std::uint8_t>((edge_hits<Fused>(A, B) ? 1 : 0) |
                                     (coplanar_overlap<Fused>(A, B, scale) ? 2 : 0) |
                                     (transversal_crossing<Fused>(A, B, scale) ? 4 : 0));
}

// A triangle as nine values, corner by corner.
using Triangle9 = std::array<double, 9>;

// pair_test_bits of each row: bits[i] for a[i], b[i] and scale[i]; all four
// are as long.
void pair_tests(std::span<const Triangle9> a, std::span<const Triangle9> b, std::span<const double> scale,
                bool fused, std::span<std::uint8_t> bits) noexcept;

// pair_dot of each row of two (k, 3) row sets into out[0..k).
void dot_rows(const StridedRows<double>& a, const StridedRows<double>& b, bool fused,
              std::span<double> out) noexcept;

}  // namespace qn
