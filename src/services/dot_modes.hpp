// The small vector operations of the remeshing kernels, in the exact
// operation order of the package's NumPy expressions they reproduce. A row
// dot product follows a DotMode: the order in which the NumPy build's einsum
// adds the three products, and whether it fuses one multiply-add.
//
// Every product and sum is one rounded operation in the order written (the
// build keeps the compiler from contracting them); the fused mode calls fma.
// Nothing here knows Python.
#pragma once

#include "limits.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qn {

enum class DotMode : std::uint8_t { PLAIN = 0, FUSED = 1, LANES = 2 };

using Vec3 = std::array<double, 3>;

// Exactly "plain", "fused" or "lanes"; anything else is none.
inline std::optional<DotMode> parse_dot_mode(std::string_view text) noexcept {
    if (text == "plain") return DotMode::PLAIN;
    if (text == "fused") return DotMode::FUSED;
    if (text == "lanes") return DotMode::LANES;
    return std::nullopt;
}

// The row dot product of einsum("ij,ij->i"). The added +0.0 is einsum's own
// start value: it turns a sum of -0.0 into +0.0.
inline double einsum_dot(const Vec3& a, const Vec3& b, DotMode mode) noexcept {
    const double p0 = a[0] * b[0];
    const double p1 = a[1] * b[1];
    switch (mode) {
    case DotMode::FUSED:
        return (p1 + std::fma(a[2], b[2], p0)) + 0.0;
    case DotMode::LANES: {
        const double p2 = a[2] * b[2];
        return (p1 + (p0 + p2)) + 0.0;
    }
    case DotMode::PLAIN:
    default: {
        const double p2 = a[2] * b[2];
        return ((p0 + 0.0) + p1) + p2;
    }
    }
}

// (a * b).sum(axis=1): the plain order whatever the mode.
inline double sum_dot(const Vec3& a, const Vec3& b) noexcept {
    const double p0 = a[0] * b[0];
    const double p1 = a[1] * b[1];
    const double p2 = a[2] * b[2];
    return ((p0 + 0.0) + p1) + p2;
}

// The squared length of a vector in the mode's order, with no +0.0 term:
// the package squares lengths with its own expression, not with einsum
// (and a square is never -0.0).
inline double mode_squared_norm(const Vec3& v, DotMode mode) noexcept {
    switch (mode) {
    case DotMode::FUSED:
        return v[1] * v[1] + std::fma(v[2], v[2], v[0] * v[0]);
    case DotMode::LANES:
        return v[1] * v[1] + (v[0] * v[0] + v[2] * v[2]);
    case DotMode::PLAIN:
    default:
        return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
    }
}

inline double squared_norm3(const Vec3& v) noexcept { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; }

inline double norm3(const Vec3& v) noexcept { return std::sqrt(squared_norm3(v)); }

// v / max(|v|, NORM_FLOOR); a NaN length stays NaN. `length` is the root
// of `squared`, for a caller that has taken it already.
inline double unit_divisor(double squared, double length) noexcept {
    if (std::isnan(squared)) return length;
    return length < NORM_FLOOR ? NORM_FLOOR : length;
}

inline double unit_divisor(double squared) noexcept { return unit_divisor(squared, std::sqrt(squared)); }

inline Vec3 unit3(const Vec3& v) noexcept {
    const double d = unit_divisor(squared_norm3(v));
    return {v[0] / d, v[1] / d, v[2] / d};
}

// unit3(v) for a caller that has made squared_norm3(v) and its root for
// itself: the same divisor, with no second root.
inline Vec3 unit3_known(const Vec3& v, double squared, double length) noexcept {
    const double d = unit_divisor(squared, length);
    return {v[0] / d, v[1] / d, v[2] / d};
}

inline Vec3 cross(const Vec3& a, const Vec3& b) noexcept {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline Vec3 sub3(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// The unnormalised normal (B - A) x (C - A) of the triangle A, B, C.
inline Vec3 triangle_normal(const Vec3& a, const Vec3& b, const Vec3& c) noexcept {
    return cross(sub3(b, a), sub3(c, a));
}

// The dot product of the sides C -> A and C -> B of the triangle (A, B, C):
// the numerator of the cotangent of its angle at C, negative where that
// angle is obtuse. The same whichever way round A and B come.
inline double corner_dot(const Vec3& A, const Vec3& B, const Vec3& C) noexcept {
    return sum_dot(sub3(A, C), sub3(B, C));
}

// The Delaunay score of the edge (A, B) between the triangles (A, B, C) and
// (B, A, D): minus the sum of the cotangents of the angles at C and D, each
// the dot product of its two sides over the length of the triangle's
// normal (at least NORM_FLOOR; NaN stays NaN). Where neither angle is
// obtuse the cotangents are zero or more (or NaN), so the score is never
// positive: 0.0 then, without the normals, roots and quotients.
inline double delaunay_score(const Vec3& A, const Vec3& B, const Vec3& C, const Vec3& D) noexcept {
    const double dot_c = corner_dot(A, B, C);
    const double dot_d = corner_dot(A, B, D);
    if (dot_c >= 0.0 && dot_d >= 0.0) return 0.0;
    auto cotangent = [](double dot, const Vec3& a, const Vec3& b, const Vec3& c) {
        return dot / unit_divisor(squared_norm3(triangle_normal(c, a, b)));
    };
    return -(cotangent(dot_d, A, B, D) + cotangent(dot_c, A, B, C));
}

// The mean of three rows as NumPy's mean adds them (from +0.0) and divides.
inline Vec3 mean3(const Vec3& a, const Vec3& b, const Vec3& c) noexcept {
    Vec3 m;
    for (int k = 0; k < 3; ++k) m[k] = (((0.0 + a[k]) + b[k]) + c[k]) / 3.0;
    return m;
}

}  // namespace qn
