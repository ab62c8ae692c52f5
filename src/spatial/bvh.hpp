// Closest points on a triangle mesh: the per-face records, the
// bounding-volume tree over them and the closest-point walk.
//
// The arithmetic is fixed operation by operation so that the answers equal
// what VTK's cell locators measure (vtkTriangle::EvaluatePosition on the same
// double-precision mesh); the fused form is what a VTK build with fused
// multiply-adds computes. Nothing here may be rearranged or contracted.
// No Python in this unit.
#pragma once

#include "buffers.hpp"
#include "limits.hpp"
#include "strided.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>

namespace qn {

using Vec3 = std::array<double, 3>;

// Flag bits of a query answer.
inline constexpr std::uint8_t UNSURE_DISTANCE = 1;  // the best triangle is not clearly nearer than the rest
inline constexpr std::uint8_t UNSURE_POINT = 2;     // faces at exactly the best distance give other points
inline constexpr std::uint8_t UNSURE_CELL = 4;      // several faces lie at exactly the best distance

inline constexpr double TOLERANCE_FACTOR = 1e-24;
inline constexpr double BOUND_FACTOR = 1.000000001;
inline constexpr double MARGIN_FACTOR = 0.999999999999;
inline constexpr double SHORT_SEGMENT_FACTOR = 1e-5;
inline constexpr std::size_t WALK_STACK = 128;
inline constexpr std::size_t QUERY_PIECE = 256;  // least number of queries per parallel piece
// A Tree takes fewer faces than this.
inline constexpr std::uint64_t TREE_MAX_FACES = std::uint64_t(1) << 30;

// One face with an area. P0, P1, P2 are the points of face columns 0, 1, 2.
struct TreeTriangle {
    Vec3 corners[3];  // P1, P2, P0
    Vec3 normal;      // (P0 - P2) x (P1 - P2)
    double norm2;     // squared length of `normal`
    std::uint8_t axis_u;  // the chart: the two axes left when the normal's
    std::uint8_t axis_v;  // largest component is dropped; axis_u < axis_v
    std::uint8_t box_sure;  // 1: the walk may pass over it by its box distance alone
    std::uint32_t face;   // row of the face
};
static_assert(sizeof(TreeTriangle) == 112, "the flag lives in what was padding");

// A child of an inner node as the walk sees it: a leaf (count > 0) of the
// records [first, first + count), or (count = 0) the inner node `first` of
// the walk's array.
struct ChildRef {
    std::uint32_t first;
    std::uint32_t count;
};

// A node of the tree as the build returns it (and the root as the tree
// keeps it): its box, and where the walk finds it, as in ChildRef (a leaf of
// records [first, first + count), or the inner node walk[first]).
struct TreeNode {
    Vec3 lo, hi;
    std::uint32_t first;
    std::uint32_t count;
};

// The inner nodes of the tree as the walk reads them, in preorder:
// each holds its two children's boxes, lane 0 the left child and lane 1
// the right, so a step reads one node instead of three.
struct alignas(16) WalkNode {
    double lo[3][2];
    double hi[3][2];
    ChildRef child[2];
    std::uint32_t pad[4];  // 128 bytes: in an array on huge pages, two whole cache lines
};

// The tree as the queries read it: the root's node and the inner nodes in
// the walk's form.
struct BuiltTree {
    bool fused = false;
    LargeArray<TreeTriangle> triangles;  // in leaf order
    double tolerance = 0.0;
    TreeNode root;                       // a leaf, or walk[0]
    double magnitude = 0.0;              // the largest |coordinate| of any corner
    LargeArray<WalkNode> walk;           // the inner nodes, in preorder
};

struct TreeHit {
    Vec3 point;
    double dist2;
    std::uint32_t face;
    std::uint8_t flags;
};

enum class RecordError : std::uint8_t { none, index_out_of_range, not_finite };

// Checks every face (each corner's index, then its point's coordinates; the
// first failure in face order is the answer), makes the record of each face
// that has an area and builds the tree over them, in parallel pieces on the
// current pool; `tree` stays empty when no face has an area. The result
// does not depend on the pool. `faces.rows` < TREE_MAX_FACES. The arrays
// are read twice, for the checks and then for the records in leaf order:
// should another thread change them in between, a failure found the second
// time is returned (and no tree) rather than read past them.
RecordError tree_from_faces(const StridedRows<double>& points, const StridedRows<std::int64_t>& faces, bool fused,
                            std::optional<BuiltTree>& tree);

// The checks of tree_from_faces alone, on the calling thread.
RecordError tree_check_faces(const StridedRows<double>& points, const StridedRows<std::int64_t>& faces) noexcept;

// Where `query_all` writes its answers: one slot per query in each array,
// every slot written.
struct QueryAnswers {
    Vec3* points;
    std::int64_t* faces;  // the face, widened from 32 bits without sign extension
    double* dist2;
    std::uint8_t* flags;
};

// Every query's closest walk, in parallel over pieces of at least
// QUERY_PIECE queries; each answer lands in its query's slots.
void query_all(const Vec3* queries, std::size_t k, const BuiltTree& tree, const QueryAnswers& answers);

}  // namespace qn
