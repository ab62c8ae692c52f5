// Crossing tests for the triangles of a hole-filling patch: fill records,
// the patch's own segment test, crossing counts with a memory of decided
// pairs, the crossing mask over a cell grid, and the untangling loop.
//
// Nothing here touches Python: the kernels take spans of rows and records
// and return a result or a `FillError`. The Python face and `PairMemory`
// live in fillcross.cpp.
#pragma once

#include "crossings.hpp"
#include "hash_tables.hpp"
#include "strided.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qn {

// The segment test of the fill functions has its own determinant limit,
// looser than the one of the crossing search.
inline constexpr double FILL_DET_FACTOR = 1e-9;
// Work units (cells times kept rows, summed candidates) from which the mask
// goes parallel.
inline constexpr std::size_t FILL_PARALLEL_WORK = 16384;
// Boxes are widened by this much of max(1, largest extent).
inline constexpr double FILL_PAD_FACTOR = 1e-9;
// Cell width: at least this share of the centroid box's largest extent, ...
inline constexpr double FILL_CELL_SHARE = 0.015625;
// ... at least this many median edge lengths, and at least FILL_CELL_FLOOR.
inline constexpr double FILL_CELL_EDGES = 8.0;
inline constexpr double FILL_CELL_FLOOR = 1e-12;

using FillPoint = std::array<double, 3>;
using FillIds = std::array<std::int64_t, 3>;

struct FillTriangle {
    FillIds ids;                     // in the row's order
    std::array<double, 9> coords;    // corners a, b, c, x y z each
    std::array<double, 3> box_min;   // NaN on an axis where a corner is NaN
    std::array<double, 3> box_max;
};

enum class FillError : std::uint8_t { MISSING_POINT = 0, NOT_FINITE = 1, EDGE_TWICE = 2 };

// ---------------------------------------------------------------------------
// Hashed maps with random keys (hash_tables.hpp).

struct KeyedHash {
    std::uint64_t seed = fresh_hash_seed();
    std::size_t operator()(std::int64_t value) const { return absl::HashOf(seed, value); }
    // Integer keys of a few values are mixed value by value, which is much
    // cheaper than hashing their bytes as a string.
    template <std::size_t N>
    std::size_t operator()(const std::array<std::int64_t, N>& key) const {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return absl::HashOf(seed, key[I]...);
        }(std::make_index_sequence<N>());
    }
};

struct KeyEqual {
    template <std::size_t N>
    bool operator()(const std::array<std::int64_t, N>& a, const std::array<std::int64_t, N>& b) const {
        bool same = true;
        for (std::size_t i = 0; i < N; ++i) same &= a[i] == b[i];
        return same;
    }
    bool operator()(std::int64_t a, std::int64_t b) const { return a == b; }
};

template <class Key, class Value>
using KeyedMap = SafeTable<absl::flat_hash_map<Key, Value, KeyedHash, KeyEqual>>;

// The counted triangle's ids sorted, then the other's.
using PairKey = std::array<std::int64_t, 6>;
// 1 when the pair crosses, 0 when it does not.
using PairMap = KeyedMap<PairKey, std::uint8_t>;
using EdgeSet = SafeTable<absl::flat_hash_set<std::int64_t, KeyedHash, KeyEqual>>;

// ---------------------------------------------------------------------------
// Kernels

// One record per row, in row order, or the first bad row's error (an id
// outside [0, n): MISSING_POINT; with `check_finite`, a corner that is not
// finite: NOT_FINITE). `out` is replaced.
std::optional<FillError> fill_triangles(std::span<const FillPoint> points, std::span<const FillIds> rows,
                                        bool check_finite, std::vector<FillTriangle>& out);

// The record of a row whose ids are known to be valid.
FillTriangle fill_record(std::span<const FillPoint> points, const FillIds& ids) noexcept;

// Whether the segment p0→p1 passes through the inside of the triangle
// (nine values), strictly away from its edges and the segment's ends.
// The crossing tests' segment test with this module's own, looser
// determinant limit.
template <bool Fused>
inline bool fill_segment_hit(const double* p0, const double* p1, const double* coords) noexcept {
    using namespace pair_math;
    const V3 a = corner(coords, 0);
    return segment_hit_sized<Fused>(p0, p1, coords, length(sub(point(p1), point(p0))),
                                    length(sub(corner(coords, 1), a)), length(sub(corner(coords, 2), a)),
                                    FILL_DET_FACTOR);
}

// For each triangle, how many entries of `others` it crosses by the six
// segment tests (an entry listed twice counts twice); entries whose boxes
// miss its box or that share a corner id with it are never counted. With a
// map, pairs decided for earlier counted triangles are answered from it and
// the newly decided ones are added after each triangle's scan.
template <bool Fused>
std::vector<std::int64_t> crossing_counts_known(std::span<const FillTriangle> triangles,
                                                std::span<const FillTriangle* const> others, PairMap* memory);

// One flag (0/1) per patch row: whether it crosses an `others` row with
// which it shares no id, by the segment tests or the coplanar overlap. With
// `stop_at_first` only whether some flag is set is meant. Errors: a patch
// row naming no point or with a corner that is not finite, then the same for
// the `others` rows.
template <bool Fused>
std::optional<FillError> crossing_mask_grid(std::span<const FillPoint> points, std::span<const FillIds> patch,
                                            std::span<const FillIds> others, bool stop_at_first,
                                            std::vector<std::uint8_t>& mask);

// Flips patch edges, one per round, while a flip lowers the crossing cost,
// until nothing crosses (`untangled` true), no edge qualifies, or 4·k rounds.
// On success `patch` holds the result; on failure it is unchanged.
// `points` must have fewer than 2^31 rows.
// `edges` are the mesh's edge keys (repeats allowed).
std::optional<FillError> untangle_rounds(std::span<const FillPoint> points, std::vector<FillIds>& patch,
                                         std::span<const FillIds> nearby, std::span<const std::int64_t> edges,
                                         bool fused, bool& untangled);

// crossing_counts_known of the `triangle_rows` against the `other_rows`
// (only those whose boxes can meet a counted triangle's are tested). The
// `others` ids are checked first (MISSING_POINT), then the counted rows.
std::optional<FillError> crossing_counts(std::span<const FillPoint> points, std::span<const FillIds> triangle_rows,
                                         std::span<const FillIds> other_rows, PairMap* memory, bool fused,
                                         std::vector<std::int64_t>& counts);

// crossing_mask_grid in the form `fused` picks.
std::optional<FillError> crossing_mask(std::span<const FillPoint> points, std::span<const FillIds> patch,
                                       std::span<const FillIds> others, bool stop_at_first, bool fused,
                                       std::vector<std::uint8_t>& mask);

// fill_segment_hit of each row: segment p0[i]→p1[i] against the nine values
// of triangles row i, into hits[i] (0/1).
void segment_hits(std::span<const FillPoint> p0, std::span<const FillPoint> p1, const StridedRows<double>& triangles,
                  bool fused, std::span<std::uint8_t> hits) noexcept;

}  // namespace qn
