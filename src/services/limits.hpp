// Constants that more than one kernel builds with, each in one place.
#pragma once

#include <cstdint>

namespace qn {

// Both bounding-volume trees (closest points and crossing search) end a
// range of at most LEAF_MAX records in a leaf, and build the two halves of
// a node in parallel while the node is less than JOIN_DEPTH deep.
inline constexpr std::uint32_t LEAF_MAX = 4;
inline constexpr unsigned JOIN_DEPTH = 6;

// The least divisor a direction or a vector is normalised by; a vector
// shorter than that is divided by NORM_FLOOR instead (a NaN length stays).
inline constexpr double NORM_FLOOR = 1e-300;

// The most point and face rows a remeshing mesh may have: point ids stay
// below 2^31 and the 3m corner ids of the edge tables fit in 32 bits.
inline constexpr std::uint64_t MAX_MESH_POINTS = 2147483647;  // 2^31 - 1
inline constexpr std::uint64_t MAX_MESH_FACES = 536870911;    // 2^29 - 1

}  // namespace qn
