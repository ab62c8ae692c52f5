// Undoing point moves that turn or fold triangles.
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

#include "buffers.hpp"
#include "dot_modes.hpp"
#include "hash_tables.hpp"
#include "mesh_tables.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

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

// One flag per point: 1 when another point has the same words.
std::vector<std::uint8_t> coincident_points(std::span<const Vec3> points);

// Undoes the bad moves (see above) in `after`. `joined` are the pairs of
// triangles tested for folds, as face_pair(first, second), in the order
// tested; every corner is below before.size() == after.size() and every
// triangle index below faces.size(). Throws only std::bad_alloc, `after`
// then holding each row as before or after.
void undo_turns(std::span<const Vec3> before, std::span<Vec3> after, std::span<const Face> faces,
                std::span<const FacePair> joined, const RelaxParams& params);

// The same, keeping its per-triangle unit normals in `scratch`, a block the
// caller no longer reads (resized to faces.size(); its contents are not
// read), so that a caller holding one of that size makes no other.
void undo_turns(std::span<const Vec3> before, std::span<Vec3> after, std::span<const Face> faces,
                std::span<const FacePair> joined, const RelaxParams& params, BulkVector<Vec3>& scratch);

}  // namespace qn
