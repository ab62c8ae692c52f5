// The Python face of the adaptive pick: adaptive_pick and
// adaptive_arithmetic.
#include "adaptive.hpp"
#include "args.hpp"
#include "arrays.hpp"
#include "hooks_py.hpp"
#include "module.hpp"
#include "pools.hpp"

namespace qn {

namespace {

constexpr std::uint64_t MAX_POINTS = 2147483647;          // 2^31 - 1
constexpr std::uint64_t TABLE_LIMIT = std::uint64_t{1} << 32;  // u32 ids and claims

// The second dimension of a 2-D float64 argument must be 3, else ValueError
// "<name>: (n, 3) wanted".
bool check_float_rows(const ArrayArg& array, const char* name) {
    if (array.len(1) == 3) return true;
    raise(PyExc_ValueError, std::string(name) + ": (n, 3) wanted");
    return false;
}

std::vector<Vec3> copy_float_rows(const ArrayArg& array) {
    std::vector<Vec3> rows(static_cast<std::size_t>(array.len(0)));
    copy_rows3(array.view, rows.data());
    return rows;
}

PyObject* out_of_range(const char* name) { return raise(PyExc_ValueError, std::string(name) + ": index out of range"); }

// int64 values read through the view into u32 ids below `bound`.
bool bounded_index(const char* p, std::uint64_t bound, std::uint32_t& id) {
    const std::int64_t v = load<std::int64_t>(p);
    if (v < 0 || static_cast<std::uint64_t>(v) >= bound) return false;
    id = static_cast<std::uint32_t>(v);
    return true;
}

// The ids of a 1-D array that must be one contiguous, aligned block (an
// empty array always is): TypeError otherwise, then the range check.
bool contiguous_ids(const ArrayArg& array, std::uint64_t bound, const char* name, std::vector<std::uint32_t>& ids) {
    PyArrayObject* a = array.array;
    const bool block = (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) && PyArray_ISALIGNED(a);
    if (PyArray_SIZE(a) > 0 && !block) {
        raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
        return false;
    }
    ids.resize(static_cast<std::size_t>(array.len(0)));
    for (npy_intp i = 0; i < array.len(0); ++i)
        if (!bounded_index(array.view.at(i), bound, ids[i])) {
            out_of_range(name);
            return false;
        }
    return true;
}

std::vector<std::uint8_t> copy_flags(const ArrayArg& array) {
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(array.len(0)));
    for (npy_intp i = 0; i < array.len(0); ++i) flags[i] = load<std::uint8_t>(array.view.at(i)) != 0 ? 1 : 0;
    return flags;
}

const Signature adaptive_pick_sig("adaptive_pick",
                                  {"points", "faces", "edges", "a", "b", "middle", "running", "free", "surface",
                                   "normals", "degenerate", "numbers", "counts", "repair", "dot", "facing_away",
                                   "threads"},
                                  15);

// The checked copies of one call's arguments.
struct PickCopies {
    std::vector<Vec3> points, middle, surface, normals;
    std::vector<Face> faces;
    std::vector<IdPair> edges;
    std::vector<std::uint32_t> a, b, running;
    std::vector<std::uint8_t> free, degenerate;
};

PyObject* adaptive_pick_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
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
        if (!check_dot(dot, params.dot)) return nullptr;
        params.high = numbers[0];
        params.NO_AREA = numbers[1];
        params.threshold = numbers[2];
        params.COLLAPSE_PICKS = counts[0];
        params.LAZY_PICKS = counts[1];
        params.repair = repair;

        if (!check_float_rows(points_arg, "points")) return nullptr;
        const std::uint64_t n = static_cast<std::uint64_t>(points_arg.len(0));
        // Ids, claims and the flat tables are 32-bit: 3m corners, 2k
        // neighbour entries and c candidates (c itself meaning "no claim")
        // must stay below 2^32.
        const std::uint64_t m = static_cast<std::uint64_t>(faces_arg.len(0));
        const std::uint64_t k = static_cast<std::uint64_t>(edges_arg.len(0));
        if (n > MAX_POINTS || 3 * m >= TABLE_LIMIT || 2 * k >= TABLE_LIMIT ||
            static_cast<std::uint64_t>(a_arg.len(0)) >= TABLE_LIMIT ||
            static_cast<std::uint64_t>(b_arg.len(0)) >= TABLE_LIMIT ||
            static_cast<std::uint64_t>(middle_arg.len(0)) >= TABLE_LIMIT)
            return raise(PyExc_ValueError, "too large");
        PickCopies in;
        in.points = copy_float_rows(points_arg);
        if (faces_arg.len(1) != 3 || edges_arg.len(1) != 2)
            return raise(PyExc_ValueError, "faces (m, 3) and edges (k, 2) wanted");
        in.faces.resize(m);
        for (std::size_t f = 0; f < m; ++f) {
            Face& face = in.faces[f];
            for (int j = 0; j < 3; ++j)
                if (!bounded_index(faces_arg.view.at(f, j), n, face[j])) return out_of_range("faces");
            if (face[0] == face[1] || face[1] == face[2] || face[0] == face[2])
                return raise(PyExc_ValueError, "a triangle has a corner twice");
        }
        in.edges.resize(k);
        for (std::size_t e = 0; e < k; ++e) {
            IdPair& edge = in.edges[e];
            for (int j = 0; j < 2; ++j)
                if (!bounded_index(edges_arg.view.at(e, j), n, edge[j])) return out_of_range("edges");
            if (edge[0] == edge[1]) return raise(PyExc_ValueError, "an edge from a vertex to itself");
        }
        if (!contiguous_ids(a_arg, n, "a", in.a) || !contiguous_ids(b_arg, n, "b", in.b)) return nullptr;
        if (!check_float_rows(middle_arg, "middle")) return nullptr;
        in.middle = copy_float_rows(middle_arg);
        const std::uint64_t c = in.a.size();
        if (in.b.size() != c || in.middle.size() != c)
            return raise(PyExc_ValueError, "a, b and middle: one per candidate");
        if (!contiguous_ids(running_arg, c, "running", in.running)) return nullptr;
        if (!check_float_rows(surface_arg, "surface") || !check_float_rows(normals_arg, "normals")) return nullptr;
        if (static_cast<std::uint64_t>(free_arg.len(0)) != n || static_cast<std::uint64_t>(surface_arg.len(0)) != n ||
            static_cast<std::uint64_t>(normals_arg.len(0)) != m ||
            static_cast<std::uint64_t>(degenerate_arg.len(0)) != m)
            return raise(PyExc_ValueError, "free and surface per point, normals and degenerate per triangle wanted");
        in.free = copy_flags(free_arg);
        in.degenerate = copy_flags(degenerate_arg);
        in.surface = copy_float_rows(surface_arg);
        in.normals = copy_float_rows(normals_arg);

        PoolHandle pool;
        if (threads > 0) {
            std::string error;
            pool = collapse_pool(threads, error);
            if (!pool) return raise(PyExc_RuntimeError, error);
        }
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
        const FacingAwayHook hook = facing_away_hook(facing_away);
        std::vector<std::uint8_t> picked;
        const bool ran = run_released_in(pool, [&] {
            (void)adaptive_pick_rounds(input, in.edges, in.running, params, hook, picked);
        });
        if (!ran) return nullptr;
        if (facing_away.raise_kept()) return nullptr;
        return result_bool_array(std::move(picked)).release();
    });
}

const Signature adaptive_arithmetic_sig("adaptive_arithmetic", {"corners", "no_area", "dot"}, 3);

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
