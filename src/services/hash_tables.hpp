// Hashed tables of the kernels: per-map random seeds, a table that stays
// usable when memory runs out, and the module's own hash, sort key and
// hashed map of a point. Nothing here knows Python.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "buffers.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

namespace qn {

// A seed for one new map's hasher: a per-process key drawn from the system's
// random source, stepped for each new map, so no two maps share a seed.
std::uint64_t fresh_hash_seed();

// A hashed table that stays usable when memory runs out. Abseil's tables
// (as packaged here) record a new capacity before allocating it, so a
// std::bad_alloc while one grows leaves it broken for every later use,
// its destruction included. This one never lets the table grow by itself:
// room is made first, by building a larger table in its constructor (where
// a failure leaves nothing behind) and copying the entries over, and only
// then is anything inserted. An insertion that throws std::bad_alloc leaves
// the table as it was. Keys and values must copy without throwing.
template <class Table>
class SafeTable {
public:
    using key_type = typename Table::key_type;
    using value_type = typename Table::value_type;
    using iterator = typename Table::iterator;
    using const_iterator = typename Table::const_iterator;

    std::size_t size() const noexcept { return table_.size(); }
    bool empty() const noexcept { return table_.empty(); }
    const_iterator begin() const noexcept { return table_.begin(); }
    const_iterator end() const noexcept { return table_.end(); }
    const_iterator find(const key_type& key) const { return table_.find(key); }
    iterator find(const key_type& key) { return table_.find(key); }
    bool contains(const key_type& key) const { return table_.contains(key); }
    void clear() noexcept { table_.clear(); }

    // Room for `more` new entries, so that many insertions cannot grow the
    // table; throws std::bad_alloc with the table unchanged.
    void make_room(std::size_t more) {
        const std::size_t n = table_.size();
        const std::size_t floor = growth_floor(table_.capacity());
        if (n <= floor && more <= floor - n) return;
        if (more > std::size_t(-1) / 4 - n || n > std::size_t(-1) / 4) throw std::bad_alloc();
        // Doubling, as the table itself grows.
        const std::size_t target = n + more > 2 * n ? n + more : 2 * n;
        Table fresh(target + target / 7 + 2, table_.hash_function(), table_.key_eq());
        if (growth_floor(fresh.capacity()) < target) throw std::bad_alloc();
        for (const auto& entry : table_) fresh.insert(entry);
        table_.swap(fresh);
    }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args) {
        make_room(1);
        return table_.try_emplace(key, std::forward<Args>(args)...);
    }
    template <class Value>
    void insert_or_assign(const key_type& key, Value&& value) {
        make_room(1);
        table_.insert_or_assign(key, std::forward<Value>(value));
    }
    void insert(const key_type& key) {
        make_room(1);
        table_.insert(key);
    }

private:
    // How many entries a table of `capacity` slots takes before it grows
    // (at most that, for either width of Abseil's slot groups), provided
    // nothing was ever erased from it.
    static std::size_t growth_floor(std::size_t capacity) noexcept {
        return capacity == 7 ? 6 : capacity - capacity / 8;
    }

    Table table_;
};

// The words a point is hashed, keyed and compared by: the bit patterns of
// x + 0.0, y + 0.0, z + 0.0, so -0.0 and +0.0 are one word and a NaN keeps
// its bits.
using PointWords = std::array<std::uint64_t, 3>;

inline PointWords point_words(double x, double y, double z) noexcept {
    return {std::bit_cast<std::uint64_t>(x + 0.0), std::bit_cast<std::uint64_t>(y + 0.0),
            std::bit_cast<std::uint64_t>(z + 0.0)};
}

namespace detail {
inline constexpr std::uint64_t POINT_MIX = 0x9e3779b97f4a7c15ull;

inline constexpr std::uint64_t point_step(std::uint64_t h, std::uint64_t w) noexcept {
    return (std::rotl(h, 5) ^ w) * POINT_MIX;
}

inline constexpr std::uint64_t point_finish(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}
}  // namespace detail

// A fixed 64-bit hash of a point's words, the length 3 taken in first. It is
// public and fixed, so it must not be the only defence of a hashed map
// against input crafted to collide (see PointMap).
inline std::uint64_t point_hash(double x, double y, double z) noexcept {
    const PointWords w = point_words(x, y, z);
    std::uint64_t h = detail::point_step(0, 3);
    for (std::uint64_t word : w) h = detail::point_step(h, word);
    return detail::point_finish(h);
}

// The sort key of a point: point_hash without the length word. Equal points
// have equal keys; equal keys say nothing about the points.
inline std::uint64_t point_key(double x, double y, double z) noexcept {
    const PointWords w = point_words(x, y, z);
    std::uint64_t h = 0;
    for (std::uint64_t word : w) h = detail::point_step(h, word);
    return detail::point_finish(h);
}

// The hash of a point-keyed map: Abseil's, seeded per map from a key drawn
// per process, so input cannot be chosen to make the probes collide (the
// fixed point_hash could be). Results of the callers depend only on key
// equality, never on this hash or on the map's order.
struct PointWordsHash {
    std::uint64_t seed;
    PointWordsHash();
    std::size_t operator()(const PointWords& w) const noexcept { return absl::HashOf(seed, w[0], w[1], w[2]); }
};

template <class Value>
using PointMap = SafeTable<absl::flat_hash_map<PointWords, Value, PointWordsHash>>;

// An open table of points by their words, for marking the points that
// coincide: at most half full, a slot holds the high half of a point's
// hash beside its index + 1 (0: empty), so a probe reads a point only when
// that half matches. Its loops run on the pool the calling thread works in;
// the marks never depend on the schedule, since every point of a repeated
// kind is marked whichever of them claims the slot.
class PointSlots {
public:
    // Enters points[i] for every i (fewer than 2^32 - 1 points, which must
    // outlive the table) and sets marks[i] to 1 for every point whose words
    // another of them has; other marks are left as they are. Throws only
    // std::bad_alloc.
    void enter(std::span<const std::array<double, 3>> points, std::uint8_t* marks);
    // Sets marks[i] to 1 for every entered point i whose words one of
    // `others` has.
    void mark_matches(std::span<const std::array<double, 3>> others, std::uint8_t* marks) const;

private:
    BulkVector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    const std::array<double, 3>* entered_ = nullptr;
    PointWordsHash hash_;
};

}  // namespace qn
