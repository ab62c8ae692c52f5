// The Python face of the edge flips: the mesh and the region read with the
// GIL held, then the flip rounds run released in the collapse pool.
#include "face.hpp"
#include "flip.hpp"
#include "mesh_readers.hpp"
#include "module.hpp"
#include "pools.hpp"

namespace qn {

namespace {

// Runs rounds of edge flips on a copy of a triangle mesh and returns the new faces as an int64
// array with three columns. With the GIL held, the body reads the mesh and the optional region,
// takes the pool and wraps the two callables as hooks. The rounds then change mesh.faces without
// the GIL, which a hook takes back while it calls Python. A callback's exception is kept in
// `hooks` and raised after the work has ended.
struct FlipArgs {
    ArrayArg points;
    ArrayArg faces;
    ArrayArg pairs;
    ArrayArg region;
    std::uint64_t rounds = 0;
    FlipParams params;
    std::string dot;
    PyObject* check = nullptr;
    PyObject* tolerated = nullptr;
    std::uint64_t threads = 0;
};
// Three entries write straight into fields of `params`, while `dot` stays text until check_dot
// sets params.dot from it.
const Parameters<FlipArgs, 12> flip_params("flip_edges", 10, {
    param<&FlipArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&FlipArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&FlipArgs::pairs, to_array_of<2, NPY_INT64>>("pairs"),
    param<&FlipArgs::region, to_optional_array_of<1, NPY_BOOL>>("region"),
    param<&FlipArgs::rounds, to_size>("rounds"),
    param<&FlipArgs::params, &FlipParams::cosines, to_floats<3>>("cosines"),
    param<&FlipArgs::params, &FlipParams::flats, to_floats<2>>("flats"),
    param<&FlipArgs::params, &FlipParams::stop_share, to_double>("stop_share"),
    param<&FlipArgs::dot, to_string>("dot"),
    param<&FlipArgs::check, to_object>("check"),
    param<&FlipArgs::tolerated, to_optional_object>("tolerated"),
    param<&FlipArgs::threads, to_size>("threads"),
});

PyObject* flip_edges_body(FlipArgs& in) {
    if (!check_dot(in.dot, in.params.dot)) return nullptr;
    MeshInput mesh;
    if (!read_mesh(in.points, in.faces, in.pairs, in.threads, mesh)) return nullptr;
    std::vector<std::uint8_t> region;
    if (in.region.present()) {
        if (static_cast<std::size_t>(in.region.len(0)) != mesh.faces.size())
            return raise(PyExc_ValueError, "region: one flag per triangle wanted");
        region.resize(mesh.faces.size());
        // Every nonzero byte becomes 1, so a bool view of a byte 2 still counts as set.
        for (std::size_t i = 0; i < region.size(); ++i)
            region[i] = load<std::uint8_t>(in.region.view.at(static_cast<npy_intp>(i))) != 0 ? 1 : 0;
    }
    PoolHandle pool;
    if (!take_collapse_pool(in.threads, pool)) return nullptr;
    // Must outlive the run, because the hooks made from it keep a pointer to it.
    PyHooks hooks;
    const CheckHook check = hooks.check(in.check);
    const ToleratedHook tolerated = hooks.tolerated(in.tolerated);
    HookStatus status = HookStatus::ok;
    LargeArray<std::int64_t> result;
    const bool ran = run_released_in(pool, [&] {
        // A null region and an empty one differ: null means that none was passed, which selects
        // the other kind of flip, so presence is tested on the argument and not on the vector's
        // size.
        status = flip_rounds(mesh.points, mesh.faces, mesh.pairs, in.region.present() ? &region : nullptr, in.rounds,
                             in.params, check, tolerated);
        // Widened while the GIL is still released, and skipped after a failure, where no result is
        // returned.
        if (status == HookStatus::ok) result = widen_faces(mesh.faces);
    });
    // `ran` is tested first, so that a run which failed as a whole never reaches the look at the
    // hooks and the status.
    if (!ran || raised(hooks, hook_errors, status)) return nullptr;
    const npy_intp shape[2] = {static_cast<npy_intp>(mesh.faces.size()), 3};
    return result_array(std::move(result), 2, shape, NPY_INT64).release();
}

}  // namespace

PyMethodDef flip_edges_def = {
    "flip_edges", fastcall_entry(face<flip_params, flip_edges_body>), METH_FASTCALL | METH_KEYWORDS,
    "flip_edges(points, faces, pairs, region, rounds, cosines, flats, stop_share, dot, check, tolerated=None, "
    "threads=0)\n--\n\n"
    "isoremesh._flip: the faces after `rounds` rounds of flips. region: per triangle (the\n"
    "Delaunay flips after a split), or None (towards valence 6). cosines: (FOLD_GUARD,\n"
    "FACING, FOLD_COSINE); flats: (FLAT_TRIANGLE, FLIP_FLAT); stop_share: FLIP_STOP; dot:\n"
    "how numpy's einsum adds (\"plain\", \"fused\" or \"lanes\"); threads: 0 for all cores, else\n"
    "at most that many (the result is the same). The GIL is released but for the\n"
    "callbacks."};

}  // namespace qn
