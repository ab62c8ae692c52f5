// The Python face of undo_turns: undo_turned.
#include "face.hpp"
#include "mesh_readers.hpp"
#include "module.hpp"
#include "pools.hpp"
#include "undo.hpp"

#include <string>
#include <vector>

namespace qn {

namespace {

// Only threads may be left out, and then stays 0.
struct UndoTurnedArgs {
    ArrayArg before, after, faces, joined;
    RelaxParams params;  // weight unused
    std::string dot;
    std::uint64_t threads = 0;
};
const Parameters<UndoTurnedArgs, 8> undo_turned_params("undo_turned", 7, {
    param<&UndoTurnedArgs::before, to_array_of<2, NPY_FLOAT64>>("before"),
    param<&UndoTurnedArgs::after, to_array_of<2, NPY_FLOAT64>>("after"),
    param<&UndoTurnedArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&UndoTurnedArgs::joined, to_array_of<2, NPY_INT64>>("joined"),
    param<&UndoTurnedArgs::params, &RelaxParams::cosines, to_floats<2>>("cosines"),
    param<&UndoTurnedArgs::params, &RelaxParams::flat, to_double>("flat"),
    param<&UndoTurnedArgs::dot, to_string>("dot"),
    param<&UndoTurnedArgs::threads, to_size>("threads"),
});

PyObject* undo_turned_body(UndoTurnedArgs& a) {
    if (!check_dot(a.dot, a.params.dot)) return nullptr;
    std::vector<Vec3> before, after;
    std::vector<Face> faces;
    // The order matters: the face ids are checked against the number of points in before, so
    // before is read first, and || stops at the first reader that fails.
    if (!read_points(a.before, before) || !read_faces(a.faces, before.size(), faces) || !read_points(a.after, after))
        return nullptr;
    // The face ids were checked against before alone; equal sizes make them valid for after as
    // well. With 4 points before, 3 or 5 after raise ValueError.
    if (after.size() != before.size()) return raise(PyExc_ValueError, "as many points after as before wanted");
    auto joined = read_joined(a.joined, faces.size());
    if (!joined) return nullptr;
    PoolHandle pool;
    if (!take_collapse_pool(a.threads, pool)) return nullptr;
    // undo_turns works on after in place; before, faces and joined have to stay alive until the
    // run ends.
    if (!run_released_in(pool, [&] { undo_turns(before, after, faces, *joined, a.params); })) return nullptr;
    // release hands the one reference to the caller; a failed array stays null.
    return result_array(std::move(after)).release();
}

}  // namespace

PyMethodDef undo_turned_def = {
    "undo_turned", fastcall_entry(face<undo_turned_params, undo_turned_body>), METH_FASTCALL | METH_KEYWORDS,
    "undo_turned(before, after, faces, joined, cosines, flat, dot, threads=0)\n--\n\n"
    "isoremesh._undo_turns with joined given: after, with the moves undone that turn or\n"
    "fold triangles (see undo_turns)."};

}  // namespace qn
