// Bench-only driver: the C++ peers of the sorts, Highway's vqsort (one
// thread) and oneTBB's parallel_sort (the process's CPUs), on values read
// from a raw file; built and run by bench/bench_sort.py.
//
//   sort_peers FILE int64|int32
//
// Reads the values once, prints "ready", then serves commands from stdin,
// one per line, each printing the median seconds of R timed runs, every run
// on a fresh copy made before its clock starts:
//   vqsort R        vqsort of the values, ascending
//   tbb R           tbb::parallel_sort of the values
//   vqsort_pairs R  the stable argsort as vqsort of 128-bit (key, index) words
//   tbb_pairs R     the stable argsort as tbb::parallel_sort of (key, index)
#include <hwy/contrib/sort/vqsort.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

template <class Prepare, class Run>
double median_seconds(int repeat, Prepare prepare, Run run) {
    std::vector<double> times;
    for (int r = 0; r < repeat; ++r) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class T>
int serve(const std::vector<T>& values) {
    const hwy::Sorter sorter;
    std::vector<T> work;
    std::vector<hwy::uint128_t> words;
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    std::vector<std::int64_t> order(values.size());
    std::printf("ready\n");
    std::fflush(stdout);
    std::string command;
    int repeat = 0;
    while (std::cin >> command >> repeat) {
        double t = 0;
        if (command == "vqsort") {
            t = median_seconds(repeat, [&] { work = values; },
                               [&] { sorter(work.data(), work.size(), hwy::SortAscending()); });
        } else if (command == "tbb") {
            t = median_seconds(repeat, [&] { work = values; }, [&] { oneapi::tbb::parallel_sort(work.begin(), work.end()); });
        } else if (command == "vqsort_pairs") {
            t = median_seconds(repeat, [&] { words.assign(values.size(), hwy::uint128_t{}); }, [&] {
                for (std::size_t i = 0; i < values.size(); ++i)
                    words[i] = {i, static_cast<std::uint64_t>(std::int64_t(values[i])) ^ (std::uint64_t(1) << 63)};
                sorter(words.data(), words.size(), hwy::SortAscending());
                for (std::size_t i = 0; i < values.size(); ++i) order[i] = static_cast<std::int64_t>(words[i].lo);
            });
        } else if (command == "tbb_pairs") {
            t = median_seconds(repeat, [&] { pairs.assign(values.size(), {}); }, [&] {
                for (std::size_t i = 0; i < values.size(); ++i) pairs[i] = {std::int64_t(values[i]), std::int64_t(i)};
                oneapi::tbb::parallel_sort(pairs.begin(), pairs.end());
                for (std::size_t i = 0; i < values.size(); ++i) order[i] = pairs[i].second;
            });
        } else {
            std::printf("unknown\n");
            std::fflush(stdout);
            continue;
        }
        std::printf("%.9f\n", t);
        std::fflush(stdout);
    }
    return 0;
}

template <class T>
std::vector<T> read_values(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> values(bytes.size() / sizeof(T));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(values.size() * sizeof(T)),
              reinterpret_cast<char*>(values.data()));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sort_peers FILE int64|int32\n");
        return 2;
    }
    const std::string type = argv[2];
    if (type == "int64") return serve(read_values<std::int64_t>(argv[1]));
    if (type == "int32") return serve(read_values<std::int32_t>(argv[1]));
    std::fprintf(stderr, "unknown type %s\n", argv[2]);
    return 2;
}
