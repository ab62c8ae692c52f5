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

constexpr std::uint64_t MAX_POINTS = 2147483647;          // 2^31 - 1
constexpr std::uint64_t TABLE_LIMIT = std::uint64_t{1} << 32;  // u32 ids and claims


bool contiguous_block(const ArrayArg& array) {
    PyArrayObject* a = array.array;
    if (PyArray_SIZE(a) == 0) return true;
    return (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) && PyArray_ISALIGNED(a);
}

template <class T>
StridedRows<T> column(const ArrayArg& array) {
    return {array.view.data, static_cast<std::size_t>(array.len(0)), static_cast<std::ptrdiff_t>(array.view.strides[0]), 0};
}

struct PickArgs {
    ArrayArg points, faces, edges, a, b, middle, running, free, surface, normals, degenerate;
    std::array<double, 3> numbers{};
    std::array<std::uint64_t, 2> counts{};
    bool repair = false;
    std::string dot;
    PyObject* facing_away = nullptr;
    std::uint64_t threads = 0;
};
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
    param<&PickArgs::numbers, to_floats<3>>("numbers"),
    param<&PickArgs::counts, to_sizes<2>>("counts"),
    param<&PickArgs::repair, to_bool>("repair"),
    param<&PickArgs::dot, to_string>("dot"),
    param<&PickArgs::facing_away, to_optional_object>("facing_away"),
    param<&PickArgs::threads, to_size>("threads"),
});

// The checked copies of one call's arguments.
struct PickCopies {
    BulkVector<Vec3> points, middle, surface, normals;
    BulkVector<Face> faces;
    BulkVector<IdPair> edges;
    BulkVector<std::uint32_t> a, b, running;
    BulkVector<std::uint8_t> free, degenerate;
};

// The arguments of one call as the checks read them: views and the
// contiguity of a, b and running, taken while the GIL is held.
struct PickArrays {
    const ArrayArg *points, *faces, *edges, *a, *b, *middle, *running, *free, *surface, *normals, *degenerate;
    bool a_block, b_block, running_block;
};

// The checks after the parse of `dot`, in their order, each on the copy it
// reads; they touch no Python object, so they run with the GIL released.
std::optional<ErrorText> check_and_copy(const PickArrays& arg, bool parallel, PickCopies& in) {
    auto value_error = [](const char* message) { return ErrorText{&PyExc_ValueError, message}; };
    auto not_block = ErrorText{&PyExc_TypeError, "The given array is not contiguous or is misaligned."};
    if (arg.points->len(1) != 3) return value_error("points: (n, 3) wanted");
    const std::uint64_t n = static_cast<std::uint64_t>(arg.points->len(0));
    // Ids, claims and the flat tables are 32-bit: 3m corners, 2k neighbour
    // entries and c candidates (c itself meaning "no claim") must stay
    // below 2^32.
    const std::uint64_t m = static_cast<std::uint64_t>(arg.faces->len(0));
    const std::uint64_t k = static_cast<std::uint64_t>(arg.edges->len(0));
    if (n > MAX_POINTS || 3 * m >= TABLE_LIMIT || 2 * k >= TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.a->len(0)) >= TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.b->len(0)) >= TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.middle->len(0)) >= TABLE_LIMIT)
        return value_error("too large");
    read_rows(strided_rows<double>(*arg.points), parallel, in.points);
    if (arg.faces->len(1) != 3 || arg.edges->len(1) != 2) return value_error("faces (m, 3) and edges (k, 2) wanted");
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
    if (!arg.a_block) return not_block;
    if (read_ids(column<std::int64_t>(*arg.a), n, parallel, in.a) != RowCheck::ok)
        return value_error("a: index out of range");
    if (!arg.b_block) return not_block;
    if (read_ids(column<std::int64_t>(*arg.b), n, parallel, in.b) != RowCheck::ok)
        return value_error("b: index out of range");
    if (arg.middle->len(1) != 3) return value_error("middle: (n, 3) wanted");
    read_rows(strided_rows<double>(*arg.middle), parallel, in.middle);
    const std::uint64_t c = in.a.size();
    if (in.b.size() != c || in.middle.size() != c) return value_error("a, b and middle: one per candidate");
    if (!arg.running_block) return not_block;
    if (read_ids(column<std::int64_t>(*arg.running), c, parallel, in.running) != RowCheck::ok)
        return value_error("running: index out of range");
    if (arg.surface->len(1) != 3) return value_error("surface: (n, 3) wanted");
    if (arg.normals->len(1) != 3) return value_error("normals: (n, 3) wanted");
    if (static_cast<std::uint64_t>(arg.free->len(0)) != n || static_cast<std::uint64_t>(arg.surface->len(0)) != n ||
        static_cast<std::uint64_t>(arg.normals->len(0)) != m || static_cast<std::uint64_t>(arg.degenerate->len(0)) != m)
        return value_error("free and surface per point, normals and degenerate per triangle wanted");
    read_flags(column<std::uint8_t>(*arg.free), parallel, in.free);
    read_flags(column<std::uint8_t>(*arg.degenerate), parallel, in.degenerate);
    read_rows(strided_rows<double>(*arg.surface), parallel, in.surface);
    read_rows(strided_rows<double>(*arg.normals), parallel, in.normals);
    return std::nullopt;
}

PyObject* adaptive_pick_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PickArgs in;
        if (!adaptive_pick_params.parse(args, nargs, kwnames, in)) return nullptr;
        const std::uint64_t threads = in.threads;

        PickParams params;
        if (!check_dot(in.dot, params.dot)) return nullptr;
        params.high = in.numbers[0];
        params.NO_AREA = in.numbers[1];
        params.threshold = in.numbers[2];
        params.COLLAPSE_PICKS = in.counts[0];
        params.LAZY_PICKS = in.counts[1];
        params.repair = in.repair;

        const PickArrays arrays{&in.points,  &in.faces,     &in.edges,         &in.a,
                                &in.b,       &in.middle,    &in.running,       &in.free,
                                &in.surface, &in.normals,   &in.degenerate,    contiguous_block(in.a),
                                contiguous_block(in.b),     contiguous_block(in.running)};
        // The pool is taken while the GIL is held, but a pool that cannot be
        // built is reported after the argument checks: those then run here,
        // on this thread alone.
        PoolHandle pool;
        std::string pool_error;
        if (threads > 0) pool = collapse_pool(threads, pool_error);
        const bool pool_failed = threads > 0 && !pool;
        PickCopies copies;
        std::optional<ErrorText> failure;
        std::vector<std::uint8_t> picked;
        PyHooks hooks;
        const FacingAwayHook hook = hooks.facing_away(in.facing_away);
        if (pool_failed) {
            failure = check_and_copy(arrays, false, copies);
            if (!failure) return raise(PyExc_RuntimeError, pool_error);
        } else {
            const bool ran = run_released_in(pool, [&] {
                failure = check_and_copy(arrays, true, copies);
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
                (void)adaptive_pick_rounds(input, copies.edges, copies.running, params, hook, picked);
            });
            if (!ran) return nullptr;
        }
        if (failure) return raise(*failure->type, failure->message);
        if (hooks.failed()) return hooks.raise();
        return result_bool_array(std::move(picked)).release();
    });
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

PyObject* adaptive_arithmetic_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        AdaptiveArithmeticArgs in;
        if (!adaptive_arithmetic_params.parse(args, nargs, kwnames, in)) return nullptr;
        const ArrayArg& corners_arg = in.corners;
        const double no_area = in.no_area;
        DotMode mode;
        if (!check_dot(in.dot, mode)) return nullptr;
        if (corners_arg.len(1) != 3 || corners_arg.len(2) != 3) return raise(PyExc_ValueError, "(k, 3, 3) wanted");
        std::vector<Triangle> triangles(static_cast<std::size_t>(corners_arg.len(0)));
        for (std::size_t t = 0; t < triangles.size(); ++t)
            for (int j = 0; j < 3; ++j)
                for (int q = 0; q < 3; ++q) triangles[t][j][q] = load<double>(corners_arg.view.at(t, j, q));
        AdaptiveArithmetic r = adaptive_arithmetic(triangles, no_area, mode);
        Ref parts[4] = {result_array(std::move(r.cosines)), result_array(std::move(r.normals)),
                        result_bool_array(std::move(r.flat)), result_array(std::move(r.means))};
        for (const Ref& part : parts)
            if (!part) return nullptr;
        return PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get());
    });
}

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

bool register_adaptive(PyObject* module) {
    for (PyMethodDef& def : adaptive_defs)
        if (!module_add_function(module, &def)) return false;
    return true;
}

}  // namespace qn
