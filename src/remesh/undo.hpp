// Undoing point moves that turn or fold triangles, and the module's own
// hash and sort key of a point.
//
// `undo_turns` takes the positions before and after some moves and puts the
// bad moves back: a moved corner of a triangle that the moves turned over or
// squashed flat, of a pair of neighbouring triangles they folded onto each
// other, and a moved point that landed exactly on another point returns to
// its position before. Putting a point back changes the triangles around it
// again, so the test repeats on those, for at most UNDO_ROUNDS rounds. Every
// result row is therefore bitwise either the after row or the before row.
//
// Nothing here knows Python. Parallel loops run on the pool the calling
// thread works in and keep their results in index order, so the result does
// not depend on the number of threads.
#pragma once

#include "dot_modes.hpp"
#include "hash_tables.hpp"
#include "mesh_tables.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

namespace qn {

inline constexpr int UNDO_ROUNDS = 6;

// The parameters of the undo step and of the relaxation, in this order:
// cosines = (FOLD_GUARD, FACING), flat = FLAT_TRIANGLE, weight =
// RELAX_WEIGHT (the undo step does not read it), the dot mode of the
// after-cosine of folded pairs.
struct RelaxParams {
    std::array<double, 2> cosines{};
    double flat = 0.0;
    double weight = 0.0;
    DotMode dot = DotMode::PLAIN;

    double fold_guard() const noexcept { return cosines[0]; }
    double facing() const noexcept { return cosines[1]; }
};

// The unnormalised normal (B - A) x (C - A) of the triangle A, B, C.
inline Vec3 triangle_normal(const Vec3& a, const Vec3& b, const Vec3& c) noexcept {
    return cross(sub3(b, a), sub3(c, a));
}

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

// One flag per point: 1 when another point has the same words.
std::vector<std::uint8_t> coincident_points(std::span<const Vec3> points);

// `after` with the bad moves undone (see above). `joined` are the pairs of
// triangles tested for folds, as face_pair(first, second), in the order
// tested; every corner is below before.size() == after.size() and every
// triangle index below faces.size(). Throws only std::bad_alloc.
std::vector<Vec3> undo_turns(std::span<const Vec3> before, std::vector<Vec3> after, std::span<const Face> faces,
                             std::span<const FacePair> joined, const RelaxParams& params);

}  // namespace qn
