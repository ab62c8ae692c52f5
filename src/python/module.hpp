// Registration: every public name is appended to `__all__` and then set.
#pragma once

#include "py.hpp"

namespace qn {

// Appends `name` to the module's `__all__` (made empty when missing), then
// sets the attribute. False with the exception set on failure.
bool module_add(PyObject* module, const char* name, PyObject* value);

// Makes a built-in function bound to the module from `def` (static storage,
// METH_FASTCALL | METH_KEYWORDS) and adds it under its `__name__`.
bool module_add_function(PyObject* module, PyMethodDef* def);

// The class object of Tree, made on first use and kept for the process
// (borrowed); nullptr with the exception set when it cannot be made.
PyObject* tree_type();

// The class object made from `spec`, created the first time it is asked for
// and kept in `*kept` for the life of the process, so every module object
// gets the same class and two threads never create it twice. A borrowed
// reference; nullptr with the exception set when it cannot be made.
PyObject* class_object(PyType_Spec* spec, PyObject** kept);

// The entry of a METH_FASTCALL | METH_KEYWORDS function as the method table
// stores it.
template <class F>
PyCFunction fastcall_entry(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The functions that the module's exec step adds itself.
extern PyMethodDef crossing_pairs_def;
extern PyMethodDef crossing_tests_def;
extern PyMethodDef dot3_def;

// The registration steps of the components, in the order the exec step
// runs them. Each adds its names and stops at the first failure.
bool register_sort(PyObject* module);       // the five sorts
bool register_collapse(PyObject* module);   // collapse_edges, collapse_arithmetic
bool register_adaptive(PyObject* module);   // adaptive_pick, adaptive_arithmetic
bool register_isoremesh(PyObject* module);  // the refinement and smoothing functions
bool register_fillcross(PyObject* module);  // PairMemory, then the fill functions
bool register_edt(PyObject* module);        // edt_feature_transform, edt_distances

}  // namespace qn
