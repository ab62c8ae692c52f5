// The Python face of the adaptive pick: adaptive_pick and
// adaptive_arithmetic.
#include "adaptive.hpp"
#include "face.hpp"
#include "mesh_readers.hpp"
#include "module.hpp"
#include "pools.hpp"

#include <optional>

namespace qn {

namespace {

// numbers: (high, NO_AREA, threshold).
bool to_pick_numbers(PyObject* obj, PickParams& params) {
    // Converted into a local array first, so a tuple that fails leaves `params` untouched. The
    // order is fixed: (0.8, 1e-12, 0.5) would set high = 0.8, NO_AREA = 1e-12 and threshold = 0.5.
    std::array<double, 3> numbers{};
    if (!to_floats<3>(obj, numbers)) return false;
    params.high = numbers[0];
    params.NO_AREA = numbers[1];
    params.threshold = numbers[2];
    return true;
}
// counts: (COLLAPSE_PICKS, LAZY_PICKS).
bool to_pick_counts(PyObject* obj, PickParams& params) {
    // Same pattern as to_pick_numbers, for the two unsigned counts; it writes other fields of the
    // same PickParams, so the two converters can run in either order.
    std::array<std::uint64_t, 2> counts{};
    if (!to_sizes<2>(obj, counts)) return false;
    params.COLLAPSE_PICKS = counts[0];
    params.LAZY_PICKS = counts[1];
    return true;
}

// `params` is filled piecemeal: "numbers", "counts" and "repair" each set their own fields during
// parsing, and its `dot` is set only in the body, from the string kept here.
struct PickArgs {
    ArrayArg points, faces, edges, a, b, middle, running, free, surface, normals, degenerate;
    PickParams params;
    std::string dot;
    PyObject* facing_away = nullptr;
    std::uint64_t threads = 0;
};
// 17 parameters of which the first 15 are required; facing_away and threads may be left out and
// then keep the defaults of PickArgs (nullptr and 0).
const Parameters<PickArgs, 17> adaptive_pick_params("adaptive_pick", 15, {
    param<&PickArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&PickArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&PickArgs::edges, to_array_of<2, NPY_INT64>>("edges"),
    param<&PickArgs::a, to_array_of<1, NPY_INT64>>("a"),
    param<&PickArgs::b, to_array_of<1, NPY_INT64>>("b"),
    param<&PickArgs::middle, to_array_of<2, NPY_FLOAT64>>("middle"),
    param<&PickArgs::running, to_array_of<1, NPY_INT64>>("running"),
    param<&PickArgs::free, to_array_of<1, NPY_BOOL>>("free"),
    param<&PickArgs::surface, to_array_of<2, NPY_FLOAT64>>("surface"),
    param<&PickArgs::normals, to_array_of<2, NPY_FLOAT64>>("normals"),
    param<&PickArgs::degenerate, to_array_of<1, NPY_BOOL>>("degenerate"),
    param<&PickArgs::params, to_pick_numbers>("numbers"),
    param<&PickArgs::params, to_pick_counts>("counts"),
    param<&PickArgs::params, &PickParams::repair, to_bool>("repair"),
    param<&PickArgs::dot, to_string>("dot"),
    param<&PickArgs::facing_away, to_optional_object>("facing_away"),
    param<&PickArgs::threads, to_size>("threads"),
});

// Works in three stages: with the GIL it decodes `dot` and takes the pool, without it it copies
// the arrays and runs the rounds, and with it again it turns the recorded outcome into an
// exception or a bool array.
PyObject* adaptive_pick_body(PickArgs& in) {
    if (!check_dot(in.dot, in.params.dot)) return nullptr;
    // Holds pointers into `in`, so it is good only while the arguments live; the contiguous_block
    // values are worked out here, before the GIL is given up.
    const PickArrays arrays{&in.points,  &in.faces,   &in.edges,      &in.a,
                            &in.b,       &in.middle,  &in.running,    &in.free,
                            &in.surface, &in.normals, &in.degenerate, contiguous_block(in.a),
                            contiguous_block(in.b),   contiguous_block(in.running)};
    // The pool is taken while the GIL is held, but a pool that cannot be
    // built is reported after the argument checks: those then run here, on
    // this thread alone.
    PoolHandle pool;
    std::string pool_error;
    if (wants_pool(in.threads)) pool = collapse_pool(in.threads, pool_error);
    // These are declared outside the closure because it fills them without the GIL and the checks
    // further down read them once the GIL is back.
    PickCopies copies;
    std::optional<ErrorText> failure;
    HookStatus status = HookStatus::ok;
    std::vector<std::uint8_t> picked;
    PyHooks hooks;
    const FacingAwayHook hook = hooks.facing_away(in.facing_away);
    if (wants_pool(in.threads) && !pool) {
        // An argument error wins over the pool's: with an unbuildable pool and a bad array, the
        // caller sees the array's error, and RuntimeError comes only when read_pick finds nothing
        // wrong.
        failure = read_pick(arrays, false, copies);
        if (!failure) return raise(PyExc_RuntimeError, pool_error);
    } else {
        // No Python exception can be set in this closure, as the GIL is released; a bad argument
        // is kept in `failure` and a hook's outcome in `status`. An empty pool means the work runs
        // on the calling thread.
        const bool ran = run_released_in(pool, [&] {
            failure = read_pick(arrays, true, copies);
            // Leaves `status` ok and `picked` empty, which is why `failure` must be looked at
            // before either of them.
            if (failure) return;
            PickInput input;
            input.points = copies.points;
            input.faces = copies.faces;
            input.a = copies.a;
            input.b = copies.b;
            input.middle = copies.middle;
            input.free = copies.free;
            input.surface = copies.surface;
            input.normals = copies.normals;
            input.degenerate = copies.degenerate;
            status = adaptive_pick_rounds(input, copies.edges, copies.running, in.params, hook, picked);
        });
        // run_released_in has already set the exception for work that threw.
        if (!ran) return nullptr;
    }
    if (failure) return raise(*failure->type, failure->message);
    if (raised(hooks, hook_errors, status)) return nullptr;
    return result_bool_array(std::move(picked)).release();
}

struct AdaptiveArithmeticArgs {
    ArrayArg corners;
    double no_area = 0.0;
    std::string dot;
};
const Parameters<AdaptiveArithmeticArgs, 3> adaptive_arithmetic_params("adaptive_arithmetic", 3, {
    param<&AdaptiveArithmeticArgs::corners, to_array_of<3, NPY_FLOAT64>>("corners"),
    param<&AdaptiveArithmeticArgs::no_area, to_double>("no_area"),
    param<&AdaptiveArithmeticArgs::dot, to_string>("dot"),
});

// Runs wholly on the calling thread with the GIL held; there is no pool and no hook.
PyObject* adaptive_arithmetic_body(AdaptiveArithmeticArgs& in) {
    DotMode mode;
    if (!check_dot(in.dot, mode)) return nullptr;
    const ArrayArg& corners = in.corners;
    // Only the last two lengths are checked; the first may be anything, and k = 0 gives an empty
    // vector.
    if (corners.len(1) != 3 || corners.len(2) != 3) return raise(PyExc_ValueError, "(k, 3, 3) wanted");
    std::vector<Triangle> triangles(static_cast<std::size_t>(corners.len(0)));
    // Row t, corner j, coordinate q: the element at (2, 1, 0) is the x of the second corner of the
    // third triangle.
    for (std::size_t t = 0; t < triangles.size(); ++t)
        for (int j = 0; j < 3; ++j)
            for (int q = 0; q < 3; ++q) triangles[t][j][q] = load<double>(corners.view.at(t, j, q));
    AdaptiveArithmetic r = adaptive_arithmetic(triangles, in.no_area, mode);
    Ref parts[4] = {result_array(std::move(r.cosines)), result_array(std::move(r.normals)),
                    result_bool_array(std::move(r.flat)), result_array(std::move(r.means))};
    // A null part means its array could not be made; returning here lets the Refs release the
    // parts that were.
    for (const Ref& part : parts)
        if (!part) return nullptr;
    // PyTuple_Pack takes its own reference to each part, so the Refs can drop theirs on return.
    return PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get());
}

// CPython keeps pointers to these entries in the function objects, so the table must have static
// storage. It needs no null entry at the end because register_adaptive walks it by range.
PyMethodDef adaptive_defs[] = {
    {"adaptive_pick", fastcall_entry(face<adaptive_pick_params, adaptive_pick_body>), METH_FASTCALL | METH_KEYWORDS,
     "adaptive_pick(points, faces, edges, a, b, middle, running, free, surface, normals, degenerate, numbers, "
     "counts, repair, dot, facing_away=None, threads=0)\n--\n\n"
     "adaptive._pick for collapse_short_edges: per candidate, whether it collapses. See the\n"
     "module's notes; numbers: (high, NO_AREA, threshold), counts: (COLLAPSE_PICKS,\n"
     "LAZY_PICKS), dot: how numpy's einsum adds. facing_away(centres, normals) -> bool per\n"
     "triangle, or None without a guard. ValueError for input it does not take."},
    {"adaptive_arithmetic", fastcall_entry(face<adaptive_arithmetic_params, adaptive_arithmetic_body>), METH_FASTCALL | METH_KEYWORDS,
     "adaptive_arithmetic(corners, no_area, dot)\n--\n\n"
     "The arithmetic of the tests on triangles (k, 3, 3), for comparing with numpy:\n"
     "(adaptive._largest_cosines clipped to [-1, 1], adaptive._moved_normals (unit normals,\n"
     "flat), moved.mean(axis=1))."},
};

}  // namespace

bool register_adaptive(PyObject* module) {
    // Stops at the first function that cannot be added; those added before it stay in the module.
    for (PyMethodDef& def : adaptive_defs)
        if (!module_add_function(module, &def)) return false;
    return true;
}

}  // namespace qn
