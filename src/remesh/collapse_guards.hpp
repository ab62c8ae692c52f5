// The guards of the short-edge collapse: the topology and geometry tests of
// each selected collapse, the fold cosines of neighbouring faces before and
// after the collapses, and the fold checks with their retry turns, which ask
// the `check` and `tolerated` hooks between their parallel steps.
//
// Everything here reads the current mesh and the round's tables; the fold
// checks change the per-call `label` and `owner` maps only between a
// tentative application and its undo. Nothing here knows Python.
#pragma once

#include "dot_modes.hpp"
#include "hooks.hpp"
#include "mesh_tables.hpp"
#include "parallel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qn {

// All bits set: a point that is the staying end of no collapse, a face of
// no collapse's group.
inline constexpr std::uint32_t NO_OWNER = 0xFFFFFFFFu;
inline constexpr std::uint32_t NO_GROUP = 0xFFFFFFFFu;

// Ends the process: an internal invariant that the input checks rule out
// has failed, and going on would read or write outside the tables.
[[noreturn]] void collapse_invariant_failed() noexcept;
inline void collapse_require(bool holds) noexcept {
    if (!holds) collapse_invariant_failed();
}

// One selected collapse of a round: its edge, the moving end A (which leaves
// the mesh), the staying end B and where B goes.
struct SelectedCollapse {
    std::uint32_t edge;
    std::uint32_t moving;
    std::uint32_t staying;
    Vec3 target;
};

// Two faces and the cosine between their unit normals.
struct FoldPair {
    std::uint32_t face_a;
    std::uint32_t face_b;
    double cosine;
};

// The per-call maps of tentatively applied collapses: label[A] = B for a
// collapse taken into account (identity otherwise), owner[B] = its index
// (NO_OWNER otherwise).
struct CollapseMaps {
    BulkVector<std::uint32_t> label;
    BulkVector<std::uint32_t> owner;
};

// The unnormalised normal cross(P1 - P0, P2 - P0) and the corner mean of
// face f.
Vec3 face_normal(std::span<const Face> faces, std::span<const Vec3> points, std::uint32_t f) noexcept;
Vec3 face_centre(std::span<const Face> faces, std::span<const Vec3> points, std::uint32_t f) noexcept;
// The centre with every corner taken through `label`, a staying end of a
// tentatively applied collapse standing at that collapse's target.
Vec3 mapped_face_centre(std::span<const Face> faces, const CollapseMaps& maps,
                        std::span<const SelectedCollapse> collapses, std::span<const Vec3> points,
                        std::uint32_t f) noexcept;

// One byte per collapse: whether the side edges of its faces are interior
// edges of two faces and its faces close no tetrahedron.
std::vector<std::uint8_t> collapse_topology_ok(const EdgeTable& table, const EdgesByPoint& by_point,
                                               std::span<const SelectedCollapse> collapses);

// One byte per collapse: topology passed, and no surviving face round its
// ends turns beyond `facing` from both its old and the mean normal, nor
// gets a normal no longer than `flat_limit`.
std::vector<std::uint8_t> collapse_geometry_ok(std::span<const std::uint8_t> topology,
                                               std::span<const SelectedCollapse> collapses,
                                               const VertexFaces& vertex_faces, std::span<const Face> faces,
                                               std::span<const Vec3> points, double facing, double flat_limit);

// Per face, the collapse whose ends it lies round (the collapses' ends
// are more than a ring apart, so there is at most one), NO_GROUP for none.
BulkVector<std::uint32_t> fold_groups(const VertexFaces& vertex_faces, std::span<const SelectedCollapse> collapses,
                                      std::size_t face_count);

// What the fold checks read: `group` from fold_groups and `pairs`, the
// adjacent face pairs with a face in a group (adjacent_face_pairs with the
// groups as marks), taken before so that the caller can drop its edge
// table while the checks run.
struct FoldInput {
    std::span<const std::uint32_t> group;
    std::span<const FacePair> pairs;
    std::span<const Face> faces;
    std::span<const Vec3> points;
    std::span<const SelectedCollapse> collapses;
    double fold_guard;   // cosines[0]
    double fold_cosine;  // cosines[2]
    DotMode mode;
    CheckHook check;
    ToleratedHook tolerated;
};

// The fold checks with up to three retry turns: withdraws (applied[j] = 0)
// every collapse that, applied with the others, makes its folds below the
// guard more numerous or leaves a fold below FOLD_COSINE that `tolerated`
// does not accept. `maps` are back to identity and NO_OWNER on return;
// failed when a hook failed.
HookStatus fold_checks(const FoldInput& in, std::vector<std::uint8_t>& applied, CollapseMaps& maps);

}  // namespace qn
