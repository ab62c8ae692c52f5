// The closest-point tree's median selection: the arrangement that the
// standard library's std::nth_element leaves, reached faster.
//
// The tree's shape, the order of its records and with them which of two
// equally distant triangles a walk meets first follow from that arrangement,
// so it is part of the answers. With libstdc++ (an introselect: median of
// three moved to the front, Hoare's unguarded partition, heap selection
// once the depth limit is spent, insertion sort below four elements) the
// partitions here pair the same elements as Hoare's scans do, but find them
// a block at a time without a branch per compare, so the hard-to-predict
// compares cost no pipeline flushes. Elsewhere it is std::nth_element.
// No Python in this unit.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

namespace qn {

#if defined(__GLIBCXX__)

namespace select_detail {

inline constexpr std::ptrdiff_t BLOCK = 64;
inline constexpr std::ptrdiff_t MASK_MAX = 64;  // the longest range partitioned by bit masks

// Hoare's scans over [first, last) of at most 64 elements, entered as the
// loop below enters them: each scan stops where Hoare's would, at an
// element of the range or, once a swap has been made, at the element that
// swap put in its way, the left scan at `last` at the latest. So the k-th
// swap pairs the k-th left stop with the k-th right stop as the untouched
// range shows them, for as long as the first lies below the second, and
// both scans' stops can be taken before anything moves, as two bit masks,
// without a branch per compare.
template <class T, class Less>
T* partition_by_masks(T* first, T* last, const T& pivot, Less& less) {
    const std::ptrdiff_t n = last - first;  // 0 to 64
    std::uint64_t left_stops = 0, right_stops = 0;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        left_stops |= std::uint64_t(!less(first[k], pivot)) << k;
        right_stops |= std::uint64_t(!less(pivot, first[k])) << k;
    }
    std::ptrdiff_t bound = n;  // where the left scan stops at the latest
    for (;;) {
        const std::ptrdiff_t l = left_stops != 0 ? std::countr_zero(left_stops) : n;
        const std::ptrdiff_t r = right_stops != 0 ? 63 - std::countl_zero(right_stops) : -1;
        if (!(l < r)) return first + std::min(l, bound);
        std::iter_swap(first + l, first + r);
        left_stops &= left_stops - 1;
        right_stops &= ~(std::uint64_t(1) << r);
        bound = r;
    }
}

// Hoare's unguarded partition of [first, last) around *pivot (which lies
// before first): the left scan stops at an element not below the pivot,
// the right scan at one the pivot is not below, the two are swapped, until
// the scans meet. The k-th swap always exchanges the k-th stop of the left
// scan with the k-th stop of the right scan, and until the scans meet each
// stop is decided on an element nothing has moved yet, so the stops can be
// collected a block at a time from both ends and swapped in pairs; the last
// few hundred elements go through the scans themselves from the state the
// pairs left, which is the state Hoare's loop would have reached.
template <class T, class Less>
T* unguarded_partition(T* first, T* last, const T* pivot_at, Less& less) {
    const T pivot = *pivot_at;  // never moved: the scans stay behind it
    if (last - first <= MASK_MAX) return partition_by_masks(first, last, pivot, less);
    T* left = first;            // next unscanned element from the left
    T* right = last - 1;        // next unscanned element from the right
    std::uint8_t left_stops[BLOCK], right_stops[BLOCK];
    std::ptrdiff_t left_count = 0, right_count = 0, left_next = 0, right_next = 0;
    T* left_base = left;
    T* right_base = right;
    T* resume_first = first;
    T* resume_last = last;
    // Long blocks while there is room, then short ones.
    for (const std::ptrdiff_t block : {BLOCK, BLOCK / 4}) {
        while (right - left + 1 >= 2 * block) {
            if (left_count == 0) {
                left_base = left;
                left_next = 0;
                for (std::ptrdiff_t k = 0; k < block; ++k) {
                    left_stops[left_count] = static_cast<std::uint8_t>(k);
                    left_count += !less(left[k], pivot);
                }
                left += block;
            }
            if (right_count == 0) {
                right_base = right;
                right_next = 0;
                for (std::ptrdiff_t k = 0; k < block; ++k) {
                    right_stops[right_count] = static_cast<std::uint8_t>(k);
                    right_count += !less(pivot, *(right - k));
                }
                right -= block;
            }
            const std::ptrdiff_t pairs = std::min(left_count, right_count);
            for (std::ptrdiff_t k = 0; k < pairs; ++k)
                std::iter_swap(left_base + left_stops[left_next + k], right_base - right_stops[right_next + k]);
            if (pairs > 0) {
                resume_first = left_base + left_stops[left_next + pairs - 1] + 1;
                resume_last = right_base - right_stops[right_next + pairs - 1];
            }
            left_count -= pairs;
            right_count -= pairs;
            left_next += pairs;
            right_next += pairs;
        }
    }
    first = resume_first;
    last = resume_last;
    if (last - first <= MASK_MAX) return partition_by_masks(first, last, pivot, less);
    for (;;) {
        while (less(*first, pivot)) ++first;
        --last;
        while (less(pivot, *last)) --last;
        if (!(first < last)) return first;
        std::iter_swap(first, last);
        ++first;
    }
}

// The median of *a, *b, *c as std::nth_element picks it, swapped to
// *result. The three compares have no side effect, so all are made and the
// median is picked without a branch.
template <class T, class Less>
void move_median_to_first(T* result, T* a, T* b, T* c, Less& less) {
    const bool ab = less(*a, *b), bc = less(*b, *c), ac = less(*a, *c);
    T* const median = ab ? (bc ? b : ac ? c : a) : (ac ? a : bc ? c : b);
    std::iter_swap(result, median);
}

// Insertion sort: stable, so a range of up to three ends as a stable sort.
template <class T, class Less>
void insertion_sort(T* first, T* last, Less& less) {
    for (T* i = first + 1; i < last; ++i) {
        T value = std::move(*i);
        T* hole = i;
        while (hole > first && less(value, *(hole - 1))) {
            *hole = std::move(*(hole - 1));
            --hole;
        }
        *hole = std::move(value);
    }
}

}  // namespace select_detail

template <class T, class Less>
void nth_element_like_std(T* first, T* nth, T* last, Less less) {
    using namespace select_detail;
    if (first == last || nth == last) return;
    std::ptrdiff_t depth_limit = 2 * std::__lg(last - first);
    while (last - first > 3) {
        if (depth_limit == 0) {
            // What std::nth_element does from here on, from the same state.
            std::__heap_select(first, nth + 1, last, __gnu_cxx::__ops::__iter_comp_iter(less));
            std::iter_swap(first, nth);
            return;
        }
        --depth_limit;
        T* mid = first + (last - first) / 2;
        move_median_to_first(first, first + 1, mid, last - 1, less);
        T* cut = unguarded_partition(first + 1, last, first, less);
        if (cut <= nth) first = cut;
        else last = cut;
    }
    insertion_sort(first, last, less);
}

#else

template <class T, class Less>
void nth_element_like_std(T* first, T* nth, T* last, Less less) {
    std::nth_element(first, nth, last, less);
}

#endif

}  // namespace qn
