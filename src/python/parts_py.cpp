// The Python face of spread_parts: checks of n and the faces, then the
// labels spread with the GIL released, on the calling thread.
#include "args.hpp"
#include "arrays.hpp"
#include "module.hpp"
#include "parts.hpp"
#include "pools.hpp"

#include <cstdint>
#include <vector>

namespace qn {

namespace {

constexpr std::uint64_t MAX_POINTS = 2147483647;  // 2^31 - 1
constexpr std::uint64_t MAX_FACES = 2147483647;

struct SpreadArgs {
    ArrayArg faces;
    ArrayArg parts;
    std::uint64_t n = 0;
};
const Parameters<SpreadArgs, 3> spread_params("spread_parts", 3, {
    param<&SpreadArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&SpreadArgs::parts, to_array_of<1, NPY_INT64>>("parts"),
    param<&SpreadArgs::n, to_size>("n"),
});

// The faces as point rows, every corner checked against n in row order.
bool read_spread_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& faces) {
    const ArrayView& v = array.view;
    if (v.shape[1] != 3 || static_cast<std::uint64_t>(v.shape[0]) > MAX_FACES) {
        raise(PyExc_ValueError, "faces (m, 3) wanted");
        return false;
    }
    faces.resize(static_cast<std::size_t>(v.shape[0]));
    for (npy_intp i = 0; i < v.shape[0]; ++i)
        for (int k = 0; k < 3; ++k) {
            // A negative corner reads as a huge unsigned one.
            const auto corner = static_cast<std::uint64_t>(load<std::int64_t>(v.at(i, k)));
            if (corner >= n) {
                raise(PyExc_ValueError, "index out of range");
                return false;
            }
            faces[i][k] = static_cast<std::uint32_t>(corner);
        }
    return true;
}

PyObject* spread_parts_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        SpreadArgs in;
        if (!spread_params.parse(args, nargs, kwnames, in)) return nullptr;
        if (in.n > MAX_POINTS) return raise(PyExc_ValueError, "too large");
        std::vector<Face> faces;
        if (!read_spread_faces(in.faces, in.n, faces)) return nullptr;
        std::vector<std::int64_t> labels = copy1<std::int64_t>(in.parts);
        in.faces.borrow.release();
        in.parts.borrow.release();
        if (!run_released(0, [&] { spread_parts(faces, labels, in.n); })) return nullptr;
        return result_array(std::move(labels)).release();
    });
}

}  // namespace

PyMethodDef spread_parts_def = {
    "spread_parts", fastcall_entry(spread_parts_py), METH_FASTCALL | METH_KEYWORDS,
    "spread_parts(faces, parts, n)\n--\n\n"
    "Features.spread: the parts (int64) of all n vertices, those from parts.len() on\n"
    "new (see spread)."};

}  // namespace qn
