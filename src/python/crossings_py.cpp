// The Python face of the crossings unit: crossing_pairs, crossing_tests and
// dot3.
#include "face.hpp"
#include "arrays.hpp"
#include "crossing_search.hpp"
#include "crossings.hpp"
#include "module.hpp"
#include "pools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qn {

namespace {

// (k, 3, 3) float64, corner-major, into rows of nine values, through the
// strides.
std::optional<std::vector<Triangle9>> rows33(const ArrayArg& array, const char* name) {
    const ArrayView& v = array.view;
    // Only the last two axes need a check, as the converter has already insisted on three
    // dimensions. Any k is accepted, including 0.
    if (v.shape[1] != 3 || v.shape[2] != 3) {
        raise(PyExc_ValueError, std::string(name) + " must be (k, 3, 3)");
        return std::nullopt;
    }
    std::vector<Triangle9> rows(static_cast<std::size_t>(v.shape[0]));
    // Corner c, coordinate x lands in slot 3 * c + x, so corner 2's y (c = 2, x = 1) goes to slot
    // 7.
    for (npy_intp i = 0; i < v.shape[0]; ++i)
        for (npy_intp c = 0; c < 3; ++c)
            for (npy_intp x = 0; x < 3; ++x) rows[i][3 * c + x] = load<double>(v.at(i, c, x));
    return rows;
}

struct CrossingPairsArgs {
    ArrayArg points, faces;
    std::uint64_t threads = 0;
    bool fused = false;
};
const Parameters<CrossingPairsArgs, 4> crossing_pairs_params("crossing_pairs", 2, {
    param<&CrossingPairsArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&CrossingPairsArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&CrossingPairsArgs::threads, to_size>("threads"),
    param<&CrossingPairsArgs::fused, to_bool>("fused"),
});

// tri_a, tri_b and scale describe pairs: entry i of each belongs to pair i. The converters check
// only dimensions and dtype, so the body compares the lengths.
struct CrossingTestsArgs {
    ArrayArg tri_a, tri_b, scale;
    bool fused = false;
};
const Parameters<CrossingTestsArgs, 4> crossing_tests_params("crossing_tests", 3, {
    param<&CrossingTestsArgs::tri_a, to_array_of<3, NPY_FLOAT64>>("tri_a"),
    param<&CrossingTestsArgs::tri_b, to_array_of<3, NPY_FLOAT64>>("tri_b"),
    param<&CrossingTestsArgs::scale, to_array_of<1, NPY_FLOAT64>>("scale"),
    param<&CrossingTestsArgs::fused, to_bool>("fused"),
});

struct Dot3Args {
    ArrayArg a, b;
    bool fused = false;
};
const Parameters<Dot3Args, 3> dot3_params("dot3", 2, {
    param<&Dot3Args::a, to_array_of<2, NPY_FLOAT64>>("a"),
    param<&Dot3Args::b, to_array_of<2, NPY_FLOAT64>>("b"),
    param<&Dot3Args::fused, to_bool>("fused"),
});

const ErrorText crossing_errors[] = {
    {&PyExc_ValueError, "a face names a point that is not there"},
    {&PyExc_ValueError, "a corner or a triangle's size is not finite"},
    {&PyExc_ValueError, "too many triangles or points"},
};

// The rows of an (n, 3) array, copied in parallel pieces on the current
// pool into buffers not zeroed first.
template <class T>
BulkVector<Row3<T>> copy_rows(const ArrayArg& array) {
    // The slots hold no defined values until the copy below has written them, and it covers every
    // row.
    BulkVector<Row3<T>> rows(static_cast<std::size_t>(array.view.shape[0]));
    copy_rows3_parallel(array.view, rows.data());
    return rows;
}

// The faces' rows as 32-bit corner ids, copied in parallel pieces on the
// current pool into a buffer not zeroed first, half the size of the
// rows themselves: an index outside [0, 2^32) becomes UINT32_MAX, which
// names no point either, so the search reports the same face as missing.
BulkVector<FaceRow> face_ids(const ArrayArg& array) {
    const ArrayView& whole = array.view;
    const auto n = static_cast<std::size_t>(whole.shape[0]);
    BulkVector<FaceRow> ids(n);
    // Each piece writes only ids[lo, hi), so the pieces need no lock. The array is read without
    // the GIL, under the borrow that the caller's arguments hold.
    parallel_for(0, n, COPY_PIECE, [&](std::size_t lo, std::size_t hi) {
        // 256 rows of three 8-byte values take 6144 bytes, which fit on a worker's stack.
        constexpr std::size_t BLOCK = 256;  // rows through the cache at a time
        Row3<std::int64_t> block[BLOCK];
        for (std::size_t b = lo; b < hi; b += BLOCK) {
            // Cuts the last block short: for lo = 0 and hi = 300 the blocks are [0, 256) and [256,
            // 300).
            const std::size_t e = std::min(hi, b + BLOCK);
            copy_rows3(row_range(whole, b, e), block);
            for (std::size_t i = b; i < e; ++i)
                for (int k = 0; k < 3; ++k) {
                    const std::int64_t v = block[i - b][k];
                    // The range test has to come before the cast, which keeps only the low 32
                    // bits: 4294967301 would turn into 5 and could name a real point. Here it
                    // becomes UINT32_MAX, as does -1.
                    ids[i][k] = v >= 0 && v <= std::int64_t{UINT32_MAX} ? static_cast<std::uint32_t>(v) : UINT32_MAX;
                }
        }
    });
    return ids;
}

// The shapes are checked while the GIL is held, since a refusal raises an exception. Copying and
// searching then share one released run, and the pairs become the result array after it.
PyObject* crossing_pairs_body(CrossingPairsArgs& a) {
    if (!check_rows3(a.points, "points") || !check_rows3(a.faces, "faces")) return nullptr;
    CrossingOutcome outcome;
    if (!run_released(a.threads, [&] {
            // Both copies are local to the lambda, so they are freed before the result array is
            // made. They are made inside the run because they use its current pool.
            const BulkVector<PointRow> points = copy_rows<double>(a.points);
            const BulkVector<FaceRow> faces = face_ids(a.faces);
            outcome = crossing_pairs_work(points, faces, a.fused);
        }))
        return nullptr;
    if (raised(crossing_errors, outcome.error)) return nullptr;
    // release() passes the only reference to the caller. If the array could not be made, this
    // returns null with the exception set.
    return result_array(std::move(outcome.pairs)).release();
}

// Copies all three inputs, then tests the pairs on the calling thread with the GIL held.
PyObject* crossing_tests_body(CrossingTestsArgs& in) {
    auto a = rows33(in.tri_a, "tri_a");
    if (!a) return nullptr;
    auto b = rows33(in.tri_b, "tri_b");
    if (!b) return nullptr;
    std::vector<double> scale = copy1<double>(in.scale);
    // Checked before pair_tests, which is handed the three as parallel lists.
    if (a->size() != b->size() || a->size() != scale.size())
        return raise(PyExc_ValueError, "tri_a, tri_b and scale must be as long");
    // One byte per pair, in which the tests named in the docstring are separate bits: 5 is 1 + 4,
    // an edge hit and a transversal crossing.
    std::vector<std::uint8_t> bits(a->size());
    pair_tests(*a, *b, scale, in.fused, bits);
    return result_array(std::move(bits)).release();
}

// Reads both arrays in place through their strides, without a copy, so the borrows in `in` must
// last until dot_rows is done.
PyObject* dot3_body(Dot3Args& in) {
    if (!check_rows3(in.a, "a") || !check_rows3(in.b, "b")) return nullptr;
    // dot_rows pairs row i of a with row i of b, so the counts must be equal. Two empty arrays
    // give an empty result.
    if (in.a.len(0) != in.b.len(0)) return raise(PyExc_ValueError, "a and b must be as long");
    std::vector<double> out(static_cast<std::size_t>(in.a.len(0)));
    dot_rows(strided_rows<double>(in.a), strided_rows<double>(in.b), in.fused, out);
    return result_array(std::move(out)).release();
}

}  // namespace

// This definition and the two below stand outside the unnamed namespace, which gives them external
// linkage, so other units can refer to them.
PyMethodDef crossing_pairs_def = {
    "crossing_pairs", fastcall_entry(face<crossing_pairs_params, crossing_pairs_body>),
    METH_FASTCALL | METH_KEYWORDS,
    "crossing_pairs(points, faces, threads=0, fused=False)\n--\n\n"
    "crossing_pairs(points (n, 3) float64, faces (m, 3) int64, threads=0, fused=False) ->\n"
    "(k, 2) int64: the pairs of triangles that cross or overlap, as\n"
    "quorel.printcheck._find_crossing_pairs finds them (lower id first, sorted). threads: 0\n"
    "for all cores. fused: NumPy's dot products of three fuse their last multiply-add (see\n"
    "the module's notes). ValueError for a face naming no point, or a corner or size that is\n"
    "not finite (printcheck searches those itself). The GIL is released while it works."};

// The table and the body given to face must use the same argument struct, as the one fills what
// the other reads.
PyMethodDef crossing_tests_def = {
    "crossing_tests", fastcall_entry(face<crossing_tests_params, crossing_tests_body>),
    METH_FASTCALL | METH_KEYWORDS,
    "crossing_tests(tri_a, tri_b, scale, fused=False)\n--\n\n"
    "crossing_tests(tri_a (k, 3, 3), tri_b (k, 3, 3), scale (k,), fused=False) -> (k,)\n"
    "uint8: each pair's exact tests, 1 for the six edge hits (_pairwise_hits both ways),\n"
    "2 for _coplanar_overlaps(tri_a, tri_b), 4 for _transversal_crossings. For tests."};

PyMethodDef dot3_def = {
    "dot3", fastcall_entry(face<dot3_params, dot3_body>), METH_FASTCALL | METH_KEYWORDS,
    "dot3(a, b, fused=False)\n--\n\n"
    "dot3(a (k, 3), b (k, 3), fused=False) -> (k,): np.einsum(\"ij,ij->i\", a, b) as the\n"
    "crossing tests compute it (quorel.fastcrossings compares the two to pick `fused`)."};

}  // namespace qn
