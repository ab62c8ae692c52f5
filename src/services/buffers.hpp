// Bulk vectors: std::vector whose elements are left uninitialised when the
// vector is made or grown (the kernels write every element before reading
// it), and whose large blocks ask for transparent huge pages.
//
// For a vector of tens of megabytes, zero-filling on one thread and taking a
// page fault per 4 KiB page costs as much as a parallel pass over the data;
// with these the first touches happen in the parallel loops that write the
// elements, 2 MiB at a time. Nothing here touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qn {

inline constexpr std::size_t HUGE_PAGE = std::size_t(1) << 21;

// Advises the whole huge pages inside [begin, begin + bytes) as huge pages
// (advice only: without it the pages are small). The part of a huge page at
// either end keeps small pages: as a huge page its first touch would make
// up to 2 MiB resident that the block never uses.
inline void advise_huge_pages(void* begin, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t lo = (at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t hi = (at + bytes) / HUGE_PAGE * HUGE_PAGE;
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

// Blocks of two huge pages or more are aligned to huge pages and their
// whole huge pages advised as such. Throws bad_alloc; the block is freed
// with std::free.
inline void* bulk_allocate(std::size_t bytes) {
    void* p = nullptr;
    if (bytes >= 2 * HUGE_PAGE) {
        if (bytes > std::numeric_limits<std::size_t>::max() - HUGE_PAGE) throw std::bad_alloc();
        const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        p = std::aligned_alloc(HUGE_PAGE, rounded);
        if (p != nullptr) advise_huge_pages(p, bytes);
    } else {
        p = std::malloc(bytes > 0 ? bytes : 1);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

template <class T>
class BulkAllocator {
public:
    using value_type = T;

    BulkAllocator() noexcept = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(bulk_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    // Default-initialisation: nothing is written for the arithmetic types.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const BulkAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

// Frees what `value` holds now: assigning {} to a vector takes the
// initializer-list overload, which empties it and keeps its block.
template <class T>
void drop(T& value) noexcept {
    value = T();
}

// Sizes a plain std::vector, not yet grown, to n value-initialised elements
// for a caller that cannot take a bulk vector: its block is reserved first
// and the whole huge pages inside it advised as such, so the zero-fill
// faults them in 2 MiB at a time. Throws bad_alloc.
template <class T, class A>
void resize_advised(std::vector<T, A>& v, std::size_t n) {
    v.reserve(n);
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= 2 * HUGE_PAGE) advise_huge_pages(v.data(), bytes);
    v.resize(n);
}

// An owned array of trivially copyable elements, left uninitialised.
template <class T>
class LargeArray {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));

public:
    LargeArray() = default;
    explicit LargeArray(std::size_t n) : size_(n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        if (n > 0) data_ = static_cast<T*>(bulk_allocate(n * sizeof(T)));
    }
    LargeArray(LargeArray&& o) noexcept : data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    LargeArray& operator=(LargeArray&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_;
            size_ = o.size_;
            o.data_ = nullptr;
            o.size_ = 0;
        }
        return *this;
    }
    ~LargeArray() { std::free(data_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    // Keeps the first n elements (n <= size); the memory stays.
    void shrink(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }
    // Hands the block over, to be freed with std::free.
    T* release() noexcept {
        T* p = data_;
        data_ = nullptr;
        size_ = 0;
        return p;
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qn
