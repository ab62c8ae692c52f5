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

bool too_many(const Signature& sig, Py_ssize_t nargs, Py_ssize_t nkw) {
    if (nargs + nkw > sig.count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)",
                     sig.function, sig.count, nargs == 0 ? "keyword " : "",
                     sig.count == 1 ? "" : "s", nargs + nkw);
        return true;
    }
    if (nargs > sig.count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d positional argument%s (%zd given)",
                     sig.function, sig.count, sig.count == 1 ? "" : "s", nargs);
        return true;
    }
    return false;
}

// Keywords are matched in parameter order, as CPython's parser does, so the
// first missing parameter is the one reported; then a keyword that repeats a
// positional argument, then an unknown keyword.
template <class Keys>
bool fill(const Signature& sig, Py_ssize_t nargs, Py_ssize_t nkw, const Keys& keys, PyObject** out) {
    for (int i = static_cast<int>(nargs); i < sig.count; ++i) {
        if (out[i] == nullptr && i < sig.required) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)",
                         sig.function, sig.names[i], i + 1);
            return false;
        }
    }
    Py_ssize_t matched = 0;
    for (int i = static_cast<int>(nargs); i < sig.count; ++i)
        if (out[i] != nullptr) ++matched;
    if (matched == nkw) return true;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = keys.key(k);
        int index = parameter_index(sig, key);
        if (index >= 0 && index < nargs) {
            PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%d)",
                         sig.function, sig.names[index], index + 1);
            return false;
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = keys.key(k);
        int index = parameter_index(sig, key);
        if (index == -2) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        if (index == -1) {
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %.200s()", key,
                         sig.function);
            return false;
        }
    }
    return true;
}

struct TupleKeys {
    PyObject* names;
    PyObject* key(Py_ssize_t k) const { return PyTuple_GetItem(names, k); }
};

struct DictKeys {
    PyObject* keys;  // list
    PyObject* key(Py_ssize_t k) const { return PyList_GetItem(keys, k); }
};

}  // namespace

bool unpack(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** out) {
    for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
    Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    if (too_many(sig, nargs, nkw)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        int index = parameter_index(sig, PyTuple_GetItem(kwnames, k));
        if (index >= nargs) out[index] = args[nargs + k];
    }
    return fill(sig, nargs, nkw, TupleKeys{kwnames}, out);
}

bool unpack(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
    Py_ssize_t nargs = PyTuple_Size(args);
    Py_ssize_t nkw = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
    if (too_many(sig, nargs, nkw)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
    if (nkw == 0) return fill(sig, nargs, 0, TupleKeys{nullptr}, out);
    Ref keys(PyDict_Keys(kwargs));
    if (!keys) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyList_GetItem(keys.get(), k);
        int index = parameter_index(sig, key);
        if (index >= nargs) out[index] = PyDict_GetItem(kwargs, key);
    }
    return fill(sig, nargs, nkw, DictKeys{keys.get()}, out);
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
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return false;
    value.assign(utf8, static_cast<std::size_t>(size));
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
