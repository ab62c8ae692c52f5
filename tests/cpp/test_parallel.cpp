// The ordered compaction: the same list as a plain loop on any pool, items
// in index order however many an index gives, and a body's exception
// rethrown on the calling thread; the parallel merge: std::merge's result.
#include "buffers.hpp"
#include "check.hpp"
#include "parallel.hpp"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

using namespace qn;

namespace {

// Index i gives i % 4 items (i, 0), ..., (i, i % 4 - 1): none, one or many.
struct Item {
    std::uint32_t index, k;
    bool operator==(const Item&) const = default;
};

template <class Out>
Out items(std::size_t count, std::size_t piece) {
    return ordered_collect<Item, Out>(count, piece, [](std::size_t i, auto&& put) {
        for (std::uint32_t k = 0; k < i % 4; ++k) put({static_cast<std::uint32_t>(i), k});
    });
}

void same_as_a_loop() {
    for (std::size_t count : {0, 1, 7, 100, 5000, 70000}) {
        std::vector<Item> plain;
        for (std::size_t i = 0; i < count; ++i)
            for (std::uint32_t k = 0; k < i % 4; ++k) plain.push_back({static_cast<std::uint32_t>(i), k});
        std::vector<std::uint32_t> odd;
        for (std::size_t i = 1; i < count; i += 2) odd.push_back(static_cast<std::uint32_t>(i));
        for (int threads : {1, 3, 8})
            for (std::size_t piece : {1, 64, 4096}) {
                tbb::task_arena arena(threads);
                arena.execute([&] {
                    CHECK(items<std::vector<Item>>(count, piece) == plain);
                    const BulkVector<Item> bulk = items<BulkVector<Item>>(count, piece);
                    CHECK(std::vector<Item>(bulk.begin(), bulk.end()) == plain);
                    CHECK(ordered_indices(count, piece, [](std::size_t i) { return i % 2 == 1; }) == odd);
                });
            }
    }
}

// Merges of keys with many ties (each element knowing its range and place,
// so that the order of equal keys shows) against std::merge, on short,
// empty and lopsided ranges.
void merge_same_as_std_merge() {
    struct Keyed {
        std::uint32_t key, from;
        bool operator==(const Keyed&) const = default;
    };
    auto less = [](const Keyed& x, const Keyed& y) { return x.key < y.key; };
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    };
    const std::size_t sizes[][2] = {{0, 0}, {0, 9}, {9, 0}, {1, 1}, {5000, 3}, {3, 5000}, {20000, 17000}};
    for (const auto& size : sizes)
        for (std::uint32_t range : {3u, 1000000u}) {
            std::vector<Keyed> a(size[0]), b(size[1]);
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = {next() % range, static_cast<std::uint32_t>(i)};
            for (std::size_t i = 0; i < b.size(); ++i)
                b[i] = {next() % range, static_cast<std::uint32_t>(1u << 31 | i)};
            std::stable_sort(a.begin(), a.end(), less);
            std::stable_sort(b.begin(), b.end(), less);
            std::vector<Keyed> want(a.size() + b.size());
            std::merge(a.begin(), a.end(), b.begin(), b.end(), want.begin(), less);
            for (int threads : {1, 3, 8})
                for (std::size_t piece : {1, 64, 4096}) {
                    tbb::task_arena arena(threads);
                    std::vector<Keyed> got(want.size());
                    arena.execute([&] {
                        parallel_merge(a.begin(), a.size(), b.begin(), b.size(), got.begin(), less, piece);
                    });
                    CHECK(got == want);
                }
        }
}

void exception_reaches_the_caller() {
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        bool caught = false;
        arena.execute([&] {
            try {
                ordered_indices(100000, 256, [](std::size_t i) {
                    if (i == 77777) throw std::runtime_error("bad index");
                    return true;
                });
            } catch (const std::runtime_error&) {
                caught = true;
            }
        });
        CHECK(caught);
    }
}

}  // namespace

int main() {
    same_as_a_loop();
    merge_same_as_std_merge();
    exception_reaches_the_caller();
    if (qn_test::verdict() != 0) return 1;
    std::printf("parallel: all checks passed\n");
    return 0;
}
