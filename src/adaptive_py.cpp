// The Python face of the adaptive pick: adaptive_pick and
// adaptive_arithmetic.
#include "adaptive.hpp"
#include "args.hpp"
#include "arrays.hpp"
#include "hooks_py.hpp"
#include "module.hpp"
#include "pools.hpp"

#include <optional>

namespace qn {

namespace {

// The two bounds are tested differently: a point count equal to MAX_POINTS passes, while a table
// size equal to TABLE_LIMIT is refused.
constexpr std::uint64_t MAX_POINTS = 2147483647;          // 2^31 - 1
constexpr std::uint64_t TABLE_LIMIT = std::uint64_t{1} << 32;  // u32 ids and claims

// A failed check: the exception type and its message (static text).
struct CheckFailure {
    // Neither pointer is owned: they refer to built-in exception types and string literals, so a
    // failure can be made and copied without the GIL or reference counts.
    PyObject* type = nullptr;
    const char* message = nullptr;
};

// An empty array passes whatever its strides and alignment, since there is no element to read.
// Otherwise either memory order will do, which for one dimension is the same thing.
bool contiguous_block(const ArrayArg& array) {
    PyArrayObject* a = array.array;
    if (PyArray_SIZE(a) == 0) return true;
    return (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) && PyArray_ISALIGNED(a);
}

// Presents a one-dimensional array as rows of a single entry, stepping by the array's own stride.
// That matters for free and degenerate, which are read this way without a contiguity check.
template <class T>
StridedRows<T> column(const ArrayArg& array) {
    return {array.view.data, static_cast<std::size_t>(array.len(0)), static_cast<std::ptrdiff_t>(array.view.strides[0]), 0};
}

// The order of the names fixes the indices into `raw` in adaptive_pick_py, so both must change
// together. The first 15 are required; facing_away and threads may be absent and then arrive as
// nullptr.
const Signature adaptive_pick_sig("adaptive_pick",
                                  {"points", "faces", "edges", "a", "b", "middle", "running", "free", "surface",
                                   "normals", "degenerate", "numbers", "counts", "repair", "dot", "facing_away",
                                   "threads"},
                                  15);

// The checked copies of one call's arguments.
struct PickCopies {
    // The pick reads these copies and not the caller's arrays, which other Python threads could
    // change once the GIL is released, after an index has been checked. Ids shrink from int64 to
    // 32 bits on the way, which the size limits make possible.
    BulkVector<Vec3> points, middle, surface, normals;
    BulkVector<Face> faces;
    BulkVector<IdPair> edges;
    BulkVector<std::uint32_t> a, b, running;
    BulkVector<std::uint8_t> free, degenerate;
};

// The arguments of one call as the checks read them: views and the
// contiguity of a, b and running, taken while the GIL is held.
struct PickArrays {
    // The pointers refer to locals of adaptive_pick_py and are valid only during that call. The
    // struct is filled by position, so the member order must match the initialiser there.
    const ArrayArg *points, *faces, *edges, *a, *b, *middle, *running, *free, *surface, *normals, *degenerate;
    bool a_block, b_block, running_block;
};

// The checks after the parse of `dot`, in their order, each on the copy it
// reads; they touch no Python object, so they run with the GIL released.
std::optional<CheckFailure> check_and_copy(const PickArrays& arg, bool parallel, PickCopies& in) {
    // Failures are returned as values because raising needs the GIL; the caller raises them once
    // it holds it again.
    auto value_error = [](const char* message) { return CheckFailure{PyExc_ValueError, message}; };
    auto not_block = CheckFailure{PyExc_TypeError, "The given array is not contiguous or is misaligned."};
    if (arg.points->len(1) != 3) return value_error("points: (n, 3) wanted");
    const std::uint64_t n = static_cast<std::uint64_t>(arg.points->len(0));
    // Ids, claims and the flat tables are 32-bit: 3m corners, 2k neighbour
    // entries and c candidates (c itself meaning "no claim") must stay
    // below 2^32.
    const std::uint64_t m = static_cast<std::uint64_t>(arg.faces->len(0));
    const std::uint64_t k = static_cast<std::uint64_t>(arg.edges->len(0));
    // Tested before anything is copied. For example, m = 1431655765 faces give 3m = 4294967295,
    // which passes; one face more gives 4294967298 and is refused.
    if (n > MAX_POINTS || 3 * m >= TABLE_LIMIT || 2 * k >= TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.a->len(0)) >= TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.b->len(0)) >= TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.middle->len(0)) >= TABLE_LIMIT)
        return value_error("too large");
    // The points are copied before the shapes of faces and edges are looked at. With several bad
    // arguments, the order of these steps decides which message the caller sees.
    read_rows(strided_rows<double>(*arg.points), parallel, in.points);
    if (arg.faces->len(1) != 3 || arg.edges->len(1) != 2) return value_error("faces (m, 3) and edges (k, 2) wanted");
    // Corner ids are checked against the point count n while they are copied. What is neither ok
    // nor out of range is reported as a repeated corner.
    switch (read_faces(strided_rows<std::int64_t>(*arg.faces), n, parallel, in.faces)) {
    case RowCheck::ok:
        break;
    case RowCheck::out_of_range:
        return value_error("faces: index out of range");
    default:
        return value_error("a triangle has a corner twice");
    }
    switch (read_edges(strided_rows<std::int64_t>(*arg.edges), n, parallel, in.edges)) {
    case RowCheck::ok:
        break;
    case RowCheck::out_of_range:
        return value_error("edges: index out of range");
    default:
        return value_error("an edge from a vertex to itself");
    }
    // Contiguity is reported just before the array is read, so a bad face or edge is reported
    // ahead of a non-contiguous `a`, and a bad id in `a` ahead of a non-contiguous `b`.
    if (!arg.a_block) return not_block;
    if (read_ids(column<std::int64_t>(*arg.a), n, parallel, in.a) != RowCheck::ok)
        return value_error("a: index out of range");
    if (!arg.b_block) return not_block;
    if (read_ids(column<std::int64_t>(*arg.b), n, parallel, in.b) != RowCheck::ok)
        return value_error("b: index out of range");
    if (arg.middle->len(1) != 3) return value_error("middle: (n, 3) wanted");
    read_rows(strided_rows<double>(*arg.middle), parallel, in.middle);
    // The length of `a` sets the number of candidates, and b and middle must match it.
    const std::uint64_t c = in.a.size();
    if (in.b.size() != c || in.middle.size() != c) return value_error("a, b and middle: one per candidate");
    if (!arg.running_block) return not_block;
    // The entries of running are candidate numbers, not point ids, so their bound is c: with 4
    // candidates, 0 to 3 are accepted even if the mesh has more points.
    if (read_ids(column<std::int64_t>(*arg.running), c, parallel, in.running) != RowCheck::ok)
        return value_error("running: index out of range");
    if (arg.surface->len(1) != 3) return value_error("surface: (n, 3) wanted");
    if (arg.normals->len(1) != 3) return value_error("normals: (n, 3) wanted");
    // With 5 points and 6 triangles, free and surface need 5 rows, normals and degenerate 6. All
    // four lengths are settled before any of these arrays is copied.
    if (static_cast<std::uint64_t>(arg.free->len(0)) != n || static_cast<std::uint64_t>(arg.surface->len(0)) != n ||
        static_cast<std::uint64_t>(arg.normals->len(0)) != m || static_cast<std::uint64_t>(arg.degenerate->len(0)) != m)
        return value_error("free and surface per point, normals and degenerate per triangle wanted");
    read_flags(column<std::uint8_t>(*arg.free), parallel, in.free);
    read_flags(column<std::uint8_t>(*arg.degenerate), parallel, in.degenerate);
    read_rows(strided_rows<double>(*arg.surface), parallel, in.surface);
    read_rows(strided_rows<double>(*arg.normals), parallel, in.normals);
    return std::nullopt;
}

// Parses under the GIL, then checks, copies and picks with it released, and turns the outcome into
// an exception or a bool array once the GIL is held again.
PyObject* adaptive_pick_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Filled with borrowed references, which the caller's arguments keep alive for the length
        // of the call.
        PyObject* raw[17];
        if (!unpack(adaptive_pick_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg points_arg, faces_arg, edges_arg, a_arg, b_arg, middle_arg, running_arg, free_arg, surface_arg,
            normals_arg, degenerate_arg;
        double numbers[3];
        std::uint64_t counts[2];
        bool repair = false;
        std::string dot;
        PyHook facing_away;
        std::uint64_t threads = 0;
        // The chain stops at the first converter that fails, so its exception is the one reported,
        // in signature order.
        if (!arg_array(raw[0], "points", 2, NPY_FLOAT64, points_arg) ||
            !arg_array(raw[1], "faces", 2, NPY_INT64, faces_arg) ||
            !arg_array(raw[2], "edges", 2, NPY_INT64, edges_arg) || !arg_array(raw[3], "a", 1, NPY_INT64, a_arg) ||
            !arg_array(raw[4], "b", 1, NPY_INT64, b_arg) ||
            !arg_array(raw[5], "middle", 2, NPY_FLOAT64, middle_arg) ||
            !arg_array(raw[6], "running", 1, NPY_INT64, running_arg) ||
            !arg_array(raw[7], "free", 1, NPY_BOOL, free_arg) ||
            !arg_array(raw[8], "surface", 2, NPY_FLOAT64, surface_arg) ||
            !arg_array(raw[9], "normals", 2, NPY_FLOAT64, normals_arg) ||
            !arg_array(raw[10], "degenerate", 1, NPY_BOOL, degenerate_arg) ||
            !arg_double_tuple(raw[11], "numbers", numbers, 3) || !arg_size_tuple(raw[12], "counts", counts, 2) ||
            !arg_bool(raw[13], "repair", repair, false) || !arg_string(raw[14], "dot", dot))
            return nullptr;
        arg_optional_object(raw[15], facing_away.callable);
        if (!arg_threads(raw[16], threads)) return nullptr;

        PickParams params;
        // The word in `dot` is judged only after every argument has been converted, so a wrong
        // type for threads is reported before an unknown mode.
        if (!check_dot(dot, params.dot)) return nullptr;
        // Both tuples are positional: numbers is (high, NO_AREA, threshold) and counts is
        // (COLLAPSE_PICKS, LAZY_PICKS).
        params.high = numbers[0];
        params.NO_AREA = numbers[1];
        params.threshold = numbers[2];
        params.COLLAPSE_PICKS = counts[0];
        params.LAZY_PICKS = counts[1];
        params.repair = repair;

        const PickArrays arrays{&points_arg,   &faces_arg,    &edges_arg,           &a_arg,
                                &b_arg,        &middle_arg,   &running_arg,         &free_arg,
                                &surface_arg,  &normals_arg,  &degenerate_arg,      contiguous_block(a_arg),
                                contiguous_block(b_arg),      contiguous_block(running_arg)};
        // The pool is taken while the GIL is held, but a pool that cannot be
        // built is reported after the argument checks: those then run here,
        // on this thread alone.
        PoolHandle pool;
        std::string pool_error;
        if (threads > 0) pool = collapse_pool(threads, pool_error);
        // threads = 0 asks for no pool, so an empty handle is a failure only when threads is
        // positive.
        const bool pool_failed = threads > 0 && !pool;
        PickCopies in;
        std::optional<CheckFailure> failure;
        std::vector<std::uint8_t> picked;
        const FacingAwayHook hook = facing_away_hook(facing_away);
        // No pick runs on this path. A bad argument takes precedence over the pool's error, so
        // after this branch `failure` is certainly set.
        if (pool_failed) {
            failure = check_and_copy(arrays, false, in);
            if (!failure) return raise(PyExc_RuntimeError, pool_error);
        } else {
            // The lambda writes to failure, in and picked by reference, and they are read again
            // only after this call returns.
            const bool ran = run_released_in(pool, [&] {
                failure = check_and_copy(arrays, true, in);
                if (failure) return;
                PickInput input;
                input.points = in.points;
                input.faces = in.faces;
                input.a = in.a;
                input.b = in.b;
                input.middle = in.middle;
                input.free = in.free;
                input.surface = in.surface;
                input.normals = in.normals;
                input.degenerate = in.degenerate;
                (void)adaptive_pick_rounds(input, in.edges, in.running, params, hook, picked);
            });
            if (!ran) return nullptr;
        }
        // A failed check leaves picked empty, so it must be raised before a result is built. An
        // exception kept from the facing_away callable comes next, and it too discards the picks.
        if (failure) return raise(failure->type, failure->message);
        if (facing_away.raise_kept()) return nullptr;
        return result_bool_array(std::move(picked)).release();
    });
}

const Signature adaptive_arithmetic_sig("adaptive_arithmetic", {"corners", "no_area", "dot"}, 3);

// Runs wholly under the GIL on one plain copy of the triangles, without the pool or the hook.
PyObject* adaptive_arithmetic_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[3];
        if (!unpack(adaptive_arithmetic_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg corners_arg;
        double no_area = 0.0;
        std::string dot;
        if (!arg_array(raw[0], "corners", 3, NPY_FLOAT64, corners_arg) || !arg_double(raw[1], "no_area", no_area) ||
            !arg_string(raw[2], "dot", dot))
            return nullptr;
        DotMode mode;
        if (!check_dot(dot, mode)) return nullptr;
        // Only the last two dimensions are fixed; k = 0 passes and gives an empty list of
        // triangles.
        if (corners_arg.len(1) != 3 || corners_arg.len(2) != 3) return raise(PyExc_ValueError, "(k, 3, 3) wanted");
        std::vector<Triangle> triangles(static_cast<std::size_t>(corners_arg.len(0)));
        // Each coordinate is loaded through the view's indexing, so no contiguity is asked of
        // corners. Here t is the triangle, j the corner and q the coordinate.
        for (std::size_t t = 0; t < triangles.size(); ++t)
            for (int j = 0; j < 3; ++j)
                for (int q = 0; q < 3; ++q) triangles[t][j][q] = load<double>(corners_arg.view.at(t, j, q));
        AdaptiveArithmetic r = adaptive_arithmetic(triangles, no_area, mode);
        Ref parts[4] = {result_array(std::move(r.cosines)), result_array(std::move(r.normals)),
                        result_bool_array(std::move(r.flat)), result_array(std::move(r.means))};
        // If one conversion failed, the Refs release the arrays already made on return.
        for (const Ref& part : parts)
            if (!part) return nullptr;
        // PyTuple_Pack takes its own references, so the tuple keeps the four arrays when the Refs
        // drop theirs.
        return PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get());
    });
}

// CPython keeps a pointer to each entry, so the table must outlive the functions, as a static
// array does. The text before "--" becomes the signature that Python shows and has to be kept in
// step with the Signature objects by hand.
PyMethodDef adaptive_defs[] = {
    {"adaptive_pick", fastcall_entry(adaptive_pick_py), METH_FASTCALL | METH_KEYWORDS,
     "adaptive_pick(points, faces, edges, a, b, middle, running, free, surface, normals, degenerate, numbers, "
     "counts, repair, dot, facing_away=None, threads=0)\n--\n\n"
     "adaptive._pick for collapse_short_edges: per candidate, whether it collapses. See the\n"
     "module's notes; numbers: (high, NO_AREA, threshold), counts: (COLLAPSE_PICKS,\n"
     "LAZY_PICKS), dot: how numpy's einsum adds. facing_away(centres, normals) -> bool per\n"
     "triangle, or None without a guard. ValueError for input it does not take."},
    {"adaptive_arithmetic", fastcall_entry(adaptive_arithmetic_py), METH_FASTCALL | METH_KEYWORDS,
     "adaptive_arithmetic(corners, no_area, dot)\n--\n\n"
     "The arithmetic of the tests on triangles (k, 3, 3), for comparing with numpy:\n"
     "(adaptive._largest_cosines clipped to [-1, 1], adaptive._moved_normals (unit normals,\n"
     "flat), moved.mean(axis=1))."},
};

}  // namespace

// Stops at the first function that cannot be added and returns false; those added before it stay
// in the module. The loop covers the whole array, so the table needs no closing null entry.
bool register_adaptive(PyObject* module) {
    for (PyMethodDef& def : adaptive_defs)
        if (!module_add_function(module, &def)) return false;
    return true;
}

}  // namespace qn
