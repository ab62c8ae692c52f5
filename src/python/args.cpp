#include "args.hpp"
#include "arrays.hpp"  // NumPy's bool scalar type

#include <cstring>

namespace qn {

Signature::Signature(const char* fn, std::initializer_list<const char*> params, int req)
    : function(fn), names{}, count(static_cast<int>(params.size())), required(req) {
    int i = 0;
    for (const char* n : params) names[i++] = n;
}

Signature::Signature(const char* fn, const char* const* params, int n, int req)
    : function(fn), names{}, count(n), required(req) {
    for (int i = 0; i < n; ++i) names[i] = params[i];
}

namespace {

// Index of the parameter called `key`, or -1; -2 when `key` is not a str.
int parameter_index(const Signature& sig, PyObject* key) {
    if (!PyUnicode_Check(key)) return -2;
    for (int i = 0; i < sig.count; ++i)
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) return i;
    return -1;
}

// The errors of argument extraction are a Python function's of the same
// signature, worded and ordered as CPython words and orders them: the
// keywords first, in the order given (a key that is not a str, then one that
// names no parameter, then one that repeats a positional argument), then too
// many positional arguments, then every required one still missing.
bool too_many(const Signature& sig, Py_ssize_t nargs) {
    if (nargs <= sig.count) return false;
    if (sig.required == sig.count)
        PyErr_Format(PyExc_TypeError, "%.200s() takes %d positional argument%s but %zd %s given", sig.function,
                     sig.count, sig.count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    else
        PyErr_Format(PyExc_TypeError, "%.200s() takes from %d to %d positional arguments but %zd were given",
                     sig.function, sig.required, sig.count, nargs);
    return true;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the missing names as CPython
// lists them.
bool missing(const Signature& sig, PyObject* const* out) {
    std::string names;
    int total = 0;
    for (int i = 0; i < sig.required; ++i)
        if (out[i] == nullptr) ++total;
    if (total == 0) return false;
    int listed = 0;
    for (int i = 0; i < sig.required; ++i) {
        if (out[i] != nullptr) continue;
        if (listed > 0) names += total == 2 ? " and " : (listed + 1 == total ? ", and " : ", ");
        names += '\'';
        names += sig.names[i];
        names += '\'';
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() missing %d required positional argument%s: %s", sig.function, total,
                 total == 1 ? "" : "s", names.c_str());
    return true;
}

// Places the keyword `key` with its value, or sets the error it is.
bool place(const Signature& sig, Py_ssize_t nargs, PyObject* key, PyObject* value, PyObject** out) {
    const int index = parameter_index(sig, key);
    if (index == -2) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
    }
    if (index == -1) {
        PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", sig.function, key);
        return false;
    }
    if (index < nargs) {
        PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for argument '%s'", sig.function,
                     sig.names[index]);
        return false;
    }
    out[index] = value;
    return true;
}

}  // namespace

bool unpack(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** out) {
    for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    const Py_ssize_t given = nargs < sig.count ? nargs : sig.count;
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (!place(sig, given, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
    return !too_many(sig, nargs) && !missing(sig, out);
}

bool unpack(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
    const Py_ssize_t nargs = PyTuple_Size(args);
    const Py_ssize_t given = nargs < sig.count ? nargs : sig.count;
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!place(sig, given, key, value, out)) return false;
    }
    return !too_many(sig, nargs) && !missing(sig, out);
}

bool to_bool(PyObject* obj, bool& value) {
    if (PyBool_Check(obj) || PyObject_TypeCheck(obj, &PyBoolArrType_Type)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        value = truth != 0;
        return true;
    }
    raise_not_instance(obj, "bool");
    return false;
}

bool to_double(PyObject* obj, double& value) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    value = v;
    return true;
}

bool to_size(PyObject* obj, std::uint64_t& value) {
    Ref index;
    if (!PyLong_Check(obj)) {
        index = Ref(PyNumber_Index(obj));
        if (!index) return false;
        obj = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    value = v;
    return true;
}

bool to_string(PyObject* obj, std::string& value) {
    if (!PyUnicode_Check(obj)) {
        raise_not_instance(obj, "str");
        return false;
    }
    // Any str reads: a lone surrogate passes as its three bytes, so such a
    // text is refused by the check of its value, as any other wrong text.
    Ref bytes(PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
    value.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_optional_instance(PyObject* obj, PyObject* (*type)(), const char* class_name, PyObject*& value) {
    if (obj == Py_None) {
        value = nullptr;
        return true;
    }
    PyObject* cls = type();
    if (cls == nullptr) return false;
    if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls))) {
        raise_not_instance(obj, class_name);
        return false;
    }
    value = obj;
    return true;
}

bool tuple_items(PyObject* obj, std::size_t n, PyObject** items) {
    if (!PyTuple_Check(obj)) {
        raise_not_instance(obj, "tuple");
        return false;
    }
    const Py_ssize_t size = PyTuple_Size(obj);
    if (size != static_cast<Py_ssize_t>(n)) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zu, but got tuple of length %zd", n, size);
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) items[i] = PyTuple_GetItem(obj, static_cast<Py_ssize_t>(i));
    return true;
}

bool check_dot(const std::string& text, DotMode& mode) {
    if (auto parsed = parse_dot_mode(text)) {
        mode = *parsed;
        return true;
    }
    raise(PyExc_ValueError, "dot: plain, fused or lanes");
    return false;
}

}  // namespace qn
