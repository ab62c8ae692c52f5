// Long-edge splits: rounds that cut, at their midpoints, the edges longer
// than a length that are the longest edge of one of their faces, cut every
// face that lost an edge into new faces of the same winding, carry feature
// pairs over to the halves of a cut feature edge, and run Delaunay flips on
// the faces round the new ones.
//
// Nothing here knows Python. Parallel loops run on the pool the calling
// thread works in and write each result at its own index, so the result
// does not depend on the number of threads.
#pragma once

#include "dot_modes.hpp"
#include "flip.hpp"
#include "hooks.hpp"
#include "limits.hpp"
#include "mesh_tables.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qn {

// The mesh a split call works on and gives back. Points made by splits are
// appended; no point is moved or removed. `changed` is set once a split has
// cut an edge that a pair names.
struct SplitMesh {
    std::vector<Vec3> points;
    std::vector<Face> faces;
    std::vector<IdPair> pairs;
    bool changed = false;
};

struct SplitSettings {
    double max_length = 0.0;
    std::uint64_t max_faces = 0;
    std::uint64_t rounds = 0;
    std::uint64_t flips = 0;
    FlipParams flip;
};

// One more than the most faces a round may leave, so that face indices
// stay in their 32-bit forms and the edge table's corner ids fit; a round
// leaves at most MAX_MESH_POINTS points.
inline constexpr std::uint64_t SPLIT_FACE_LIMIT = std::uint64_t(1) << 30;

enum class SplitOutcome : std::uint8_t {
    done,
    hook_failed,  // check or tolerated failed; the face holds the error
    too_large,    // a round would leave more than MAX_MESH_POINTS points or SPLIT_FACE_LIMIT faces or more
};

// The rounds of splits on `mesh` (taken in and handed back in place; on a
// failure its content is unspecified). `fixed` holds one byte per point for
// the first fixed.size() <= points.size() points; a border edge with both
// ends fixed is never cut. `check` is called at the start of every round
// and of every flip round. The faces must name points below points.size()
// with three distinct corners, fewer than 2^30 of them.
SplitOutcome split_rounds(SplitMesh& mesh, std::span<const std::uint8_t> fixed, const SplitSettings& settings,
                          CheckHook check, ToleratedHook tolerated);

// The corner (0, 1, 2) whose edge (corner k to corner k + 1) a face marks
// as its longest, from the lengths l0, l1, l2 of those edges: the first NaN
// in corner order, else the longest, equal lengths keeping the lower corner.
inline int longest_edge_corner(double l0, double l1, double l2) noexcept {
    if (l0 != l0) return 0;
    if (l1 != l1) return 1;
    if (l2 != l2) return 2;
    if (l2 > (l0 < l1 ? l1 : l0)) return 2;
    if (l1 > l0) return 1;
    return 0;
}

// Whether the quadrilateral (c0, M0, M1, c2) left by two splits of a face
// is cut along c0-M1: when that diagonal is not the longer one; a NaN
// length cuts along M0-c2.
inline bool cut_along_c0_m1(double m0_c2, double c0_m1) noexcept { return m0_c2 >= c0_m1; }

// One byte per face: 1 when one of its corners is a corner of a face
// flagged 1 (only flags below min(flags.size(), faces.size()) are read).
// Corners must be below n.
std::vector<std::uint8_t> grow_region(std::span<const Face> faces, std::uint64_t n,
                                      std::span<const std::uint8_t> flags);

}  // namespace qn
