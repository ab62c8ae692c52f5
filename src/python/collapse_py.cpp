// The Python face of the collapse: collapse_edges and collapse_arithmetic.
// collapse_edges checks and copies the mesh, takes the collapse pool with
// the GIL held, runs the rounds with the GIL released (the hooks take it for
// each callback) and builds the result, or raises the first callback's
// exception.
#include "buffers.hpp"
#include "collapse.hpp"
#include "collapse_rounds.hpp"
#include "face.hpp"
#include "mesh_readers.hpp"
#include "module.hpp"
#include "pools.hpp"

namespace qn {

namespace {

// The rows of x, y or z; ValueError "(n, 3) wanted" for another width.
std::optional<std::vector<Vec3>> arithmetic_rows(const ArrayArg& array) {
    if (array.len(1) != 3) {
        raise(PyExc_ValueError, "(n, 3) wanted");
        return std::nullopt;
    }
    // Sized first, because copy_rows3 writes as many rows as the view has and does not grow its
    // target.
    std::vector<Vec3> rows(static_cast<std::size_t>(array.len(0)));
    copy_rows3(array.view, rows.data());
    return rows;
}

struct CollapseArithmeticArgs {
    ArrayArg x, y, z;
    std::string dot;
};
const Parameters<CollapseArithmeticArgs, 4> collapse_arithmetic_params("collapse_arithmetic", 4, {
    param<&CollapseArithmeticArgs::x, to_array_of<2, NPY_FLOAT64>>("x"),
    param<&CollapseArithmeticArgs::y, to_array_of<2, NPY_FLOAT64>>("y"),
    param<&CollapseArithmeticArgs::z, to_array_of<2, NPY_FLOAT64>>("z"),
    param<&CollapseArithmeticArgs::dot, to_string>("dot"),
});

// Copies the three arrays into rows, runs the arithmetic on them and returns its six results. The
// GIL stays held throughout, and each refusal returns with its exception set.
PyObject* collapse_arithmetic_body(CollapseArithmeticArgs& in) {
    DotMode mode;
    if (!check_dot(in.dot, mode)) return nullptr;
    auto x = arithmetic_rows(in.x);
    if (!x) return nullptr;
    auto y = arithmetic_rows(in.y);
    if (!y) return nullptr;
    auto z = arithmetic_rows(in.z);
    if (!z) return nullptr;
    // The row counts must agree, since the arithmetic takes the rows in step: 5, 5 and 4 rows are
    // refused. Three empty arrays pass this test.
    if (x->size() != y->size() || x->size() != z->size()) return raise(PyExc_ValueError, "as many rows in each wanted");
    CollapseArithmetic r = collapse_arithmetic(*x, *y, *z, mode);
    // Each result array takes over its vector's memory. All six are made before any is tested; if
    // one failed, the Refs release the others on return.
    Ref parts[6] = {result_array(std::move(r.dots)),    result_array(std::move(r.sums)),
                    result_array(std::move(r.norms)),   result_array(std::move(r.units)),
                    result_array(std::move(r.crosses)), result_array(std::move(r.means))};
    for (const Ref& part : parts)
        if (!part) return nullptr;
    // The order is part of the interface and has to match the tuple described in the docstring.
    return PyTuple_Pack(6, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), parts[4].get(),
                        parts[5].get());
}

// Must have static lifetime, because the function object made from it keeps a pointer to it.
PyMethodDef collapse_arithmetic_def = {
    "collapse_arithmetic", fastcall_entry(face<collapse_arithmetic_params, collapse_arithmetic_body>), METH_FASTCALL | METH_KEYWORDS,
    "collapse_arithmetic(x, y, z, dot)\n--\n\n"
    "The arithmetic the collapse uses, on rows x, y, z (n, 3), for comparing with numpy:\n"
    "(einsum(\"ij,ij->i\", x, y), (x * y).sum(axis=1), norm(x, axis=1), _unit(x),\n"
    "np.cross(x, y), np.stack([x, y, z], axis=1).mean(axis=1))."};

// What the parameter table fills in for collapse_edges_body. `dot` arrives as text and is turned
// into params.dot by the body, so params is complete only after check_dot.
struct CollapseArgs {
    ArrayArg points, faces, pairs, fixed;
    CollapseParams params;
    std::string dot;
    PyObject* check = nullptr;
    PyObject* permutation = nullptr;
    PyObject* tolerated = nullptr;
    std::uint64_t threads = 0;
};
// The first 12 parameters are required; tolerated and threads may be left out. Entries with two
// member pointers reach through CollapseArgs::params into one of its fields. The order here is the
// positional order, so it must stay in step with the docstring.
const Parameters<CollapseArgs, 14> collapse_params("collapse_edges", 12, {
    param<&CollapseArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&CollapseArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&CollapseArgs::pairs, to_array_of<2, NPY_INT64>>("pairs"),
    param<&CollapseArgs::fixed, to_array_of<1, NPY_BOOL>>("fixed"),
    param<&CollapseArgs::params, &CollapseParams::lengths, to_floats<3>>("lengths"),
    param<&CollapseArgs::params, &CollapseParams::cosines, to_floats<4>>("cosines"),
    param<&CollapseArgs::params, &CollapseParams::stop_share, to_double>("stop_share"),
    param<&CollapseArgs::params, &CollapseParams::rounds, to_size>("rounds"),
    param<&CollapseArgs::params, &CollapseParams::passes, to_size>("passes"),
    param<&CollapseArgs::dot, to_string>("dot"),
    param<&CollapseArgs::check, to_object>("check"),
    param<&CollapseArgs::permutation, to_object>("permutation"),
    param<&CollapseArgs::tolerated, to_optional_object>("tolerated"),
    param<&CollapseArgs::threads, to_size>("threads"),
});

PyObject* collapse_edges_body(CollapseArgs& in) {
    if (!check_dot(in.dot, in.params.dot)) return nullptr;
    CollapseInput mesh;
    // From here on the rounds work on `mesh` and not on the arrays, so the Python code that the
    // callbacks run cannot change their input through those arrays.
    if (!read_collapse_mesh(in.points, in.faces, in.pairs, in.fixed, in.threads, mesh)) return nullptr;
    // Must outlive the rounds: the callbacks are made from it, and it is asked for a failed
    // callback's exception after the run.
    PyHooks hooks;
    CollapseCallbacks callbacks;
    callbacks.check = hooks.check(in.check);
    callbacks.permutation = hooks.permutation(in.permutation);
    callbacks.tolerated = hooks.tolerated(in.tolerated);

    PoolHandle pool;
    // Comes after the mesh has been read, so a refused mesh never takes the collapse pool.
    if (!take_collapse_pool(in.threads, pool)) return nullptr;
    std::optional<CollapseResult> result;
    // The mesh is moved into the rounds and must not be used after this. `result` is written from
    // inside the lambda and read only once the run is over.
    const bool ran = run_released_in(pool, [&] { result = collapse_rounds(std::move(mesh), in.params, callbacks); });
    // The rounds end without their result only when a callback failed.
    if (!ran || raised(hooks, hook_errors, result ? HookStatus::ok : HookStatus::failed)) return nullptr;

    // The size is read before the vector is moved into its array, because it cannot be relied on
    // afterwards. The same goes for face_shape below.
    const npy_intp target_shape[1] = {static_cast<npy_intp>(result->target.size())};
    Ref points = result_array(std::move(result->points));
    if (!points) return nullptr;
    // The faces are one flat run of corner ids, three to a face: 12 values make an array of shape
    // (4, 3).
    const npy_intp face_shape[2] = {static_cast<npy_intp>(result->faces.size() / 3), 3};
    Ref faces = result_array(std::move(result->faces), 2, face_shape, NPY_INT64);
    if (!faces) return nullptr;
    Ref targets = result_array(std::move(result->target), 1, target_shape, NPY_INT64);
    if (!targets) return nullptr;
    Ref rounds(PyLong_FromUnsignedLongLong(result->rounds_done));
    if (!rounds) return nullptr;
    return PyTuple_Pack(4, points.get(), faces.get(), targets.get(), rounds.get());
}

PyMethodDef collapse_edges_def = {
    "collapse_edges", fastcall_entry(face<collapse_params, collapse_edges_body>), METH_FASTCALL | METH_KEYWORDS,
    "collapse_edges(points, faces, pairs, fixed, lengths, cosines, stop_share, rounds, passes, dot, check, "
    "permutation, tolerated=None, threads=0)\n--\n\n"
    "isoremesh._collapse: (points, faces, target, rounds); see the module's notes.\n"
    "lengths: (min_length, max_length ** 2, FLAT_TRIANGLE * max_length ** 2); cosines:\n"
    "(FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN); dot: how numpy's einsum adds (\"plain\",\n"
    "\"fused\" or \"lanes\"); threads: 0 for all cores, else at most that many (the result\n"
    "is the same). The GIL is released but for the callbacks. ValueError for a mesh it does not take\n"
    "(a triangle with a corner twice, an index out of range, a point not finite)."};

}  // namespace

// Adds both functions to the module. The && stops at the first failure and returns false, so the
// second function is not tried after the first has failed.
bool register_collapse(PyObject* module) {
    return module_add_function(module, &collapse_edges_def) && module_add_function(module, &collapse_arithmetic_def);
}

}  // namespace qn
