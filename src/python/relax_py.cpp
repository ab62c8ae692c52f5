// The Python face of relax_pass: relax_points.
#include "face.hpp"
#include "mesh_readers.hpp"
#include "module.hpp"
#include "pools.hpp"
#include "relax.hpp"

#include <string>
#include <vector>

namespace qn {

namespace {

struct RelaxPointsArgs {
    ArrayArg points, faces, pairs, fixed;
    RelaxParams params;
    std::string dot;
    std::uint64_t threads = 0;
};
// The cosines, flat and weight entries name two members each and fill the nested `params`;
// `threads` keeps its 0 from the struct when the caller leaves it out.
const Parameters<RelaxPointsArgs, 9> relax_points_params("relax_points", 8, {
    param<&RelaxPointsArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&RelaxPointsArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&RelaxPointsArgs::pairs, to_array_of<2, NPY_INT64>>("pairs"),
    param<&RelaxPointsArgs::fixed, to_array_of<1, NPY_BOOL>>("fixed"),
    param<&RelaxPointsArgs::params, &RelaxParams::cosines, to_floats<2>>("cosines"),
    param<&RelaxPointsArgs::params, &RelaxParams::flat, to_double>("flat"),
    param<&RelaxPointsArgs::params, &RelaxParams::weight, to_double>("weight"),
    param<&RelaxPointsArgs::dot, to_string>("dot"),
    param<&RelaxPointsArgs::threads, to_size>("threads"),
});

PyObject* relax_points_body(RelaxPointsArgs& a) {
    if (!check_dot(a.dot, a.params.dot)) return nullptr;
    MeshInput mesh;
    if (!read_mesh(a.points, a.faces, a.pairs, a.threads, mesh)) return nullptr;
    // Fewer marks than points pass: with 5 points, 3 marks are accepted and 6 are refused.
    if (static_cast<std::uint64_t>(a.fixed.len(0)) > mesh.points.size())
        return raise(PyExc_ValueError, "more fixed marks than points");
    // The work reads this copy and not the NumPy array, so Python code running while the GIL is
    // released cannot change the marks under it.
    const std::vector<std::uint8_t> fixed = copy1<std::uint8_t>(a.fixed);
    PoolHandle pool;
    // Must come before the GIL is released below, and after the checks, so that refused marks
    // return without asking for this pool.
    if (!take_collapse_pool(a.threads, pool)) return nullptr;
    // Declared outside the closure, which fills it by reference, so the result outlives the work
    // and is wrapped once the GIL is back.
    LargeArray<Vec3> out;
    if (!run_released_in(pool, [&] { out = relax_pass(mesh.points, mesh.faces, mesh.pairs, fixed, a.params); }))
        return nullptr;
    // The size is read before the next line moves `out` away. Each Vec3 becomes a row of three
    // doubles, so 5 points give shape (5, 3).
    const npy_intp shape[2] = {static_cast<npy_intp>(out.size()), 3};
    return result_array(std::move(out), 2, shape, NPY_FLOAT64).release();
}

}  // namespace

PyMethodDef relax_points_def = {
    "relax_points", fastcall_entry(face<relax_points_params, relax_points_body>), METH_FASTCALL | METH_KEYWORDS,
    "relax_points(points, faces, pairs, fixed, cosines, flat, weight, dot, threads=0)\n--\n\n"
    "isoremesh._relax: the points moved (see relax). cosines: (FOLD_GUARD, FACING); flat:\n"
    "FLAT_TRIANGLE; weight: RELAX_WEIGHT; else as split_edges."};

}  // namespace qn
