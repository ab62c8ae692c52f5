// One pass of tangential relaxation of a triangle mesh: every point moves by
// `weight` times a displacement computed from the input positions alone
// (a point on no feature edge towards the centroid of its edge neighbours,
// within its tangent plane; a point on exactly two feature edges along that
// line towards the midpoint of its two feature neighbours; every other point
// not at all), and then the moves that turn, flatten or fold triangles or
// land on another point are put back by undo_turns.
//
// Nothing here knows Python. The result does not depend on the number of
// threads of the pool the calling thread works in.
#pragma once

#include "buffers.hpp"
#include "mesh_tables.hpp"
#include "undo.hpp"

#include <cstdint>
#include <span>

namespace qn {

// The relaxed points. `fixed` holds one mark per point for its first
// fixed.size() <= points.size() points (nonzero: the point stays); `pairs`
// are (low, high) feature edges, those that are no edge ignored. Every
// corner is below points.size(). Throws only std::bad_alloc.
LargeArray<Vec3> relax_pass(std::span<const Vec3> points, std::span<const Face> faces, std::span<const IdPair> pairs,
                             std::span<const std::uint8_t> fixed, const RelaxParams& params);

}  // namespace qn
