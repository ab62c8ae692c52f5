// The Python face of the hole-fill crossing tests: class PairMemory and the
// four fill functions.
#include "args.hpp"
#include "arrays.hpp"
#include "fillcross.hpp"
#include "module.hpp"
#include "pools.hpp"

namespace qn {

namespace {

// Called with the GIL held, after the released work is over. The default case takes every value
// other than the first two, so a new FillError member would be reported with the shared-edge
// message until it gets a case of its own.
PyObject* raise_fill_error(FillError error) {
    switch (error) {
    case FillError::MISSING_POINT:
        return raise(PyExc_IndexError, "a triangle names a point that is not there");
    case FillError::NOT_FINITE:
        return raise(PyExc_ValueError, "a corner is not finite");
    default:
        return raise(PyExc_ValueError, "two patch triangles share an edge twice");
    }
}

// --- PairMemory -------------------------------------------------------------

struct PairMemoryState {
    // Guards map, which the counting code uses without the GIL. A thread that holds this mutex
    // must not wait for the GIL: pair_memory_length waits for the mutex with the GIL held, and the
    // two would block each other for good.
    std::mutex mutex;
    PairMap map;
};

// Python allocates this struct as raw bytes and runs no C++ constructors, so the mutex and the map
// sit behind a pointer that pair_memory_new fills with new and pair_memory_dealloc deletes. The
// object is the sole owner of its state.
struct PairMemoryObject {
    PyObject_HEAD
    PairMemoryState* state;
};

// The empty name list means the constructor takes no arguments, so a memory starts out empty and
// is filled by passing it to fill_crossing_counts.
const Signature pair_memory_sig("PairMemory", {}, 0);

PyObject* pair_memory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[1];
        if (!unpack(pair_memory_sig, args, kwargs, raw)) return nullptr;
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        Ref self(alloc(type, 0));
        if (!self) return nullptr;
        auto* memory = reinterpret_cast<PairMemoryObject*>(self.get());
        // The pointer is null until new succeeds. If new throws, self is dropped during unwinding
        // and pair_memory_dealloc deletes a null pointer, which does nothing.
        memory->state = nullptr;
        memory->state = new PairMemoryState;
        return self.release();
    });
}

// Takes no lock: a running count has the object as an argument, which its caller keeps alive for
// the length of the call, so no count can still be using the state here.
void pair_memory_dealloc(PyObject* self) {
    // Read before the object is freed, since the type is needed afterwards for the last decref.
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<PairMemoryObject*>(self)->state;
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    // The type is made from a spec, so each instance holds a reference to it. That reference goes
    // last, after the free slot fetched from the type has run.
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Waits for a running count with this memory: the count holds the mutex only
// while the GIL is released and lets go of it before taking the GIL back.
Py_ssize_t pair_memory_length(PyObject* self) {
    PairMemoryState* state = reinterpret_cast<PairMemoryObject*>(self)->state;
    std::size_t size = 0;
    // Locking a std::mutex can throw, and the interpreter calls this slot from C, so the exception
    // has to end here as a Python error with -1 returned.
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        size = state->map.size();
    } catch (const std::exception& e) {
        raise(PyExc_SystemError, e.what());
        return -1;
    }
    // Py_ssize_t is signed, so a larger size would turn negative in the cast, and -1 would read as
    // an error with no exception set.
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetNone(PyExc_OverflowError);
        return -1;
    }
    return static_cast<Py_ssize_t>(size);
}

// Python takes the part before the "--" line as the signature it shows for the class, and the rest
// as the docstring, so that layout must stay.
char pair_memory_doc[] =
    "PairMemory()\n--\n\nThe pairs fill._crossing_counts has tested, and their answers (its `known`).";

// Py_mp_length is what makes len(memory) work. The zero entry ends the list and must stay last.
PyType_Slot pair_memory_slots[] = {
    {Py_tp_doc, pair_memory_doc},
    {Py_tp_new, reinterpret_cast<void*>(pair_memory_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pair_memory_dealloc)},
    {Py_mp_length, reinterpret_cast<void*>(pair_memory_length)},
    {0, nullptr},
};

// Without the base type flag Python code cannot subclass PairMemory. The state holds no Python
// objects, so the type does without garbage collector support.
PyType_Spec pair_memory_spec = {
    "quorel_native.PairMemory",
    static_cast<int>(sizeof(PairMemoryObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    pair_memory_slots,
};

// Both the registration and the type check in fill_crossing_counts come through this one static
// pointer, so they speak of the same class. Null means failure, and both callers test for it.
PyObject* pair_memory_type() {
    static PyObject* type = nullptr;
    return class_object(&pair_memory_spec, &type);
}

// --- the functions ------------------------------------------------------------

std::span<const FillPoint> point_span(const std::vector<Row3<double>>& rows) { return {rows.data(), rows.size()}; }
// A view, not a copy: the vector must outlive the span and must not be resized while the span is
// in use. The callers keep their vectors as locals until the work has returned.
std::span<const FillIds> id_span(const std::vector<Row3<std::int64_t>>& rows) { return {rows.data(), rows.size()}; }

// A name's position here is its index in raw, so the size of raw and the indices in the matching
// function must change along with the list. The last number counts the leading required names:
// fill_untangle has 4 of 6, which leaves threads and fused optional.
const Signature mask_sig("fill_crossing_mask", {"points", "patch", "others", "stop_at_first", "threads", "fused"}, 3);
const Signature counts_sig("fill_crossing_counts", {"points", "triangles", "others", "memory", "fused"}, 3);
const Signature untangle_sig("fill_untangle", {"points", "patch", "nearby", "mesh_edges", "threads", "fused"}, 4);
const Signature hits_sig("fill_segment_hits", {"p0", "p1", "triangles", "fused"}, 3);

PyObject* fill_crossing_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[6];
        if (!unpack(mask_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg points_arg, patch_arg, others_arg;
        bool stop_at_first = false, fused = false;
        std::uint64_t threads = 0;
        // The chain stops at the first argument that fails, so with several bad arguments the
        // leftmost one is reported.
        if (!arg_array(raw[0], "points", 2, NPY_FLOAT64, points_arg) ||
            !arg_array(raw[1], "patch", 2, NPY_INT64, patch_arg) ||
            !arg_array(raw[2], "others", 2, NPY_INT64, others_arg) ||
            !arg_bool(raw[3], "stop_at_first", stop_at_first, false) || !arg_threads(raw[4], threads) ||
            !arg_bool(raw[5], "fused", fused, false))
            return nullptr;
        // The rows end up in vectors owned by this call, so the work below touches no NumPy memory
        // while other Python threads are free to change the arrays.
        auto points = rows3<double>(points_arg, "points");
        if (!points) return nullptr;
        auto patch = rows3<std::int64_t>(patch_arg, "patch");
        if (!patch) return nullptr;
        auto others = rows3<std::int64_t>(others_arg, "others");
        if (!others) return nullptr;
        std::vector<std::uint8_t> mask;
        // Set inside the lambda but raised after it, because a Python exception cannot be set
        // without the GIL. Empty means success.
        std::optional<FillError> error;
        const bool ran = run_released(threads, [&] {
            error = crossing_mask(point_span(*points), id_span(*patch), id_span(*others), stop_at_first, fused, mask);
        });
        // Tested before error: when the run itself failed, error may still be empty and mask
        // incomplete, so neither may be used.
        if (!ran) return nullptr;
        if (error) return raise_fill_error(*error);
        return result_bool_array(std::move(mask)).release();
    });
}

// Same course as fill_crossing_mask, with an optional PairMemory that carries pairs from one call
// to the next. There is no threads argument, and run_released gets a fixed 0.
PyObject* fill_crossing_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[5];
        if (!unpack(counts_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg points_arg, triangles_arg, others_arg;
        PairMemoryState* memory = nullptr;
        bool fused = false;
        if (!arg_array(raw[0], "points", 2, NPY_FLOAT64, points_arg) ||
            !arg_array(raw[1], "triangles", 2, NPY_INT64, triangles_arg) ||
            !arg_array(raw[2], "others", 2, NPY_INT64, others_arg))
            return nullptr;
        // Null (argument left out) and None both mean counting without a memory.
        if (raw[3] != nullptr && raw[3] != Py_None) {
            PyObject* type = pair_memory_type();
            if (type == nullptr) return nullptr;
            // Must come before the cast below, which would otherwise read a state pointer out of
            // an unrelated object.
            if (!PyObject_TypeCheck(raw[3], reinterpret_cast<PyTypeObject*>(type))) {
                raise_not_instance(raw[3], "PairMemory");
                add_argument_note("memory");
                return nullptr;
            }
            // Borrowed: the argument keeps its object, and so the state, alive until this call
            // returns.
            memory = reinterpret_cast<PairMemoryObject*>(raw[3])->state;
        }
        if (!arg_bool(raw[4], "fused", fused, false)) return nullptr;
        auto points = rows3<double>(points_arg, "points");
        if (!points) return nullptr;
        auto triangles = rows3<std::int64_t>(triangles_arg, "triangles");
        if (!triangles) return nullptr;
        auto others = rows3<std::int64_t>(others_arg, "others");
        if (!others) return nullptr;
        std::vector<std::int64_t> counts;
        std::optional<FillError> error;
        // The memory's mutex is held only while the GIL is released.
        const bool ran = run_released(0, [&] {
            // Stays empty when there is no memory. As a local of the lambda it unlocks when the
            // work ends or throws, which is before the GIL is taken back; moved outside, it could
            // deadlock with len(memory).
            std::unique_lock<std::mutex> lock;
            // Held for the whole count, so two counts sharing a memory run one after the other,
            // while counts with different memories can overlap.
            if (memory != nullptr) lock = std::unique_lock<std::mutex>(memory->mutex);
            PairMap* map = memory != nullptr ? &memory->map : nullptr;
            error = crossing_counts(point_span(*points), id_span(*triangles), id_span(*others), map, fused, counts);
        });
        if (!ran) return nullptr;
        if (error) return raise_fill_error(*error);
        return result_array(std::move(counts)).release();
    });
}

// The patch is both input and output: untangle_rounds gets the vector itself rather than a span,
// and that vector becomes the returned array. The caller's array is left as it was.
PyObject* fill_untangle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[6];
        if (!unpack(untangle_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg points_arg, patch_arg, nearby_arg, edges_arg;
        std::uint64_t threads = 0;
        bool fused = false;
        if (!arg_array(raw[0], "points", 2, NPY_FLOAT64, points_arg) ||
            !arg_array(raw[1], "patch", 2, NPY_INT64, patch_arg) ||
            !arg_array(raw[2], "nearby", 2, NPY_INT64, nearby_arg) ||
            !arg_array(raw[3], "mesh_edges", 1, NPY_INT64, edges_arg) || !arg_threads(raw[4], threads) ||
            !arg_bool(raw[5], "fused", fused, false))
            return nullptr;
        auto points = rows3<double>(points_arg, "points");
        if (!points) return nullptr;
        auto patch = rows3<std::int64_t>(patch_arg, "patch");
        if (!patch) return nullptr;
        auto nearby = rows3<std::int64_t>(nearby_arg, "nearby");
        if (!nearby) return nullptr;
        // 2147483648 points are refused and 2147483647 accepted, so the largest valid point index
        // is 2147483646, which fits a signed 32-bit integer.
        if (points->size() >= (std::size_t{1} << 31)) return raise(PyExc_ValueError, "too many points");
        std::vector<std::int64_t> edges = copy1<std::int64_t>(edges_arg);
        std::optional<FillError> error;
        bool untangled = false;
        const bool ran = run_released(threads, [&] {
            error = untangle_rounds(point_span(*points), *patch, id_span(*nearby), edges, fused, untangled);
        });
        if (!ran) return nullptr;
        if (error) return raise_fill_error(*error);
        Ref rows = result_array(std::move(*patch));
        if (!rows) return nullptr;
        // PyTuple_Pack takes its own references, so rows can drop its own on return and the True
        // or False needs no extra incref.
        return PyTuple_Pack(2, rows.get(), untangled ? Py_True : Py_False);
    });
}

// Unlike the other three functions, this one works with the GIL held and has no FillError to
// report.
PyObject* fill_segment_hits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* raw[4];
        if (!unpack(hits_sig, args, nargs, kwnames, raw)) return nullptr;
        ArrayArg p0_arg, p1_arg, triangles_arg;
        bool fused = false;
        if (!arg_array(raw[0], "p0", 2, NPY_FLOAT64, p0_arg) || !arg_array(raw[1], "p1", 2, NPY_FLOAT64, p1_arg) ||
            !arg_array(raw[2], "triangles", 2, NPY_FLOAT64, triangles_arg) || !arg_bool(raw[3], "fused", fused, false))
            return nullptr;
        auto p0 = rows3<double>(p0_arg, "p0");
        if (!p0) return nullptr;
        auto p1 = rows3<double>(p1_arg, "p1");
        if (!p1) return nullptr;
        const auto k = static_cast<npy_intp>(p0->size());
        // Row i of p0, p1 and triangles belong together, so all three need the same k. With p0 of
        // shape (5, 3), p1 must be (5, 3) and triangles (5, 9), the three corners of a triangle
        // laid end to end.
        if (triangles_arg.len(1) != 9 || triangles_arg.len(0) != k || static_cast<npy_intp>(p1->size()) != k)
            return raise(PyExc_ValueError, "p0, p1 (k, 3) and triangles (k, 9)");
        // One byte per row, sized before the call.
        std::vector<std::uint8_t> hits(p0->size());
        segment_hits(point_span(*p0), point_span(*p1), strided_rows<double>(triangles_arg), fused, hits);
        return result_bool_array(std::move(hits)).release();
    });
}

// Python keeps a pointer to this struct in the function object, so it must have static storage, as
// must the three below. The flags have to match the signature of the functions: an argument array,
// its length and the keyword names.
PyMethodDef fill_crossing_mask_def = {
    "fill_crossing_mask", fastcall_entry(fill_crossing_mask), METH_FASTCALL | METH_KEYWORDS,
    "fill_crossing_mask(points, patch, others, stop_at_first=False, threads=0, fused=False)\n--\n\n"
    "fill_crossing_mask(points (n, 3) float64, patch (k, 3) int64, others (m, 3) int64,\n"
    "stop_at_first=False, threads=0, fused=False) -> (k,) bool: fill._crossing_mask. With\n"
    "stop_at_first, only whether any is True is meant. IndexError for a triangle naming no\n"
    "point, ValueError for a corner that is not finite (NumPy is to do those). The GIL is\n"
    "released while it works."};

PyMethodDef fill_crossing_counts_def = {
    "fill_crossing_counts", fastcall_entry(fill_crossing_counts), METH_FASTCALL | METH_KEYWORDS,
    "fill_crossing_counts(points, triangles, others, memory=None, fused=False)\n--\n\n"
    "fill_crossing_counts(points (n, 3) float64, triangles (k, 3) int64, others (m, 3) int64,\n"
    "memory=None, fused=False) -> (k,) int64: fill._crossing_counts, with a PairMemory as its\n"
    "`known`. IndexError for a triangle naming no point."};

PyMethodDef fill_untangle_def = {
    "fill_untangle", fastcall_entry(fill_untangle), METH_FASTCALL | METH_KEYWORDS,
    "fill_untangle(points, patch, nearby, mesh_edges, threads=0, fused=False)\n--\n\n"
    "fill_untangle(points (n, 3) float64, patch (k, 3) int64, nearby (m, 3) int64, mesh_edges\n"
    "(e,) int64, threads=0, fused=False) -> (patch (k, 3) int64, untangled): fill._untangle's\n"
    "loop on a copy of the patch. ValueError or IndexError where NumPy's loop is to run (a\n"
    "patch corner that is not finite, a triangle naming no point, a degenerate pair). The\n"
    "GIL is released while it works."};

PyMethodDef fill_segment_hits_def = {
    "fill_segment_hits", fastcall_entry(fill_segment_hits), METH_FASTCALL | METH_KEYWORDS,
    "fill_segment_hits(p0, p1, triangles, fused=False)\n--\n\n"
    "fill_segment_hits(p0 (k, 3), p1 (k, 3), triangles (k, 3, 3) as (k, 9), fused=False) ->\n"
    "(k,) bool: fill._segment_hits row by row. For tests."};

}  // namespace

// Stops at the first failure and returns false, leaving the later entries unadded. The class comes
// first, so it exists before fill_crossing_counts can be called to check against it.
bool register_fillcross(PyObject* module) {
    PyObject* type = pair_memory_type();
    if (type == nullptr || !module_add(module, "PairMemory", type)) return false;
    return module_add_function(module, &fill_crossing_mask_def) &&
           module_add_function(module, &fill_crossing_counts_def) &&
           module_add_function(module, &fill_untangle_def) && module_add_function(module, &fill_segment_hits_def);
}

}  // namespace qn
