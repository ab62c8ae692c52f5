// The tree build's median selection leaves exactly the arrangement that
// std::nth_element leaves: on random keys of every density, on sorted,
// reversed and nearly sorted input, and on input built by McIlroy's
// adversary to exhaust the introselect's depth limit.
#include "check.hpp"
#include "select.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Element {
    std::int64_t key;
    std::uint32_t id;
};

bool key_less(const Element& a, const Element& b) { return a.key < b.key; }

bool same_arrangement(std::vector<Element> input, std::size_t nth) {
    std::vector<Element> want = input;
    std::nth_element(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(nth), want.end(), key_less);
    qn::nth_element_like_std(input.data(), input.data() + nth, input.data() + input.size(), key_less);
    for (std::size_t i = 0; i < input.size(); ++i)
        if (input[i].id != want[i].id) return false;
    return true;
}

// Keys that make std::nth_element partition as badly as it can: values are
// fixed only when a comparison needs them (McIlroy, "A killer adversary for
// quicksort").
std::vector<std::int64_t> adversary(std::size_t n, std::size_t nth) {
    const auto gas = static_cast<std::int64_t>(n);
    std::vector<std::int64_t> value(n, -1);
    std::int64_t solid = 0;
    std::size_t candidate = 0;
    std::vector<std::size_t> slots(n);
    for (std::size_t i = 0; i < n; ++i) slots[i] = i;
    std::nth_element(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(nth), slots.end(),
                     [&](std::size_t x, std::size_t y) {
                         if (value[x] < 0 && value[y] < 0) value[x == candidate ? x : y] = solid++;
                         if (value[x] < 0) candidate = x;
                         else if (value[y] < 0) candidate = y;
                         const std::int64_t vx = value[x] < 0 ? gas : value[x];
                         const std::int64_t vy = value[y] < 0 ? gas : value[y];
                         return vx < vy;
                     });
    for (auto& v : value) v = v < 0 ? gas : v;
    return value;
}

}  // namespace

int main() {
    std::mt19937_64 random(7);
    for (int round = 0; round < 6000; ++round) {
        const std::size_t n = 1 + random() % (round < 4000 ? 400 : 30000);
        const int shape = static_cast<int>(random() % 6);
        const std::uint64_t spread = shape == 0 ? 2 : shape == 1 ? 10 : shape == 2 ? n : std::uint64_t(1) << 40;
        std::vector<Element> input(n);
        for (std::size_t i = 0; i < n; ++i)
            input[i] = {static_cast<std::int64_t>(random() % spread), static_cast<std::uint32_t>(i)};
        if (shape == 3) std::sort(input.begin(), input.end(), key_less);
        if (shape == 4) std::sort(input.begin(), input.end(), [](auto& a, auto& b) { return a.key > b.key; });
        if (shape == 5) {
            std::sort(input.begin(), input.end(), key_less);
            for (std::size_t k = 0; k < n / 16; ++k) std::swap(input[random() % n], input[random() % n]);
        }
        CHECK(same_arrangement(input, random() % n));
    }
    for (std::size_t n : {100u, 1000u, 20000u, 100000u}) {
        for (std::size_t nth : {std::size_t{0}, n / 3, n / 2, n - 1}) {
            const std::vector<std::int64_t> keys = adversary(n, nth);
            std::vector<Element> input(n);
            for (std::size_t i = 0; i < n; ++i) input[i] = {keys[i], static_cast<std::uint32_t>(i)};
            CHECK(same_arrangement(input, nth));
        }
    }
    return qn_test::verdict();
}
