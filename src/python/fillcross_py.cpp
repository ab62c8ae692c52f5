// The Python face of the hole-fill crossing tests: class PairMemory and the
// four fill functions.
#include "face.hpp"
#include "arrays.hpp"
#include "fillcross.hpp"
#include "module.hpp"
#include "pools.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qn {

namespace {

// Gives Python crossing tests of patch triangles against others, a loop that untangles a patch, a
// row by row segment test, and an object that remembers tested pairs between calls. The first
// three copy their arrays into vectors under the GIL, release it for the kernel, turn an error
// code into an exception through this table, whose order must follow FillError's values, and build
// new arrays from the results. The remembered pairs may be used from several threads, so a mutex
// guards each map, and a process-wide list of them lets a fork lock them all beforehand.
const ErrorText fill_errors[] = {
    {&PyExc_IndexError, "a triangle names a point that is not there"},
    {&PyExc_ValueError, "a corner is not finite"},
    {&PyExc_ValueError, "two patch triangles share an edge twice"},
};

// --- PairMemory -------------------------------------------------------------

struct PairMemoryState {
    // Guards `map`. Where this and the list's mutex are both held, the list's is taken first; no
    // code here takes the list's mutex while holding this one, so the two can't block each other.
    std::mutex mutex;
    PairMap map;
};

// A count holds its memory's mutex with the GIL released, so a child forked
// meanwhile would find it locked for ever. Before a fork every live memory
// is locked: a running count leaves its locked part without needing the
// GIL or anything else the forking thread holds, so the wait ends, and the
// child gets each memory whole. Both sides unlock after the fork.
struct LiveMemories {
    // Guards `states`, and is held from before a fork until after it, so the list can't change in
    // between.
    std::mutex mutex;
    std::vector<PairMemoryState*> states;
};

// Never destroyed: a fork may come while the process exits.
LiveMemories& live_memories() {
    static LiveMemories* live = new LiveMemories;
    return *live;
}

// The list's mutex is locked first and kept, so no memory can join or leave before
// unlock_memories_after_fork walks the same list. It is noexcept because the C library calls it
// and no exception may pass through there.
void lock_memories_before_fork() noexcept {
    LiveMemories& live = live_memories();
    live.mutex.lock();
    for (PairMemoryState* state : live.states) state->mutex.lock();
}

// Runs in the parent and in the child. The list's mutex is unlocked last, so the list holds still
// during the walk.
void unlock_memories_after_fork() noexcept {
    LiveMemories& live = live_memories();
    for (PairMemoryState* state : live.states) state->mutex.unlock();
    live.mutex.unlock();
}

// Must run before the state is deleted; otherwise the next fork would lock a mutex in freed
// memory. A state that was never listed is no error, as nothing is erased then.
void forget_memory(PairMemoryState* state) noexcept {
    LiveMemories& live = live_memories();
    std::lock_guard<std::mutex> lock(live.mutex);
    std::erase(live.states, state);
}

// The object's memory comes from Python's allocator, which runs no C++ constructors, so the mutex
// and the map live in a separate state made with new. The object owns that state.
struct PairMemoryObject {
    PyObject_HEAD
    PairMemoryState* state;
};

const Signature pair_memory_sig("PairMemory", {}, 0);

PyObject* pair_memory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The signature has no parameters, so nothing is stored here; the one element is there
        // because C++ has no arrays of length zero.
        PyObject* raw[1];
        if (!unpack(pair_memory_sig, args, kwargs, raw)) return nullptr;
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        Ref self(alloc(type, 0));
        if (!self) return nullptr;
        auto* memory = reinterpret_cast<PairMemoryObject*>(self.get());
        // Null until the state exists: if new throws, `self` is dropped and the dealloc must find
        // a pointer it can test and delete.
        memory->state = nullptr;
        memory->state = new PairMemoryState;
        LiveMemories& live = live_memories();
        {
            // This lock ends before `self` is destroyed, which matters if push_back throws:
            // dropping `self` then runs the dealloc, whose forget_memory locks this same mutex.
            std::lock_guard<std::mutex> lock(live.mutex);
            live.states.push_back(memory->state);
        }
        return self.release();
    });
}

void pair_memory_dealloc(PyObject* self) {
    // Read while the object is still there, since it is needed after free_slot has given the
    // memory back.
    PyTypeObject* type = Py_TYPE(self);
    PairMemoryState* state = reinterpret_cast<PairMemoryObject*>(self)->state;
    // No count can still be using the state here: the caller of fill_crossing_counts keeps its
    // arguments alive until that call returns. The state is null only when pair_memory_new failed
    // before making it.
    if (state != nullptr) forget_memory(state);
    delete state;
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    // An instance of a heap type holds a reference to its type, taken when it was allocated; this
    // gives it back.
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Waits for a running count with this memory: the count holds the mutex only
// while the GIL is released and lets go of it before taking the GIL back.
Py_ssize_t pair_memory_length(PyObject* self) {
    PairMemoryState* state = reinterpret_cast<PairMemoryObject*>(self)->state;
    std::size_t size = 0;
    // Python calls this slot directly, without `guarded`, so an exception from locking the mutex
    // has to be turned into a Python one here. The size is copied out so that the lock is gone
    // before anything is raised.
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        size = state->map.size();
    } catch (const std::exception& e) {
        raise(PyExc_SystemError, e.what());
        return -1;
    }
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetNone(PyExc_OverflowError);
        return -1;
    }
    return static_cast<Py_ssize_t>(size);
}

// An array that isn't const, because a type slot holds a plain void pointer, to which a string
// literal doesn't convert.
char pair_memory_doc[] =
    "PairMemory()\n--\n\nThe pairs fill._crossing_counts has tested, and their answers (its `known`).";

PyType_Slot pair_memory_slots[] = {
    {Py_tp_doc, pair_memory_doc},
    {Py_tp_new, reinterpret_cast<void*>(pair_memory_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pair_memory_dealloc)},
    {Py_mp_length, reinterpret_cast<void*>(pair_memory_length)},
    {0, nullptr},
};

// Without the base type flag, Python code can't subclass it. It takes no part in cyclic garbage
// collection, and needs none, as its state holds no Python objects.
PyType_Spec pair_memory_spec = {
    "quorel_native.PairMemory",
    static_cast<int>(sizeof(PairMemoryObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    pair_memory_slots,
};

PyObject* pair_memory_type() {
    static PyObject* type = nullptr;
    return class_object(&pair_memory_spec, &type);
}

// --- the functions ------------------------------------------------------------

std::span<const FillPoint> point_span(const std::vector<Row3<double>>& rows) { return {rows.data(), rows.size()}; }
// Like point_span, a view of the vector's rows without a copy, so the vector must outlive the span
// and not be resized meanwhile.
std::span<const FillIds> id_span(const std::vector<Row3<std::int64_t>>& rows) { return {rows.data(), rows.size()}; }

// The converter for `memory`. It hands out the state inside the object rather than the object
// itself, and null when no memory was given.
bool to_memory(PyObject* obj, PairMemoryState*& memory) {
    PyObject* object = nullptr;
    if (!to_optional_instance(obj, pair_memory_type, "PairMemory", object)) return false;
    memory = object != nullptr ? reinterpret_cast<PairMemoryObject*>(object)->state : nullptr;
    return true;
}

struct MaskArgs {
    ArrayArg points, patch, others;
    bool stop_at_first = false;
    std::uint64_t threads = 0;
    bool fused = false;
};
const Parameters<MaskArgs, 6> mask_params("fill_crossing_mask", 3, {
    param<&MaskArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&MaskArgs::patch, to_array_of<2, NPY_INT64>>("patch"),
    param<&MaskArgs::others, to_array_of<2, NPY_INT64>>("others"),
    param<&MaskArgs::stop_at_first, to_bool>("stop_at_first"),
    param<&MaskArgs::threads, to_size>("threads"),
    param<&MaskArgs::fused, to_bool>("fused"),
});

struct CountsArgs {
    ArrayArg points, triangles, others;
    // Borrowed from the PairMemory object, which the caller's argument keeps alive during the
    // call. Null means that nothing is remembered.
    PairMemoryState* memory = nullptr;
    bool fused = false;
};
const Parameters<CountsArgs, 5> counts_params("fill_crossing_counts", 3, {
    param<&CountsArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&CountsArgs::triangles, to_array_of<2, NPY_INT64>>("triangles"),
    param<&CountsArgs::others, to_array_of<2, NPY_INT64>>("others"),
    param<&CountsArgs::memory, to_memory>("memory"),
    param<&CountsArgs::fused, to_bool>("fused"),
});

struct UntangleArgs {
    ArrayArg points, patch, nearby, mesh_edges;
    std::uint64_t threads = 0;
    bool fused = false;
};
const Parameters<UntangleArgs, 6> untangle_params("fill_untangle", 4, {
    param<&UntangleArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&UntangleArgs::patch, to_array_of<2, NPY_INT64>>("patch"),
    param<&UntangleArgs::nearby, to_array_of<2, NPY_INT64>>("nearby"),
    param<&UntangleArgs::mesh_edges, to_array_of<1, NPY_INT64>>("mesh_edges"),
    param<&UntangleArgs::threads, to_size>("threads"),
    param<&UntangleArgs::fused, to_bool>("fused"),
});

// Unlike in the other records, `triangles` holds coordinates, nine to a row, and not point
// numbers.
struct HitsArgs {
    ArrayArg p0, p1, triangles;
    bool fused = false;
};
const Parameters<HitsArgs, 4> hits_params("fill_segment_hits", 3, {
    param<&HitsArgs::p0, to_array_of<2, NPY_FLOAT64>>("p0"),
    param<&HitsArgs::p1, to_array_of<2, NPY_FLOAT64>>("p1"),
    param<&HitsArgs::triangles, to_array_of<2, NPY_FLOAT64>>("triangles"),
    param<&HitsArgs::fused, to_bool>("fused"),
});

PyObject* fill_crossing_mask_body(MaskArgs& in) {
    const bool stop_at_first = in.stop_at_first, fused = in.fused;
    const std::uint64_t threads = in.threads;
    auto points = rows3<double>(in.points, "points");
    if (!points) return nullptr;
    auto patch = rows3<std::int64_t>(in.patch, "patch");
    if (!patch) return nullptr;
    auto others = rows3<std::int64_t>(in.others, "others");
    if (!others) return nullptr;
    // Both results are declared outside the lambda because Python objects can only be made from
    // them after the GIL is back.
    std::vector<std::uint8_t> mask;
    std::optional<FillError> error;
    const bool ran = run_released(threads, [&] {
        error = crossing_mask(point_span(*points), id_span(*patch), id_span(*others), stop_at_first, fused, mask);
    });
    // Two kinds of failure are kept apart: `ran` tells whether the released work ran through,
    // while `error` is the kernel's own verdict and is empty on success.
    if (!ran) return nullptr;
    if (raised(fill_errors, error)) return nullptr;
    return result_bool_array(std::move(mask)).release();
}

PyObject* fill_crossing_counts_body(CountsArgs& in) {
    PairMemoryState* memory = in.memory;
    const bool fused = in.fused;
    auto points = rows3<double>(in.points, "points");
    if (!points) return nullptr;
    auto triangles = rows3<std::int64_t>(in.triangles, "triangles");
    if (!triangles) return nullptr;
    auto others = rows3<std::int64_t>(in.others, "others");
    if (!others) return nullptr;
    std::vector<std::int64_t> counts;
    std::optional<FillError> error;
    // The memory's mutex is held only while the GIL is released.
    const bool ran = run_released(0, [&] {
        // Starts without a mutex, so a call without a memory locks nothing. Declared inside the
        // lambda, it unlocks before the GIL is taken back. Held any longer, it could block for
        // ever against len(), which waits for this mutex with the GIL held. Counts that share a
        // memory run one after another.
        std::unique_lock<std::mutex> lock;
        if (memory != nullptr) lock = std::unique_lock<std::mutex>(memory->mutex);
        PairMap* map = memory != nullptr ? &memory->map : nullptr;
        error = crossing_counts(point_span(*points), id_span(*triangles), id_span(*others), map, fused, counts);
    });
    if (!ran) return nullptr;
    if (raised(fill_errors, error)) return nullptr;
    return result_array(std::move(counts)).release();
}

PyObject* fill_untangle_body(UntangleArgs& in) {
    const std::uint64_t threads = in.threads;
    const bool fused = in.fused;
    auto points = rows3<double>(in.points, "points");
    if (!points) return nullptr;
    auto patch = rows3<std::int64_t>(in.patch, "patch");
    if (!patch) return nullptr;
    auto nearby = rows3<std::int64_t>(in.nearby, "nearby");
    if (!nearby) return nullptr;
    // 2147483647 points pass and 2147483648 do not. The test comes before the edges are copied and
    // the GIL is released.
    if (points->size() >= (std::size_t{1} << 31)) return raise(PyExc_ValueError, "too many points");
    std::vector<std::int64_t> edges = copy1<std::int64_t>(in.mesh_edges);
    std::optional<FillError> error;
    bool untangled = false;
    const bool ran = run_released(threads, [&] {
        // The patch goes in as the vector itself and not as a span, because the rounds rewrite it;
        // the returned rows are built from this same vector. It is our copy, so the caller's array
        // stays as it was.
        error = untangle_rounds(point_span(*points), *patch, id_span(*nearby), edges, fused, untangled);
    });
    if (!ran) return nullptr;
    if (raised(fill_errors, error)) return nullptr;
    Ref rows = result_array(std::move(*patch));
    if (!rows) return nullptr;
    // PyTuple_Pack takes its own references, so `rows` can drop its one on return and the two bool
    // constants need no extra count.
    return PyTuple_Pack(2, rows.get(), untangled ? Py_True : Py_False);
}

PyObject* fill_segment_hits_body(HitsArgs& in) {
    const ArrayArg& triangles_arg = in.triangles;
    const bool fused = in.fused;
    auto p0 = rows3<double>(in.p0, "p0");
    if (!p0) return nullptr;
    auto p1 = rows3<double>(in.p1, "p1");
    if (!p1) return nullptr;
    const auto k = static_cast<npy_intp>(p0->size());
    // All three inputs are matched row by row, so for k = 2 the shapes must be (2, 3), (2, 3) and
    // (2, 9). rows3 has dealt with p0 and p1, which leaves the width of `triangles` to be tested
    // here.
    if (triangles_arg.len(1) != 9 || triangles_arg.len(0) != k || static_cast<npy_intp>(p1->size()) != k)
        return raise(PyExc_ValueError, "p0, p1 (k, 3) and triangles (k, 9)");
    std::vector<std::uint8_t> hits(p0->size());
    // Runs with the GIL held, unlike the other three, and reads `triangles` through a strided view
    // of the caller's array instead of a copy.
    segment_hits(point_span(*p0), point_span(*p1), strided_rows<double>(triangles_arg), fused, hits);
    return result_bool_array(std::move(hits)).release();
}

PyMethodDef fill_crossing_mask_def = {
    "fill_crossing_mask", fastcall_entry(face<mask_params, fill_crossing_mask_body>), METH_FASTCALL | METH_KEYWORDS,
    "fill_crossing_mask(points, patch, others, stop_at_first=False, threads=0, fused=False)\n--\n\n"
    "fill_crossing_mask(points (n, 3) float64, patch (k, 3) int64, others (m, 3) int64,\n"
    "stop_at_first=False, threads=0, fused=False) -> (k,) bool: fill._crossing_mask. With\n"
    "stop_at_first, only whether any is True is meant. IndexError for a triangle naming no\n"
    "point, ValueError for a corner that is not finite (NumPy is to do those). The GIL is\n"
    "released while it works."};

PyMethodDef fill_crossing_counts_def = {
    "fill_crossing_counts", fastcall_entry(face<counts_params, fill_crossing_counts_body>), METH_FASTCALL | METH_KEYWORDS,
    "fill_crossing_counts(points, triangles, others, memory=None, fused=False)\n--\n\n"
    "fill_crossing_counts(points (n, 3) float64, triangles (k, 3) int64, others (m, 3) int64,\n"
    "memory=None, fused=False) -> (k,) int64: fill._crossing_counts, with a PairMemory as its\n"
    "`known`. IndexError for a triangle naming no point."};

PyMethodDef fill_untangle_def = {
    "fill_untangle", fastcall_entry(face<untangle_params, fill_untangle_body>), METH_FASTCALL | METH_KEYWORDS,
    "fill_untangle(points, patch, nearby, mesh_edges, threads=0, fused=False)\n--\n\n"
    "fill_untangle(points (n, 3) float64, patch (k, 3) int64, nearby (m, 3) int64, mesh_edges\n"
    "(e,) int64, threads=0, fused=False) -> (patch (k, 3) int64, untangled): fill._untangle's\n"
    "loop on a copy of the patch. ValueError or IndexError where NumPy's loop is to run (a\n"
    "patch corner that is not finite, a triangle naming no point, a degenerate pair). The\n"
    "GIL is released while it works."};

PyMethodDef fill_segment_hits_def = {
    "fill_segment_hits", fastcall_entry(face<hits_params, fill_segment_hits_body>), METH_FASTCALL | METH_KEYWORDS,
    "fill_segment_hits(p0, p1, triangles, fused=False)\n--\n\n"
    "fill_segment_hits(p0 (k, 3), p1 (k, 3), triangles (k, 3, 3) as (k, 9), fused=False) ->\n"
    "(k,) bool: fill._segment_hits row by row. For tests."};

}  // namespace

bool register_fillcross(PyObject* module) {
    // Handlers given to pthread_atfork can't be taken back. A second registration would make each
    // fork lock the list's mutex twice and hang, so it happens once per process, however often the
    // module is set up.
    static std::once_flag once;
    std::call_once(once, [] {
        (void)pthread_atfork(&lock_memories_before_fork, &unlock_memories_after_fork, &unlock_memories_after_fork);
    });
    PyObject* type = pair_memory_type();
    if (type == nullptr || !module_add(module, "PairMemory", type)) return false;
    return module_add_function(module, &fill_crossing_mask_def) &&
           module_add_function(module, &fill_crossing_counts_def) &&
           module_add_function(module, &fill_untangle_def) && module_add_function(module, &fill_segment_hits_def);
}

}  // namespace qn
