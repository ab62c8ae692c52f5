// The Python face of the collapse: collapse_edges and collapse_arithmetic.
// collapse_edges checks and copies the mesh, takes the collapse pool with
// the GIL held, runs the rounds with the GIL released (the hooks take it for
// each callback) and builds the result, or raises the first callback's
// exception.
#include "args.hpp"
#include "arrays.hpp"
#include "collapse.hpp"
#include "collapse_rounds.hpp"
#include "hooks_py.hpp"
#include "module.hpp"
#include "pools.hpp"

#include <cmath>

namespace qn {

namespace {

// The rows of x, y or z; ValueError "(n, 3) wanted" for another width.
std::optional<std::vector<Vec3>> arithmetic_rows(const ArrayArg& array) {
    if (array.len(1) != 3) {
        raise(PyExc_ValueError, "(n, 3) wanted");
        return std::nullopt;
    }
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

PyObject* collapse_arithmetic_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        CollapseArithmeticArgs in;
        if (!collapse_arithmetic_params.parse(args, nargs, kwnames, in)) return nullptr;
        DotMode mode;
        if (!check_dot(in.dot, mode)) return nullptr;
        auto x = arithmetic_rows(in.x);
        if (!x) return nullptr;
        auto y = arithmetic_rows(in.y);
        if (!y) return nullptr;
        auto z = arithmetic_rows(in.z);
        if (!z) return nullptr;
        if (x->size() != y->size() || x->size() != z->size())
            return raise(PyExc_ValueError, "as many rows in each wanted");
        CollapseArithmetic r = collapse_arithmetic(*x, *y, *z, mode);
        Ref parts[6] = {result_array(std::move(r.dots)),    result_array(std::move(r.sums)),
                        result_array(std::move(r.norms)),   result_array(std::move(r.units)),
                        result_array(std::move(r.crosses)), result_array(std::move(r.means))};
        for (const Ref& part : parts)
            if (!part) return nullptr;
        return PyTuple_Pack(6, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), parts[4].get(),
                            parts[5].get());
    });
}

PyMethodDef collapse_arithmetic_def = {
    "collapse_arithmetic", fastcall_entry(collapse_arithmetic_py), METH_FASTCALL | METH_KEYWORDS,
    "collapse_arithmetic(x, y, z, dot)\n--\n\n"
    "The arithmetic the collapse uses, on rows x, y, z (n, 3), for comparing with numpy:\n"
    "(einsum(\"ij,ij->i\", x, y), (x * y).sum(axis=1), norm(x, axis=1), _unit(x),\n"
    "np.cross(x, y), np.stack([x, y, z], axis=1).mean(axis=1))."};

struct CollapseArgs {
    ArrayArg points, faces, pairs, fixed;
    std::array<double, 3> lengths{};
    std::array<double, 4> cosines{};
    double stop_share = 0.0;
    std::uint64_t rounds = 0, passes = 0;
    std::string dot;
    PyObject* check = nullptr;
    PyObject* permutation = nullptr;
    PyObject* tolerated = nullptr;
    std::uint64_t threads = 0;
};
const Parameters<CollapseArgs, 14> collapse_params("collapse_edges", 12, {
    param<&CollapseArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&CollapseArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&CollapseArgs::pairs, to_array_of<2, NPY_INT64>>("pairs"),
    param<&CollapseArgs::fixed, to_array_of<1, NPY_BOOL>>("fixed"),
    param<&CollapseArgs::lengths, to_floats<3>>("lengths"),
    param<&CollapseArgs::cosines, to_floats<4>>("cosines"),
    param<&CollapseArgs::stop_share, to_double>("stop_share"),
    param<&CollapseArgs::rounds, to_size>("rounds"),
    param<&CollapseArgs::passes, to_size>("passes"),
    param<&CollapseArgs::dot, to_string>("dot"),
    param<&CollapseArgs::check, to_object>("check"),
    param<&CollapseArgs::permutation, to_object>("permutation"),
    param<&CollapseArgs::tolerated, to_optional_object>("tolerated"),
    param<&CollapseArgs::threads, to_size>("threads"),
});

// The largest mesh the tables take: point ids and 3m corner ids in 32 bits.
constexpr npy_intp MAX_POINTS = 2147483647;
constexpr npy_intp MAX_FACES = 1073741824;  // exclusive

// The checked copy of the mesh; false with ValueError set.
bool read_mesh(const CollapseArgs& in, CollapseInput& mesh) {
    const ArrayView& pv = in.points.view;
    const ArrayView& fv = in.faces.view;
    const ArrayView& qv = in.pairs.view;
    if (pv.shape[1] != 3 || fv.shape[1] != 3 || qv.shape[1] != 2) {
        raise(PyExc_ValueError, "points (n, 3), faces (m, 3), pairs (k, 2) wanted");
        return false;
    }
    const npy_intp n = pv.shape[0], m = fv.shape[0], k = qv.shape[0];
    if (n > MAX_POINTS || m >= MAX_FACES) {
        raise(PyExc_ValueError, "too large");
        return false;
    }
    if (in.fixed.len(0) > n) {
        raise(PyExc_ValueError, "more fixed marks than points");
        return false;
    }
    mesh.points.resize(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j) {
            const double x = load<double>(pv.at(i, j));
            if (!std::isfinite(x)) {
                raise(PyExc_ValueError, "a point is not finite");
                return false;
            }
            mesh.points[i][j] = x;
        }
    mesh.faces.resize(static_cast<std::size_t>(m));
    for (npy_intp f = 0; f < m; ++f) {
        std::int64_t c[3];
        for (int j = 0; j < 3; ++j) {
            c[j] = load<std::int64_t>(fv.at(f, j));
            if (c[j] < 0 || c[j] >= n) {
                raise(PyExc_ValueError, "index out of range");
                return false;
            }
        }
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) {
            raise(PyExc_ValueError, "a triangle has a corner twice");
            return false;
        }
        mesh.faces[f] = {static_cast<std::uint32_t>(c[0]), static_cast<std::uint32_t>(c[1]),
                         static_cast<std::uint32_t>(c[2])};
    }
    mesh.pairs.resize(static_cast<std::size_t>(k));
    for (npy_intp r = 0; r < k; ++r) {
        const std::int64_t v = load<std::int64_t>(qv.at(r, 0)), w = load<std::int64_t>(qv.at(r, 1));
        if (v < 0 || v >= n || w < 0 || w >= n) {
            raise(PyExc_ValueError, "index out of range");
            return false;
        }
        const auto lo = static_cast<std::uint64_t>(std::min(v, w)), hi = static_cast<std::uint64_t>(std::max(v, w));
        mesh.pairs[r] = (hi << 32) | lo;
    }
    const ArrayView& xv = in.fixed.view;
    mesh.fixed.resize(static_cast<std::size_t>(xv.shape[0]));
    for (npy_intp i = 0; i < xv.shape[0]; ++i) mesh.fixed[i] = load<std::uint8_t>(xv.at(i)) != 0 ? 1 : 0;
    return true;
}

PyObject* collapse_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        CollapseArgs in;
        if (!collapse_params.parse(args, nargs, kwnames, in)) return nullptr;
        DotMode mode;
        if (!check_dot(in.dot, mode)) return nullptr;
        CollapseInput mesh;
        if (!read_mesh(in, mesh)) return nullptr;

        CollapseParams params;
        params.lengths = in.lengths;
        params.cosines = in.cosines;
        params.stop_share = in.stop_share;
        params.rounds = in.rounds;
        params.passes = in.passes;
        params.dot = mode;
        PyHooks hooks;
        CollapseCallbacks callbacks;
        callbacks.check = hooks.check(in.check);
        callbacks.permutation = hooks.permutation(in.permutation);
        callbacks.tolerated = hooks.tolerated(in.tolerated);

        PoolHandle pool;
        if (!take_collapse_pool(in.threads, pool)) return nullptr;
        std::optional<CollapseResult> result;
        const bool ran = run_released_in(pool, [&] { result = collapse_rounds(std::move(mesh), params, callbacks); });
        if (!ran) return nullptr;
        if (hooks.failed()) return hooks.raise();
        if (!result) return raise(PyExc_SystemError, "the collapse ended without its result");

        std::vector<std::int64_t> target(result->target.begin(), result->target.end());
        Ref points = result_array(std::move(result->points));
        if (!points) return nullptr;
        Ref faces = result_array(std::move(result->faces));
        if (!faces) return nullptr;
        Ref targets = result_array(std::move(target));
        if (!targets) return nullptr;
        Ref rounds(PyLong_FromUnsignedLongLong(result->rounds_done));
        if (!rounds) return nullptr;
        return PyTuple_Pack(4, points.get(), faces.get(), targets.get(), rounds.get());
    });
}


PyMethodDef collapse_edges_def = {
    "collapse_edges", fastcall_entry(collapse_edges), METH_FASTCALL | METH_KEYWORDS,
    "collapse_edges(points, faces, pairs, fixed, lengths, cosines, stop_share, rounds, passes, dot, check, "
    "permutation, tolerated=None, threads=0)\n--\n\n"
    "isoremesh._collapse: (points, faces, target, rounds); see the module's notes.\n"
    "lengths: (min_length, max_length ** 2, FLAT_TRIANGLE * max_length ** 2); cosines:\n"
    "(FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN); dot: how numpy's einsum adds (\"plain\",\n"
    "\"fused\" or \"lanes\"); threads: 0 for all cores, else at most that many (the result\n"
    "is the same). The GIL is released but for the callbacks. ValueError for a mesh it does not take\n"
    "(a triangle with a corner twice, an index out of range, a point not finite)."};

}  // namespace

bool register_collapse(PyObject* module) {
    return module_add_function(module, &collapse_edges_def) && module_add_function(module, &collapse_arithmetic_def);
}

}  // namespace qn
