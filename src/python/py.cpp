/*
 * Carries Python exceptions between the interpreter's error indicator and C++ values, and builds
 * error messages from Python objects. An exception fetched into a `CapturedError` owns three
 * references until `restore` hands them back to the interpreter or `clear` drops them. Dropping
 * them may happen on a thread without the GIL, so `clear` takes it first, while the remaining
 * functions expect the caller to hold it.
 */
#include "py.hpp"

namespace qn {

CapturedError CapturedError::fetch() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        // Raising and refetching a substitute means the result never looks empty to a caller that
        // tests `empty()`.
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    // The fetched value may be null or a bare argument rather than an exception instance, and
    // attaching a traceback needs an instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    CapturedError e;
    e.type = Ref(type);
    e.value = Ref(value);
    e.traceback = Ref(traceback);
    return e;
}

CapturedError& CapturedError::operator=(CapturedError&& o) noexcept {
    if (this != &o) {
        // Drops the old references under the GIL, so the moves below overwrite null pointers and
        // need no GIL themselves.
        clear();
        type = std::move(o.type);
        value = std::move(o.value);
        traceback = std::move(o.traceback);
    }
    return *this;
}

void CapturedError::clear() noexcept {
    // Moved-from and default objects leave here, so destroying them never asks for the GIL.
    if (!type && !value && !traceback) return;
    if (python_gone) {
        // Left to the process's end: no GIL can be had on this thread.
        (void)type.release();
        (void)value.release();
        (void)traceback.release();
        return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    type = Ref();
    value = Ref();
    traceback = Ref();
    PyGILState_Release(gil);
}

void CapturedError::restore() {
    // PyErr_Restore steals all three references, hence `release` and not `get`.
    PyErr_Restore(type.release(), value.release(), traceback.release());
}

PyObject* raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return nullptr;
}

PyObject* raise(PyObject* type, const std::string& message) {
    return raise(type, message.c_str());
}

std::string text_of(Ref str) {
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

std::string type_name(PyObject* obj) { return text_of(Ref(PyType_GetName(Py_TYPE(obj)))); }

PyObject* raise_not_instance(PyObject* obj, const char* wanted) {
    std::string message = "'" + type_name(obj) + "' object is not an instance of '" + wanted + "'";
    return raise(PyExc_TypeError, message);
}

void add_argument_note(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        std::string note = std::string("while processing '") + name + "'";
        // Exceptions have `add_note` from Python 3.11 on; on older versions the call fails with
        // AttributeError. The original exception was fetched beforehand because Python code must
        // not be called while one is set.
        Ref result(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        if (!result) PyErr_Clear();  // a note that cannot be added is dropped
    }
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    PyErr_Restore(type, value, traceback);
}

}  // namespace qn
