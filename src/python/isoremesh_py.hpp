// The Python side shared by the remeshing functions that take a mesh
// (flip_edges, split_edges, relax_points, undo_turned): the readers that
// turn the caller's arrays into owned rows with fixed checks and messages,
// and the steps every body takes in the same order.
//
// A body works in this order:
//   1. extract every argument (its parameter table);
//   2. `check_dot` the `dot` string before anything else is looked at, and
//      fill the kernel's parameter record;
//   3. read the mesh (`read_mesh`, or the reader calls of undo_turned);
//   4. its own checks;
//   5. `take_collapse_pool` while the GIL is still held;
//   6. `run_released_in(pool, work)`: the worker owns the rows and touches
//      Python only through the hooks;
//   7. with the GIL back, raise the hooks' error or build the result.
// The input arrays are never written. Everything here needs the GIL.
#pragma once

#include "arrays.hpp"
#include "dot_modes.hpp"
#include "limits.hpp"
#include "mesh_tables.hpp"
#include "pools.hpp"

#include <cstdint>
#include <string>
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
// into `rows` (the bits copied as they are). ValueError, first failure
// wins: "points (n, 3) wanted", "too large", "a point is not finite".
bool read_points(const ArrayArg& array, std::vector<Vec3>& rows);

// A 2-D int64 array (any strides) of three columns, every corner below n
// and the three of a row distinct. ValueError: "faces (m, 3) wanted", "too
// large", then row by row "index out of range" (the three corners of a row
// first) and "a triangle has a corner twice".
bool read_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& rows);

// read_points, read_faces with n = the point rows, then the pairs: a 2-D
// int64 array of two columns ("pairs (k, 2) wanted"), both values below n
// ("index out of range"), each row kept as (min, max). ValueError.
bool read_mesh(const ArrayArg& points, const ArrayArg& faces, const ArrayArg& pairs, MeshInput& mesh);

}  // namespace qn
