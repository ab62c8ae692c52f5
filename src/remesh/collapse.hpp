// The short-edge collapse: its arithmetic on rows, for the package to
// compare with its NumPy expressions. Nothing here knows Python.
#pragma once

#include "dot_modes.hpp"

#include <span>
#include <vector>

namespace qn {

// The six results of collapse_arithmetic, one entry per row.
struct CollapseArithmetic {
    std::vector<double> dots;   // einsum_dot(x, y, mode)
    std::vector<double> sums;   // sum_dot(x, y)
    std::vector<double> norms;  // norm3(x)
    std::vector<Vec3> units;    // unit3(x)
    std::vector<Vec3> crosses;  // cross(x, y)
    std::vector<Vec3> means;    // mean3(x, y, z)
};

// x, y and z have the same number of rows.
CollapseArithmetic collapse_arithmetic(std::span<const Vec3> x, std::span<const Vec3> y, std::span<const Vec3> z,
                                       DotMode mode);

}  // namespace qn
