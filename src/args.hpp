// Argument extraction for the module's functions: positional or keyword,
// fast-call or tuple/dict, with the messages of CPython's built-in functions,
// and the scalar converters. A converter that fails leaves its exception set;
// the `arg_*` forms add the note "while processing '<name>'".
#pragma once

#include "dot_modes.hpp"
#include "py.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace qn {

// A function's parameters in signature order; the first `required` of them
// must be given. At most 24 parameters.
struct Signature {
    static constexpr int max_params = 24;

    Signature(const char* function, std::initializer_list<const char*> names, int required);

    const char* function;  // as the messages show it, without "()"
    const char* names[max_params];
    int count;
    int required;
};

// Fast-call form: fills out[0..count) with borrowed references, nullptr for
// an absent optional argument. False with TypeError set on a missing,
// duplicate or unknown argument or too many positional ones.
bool unpack(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** out);

// Tuple/dict form, for type constructors.
bool unpack(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Scalar converters (no note). `obj` may not be nullptr.
bool to_bool(PyObject* obj, bool& value);           // bool or NumPy bool scalar
bool to_double(PyObject* obj, double& value);       // anything float() accepts
bool to_size(PyObject* obj, std::uint64_t& value);  // non-negative int via __index__
bool to_string(PyObject* obj, std::string& value);  // str only

// With the note and a default for an absent argument.
bool arg_bool(PyObject* obj, const char* name, bool& value, bool absent);
bool arg_double(PyObject* obj, const char* name, double& value);
bool arg_size(PyObject* obj, const char* name, std::uint64_t& value, std::uint64_t absent);
bool arg_string(PyObject* obj, const char* name, std::string& value);

// A tuple of exactly `count` entries, each converted by to_double (or
// to_size). Not a tuple: TypeError; another length: ValueError "expected
// tuple of length <count>, but got tuple of length <len>".
bool arg_double_tuple(PyObject* obj, const char* name, double* values, std::size_t count);
bool arg_size_tuple(PyObject* obj, const char* name, std::uint64_t* values, std::size_t count);

// Any object, None (or an absent argument) meaning none: `value` is the
// borrowed object or nullptr.
inline void arg_optional_object(PyObject* obj, PyObject*& value) {
    value = (obj == nullptr || obj == Py_None) ? nullptr : obj;
}

// The `dot` argument after extraction: exactly "plain", "fused" or "lanes",
// else ValueError "dot: plain, fused or lanes" (no note: it is a check).
bool check_dot(const std::string& text, DotMode& mode);

// `threads`: a non-negative integer, 0 when absent.
inline bool arg_threads(PyObject* obj, std::uint64_t& threads) {
    return arg_size(obj, "threads", threads, 0);
}

}  // namespace qn
