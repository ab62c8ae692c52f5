// Euclidean feature transform and distance transform of 1- to 3-D grids.
//
// The feature transform is separable: one pass per axis, axis 0 first, each
// line along the pass axis treated by the lower-envelope scan of Maurer, Qi
// and Raghavan. Its arithmetic is fixed operation by operation (plain, or
// fused with std::fma when a sampling is given), so without `fused` it picks
// the same features as SciPy's distance_transform_edt, ties included.
//
// The drivers know nothing of Python: the entry points in edt.cpp check
// every precondition first, so the drivers cannot fail except for memory
// (their scratch is taken before anything is written).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qn {

inline constexpr std::uint64_t INT32_SIDE_LIMIT = 2147483647;
// 32767, not 32768: component 0 also holds the -1 of NO_FEATURE, and the
// largest coordinate must stay below the side.
inline constexpr std::uint64_t INT16_SIDE_LIMIT = 32767;
// Component 0 of a cell without a feature (the other components are 0).
inline constexpr std::int64_t NO_FEATURE = -1;

// Lines per work item of a pass whose lines are not contiguous, and the
// cells per item below which several items make one minimum piece.
inline constexpr std::size_t FT_BLOCK_LINES = 32;
inline constexpr std::size_t FT_LEAF_CELLS = 4096;
// Cells per work item of the distances.
inline constexpr std::size_t DISTANCE_CHUNK_CELLS = 32768;

enum class FtVariant { UNSAMPLED, SAMPLED_PLAIN, SAMPLED_FUSED };

// The grid: 1 to 3 sides in C order (last axis fastest).
struct GridShape {
    int ndim = 0;
    std::array<std::uint64_t, 3> sides{};

    std::uint64_t cells() const noexcept {
        std::uint64_t n = 1;
        for (int a = 0; a < ndim; ++a) n *= sides[a];
        return n;
    }
};

// Preconditions (checked by the entry): 1 to 3 axes, every side within the
// limit of `Index`, `free` holding cells bytes and `out` ndim * cells values
// (both unread when there are no cells), a sampling of ndim numbers when
// `sampled`.
template <class Index>
struct FtWork {
    std::uint64_t threads = 0;
    const std::uint8_t* free = nullptr;  // cells bytes, nonzero = free, C order
    GridShape shape;
    Index* out = nullptr;                // plane c of cell x at c * cells + x
    bool sampled = false;
    std::array<double, 3> sampling{};
    bool fused = false;                  // only consulted when sampled
};

// Fills `out` with, for every cell, the coordinates of a nearest feature
// cell (NO_FEATURE when the grid has none). Results do not depend on the
// pool it runs in. Throws std::bad_alloc before writing anything when its
// scratch cannot be had.
template <class Index>
void feature_transform(const FtWork<Index>& work);

extern template void feature_transform<std::int32_t>(const FtWork<std::int32_t>&);
extern template void feature_transform<std::int16_t>(const FtWork<std::int16_t>&);

// Preconditions: 1 to 3 axes, `indices` holding ndim * cells values and
// `out` cells values, a sampling of ndim numbers when `sampled`.
template <class Index, class Real>
struct DistanceWork {
    std::uint64_t threads = 0;
    const Index* indices = nullptr;  // plane c of cell x at c * cells + x
    GridShape shape;
    Real* out = nullptr;
    bool sampled = false;
    std::array<double, 3> sampling{};
};

// Writes, for every cell, the Euclidean distance from the cell to the point
// its indices name (values outside the grid are used as they are). Cannot
// fail.
template <class Index, class Real>
void distances_from_features(const DistanceWork<Index, Real>& work);

extern template void distances_from_features<std::int32_t, double>(
    const DistanceWork<std::int32_t, double>&);
extern template void distances_from_features<std::int32_t, float>(const DistanceWork<std::int32_t, float>&);
extern template void distances_from_features<std::int16_t, double>(
    const DistanceWork<std::int16_t, double>&);
extern template void distances_from_features<std::int16_t, float>(const DistanceWork<std::int16_t, float>&);

}  // namespace qn
