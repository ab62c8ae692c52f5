// Part labels for the points a remeshing step added: labels flow from
// labelled points to unlabelled ones across the faces they share, one ring
// of faces per pass. Nothing here knows Python.
#pragma once

#include "mesh_tables.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qn {

// Fills `labels` up to n entries (a negative label means unlabelled; the
// added ones are -1) and spreads labels to the unlabelled points, in passes.
// In a pass, every face that has both labelled and unlabelled corners (by
// the labels at the start of the pass) offers the largest of its labels to
// its unlabelled corners; a point offered several labels in one pass takes
// the one of the face with the highest index. Passes go on while one labels
// something. Labels that already number n or more are left as they are.
//
// The faces' corners must be below n (n < 2^31) and there must be fewer
// than 2^31 faces. Runs on the calling thread, in time linear in the mesh.
void spread_parts(std::span<const Face> faces, std::vector<std::int64_t>& labels, std::uint64_t n);

}  // namespace qn
