#include "hash_tables.hpp"

#include "parallel.hpp"

#include <sys/random.h>

#include <algorithm>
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

constexpr std::uint64_t LOW_HALF = 0xffffffff;
// Least piece length of the table's loops.
constexpr std::size_t SLOT_PIECE = 4096;
// Probes of a batch are hashed and their first slots fetched together, so
// their misses overlap.
constexpr std::size_t SLOT_BATCH = 16;

inline PointWords words_at(const std::array<double, 3>& p) noexcept { return point_words(p[0], p[1], p[2]); }

// Calls probe(i, words, hash) for the points at[i], i in [lo, hi).
template <class Probe>
void batched_probes(const std::array<double, 3>* at, std::size_t lo, std::size_t hi, const PointWordsHash& hash,
                    const std::uint64_t* slots, std::size_t mask, Probe&& probe) {
    std::uint64_t h[SLOT_BATCH];
    for (std::size_t b = lo; b < hi; b += SLOT_BATCH) {
        const std::size_t e = std::min(hi, b + SLOT_BATCH);
        for (std::size_t i = b; i < e; ++i) {
            h[i - b] = hash(words_at(at[i]));
            __builtin_prefetch(&slots[h[i - b] & mask]);
        }
        for (std::size_t i = b; i < e; ++i) probe(i, words_at(at[i]), h[i - b]);
    }
}

}  // namespace

std::uint64_t fresh_hash_seed() {
    static const std::uint64_t process_key = draw_process_key();
    std::uint64_t n = maps_seeded.fetch_add(1, std::memory_order_relaxed);
    return splitmix64(process_key + n * 0xD1B54A32D192ED03ull);
}

PointWordsHash::PointWordsHash() : seed(fresh_hash_seed()) {}

void PointSlots::enter(std::span<const std::array<double, 3>> points, std::uint8_t* marks) {
    const std::size_t k = points.size();
    entered_ = points.data();
    mask_ = std::bit_ceil(2 * (k > 0 ? k : 1)) - 1;
    parallel_fill(slots_, mask_ + 1, std::uint64_t(0));
    // The loops work through copies of these, which their atomic stores do
    // not make them load again.
    std::uint64_t* const slots = slots_.data();
    const std::size_t mask = mask_;
    const std::array<double, 3>* const at = entered_;
    const PointWordsHash& hash = hash_;
    auto mark = [marks](std::size_t c) {
        std::atomic_ref<std::uint8_t>(marks[c]).store(1, std::memory_order_relaxed);
    };
    // On one thread, or in a piece that is the whole range, the claims need
    // no atomic exchange.
    const bool one_thread = loops_alone();
    parallel_for(0, k, SLOT_PIECE, [=, &hash](std::size_t lo, std::size_t hi) {
        const bool alone = one_thread || (lo == 0 && hi == k);
        batched_probes(at, lo, hi, hash, slots, mask, [=](std::size_t c, const PointWords& w, std::uint64_t h) {
            const std::uint64_t tag = h & ~LOW_HALF;
            for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                std::uint64_t seen;
                if (alone) {
                    seen = slots[i];
                    if (seen == 0) {
                        slots[i] = tag | (c + 1);
                        return;
                    }
                } else {
                    std::atomic_ref<std::uint64_t> slot(slots[i]);
                    seen = slot.load(std::memory_order_relaxed);
                    if (seen == 0 && slot.compare_exchange_strong(seen, tag | (c + 1), std::memory_order_relaxed))
                        return;
                }
                // Taken, before or meanwhile: by an equal point or by another.
                if ((seen & ~LOW_HALF) == tag && words_at(at[(seen & LOW_HALF) - 1]) == w) {
                    mark(c);
                    mark((seen & LOW_HALF) - 1);
                    return;
                }
            }
        });
    });
}

void PointSlots::mark_matches(std::span<const std::array<double, 3>> others, std::uint8_t* marks) const {
    const std::uint64_t* const slots = slots_.data();
    const std::size_t mask = mask_;
    const std::array<double, 3>* const entered = entered_;
    const PointWordsHash& hash = hash_;
    parallel_for(0, others.size(), SLOT_PIECE, [=, &hash, at = others.data()](std::size_t lo, std::size_t hi) {
        batched_probes(at, lo, hi, hash, slots, mask, [=](std::size_t, const PointWords& w, std::uint64_t h) {
            for (std::size_t i = h & mask; slots[i] != 0; i = (i + 1) & mask)
                if ((slots[i] & ~LOW_HALF) == (h & ~LOW_HALF) && words_at(entered[(slots[i] & LOW_HALF) - 1]) == w) {
                    std::atomic_ref<std::uint8_t>(marks[(slots[i] & LOW_HALF) - 1]).store(1, std::memory_order_relaxed);
                    return;
                }
        });
    });
}

}  // namespace qn
