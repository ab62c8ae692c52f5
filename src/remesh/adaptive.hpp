// The adaptive pick of short-edge collapse candidates: which of a list of
// candidates (an edge a-b whose ends both move to a middle point) collapse,
// in claim rounds that never pick two candidates within one edge of each
// other, each winner tested for the reach of its ends' neighbours and the
// shape, turn and flatness of its moved triangles. Also the two triangle
// kernels of those tests on their own, for comparing with NumPy.
//
// The optional Python guard `facing_away` reaches the kernel only through a
// FacingAwayHook. Nothing here knows Python.
#pragma once

#include "dot_modes.hpp"
#include "hooks.hpp"
#include "mesh_tables.hpp"
#include "strided.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qn {

// --- the triangle kernels ------------------------------------------------------

struct MovedNormal {
    Vec3 normal;  // unit3 of (c1 - c0) x (c2 - c0)
    bool flat;    // |normal before the floor| <= no_area * the largest squared edge
};

MovedNormal moved_normal(const Vec3& c0, const Vec3& c1, const Vec3& c2, double no_area) noexcept;

// The largest corner cosine, clipped to [-1, 1]; NaN when any corner's is.
double largest_cosine(const Vec3& c0, const Vec3& c1, const Vec3& c2, DotMode mode) noexcept;

using Triangle = std::array<Vec3, 3>;

struct AdaptiveArithmetic {
    std::vector<double> cosines;     // largest_cosine
    std::vector<Vec3> normals;       // moved_normal's unit normal
    std::vector<std::uint8_t> flat;  // moved_normal's flat flag, 0 or 1
    std::vector<Vec3> means;         // mean3 of the corners
};

AdaptiveArithmetic adaptive_arithmetic(std::span<const Triangle> triangles, double no_area, DotMode mode);

// --- reading the caller's rows ------------------------------------------------------
//
// The pick's inputs are read once, through their strides, into owned rows
// and checked on the copies; a check that fails reports the first bad row,
// whatever the number of threads. With `parallel` false everything runs on
// the calling thread.

enum class RowCheck : std::uint8_t { ok, out_of_range, corner_twice, self_edge };

// Faces: each row's three ids below n (in column order), then distinct.
RowCheck read_faces(const StridedRows<std::int64_t>& rows, std::uint64_t n, bool parallel, BulkVector<Face>& out);
// Edges: each row's two ids below n, then different.
RowCheck read_edges(const StridedRows<std::int64_t>& rows, std::uint64_t n, bool parallel, BulkVector<IdPair>& out);
// A column of ids (row i at row_stride * i), each below `bound`.
RowCheck read_ids(const StridedRows<std::int64_t>& column, std::uint64_t bound, bool parallel,
                  BulkVector<std::uint32_t>& out);
void read_rows(const StridedRows<double>& rows, bool parallel, BulkVector<Vec3>& out);
// A column of bytes, any nonzero byte read as 1.
void read_flags(const StridedRows<std::uint8_t>& column, bool parallel, BulkVector<std::uint8_t>& out);

// --- the pick --------------------------------------------------------------------

struct PickParams {
    double high = 0.0;       // the reach bound
    double NO_AREA = 0.0;    // the flat factor of moved_normal
    double threshold = 0.0;  // the largest-cosine bound
    std::uint64_t COLLAPSE_PICKS = 0;
    std::uint64_t LAZY_PICKS = 0;
    DotMode dot = DotMode::PLAIN;
    bool repair = false;
};

// The read-only inputs of one pick (n points, m faces, c candidates; every
// id already checked against its bound, c < 2^32) and the tables built from
// them.
struct PickInput {
    std::span<const Vec3> points;             // n
    std::span<const Face> faces;              // m, corners distinct
    std::span<const std::uint32_t> a, b;      // c: the ends of each candidate
    std::span<const Vec3> middle;             // c: where both ends move
    std::span<const std::uint8_t> free;       // n, nonzero = free
    std::span<const Vec3> surface;            // n
    std::span<const Vec3> normals;            // m
    std::span<const std::uint8_t> degenerate; // m, nonzero = degenerate
    VertexNeighbours neighbours;              // from the edge rows
    VertexFaces vertex_faces;                 // from the faces
};

// One flag per entry of `list` into `passed` (1: passes). Stops with
// HookStatus::failed when the guard fails (its error is the hook's).
HookStatus pick_flags(const PickInput& input, std::span<const std::uint32_t> list, const PickParams& params,
                      const FacingAwayHook& facing_away, std::vector<std::uint8_t>& passed);

// The whole pick: builds the tables of `input` from `edges` (rows of two
// different ids below n) and its faces, runs the rounds over `running` (ids
// below c) and sets `picked` to one flag per candidate (1: picked).
HookStatus adaptive_pick_rounds(PickInput& input, std::span<const IdPair> edges,
                                std::span<const std::uint32_t> running, const PickParams& params,
                                const FacingAwayHook& facing_away, std::vector<std::uint8_t>& picked);

}  // namespace qn
