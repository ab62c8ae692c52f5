// The Python face of the crossings unit: crossing_pairs, crossing_tests and
// dot3.
#include "args.hpp"
#include "arrays.hpp"
#include "crossing_search.hpp"
#include "crossings.hpp"
#include "module.hpp"
#include "pools.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace qn {

namespace {

// (k, 3, 3) float64, corner-major, into rows of nine values, through the
// strides.
std::optional<std::vector<Triangle9>> rows33(const ArrayArg& array, const char* name) {
    const ArrayView& v = array.view;
    // The caller has already asked for three dimensions, so both of these extents exist. The
    // number of triangles is free and may be zero.
    if (v.shape[1] != 3 || v.shape[2] != 3) {
        raise(PyExc_ValueError, std::string(name) + " must be (k, 3, 3)");
        return std::nullopt;
    }
    std::vector<Triangle9> rows(static_cast<std::size_t>(v.shape[0]));
    // Corner c and coordinate x land at 3 * c + x, so y of the last corner is value 7. This is the
    // layout the search uses for its corners as well.
    for (npy_intp i = 0; i < v.shape[0]; ++i)
        for (npy_intp c = 0; c < 3; ++c)
            for (npy_intp x = 0; x < 3; ++x) rows[i][3 * c + x] = load<double>(v.at(i, c, x));
    return rows;
}

// The closing number is how many arguments must be given; those after it have the defaults shown
// in the docstrings. So threads and fused may be left out here, and only fused in the two below.
const Signature crossing_pairs_sig("crossing_pairs", {"points", "faces", "threads", "fused"}, 2);
const Signature crossing_tests_sig("crossing_tests", {"tri_a", "tri_b", "scale", "fused"}, 3);
const Signature dot3_sig("dot3", {"a", "b", "fused"}, 2);

const char* crossing_error_message(CrossingError code) {
    switch (code) {
    case CrossingError::MISSING_POINT:
        return "a face names a point that is not there";
    case CrossingError::NOT_FINITE:
        return "a corner or a triangle's size is not finite";
    case CrossingError::TOO_MANY:
        // Leaves the switch for the shared return at the end, which also gives the function a
        // value on every path. Without a default label, a compiler can warn when an enumerator is
        // added and not handled.
        break;
    }
    return "too many triangles or points";
}

PyObject* crossing_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[4];
        if (!unpack(crossing_pairs_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg points_arg, faces_arg;
        // Zero asks for all cores and is also the documented default.
        std::uint64_t threads = 0;
        bool fused = false;
        if (!arg_array(raw[0], "points", 2, NPY_FLOAT64, points_arg) ||
            !arg_array(raw[1], "faces", 2, NPY_INT64, faces_arg) || !arg_threads(raw[2], threads) ||
            !arg_bool(raw[3], "fused", fused, false))
            return nullptr;
        // Conversion needs Python objects and may raise, so it is finished before the search
        // begins.
        auto points = rows3<double>(points_arg, "points");
        if (!points) return nullptr;
        auto faces = rows3<std::int64_t>(faces_arg, "faces");
        if (!faces) return nullptr;
        CrossingOutcome outcome;
        // The GIL is released inside, so the lambda must not touch Python: it reads the converted
        // rows and writes `outcome`, which both outlive the call. A bad face is therefore only
        // recorded in `outcome` and becomes a ValueError after the call returns.
        if (!run_released(threads, [&] { outcome = crossing_pairs_work(*points, *faces, fused); })) return nullptr;
        if (outcome.error) return raise(PyExc_ValueError, crossing_error_message(*outcome.error));
        // release() passes the new array's reference on to the caller. With no pairs found the
        // vector is empty, which is a normal result and not an error.
        return result_array(std::move(outcome.pairs)).release();
    });
}

// Runs the exact tests on pairs given by the caller, without boxes, tree or the choice of which
// triangle goes first, so each test can be compared on its own. Unlike crossing_pairs it doesn't
// go through run_released.
PyObject* crossing_tests(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[4];
        if (!unpack(crossing_tests_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg tri_a, tri_b, scale_arg;
        bool fused = false;
        if (!arg_array(raw[0], "tri_a", 3, NPY_FLOAT64, tri_a) ||
            !arg_array(raw[1], "tri_b", 3, NPY_FLOAT64, tri_b) ||
            !arg_array(raw[2], "scale", 1, NPY_FLOAT64, scale_arg) ||
            !arg_bool(raw[3], "fused", fused, false))
            return nullptr;
        auto a = rows33(tri_a, "tri_a");
        if (!a) return nullptr;
        auto b = rows33(tri_b, "tri_b");
        if (!b) return nullptr;
        std::vector<double> scale = copy1<double>(scale_arg);
        // Element i of all three belongs to the same pair, so the lengths must agree before
        // pair_tests walks them together.
        if (a->size() != b->size() || a->size() != scale.size())
            return raise(PyExc_ValueError, "tri_a, tri_b and scale must be as long");
        // One byte per pair, with a bit for each test: 5 means an edge hit and a transversal
        // crossing but no coplanar overlap.
        std::vector<std::uint8_t> bits(a->size());
        pair_tests(*a, *b, scale, fused, bits);
        return result_array(std::move(bits)).release();
    });
}

PyObject* dot3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[3];
        if (!unpack(dot3_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg a_arg, b_arg;
        bool fused = false;
        if (!arg_array(raw[0], "a", 2, NPY_FLOAT64, a_arg) || !arg_array(raw[1], "b", 2, NPY_FLOAT64, b_arg) ||
            !arg_bool(raw[2], "fused", fused, false))
            return nullptr;
        // Both shapes are checked before the rows are viewed as threes. The length check that
        // follows matters as much, since `out` is sized from a alone.
        if (!check_rows3(a_arg, "a") || !check_rows3(b_arg, "b")) return nullptr;
        if (a_arg.len(0) != b_arg.len(0)) return raise(PyExc_ValueError, "a and b must be as long");
        std::vector<double> out(static_cast<std::size_t>(a_arg.len(0)));
        dot_rows(strided_rows<double>(a_arg), strided_rows<double>(b_arg), fused, out);
        return result_array(std::move(out)).release();
    });
}

}  // namespace

// The three definitions stand outside the unnamed namespace, so they have external linkage and can
// be registered from another source file. The functions they point to stay private to this one.
PyMethodDef crossing_pairs_def = {
    "crossing_pairs", fastcall_entry(crossing_pairs),
    METH_FASTCALL | METH_KEYWORDS,
    "crossing_pairs(points, faces, threads=0, fused=False)\n--\n\n"
    "crossing_pairs(points (n, 3) float64, faces (m, 3) int64, threads=0, fused=False) ->\n"
    "(k, 2) int64: the pairs of triangles that cross or overlap, as\n"
    "quorel.printcheck._find_crossing_pairs finds them (lower id first, sorted). threads: 0\n"
    "for all cores. fused: NumPy's dot products of three fuse their last multiply-add (see\n"
    "the module's notes). ValueError for a face naming no point, or a corner or size that is\n"
    "not finite (printcheck searches those itself). The GIL is released while it works."};

PyMethodDef crossing_tests_def = {
    "crossing_tests", fastcall_entry(crossing_tests),
    METH_FASTCALL | METH_KEYWORDS,
    "crossing_tests(tri_a, tri_b, scale, fused=False)\n--\n\n"
    "crossing_tests(tri_a (k, 3, 3), tri_b (k, 3, 3), scale (k,), fused=False) -> (k,)\n"
    "uint8: each pair's exact tests, 1 for the six edge hits (_pairwise_hits both ways),\n"
    "2 for _coplanar_overlaps(tri_a, tri_b), 4 for _transversal_crossings. For tests."};

PyMethodDef dot3_def = {
    "dot3", fastcall_entry(dot3), METH_FASTCALL | METH_KEYWORDS,
    "dot3(a, b, fused=False)\n--\n\n"
    "dot3(a (k, 3), b (k, 3), fused=False) -> (k,): np.einsum(\"ij,ij->i\", a, b) as the\n"
    "crossing tests compute it (quorel.fastcrossings compares the two to pick `fused`)."};

}  // namespace qn
