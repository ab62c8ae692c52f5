/*
 * Applies the header's pair tests and dot product row by row, each result depending only on the
 * same row of the inputs. The public functions turn the runtime `fused` flag into a template
 * argument once per call, so the loops never branch on it. Results go into memory the caller
 * provides.
 */
#include "crossings.hpp"

#include <cstring>

namespace qn {

namespace {

template <bool Fused>
void test_rows(std::span<const Triangle9> a, std::span<const Triangle9> b, std::span<const double> scale,
               std::span<std::uint8_t> bits) noexcept {
    // Only a's length bounds the loop, so b, scale and bits must reach as far.
    for (std::size_t i = 0; i < a.size(); ++i) bits[i] = pair_test_bits<Fused>(a[i].data(), b[i].data(), scale[i]);
}

// Rows are read straight from the callers' memory: a copy into rows first
// would cost more than the arithmetic.
template <bool Fused>
void dot_each(const StridedRows<double>& a, const StridedRows<double>& b, std::span<double> out) noexcept {
    const std::size_t n = a.rows;
    // Strides count bytes: three packed doubles fill 24, so row 2 starts at byte 48. Any other
    // layout, such as column-major, takes the `at` loop.
    const bool dense = a.col_stride == 8 && b.col_stride == 8 && a.row_stride == 24 && b.row_stride == 24;
    if (dense) {
        for (std::size_t i = 0; i < n; ++i) {
            double x[3], y[3];
            // memcpy reads the row without requiring it to be aligned for double.
            std::memcpy(x, a.data + 24 * i, 24);
            std::memcpy(y, b.data + 24 * i, 24);
            out[i] = pair_dot<Fused>({x[0], x[1], x[2]}, {y[0], y[1], y[2]});
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        pair_math::V3 x{a.at(i, 0), a.at(i, 1), a.at(i, 2)};
        pair_math::V3 y{b.at(i, 0), b.at(i, 1), b.at(i, 2)};
        out[i] = pair_dot<Fused>(x, y);
    }
}

}  // namespace

void pair_tests(std::span<const Triangle9> a, std::span<const Triangle9> b, std::span<const double> scale,
                bool fused, std::span<std::uint8_t> bits) noexcept {
    if (fused) test_rows<true>(a, b, scale, bits);
    else test_rows<false>(a, b, scale, bits);
}

void dot_rows(const StridedRows<double>& a, const StridedRows<double>& b, bool fused,
              std::span<double> out) noexcept {
    if (fused) dot_each<true>(a, b, out);
    else dot_each<false>(a, b, out);
}

}  // namespace qn
