// Hashed tables of the kernels: per-map random seeds, and a table that
// stays usable when memory runs out. Nothing here knows Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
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

}  // namespace qn
