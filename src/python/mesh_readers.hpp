// The mesh readers of the remeshing functions: each turns the caller's
// arrays into owned rows with the checks, their order and the messages its
// function gives. Each reports the first failure as ValueError (TypeError
// where noted): the lowest bad row, however the rows are read. Everything
// here needs the GIL but `read_pick`; read_mesh and read_collapse_mesh read
// large arrays with it released, on the collapse pool for `threads` (0: all
// cores), holding the arrays meanwhile.
#pragma once

#include "adaptive.hpp"
#include "arrays.hpp"
#include "collapse_rounds.hpp"
#include "limits.hpp"
#include "mesh_tables.hpp"
#include "py.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qn {

// Points, faces and feature pairs as the kernels take them; the caller owns
// them and moves them into its worker.
struct MeshInput {
    std::vector<Vec3> points;
    std::vector<Face> faces;
    std::vector<IdPair> pairs;  // (low, high), in the given order, duplicates kept
};

// A 2-D float64 array (any strides) of three columns, every value finite,
// into `rows` (the bits copied as they are): "points (n, 3) wanted", "too
// large", "a point is not finite".
bool read_points(const ArrayArg& array, std::vector<Vec3>& rows);

// A 2-D int64 array (any strides) of three columns, every corner below n
// and the three of a row distinct: "faces (m, 3) wanted", "too large", then
// row by row "index out of range" (the three corners of a row first) and
// "a triangle has a corner twice".
bool read_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& rows);

// read_points, read_faces with n = the point rows, then the pairs: a 2-D
// int64 array of two columns ("pairs (k, 2) wanted"), both values below n
// ("index out of range"), each row kept as (min, max). For flip_edges,
// split_edges and relax_points.
bool read_mesh(const ArrayArg& points, const ArrayArg& faces, const ArrayArg& pairs, std::uint64_t threads,
               MeshInput& mesh);

// collapse_edges: the three shapes at once ("points (n, 3), faces (m, 3),
// pairs (k, 2) wanted"), "too large", "more fixed marks than points", then
// the values as read_mesh checks them; pairs as max << 32 | min.
bool read_collapse_mesh(const ArrayArg& points, const ArrayArg& faces, const ArrayArg& pairs,
                        const ArrayArg& fixed, std::uint64_t threads, CollapseInput& mesh);

// spread_parts: "too large" for n, then "faces (m, 3) wanted" (also for too
// many rows), then "index out of range" corner by corner; corners may repeat.
bool read_spread_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& faces);

// undo_turned: the (first, second) rows of `joined`, both below m: "joined
// (k, 2) wanted", "triangle index out of range".
std::optional<std::vector<FacePair>> read_joined(const ArrayArg& array, std::uint64_t m);

// adaptive_pick's arguments as its checks read them: views and the
// contiguity of a, b and running, taken while the GIL is held...
struct PickArrays {
    const ArrayArg *points, *faces, *edges, *a, *b, *middle, *running, *free, *surface, *normals, *degenerate;
    bool a_block, b_block, running_block;
};
bool contiguous_block(const ArrayArg& array);

// ... and their checked copies.
struct PickCopies {
    BulkVector<Vec3> points, middle, surface, normals;
    BulkVector<Face> faces;
    BulkVector<IdPair> edges;
    BulkVector<std::uint32_t> a, b, running;
    BulkVector<std::uint8_t> free, degenerate;
};

// The checks of adaptive_pick after the parse of `dot`, in their order,
// each on the copy it reads; they touch no Python object, so they run with
// the GIL released, in parallel when `parallel`. The first failure's
// exception (TypeError for a, b or running not one aligned block).
std::optional<ErrorText> read_pick(const PickArrays& arg, bool parallel, PickCopies& in);

}  // namespace qn
