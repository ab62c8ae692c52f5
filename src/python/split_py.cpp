// The Python face of split_edges: the mesh and `fixed` read and checked,
// then the split rounds run with the GIL released, on the calling thread or
// in the collapse pool for `threads`.
#include "buffers.hpp"
#include "face.hpp"
#include "mesh_readers.hpp"
#include "module.hpp"
#include "pools.hpp"
#include "split.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qn {

namespace {

// Filled field by field through split_params before the body runs. The defaults of tolerated and
// threads stand when the caller leaves those two out.
struct SplitArgs {
    ArrayArg points;
    ArrayArg faces;
    ArrayArg pairs;
    ArrayArg fixed;
    SplitSettings settings;
    std::string dot;
    PyObject* check = nullptr;
    PyObject* tolerated = nullptr;
    std::uint64_t threads = 0;
};
// The first 13 names are required, the last two optional. Their order is the positional order, so
// it has to stay in step with the signature in the method's docstring.
const Parameters<SplitArgs, 15> split_params("split_edges", 13, {
    param<&SplitArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&SplitArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&SplitArgs::pairs, to_array_of<2, NPY_INT64>>("pairs"),
    param<&SplitArgs::fixed, to_array_of<1, NPY_BOOL>>("fixed"),
    param<&SplitArgs::settings, &SplitSettings::max_length, to_double>("max_length"),
    param<&SplitArgs::settings, &SplitSettings::max_faces, to_size>("max_faces"),
    param<&SplitArgs::settings, &SplitSettings::rounds, to_size>("rounds"),
    param<&SplitArgs::settings, &SplitSettings::flips, to_size>("flips"),
    param<&SplitArgs::settings, &SplitSettings::flip, &FlipParams::cosines, to_floats<3>>("cosines"),
    param<&SplitArgs::settings, &SplitSettings::flip, &FlipParams::flats, to_floats<2>>("flats"),
    param<&SplitArgs::settings, &SplitSettings::flip, &FlipParams::stop_share, to_double>("stop_share"),
    param<&SplitArgs::dot, to_string>("dot"),
    param<&SplitArgs::check, to_object>("check"),
    param<&SplitArgs::tolerated, to_optional_object>("tolerated"),
    param<&SplitArgs::threads, to_size>("threads"),
});

// raised matches these rows to outcomes, so their order has to follow the values of SplitOutcome;
// the empty first row is the one without an error.
const ErrorText split_errors[] = {
    {nullptr, nullptr},
    hook_errors[1],
    {&PyExc_ValueError, "too large"},
};

PyObject* split_edges_body(SplitArgs& in) {
    // Completes the settings: the parameters above fill all of flip but its dot, which comes from
    // the checked string.
    if (!check_dot(in.dot, in.settings.flip.dot)) return nullptr;
    MeshInput input;
    if (!read_mesh(in.points, in.faces, in.pairs, in.threads, input)) return nullptr;
    // A copy of its own, so the rounds read no NumPy memory while the GIL is released.
    const std::vector<std::uint8_t> fixed = copy1<std::uint8_t>(in.fixed);
    // Fewer marks than points are accepted: for 5 points, 0 to 5 marks pass and 6 raise
    // ValueError.
    if (fixed.size() > input.points.size()) return raise(PyExc_ValueError, "more fixed marks than points");
    PoolHandle pool;
    if (!take_collapse_pool(in.threads, pool)) return nullptr;
    SplitMesh mesh{std::move(input.points), std::move(input.faces), std::move(input.pairs), false};
    // Has to outlive both hooks made from it, and raised asks it after the run.
    PyHooks hooks;
    const CheckHook check = hooks.check(in.check);
    const ToleratedHook tolerated = hooks.tolerated(in.tolerated);
    SplitOutcome outcome = SplitOutcome::done;
    LargeArray<std::int64_t> wide_faces;
    npy_intp face_shape[2] = {0, 3};
    const bool ran = run_released_in(pool, [&] {
        outcome = split_rounds(mesh, fixed, in.settings, check, tolerated);
        if (outcome != SplitOutcome::done) return;
        // Widened on all cores, the narrow faces freed before the arrays are made.
        wide_faces = widen_faces(mesh.faces);
        // The row count is taken before the drop, which empties the faces.
        face_shape[0] = static_cast<npy_intp>(mesh.faces.size());
        drop(mesh.faces);
    });
    // ran is tested first, so the outcome is looked at only after a run that went through.
    if (!ran || raised(hooks, split_errors, outcome)) return nullptr;

    // Each array is held by a Ref, so an early return below releases those already made.
    Ref points = result_array(std::move(mesh.points));
    if (!points) return nullptr;
    Ref faces = result_array(std::move(wide_faces), 2, face_shape, NPY_INT64);
    if (!faces) return nullptr;
    Ref pairs = result_array(std::move(mesh.pairs));
    if (!pairs) return nullptr;
    // PyTuple_Pack takes references of its own, and the Refs give theirs back on return. The moves
    // above left mesh.changed readable.
    return PyTuple_Pack(4, points.get(), faces.get(), pairs.get(), mesh.changed ? Py_True : Py_False);
}

}  // namespace

PyMethodDef split_edges_def = {
    "split_edges", fastcall_entry(face<split_params, split_edges_body>), METH_FASTCALL | METH_KEYWORDS,
    "split_edges(points, faces, pairs, fixed, max_length, max_faces, rounds, flips, cosines, flats, stop_share, "
    "dot, check, tolerated=None, threads=0)\n--\n\n"
    "isoremesh._split: (points, faces, pairs, changed) after `rounds` rounds of splits,\n"
    "each followed by `flips` rounds of Delaunay flips round the new triangles. pairs: the\n"
    "feature edges as they come out (each (low, high), sorted, once) where a split cut one\n"
    "(changed), else as given. fixed: per vertex (at most one per point), one whose open\n"
    "borders are not split. Else as flip_edges."};

}  // namespace qn
