// The Python face of class Tree: its class object, constructor, `query` and
// the two read-only properties. The tree itself lives in bvh.
#include "face.hpp"
#include "arrays.hpp"
#include "bvh.hpp"
#include "module.hpp"
#include "parallel.hpp"
#include "pools.hpp"
#include "py.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace qn {

namespace {

// The memory layout of a Tree instance. PyObject_HEAD has to stay first, because as_tree
// reinterprets the same address as either type. tree_new fills the fields after allocation and
// tree_dealloc gives up the tree.
struct TreeObject {
    PyObject_HEAD
    BuiltTree* tree;  // owned; never changed after the constructor
    // The number of faces passed in, not the number searched: tree_new stores m, which still
    // counts the faces without an area.
    std::uint64_t triangles;
    // Kept for the `fused` property alone. tree_query does not pass it on, since the tree was
    // already built with it.
    bool fused;
};

TreeObject* as_tree(PyObject* self) { return reinterpret_cast<TreeObject*>(self); }

struct TreeArgs {
    ArrayArg points, faces;
    std::uint64_t threads = 0;
    bool fused = false;
};
// The 2 is the number of required parameters. An omitted threads or fused keeps its default from
// TreeArgs, which must agree with the signature in tree_slots.
const Parameters<TreeArgs, 4> tree_params("Tree", 2, {
    param<&TreeArgs::points, to_array_of<2, NPY_FLOAT64>>("points"),
    param<&TreeArgs::faces, to_array_of<2, NPY_INT64>>("faces"),
    param<&TreeArgs::threads, to_size>("threads"),
    param<&TreeArgs::fused, to_bool>("fused"),
});

struct QueryArgs {
    ArrayArg queries;
    std::uint64_t threads = 0;
};
const Parameters<QueryArgs, 2> query_params("query", 1, {
    param<&QueryArgs::queries, to_array_of<2, NPY_FLOAT64>>("queries"),
    param<&QueryArgs::threads, to_size>("threads"),
});

const ErrorText record_errors[] = {
    {nullptr, nullptr},
    {&PyExc_ValueError, "face index out of range"},
    {&PyExc_ValueError, "a triangle has a corner that is not finite"},
};

// Does all the work that can be refused before it allocates the object, so that tree_dealloc never
// meets an instance whose tree was not set.
PyObject* tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Holds the borrows of both arrays. They last until the lambda returns, so they cover the
        // released work and the second check below, and they end on every error path too.
        TreeArgs a;
        if (!tree_params.parse(args, kwargs, a)) return nullptr;
        const bool fused = a.fused;
        if (a.points.len(1) != 3 || a.faces.len(1) != 3)
            return raise(PyExc_ValueError, "points and faces must be (n, 3)");
        const auto m = static_cast<std::uint64_t>(a.faces.len(0));
        if (m == 0) return raise(PyExc_ValueError, "no triangles");
        // The limit itself is refused, so the largest accepted count is TREE_MAX_FACES - 1.
        if (m >= TREE_MAX_FACES) return raise(PyExc_ValueError, "too many triangles");

        // The faces are checked and their records made in the pool, without
        // the GIL, like the build.
        const StridedRows<double> points = strided_rows<double>(a.points);
        // Both views point into the arrays' own memory and copy nothing, so they are valid only
        // while `a` is alive.
        const StridedRows<std::int64_t> faces = strided_rows<std::int64_t>(a.faces);
        // Stays empty when the faces pass their checks but none has an area, which is reported
        // further down.
        std::optional<BuiltTree> built;
        RecordError error = RecordError::none;
        // On failure an exception is already pending. The faces are then checked again on this
        // thread: if they are fine, that exception stands, otherwise it is cleared so that the
        // face error can replace it.
        if (!run_released(a.threads, [&] { error = tree_from_faces(points, faces, fused, built); })) {
            // A face that fails its checks is reported before the pool's error.
            error = tree_check_faces(points, faces);
            if (error == RecordError::none) return nullptr;
            PyErr_Clear();
        }
        // The record error has to be looked at first: an empty `built` means that no triangle has
        // an area only when no check has failed.
        if (raised(record_errors, error)) return nullptr;
        if (!built) return raise(PyExc_ValueError, "no triangle has an area");

        // The unique_ptr owns the tree until the object exists, so a failed allocation below frees
        // it. Ownership passes to the object with release().
        auto tree = std::make_unique<BuiltTree>(std::move(*built));
        built.reset();
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (self == nullptr) return nullptr;
        TreeObject* object = as_tree(self);
        object->tree = tree.release();
        object->triangles = m;
        object->fused = fused;
        return self;
    });
}

// The type is read before the memory is freed, because self cannot be touched afterwards, and its
// reference is dropped last because free_slot comes from it.
void tree_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_tree(self)->tree;
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));  // instances of heap types own a reference to it
}

inline bool finite_row(const Vec3& row) noexcept {
    return std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[2]);
}

// The rows of an (n, 3) float64 array, copied in parallel pieces on the
// current pool; false when a coordinate is not finite.
bool copy_queries(const ArrayArg& array, Vec3* rows) {
    // Pieces on several threads may clear this at once. Relaxed order is enough, as they all store
    // the same value and it is read only after the pieces are done.
    std::atomic<bool> finite{true};
    // The check reads the copied rows, not the array, so the values found finite are exactly the
    // ones the walks use.
    copy_rows3_parallel(array.view, rows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            if (!finite_row(rows[i])) finite.store(false, std::memory_order_relaxed);
    });
    return finite.load(std::memory_order_relaxed);
}

// Whether every row is finite, read in place.
bool all_finite(const ArrayArg& array) {
    // Goes through load and the byte strides because the array may be misaligned or not packed.
    // With strides (24, 8), row 2, column 1 is read at byte 2 * 24 + 8 = 56.
    const ArrayView& v = array.view;
    for (npy_intp i = 0; i < v.shape[0]; ++i)
        if (!finite_row({load<double>(v.at(i, 0)), load<double>(v.at(i, 1)), load<double>(v.at(i, 2))})) return false;
    return true;
}

PyObject* tree_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QueryArgs a;
        if (!query_params.parse(args, nargs, kwnames, a)) return nullptr;
        const ArrayArg& queries_arg = a.queries;
        if (!check_rows3(queries_arg, "queries")) return nullptr;
        const npy_intp k = queries_arg.len(0);
        const auto count = static_cast<std::size_t>(k);

        // The queries are copied (and checked) in the pool, without the
        // GIL. The walks write every slot, straight into the blocks that
        // become the result arrays.
        LargeArray<Vec3> points, queries;
        // Declared outside the lambda, so that the blocks filled without the GIL outlive it and
        // can be handed to NumPy once the GIL is held again.
        LargeArray<std::int64_t> faces;
        LargeArray<double> dist2;
        LargeArray<std::uint8_t> flags;
        bool finite = true;
        // Taken before the GIL is released. The caller's reference to self keeps the tree alive
        // throughout the call.
        const BuiltTree& tree = *as_tree(self)->tree;
        const bool ran = run_released(a.threads, [&] {
            queries = LargeArray<Vec3>(count);
            finite = copy_queries(queries_arg, queries.data());
            // Leaves before the result blocks are allocated; the ValueError is raised later, with
            // the GIL held.
            if (!finite) return;
            points = LargeArray<Vec3>(count);
            faces = LargeArray<std::int64_t>(count);
            dist2 = LargeArray<double>(count);
            flags = LargeArray<std::uint8_t>(count);
            query_all(queries.data(), count, tree, {points.data(), faces.data(), dist2.data(), flags.data()});
            // Frees the copied queries as soon as the walks are done, before any result array is
            // made.
            queries = LargeArray<Vec3>();
        });
        // A query that is not finite is reported before the pool's error.
        if (!ran) {
            // `finite` says nothing here, since the run may have failed before the copy was
            // finished, so the array itself is scanned.
            if (all_finite(queries_arg)) return nullptr;
            PyErr_Clear();
            finite = false;
        }
        if (!finite) return raise(PyExc_ValueError, "a query point is not finite");

        npy_intp rows_shape[2] = {k, 3};
        npy_intp shape[1] = {k};
        // The Vec3 rows are handed over as k * 3 doubles. Without queries the blocks are empty and
        // result_array makes new arrays instead, of shape (0, 3) here and (0,) for the others.
        Ref points_array = result_array(std::move(points), 2, rows_shape, NPY_FLOAT64);
        if (!points_array) return nullptr;
        Ref faces_array = result_array(std::move(faces), 1, shape, NPY_INT64);
        if (!faces_array) return nullptr;
        Ref dist2_array = result_array(std::move(dist2), 1, shape, NPY_FLOAT64);
        if (!dist2_array) return nullptr;
        Ref flags_array = result_array(std::move(flags), 1, shape, NPY_UINT8);
        if (!flags_array) return nullptr;
        // PyTuple_Pack takes references of its own, and the Refs drop theirs on return.
        return PyTuple_Pack(4, points_array.get(), faces_array.get(), dist2_array.get(), flags_array.get());
    });
}

PyObject* tree_triangles(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_tree(self)->triangles);
}

PyObject* tree_fused(PyObject* self, void*) { return PyBool_FromLong(as_tree(self)->fused ? 1 : 0); }

PyMethodDef tree_methods[] = {
    {"query", fastcall_entry(tree_query),
     METH_FASTCALL | METH_KEYWORDS, "query($self, queries, threads=0)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both properties read-only.
PyGetSetDef tree_getset[] = {
    {"triangles", tree_triangles, nullptr,
     "How many triangles it was given (those without an area are not searched).", nullptr},
    {"fused", tree_fused, nullptr, "Whether it measures as a VTK built with fused multiply-adds.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot tree_slots[] = {
    {Py_tp_doc, const_cast<char*>("Tree(points, faces, threads=0, fused=False)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(tree_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tree_dealloc)},
    {Py_tp_methods, tree_methods},
    {Py_tp_getset, tree_getset},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec tree_spec = {"quorel_native.Tree", sizeof(TreeObject), 0, Py_TPFLAGS_DEFAULT, tree_slots};

}  // namespace

PyObject* tree_type() {
    static PyObject* type = nullptr;
    return class_object(&tree_spec, &type);
}

}  // namespace qn
