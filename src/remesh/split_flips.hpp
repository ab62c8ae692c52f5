// The Delaunay flip rounds of a split: the same rounds, and the same faces,
// as flip_rounds with a region, with the edge table and the candidates
// carried from round to round. A round changes only the faces of its kept
// flips, a few thousand out of a region of a million, so the next round
// updates the table and the candidates round them (CarriedEdges) instead of
// building them anew; the priorities, claims and tests, which hang on the
// number and order of all candidates, are made for every round as a build
// would make them.
//
// Nothing here knows Python. The parallel loops run on the pool the calling
// thread works in and give the same faces for any number of threads.
#pragma once

#include "flip.hpp"
#include "hooks.hpp"
#include "mesh_tables.hpp"

#include <cstdint>
#include <span>

namespace qn {

// What flip_rounds(points, faces, pairs, &region, rounds, params, check,
// tolerated) does: `region` holds one byte per face.
HookStatus split_flip_rounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                             std::span<const std::uint8_t> region, std::uint64_t rounds, const FlipParams& params,
                             CheckHook check, ToleratedHook tolerated);

}  // namespace qn
