#include "hash_tables.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

namespace qn {

namespace {

std::uint64_t splitmix64(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint64_t draw_process_key() noexcept {
    std::uint64_t key = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&key);
    std::size_t got = 0;
    while (got < sizeof key) {
        ssize_t r = getrandom(bytes + got, sizeof key - got, 0);
        if (r > 0) got += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR) continue;
        else break;
    }
    if (got == sizeof key) return key;
    try {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No random source at all: the clock and an address still make the
        // seeds differ from run to run.
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return splitmix64(now ^ reinterpret_cast<std::uintptr_t>(&key));
    }
}

std::atomic<std::uint64_t> maps_seeded{0};

}  // namespace

std::uint64_t fresh_hash_seed() {
    static const std::uint64_t process_key = draw_process_key();
    std::uint64_t n = maps_seeded.fetch_add(1, std::memory_order_relaxed);
    return splitmix64(process_key + n * 0xD1B54A32D192ED03ull);
}

PointWordsHash::PointWordsHash() : seed(fresh_hash_seed()) {}

}  // namespace qn
