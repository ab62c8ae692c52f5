/*
 * Fills six result lists in one serial pass, entry i computed from row i of the inputs alone.
 */
#include "collapse.hpp"

namespace qn {

CollapseArithmetic collapse_arithmetic(std::span<const Vec3> x, std::span<const Vec3> y, std::span<const Vec3> z,
                                       DotMode mode) {
    // The length of x sizes every result; y and z are indexed unchecked, so neither may be
    // shorter.
    const std::size_t n = x.size();
    CollapseArithmetic r;
    r.dots.resize(n);
    r.sums.resize(n);
    r.norms.resize(n);
    r.units.resize(n);
    r.crosses.resize(n);
    r.means.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        r.dots[i] = einsum_dot(x[i], y[i], mode);
        r.sums[i] = sum_dot(x[i], y[i]);
        r.norms[i] = norm3(x[i]);
        r.units[i] = unit3(x[i]);
        r.crosses[i] = cross(x[i], y[i]);
        r.means[i] = mean3(x[i], y[i], z[i]);
    }
    return r;
}

}  // namespace qn
