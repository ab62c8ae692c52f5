// The sort kernels on every instruction set Highway can dispatch vqsort to
// on this CPU, down to its portable fallback, against std::stable_sort.
// Built with the module (not installed) and run by tests/test_sort.py.
//
//   sort_targets     prints one line per instruction set, "<name> ok", and
//                    "best <name>" for the one the sorts use by default;
//                    exits 1 at the first wrong result.
#include "sort.hpp"

#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

template <class T>
std::vector<std::int64_t> stable_order(const std::vector<T>& keys) {
    std::vector<std::int64_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t i, std::int64_t j) { return keys[i] < keys[j]; });
    return order;
}

// The float64 order with -0.0 tied to +0.0 and NaNs last, written from the
// definition: numbers by value, then NaNs.
std::vector<std::int64_t> float_order(const std::vector<double>& x) {
    std::vector<std::int64_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t i, std::int64_t j) {
        if (std::isnan(x[i])) return false;
        if (std::isnan(x[j])) return true;
        return x[i] < x[j];
    });
    return order;
}

bool same(const qn::BulkVector<std::int64_t>& got, const std::vector<std::int64_t>& want) {
    return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
}

// The inputs of one size: full range, a narrow range far from zero, few
// distinct values, and clustered values with the two extremes (long runs of
// keys that share their top bits).
std::vector<std::vector<std::int64_t>> inputs(std::size_t n, std::mt19937_64& rng) {
    std::vector<std::vector<std::int64_t>> out(4, std::vector<std::int64_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        out[0][i] = static_cast<std::int64_t>(rng());
        out[1][i] = (std::int64_t(1) << 40) + static_cast<std::int64_t>(rng() % 100000);
        out[2][i] = static_cast<std::int64_t>(rng() % 7) - 3;
        out[3][i] = static_cast<std::int64_t>(rng() % 1000);
    }
    if (n >= 2) {
        out[3][0] = std::numeric_limits<std::int64_t>::max();
        out[3][n - 1] = std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

bool check(std::mt19937_64& rng) {
    for (std::size_t n : {std::size_t(2), std::size_t(1000), std::size_t(16384), std::size_t(16385),
                          std::size_t(70000)}) {
        for (const std::vector<std::int64_t>& keys : inputs(n, rng)) {
            std::vector<std::int64_t> sorted = keys;
            std::sort(sorted.begin(), sorted.end());
            std::vector<std::int64_t> a = keys;
            qn::sort_i64(a);
            if (a != sorted) return std::printf("sort_i64 n=%zu wrong\n", n), false;
            if (!same(qn::argsort_i64(keys), stable_order(keys)))
                return std::printf("argsort_i64 n=%zu wrong\n", n), false;

            std::vector<std::int32_t> k32(n);
            for (std::size_t i = 0; i < n; ++i) k32[i] = static_cast<std::int32_t>(keys[i]);
            std::vector<std::int32_t> s32 = k32;
            std::sort(s32.begin(), s32.end());
            std::vector<std::int32_t> b = k32;
            qn::sort_i32(b);
            if (b != s32) return std::printf("sort_i32 n=%zu wrong\n", n), false;
            if (!same(qn::argsort_i32(k32), stable_order(k32)))
                return std::printf("argsort_i32 n=%zu wrong\n", n), false;

            std::vector<double> f(n);
            for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<double>(keys[i] % 5000) * 0.25;
            for (std::size_t i = 0; i < n; i += 13) f[i] = std::nan("");
            for (std::size_t i = 5; i < n; i += 17) f[i] = -0.0;
            if (!same(qn::argsort_f64(f), float_order(f))) return std::printf("argsort_f64 n=%zu wrong\n", n), false;
        }
    }
    return true;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::int64_t supported = hwy::SupportedTargets();
    std::printf("best %s\n", hwy::TargetName(supported & -supported));
    std::mt19937_64 rng(17);
    for (std::int64_t bit = 1; bit != 0; bit = static_cast<std::int64_t>(static_cast<std::uint64_t>(bit) << 1)) {
        if ((supported & bit) == 0) continue;
        hwy::SetSupportedTargetsForTest(bit);
        if (!check(rng)) return std::printf("%s wrong\n", hwy::TargetName(bit)), 1;
        std::printf("%s ok\n", hwy::TargetName(bit));
    }
    hwy::SetSupportedTargetsForTest(0);
    return 0;
}
