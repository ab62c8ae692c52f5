// The Python face of spread_parts: checks of n and the faces, then the
// labels spread with the GIL released, on the calling thread.
#include "face.hpp"
#include "mesh_readers.hpp"
#include "module.hpp"
#include "parts.hpp"
#include "pools.hpp"

#include <cstdint>
#include <vector>

namespace qn {

namespace {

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

PyObject* spread_parts_body(SpreadArgs& in) {
    std::vector<Face> faces;
    if (!read_spread_faces(in.faces, in.n, faces)) return nullptr;
    std::vector<std::int64_t> labels = copy1<std::int64_t>(in.parts);
    if (!run_released(0, [&] { spread_parts(faces, labels, in.n); })) return nullptr;
    return result_array(std::move(labels)).release();
}

}  // namespace

PyMethodDef spread_parts_def = {
    "spread_parts", fastcall_entry(face<spread_params, spread_parts_body>), METH_FASTCALL | METH_KEYWORDS,
    "spread_parts(faces, parts, n)\n--\n\n"
    "Features.spread: the parts (int64) of all n vertices, those from parts.len() on\n"
    "new (see spread)."};

}  // namespace qn
