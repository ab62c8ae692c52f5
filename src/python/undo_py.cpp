// The Python face of undo_turns: undo_turned.
#include "args.hpp"
#include "arrays.hpp"
#include "isoremesh_py.hpp"
#include "module.hpp"
#include "undo.hpp"

#include <string>
#include <vector>

namespace qn {

namespace {

struct UndoTurnedArgs {
    ArrayArg before, after, faces, joined;
    std::array<double, 2> cosines{};
    double flat = 0.0;
    std::string dot;
    std::uint64_t threads = 0;
};
const Parameters<UndoTurnedArgs, 8> undo_turned_params("undo_turned", 7, {
    param<&UndoTurnedArgs::before, to_array_of<2, NPY_FLOAT64>>("before"),
    param<&UndoTurnedArgs::after, to_array_of<2, NPY_FLOAT64>>("after"),
    param<&UndoTurnedArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&UndoTurnedArgs::joined, to_array_of<2, NPY_INT64>>("joined"),
    param<&UndoTurnedArgs::cosines, to_floats<2>>("cosines"),
    param<&UndoTurnedArgs::flat, to_double>("flat"),
    param<&UndoTurnedArgs::dot, to_string>("dot"),
    param<&UndoTurnedArgs::threads, to_size>("threads"),
});

// The (first, second) rows of `joined`, both below m.
std::optional<std::vector<FacePair>> read_joined(const ArrayArg& array, std::size_t m) {
    const ArrayView& v = array.view;
    if (v.shape[1] != 2) return raise(PyExc_ValueError, "joined (k, 2) wanted"), std::nullopt;
    std::vector<FacePair> rows(static_cast<std::size_t>(v.shape[0]));
    for (npy_intp i = 0; i < v.shape[0]; ++i) {
        std::uint32_t ends[2];
        for (int k = 0; k < 2; ++k) {
            const auto t = static_cast<std::uint64_t>(load<std::int64_t>(v.at(i, k)));
            if (t >= m) return raise(PyExc_ValueError, "triangle index out of range"), std::nullopt;
            ends[k] = static_cast<std::uint32_t>(t);
        }
        rows[i] = face_pair(ends[0], ends[1]);
    }
    return rows;
}

PyObject* undo_turned_body(UndoTurnedArgs& a) {
    RelaxParams params{a.cosines, a.flat, 0.0, DotMode::PLAIN};
    if (!check_dot(a.dot, params.dot)) return nullptr;
    std::vector<Vec3> before, after;
    std::vector<Face> faces;
    if (!read_points(a.before, before) || !read_faces(a.faces, before.size(), faces) || !read_points(a.after, after))
        return nullptr;
    if (after.size() != before.size()) return raise(PyExc_ValueError, "as many points after as before wanted");
    auto joined = read_joined(a.joined, faces.size());
    if (!joined) return nullptr;
    PoolHandle pool;
    if (!take_collapse_pool(a.threads, pool)) return nullptr;
    std::vector<Vec3> out;
    if (!run_released_in(pool, [&] { out = undo_turns(before, std::move(after), faces, *joined, params); }))
        return nullptr;
    return result_array(std::move(out)).release();
}

PyObject* undo_turned(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        UndoTurnedArgs a;
        if (!undo_turned_params.parse(args, nargs, kwnames, a)) return nullptr;
        return undo_turned_body(a);
    });
}

}  // namespace

PyMethodDef undo_turned_def = {
    "undo_turned", fastcall_entry(undo_turned), METH_FASTCALL | METH_KEYWORDS,
    "undo_turned(before, after, faces, joined, cosines, flat, dot, threads=0)\n--\n\n"
    "isoremesh._undo_turns with joined given: after, with the moves undone that turn or\n"
    "fold triangles (see undo_turns)."};

}  // namespace qn
