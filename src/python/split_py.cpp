// The Python face of split_edges: the mesh and `fixed` read and checked,
// then the split rounds run with the GIL released, on the calling thread or
// in the collapse pool for `threads`.
#include "args.hpp"
#include "arrays.hpp"
#include "hooks_py.hpp"
#include "isoremesh_py.hpp"
#include "module.hpp"
#include "pools.hpp"
#include "split.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qn {

namespace {

struct SplitArgs {
    ArrayArg points;
    ArrayArg faces;
    ArrayArg pairs;
    ArrayArg fixed;
    double max_length = 0.0;
    std::uint64_t max_faces = 0;
    std::uint64_t rounds = 0;
    std::uint64_t flips = 0;
    std::array<double, 3> cosines{};
    std::array<double, 2> flats{};
    double stop_share = 0.0;
    std::string dot;
    PyObject* check = nullptr;
    PyObject* tolerated = nullptr;
    std::uint64_t threads = 0;
};
const Parameters<SplitArgs, 15> split_params("split_edges", 13, {
    param<&SplitArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&SplitArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&SplitArgs::pairs, to_array_of<2, NPY_INT64>>("pairs"),
    param<&SplitArgs::fixed, to_array_of<1, NPY_BOOL>>("fixed"),
    param<&SplitArgs::max_length, to_double>("max_length"),
    param<&SplitArgs::max_faces, to_size>("max_faces"),
    param<&SplitArgs::rounds, to_size>("rounds"),
    param<&SplitArgs::flips, to_size>("flips"),
    param<&SplitArgs::cosines, to_floats<3>>("cosines"),
    param<&SplitArgs::flats, to_floats<2>>("flats"),
    param<&SplitArgs::stop_share, to_double>("stop_share"),
    param<&SplitArgs::dot, to_string>("dot"),
    param<&SplitArgs::check, to_object>("check"),
    param<&SplitArgs::tolerated, to_optional_object>("tolerated"),
    param<&SplitArgs::threads, to_size>("threads"),
});

PyObject* split_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        SplitArgs in;
        if (!split_params.parse(args, nargs, kwnames, in)) return nullptr;
        DotMode dot = DotMode::PLAIN;
        if (!check_dot(in.dot, dot)) return nullptr;
        SplitSettings settings;
        settings.max_length = in.max_length;
        settings.max_faces = in.max_faces;
        settings.rounds = in.rounds;
        settings.flips = in.flips;
        settings.flip = FlipParams{in.cosines, in.flats, in.stop_share, dot};

        MeshInput input;
        if (!read_mesh(in.points, in.faces, in.pairs, input)) return nullptr;
        const std::vector<std::uint8_t> fixed = copy1<std::uint8_t>(in.fixed);
        if (fixed.size() > input.points.size()) return raise(PyExc_ValueError, "more fixed marks than points");
        in.points.borrow.release();
        in.faces.borrow.release();
        in.pairs.borrow.release();
        in.fixed.borrow.release();

        PoolHandle pool;
        if (!take_collapse_pool(in.threads, pool)) return nullptr;
        SplitMesh mesh{std::move(input.points), std::move(input.faces), std::move(input.pairs), false};
        PyHooks hooks;
        const CheckHook check = hooks.check(in.check);
        const ToleratedHook tolerated = hooks.tolerated(in.tolerated);
        SplitOutcome outcome = SplitOutcome::done;
        if (!run_released_in(pool, [&] { outcome = split_rounds(mesh, fixed, settings, check, tolerated); }))
            return nullptr;
        if (hooks.failed()) return hooks.raise();
        if (outcome == SplitOutcome::too_large) return raise(PyExc_ValueError, "too large");

        Ref points = result_array(std::move(mesh.points));
        if (!points) return nullptr;
        Ref faces = result_array(std::move(mesh.faces));
        if (!faces) return nullptr;
        Ref pairs = result_array(std::move(mesh.pairs));
        if (!pairs) return nullptr;
        return PyTuple_Pack(4, points.get(), faces.get(), pairs.get(), mesh.changed ? Py_True : Py_False);
    });
}

}  // namespace

PyMethodDef split_edges_def = {
    "split_edges", fastcall_entry(split_edges), METH_FASTCALL | METH_KEYWORDS,
    "split_edges(points, faces, pairs, fixed, max_length, max_faces, rounds, flips, cosines, flats, stop_share, "
    "dot, check, tolerated=None, threads=0)\n--\n\n"
    "isoremesh._split: (points, faces, pairs, changed) after `rounds` rounds of splits,\n"
    "each followed by `flips` rounds of Delaunay flips round the new triangles. pairs: the\n"
    "feature edges as they come out (each (low, high), sorted, once) where a split cut one\n"
    "(changed), else as given. fixed: per vertex (at most one per point), one whose open\n"
    "borders are not split. Else as flip_edges."};

}  // namespace qn
