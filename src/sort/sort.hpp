// Sorting of signed integers and of float64 keys: in-place sorts and stable
// argsorts.
//
// All run on the calling thread. Short sequences go to a vectorised
// comparison sort (Highway's vqsort, on the best instruction set of the
// CPU). Longer ones are distributed once, by the top bits of the values'
// offsets from their minimum, into buckets that fit in cache, whose
// parallel steps run in the pool the calling thread works in (the global
// pool for a thread of none); each bucket is then sorted in cache. The work
// is split by that pool's thread count, the result never.
//
// Nothing here touches Python: mesh kernels call these from their own pool
// workers. Working memory that cannot be had is reported as std::bad_alloc.
#pragma once

#include "buffers.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qn {

// Up to this many values the comparison sorts serve; above it, the
// distribution into buckets.
inline constexpr std::size_t SORT_PARALLEL_MIN = 16384;
// The least length of a chunk (and of a piece of the element-wise loops) of
// the parallel steps.
inline constexpr std::size_t SORT_CHUNK = 32768;

// Sorts `values` in place into ascending signed order. The caller keeps
// every other reader and writer away from `values` for the call.
void sort_i64(std::span<std::int64_t> values);

// The stable ascending order of `keys`: the positions by ascending key,
// equal keys by ascending position (NumPy's argsort(kind="stable")). The
// keys are not written and must not change during the call.
BulkVector<std::int64_t> argsort_i64(std::span<const std::int64_t> keys);

// sort_i64 for memory that other threads may write during the call (an
// array of the caller's): the result is still a sorted arrangement of values
// read once.
void sort_i64_shared(std::span<std::int64_t> values);

// The same orders for the other element types of the Python sorts: int32 on
// its 32-bit values (sort_i32 is safe, as sort_i64_shared is, against other
// writers); float64 ascending with -0.0 tied to +0.0 and every NaN last, in
// position order.
void sort_i32(std::span<std::int32_t> values);
BulkVector<std::int64_t> argsort_i32(std::span<const std::int32_t> values);
BulkVector<std::int64_t> argsort_f64(std::span<const double> values);

}  // namespace qn
