// The module: its definition, the exec step that creates every public name
// in a fixed order, and the registration pattern the components share.
#include "arrays.hpp"
#include "module.hpp"
#include "py.hpp"

#include <mutex>

namespace qn {

// The name goes into `__all__` and the value becomes an attribute that holds its own reference, so
// the caller still owns the one it passed. False means a Python exception is set.
bool module_add(PyObject* module, const char* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing `__all__` is replaced by a new list; another lookup error stays set and
        // is passed on. The AttributeError has to be cleared, or it would still be pending when
        // the call reports success.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all) return false;
        // Attached while still empty: the append below then changes the module's own list, and the
        // next call finds it.
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (!PyList_Check(all.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'list'", type_name(all.get()).c_str());
        return false;
    }
    Ref text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) Py_FatalError("could not append __name__ to __all__");
    return PyObject_SetAttrString(module, name, value) == 0;
}

// The function object keeps the pointer `def`, not a copy, so the record must outlive it. The
// module becomes the function's self, and its name the function's `__module__`.
bool module_add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function(PyCFunction_NewEx(def, module, module_name.get()));
    if (!function) return false;
    Ref name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", type_name(name.get()).c_str());
        return false;
    }
    // The text belongs to the str object, so `name` must stay held until module_add returns.
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (utf8 == nullptr) return false;
    return module_add(module, utf8, function.get());
}

// The result is borrowed: the reference stays in `*kept`. A failed creation returns nullptr with
// the exception set and leaves `*kept` null, so the next call tries again.
PyObject* class_object(PyType_Spec* spec, PyObject** kept) {
    // The mutex is only ever waited for without the GIL, so a thread that
    // holds it may let the interpreter run (making a type can run Python
    // code) without deadlocking another thread waiting here.
    static std::mutex mutex;
    // Trying first spares the uncontended call a release of the GIL.
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        Py_BEGIN_ALLOW_THREADS
        lock.lock();
        Py_END_ALLOW_THREADS
    }
    // Tested under the lock, so a thread that had to wait takes the type made meanwhile instead of
    // making a second.
    if (*kept == nullptr) *kept = PyType_FromSpec(spec);
    return *kept;
}

// The refinement and smoothing functions' method records, in the order of
// registration.
extern PyMethodDef flip_edges_def;
extern PyMethodDef split_edges_def;
extern PyMethodDef relax_points_def;
extern PyMethodDef undo_turned_def;
extern PyMethodDef spread_parts_def;

bool register_isoremesh(PyObject* module) {
    PyMethodDef* const defs[] = {
        &flip_edges_def, &split_edges_def, &relax_points_def, &undo_turned_def, &spread_parts_def,
    };
    for (PyMethodDef* def : defs)
        if (!module_add_function(module, def)) return false;
    return true;
}

namespace {

bool add_int(PyObject* module, const char* name, long value) {
    Ref number(PyLong_FromLong(value));
    if (!number) Py_FatalError("could not create an int");
    return module_add(module, name, number.get());
}

// Names enter `__all__` in the order of these steps, `__version__` first. The first failing step
// ends the import with -1.
int module_exec(PyObject* module) {
    return guarded_status([&]() -> int {
        if (!import_numpy()) return -1;
        Ref version(PyUnicode_FromString("0.3.0"));
        if (!version) Py_FatalError("could not create a str");
        if (!module_add(module, "__version__", version.get())) return -1;
        if (!add_int(module, "UNSURE_DISTANCE", 1) || !add_int(module, "UNSURE_POINT", 2) ||
            !add_int(module, "UNSURE_CELL", 4))
            return -1;
        PyObject* tree = tree_type();
        if (tree == nullptr || !module_add(module, "Tree", tree)) return -1;
        if (!module_add_function(module, &crossing_pairs_def) || !module_add_function(module, &crossing_tests_def) ||
            !module_add_function(module, &dot3_def))
            return -1;
        if (!register_sort(module)) return -1;
        if (!register_collapse(module)) return -1;
        if (!register_adaptive(module)) return -1;
        if (!register_isoremesh(module)) return -1;
        if (!register_fillcross(module)) return -1;
        if (!register_edt(module)) return -1;
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Size 0 means no per-module state, and the method table is null because module_exec adds the
// functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorel_native",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qn

// Returns the definition, not a module: the import system creates the module from it, then runs
// the exec slot.
PyMODINIT_FUNC PyInit_quorel_native() { return PyModuleDef_Init(&qn::module_def); }
