// Rows of numbers read in place through byte strides: how the kernels see
// a caller's 2-D array without a copy. Nothing here knows Python.
#pragma once

#include <cstddef>
#include <cstring>

namespace qn {

// Rows read through byte strides (any layout or alignment; strides need
// not be multiples of the element size).
template <class T>
struct StridedRows {
    const char* data = nullptr;
    std::size_t rows = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;

    T at(std::size_t i, int j) const noexcept {
        T v;
        std::memcpy(&v, data + static_cast<std::ptrdiff_t>(i) * row_stride + j * col_stride, sizeof v);
        return v;
    }
};

}  // namespace qn
