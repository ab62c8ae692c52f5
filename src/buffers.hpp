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

template <class T>
class BulkAllocator {
public:
    using value_type = T;

    BulkAllocator() noexcept = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > (std::numeric_limits<std::size_t>::max() - huge_page) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        void* p = nullptr;
        if (bytes >= 2 * huge_page) {
            const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
            p = std::aligned_alloc(huge_page, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
        } else {
            p = std::malloc(bytes > 0 ? bytes : 1);
        }
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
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

private:
    static constexpr std::size_t huge_page = std::size_t(1) << 21;
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

}  // namespace qn
