// Argument extraction for the module's functions: positional or keyword,
// fast-call or tuple/dict, with the messages (and their order) of a Python
// function of the same signature, and the converters of every argument kind.
//
// A function's arguments are one struct, filled by a `Parameters` table
// that names each field beside its converter, so a long signature reads as
// a table. The arguments are converted in signature order; the first that
// fails stops the rest, with the note "while processing '<name>'" added to
// its exception. An absent optional argument leaves its field's default.
//
// A converter is `bool(PyObject* obj, T& value)` for an object that was
// given (never nullptr); it fails with its exception set and adds no note.
#pragma once

#include "dot_modes.hpp"
#include "py.hpp"

#include <array>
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
    Signature(const char* function, const char* const* names, int count, int required);

    const char* function;  // as the messages show it, without "()"
    const char* names[max_params];
    int count;
    int required;
};

// Fast-call form: fills out[0..count) with borrowed references, nullptr for
// an absent optional argument. False with TypeError set, first failure
// wins: the keywords in the order given (not a str, naming no parameter,
// repeating a positional argument), then too many positional arguments,
// then the required ones missing (all named).
bool unpack(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** out);

// Tuple/dict form, for type constructors.
bool unpack(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Scalar converters (no note). `obj` may not be nullptr.
bool to_bool(PyObject* obj, bool& value);           // bool or NumPy bool scalar
bool to_double(PyObject* obj, double& value);       // anything float() accepts
bool to_size(PyObject* obj, std::uint64_t& value);  // non-negative int via __index__
bool to_string(PyObject* obj, std::string& value);  // str only, as its UTF-8 bytes

// Any object, borrowed (a callable is checked by its first call).
inline bool to_object(PyObject* obj, PyObject*& value) {
    value = obj;
    return true;
}
// None or any object; None gives nullptr.
inline bool to_optional_object(PyObject* obj, PyObject*& value) {
    value = obj == Py_None ? nullptr : obj;
    return true;
}

// None (nullptr) or an instance of the class object that `type()` gives
// (nullptr with the exception set when it cannot be had); any other object
// is a TypeError naming `class_name`.
bool to_optional_instance(PyObject* obj, PyObject* (*type)(), const char* class_name, PyObject*& value);

// A tuple of exactly N items, each through `item`: TypeError when `obj` is
// not a tuple, ValueError "expected tuple of length N, but got tuple of
// length k" for another length.
bool tuple_items(PyObject* obj, std::size_t n, PyObject** items);
template <std::size_t N, class T, bool (*Item)(PyObject*, T&)>
bool to_tuple(PyObject* obj, std::array<T, N>& value) {
    PyObject* items[N];
    if (!tuple_items(obj, N, items)) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (!Item(items[i], value[i])) return false;
    return true;
}
template <std::size_t N>
bool to_floats(PyObject* obj, std::array<double, N>& value) {
    return to_tuple<N, double, to_double>(obj, value);
}
template <std::size_t N>
bool to_sizes(PyObject* obj, std::array<std::uint64_t, N>& value) {
    return to_tuple<N, std::uint64_t, to_size>(obj, value);
}

// The `dot` argument, read as a string and parsed right after extraction:
// exactly "plain", "fused" or "lanes", else ValueError "dot: plain, fused or
// lanes" (a check of the value, so no note).
bool check_dot(const std::string& text, DotMode& mode);

// ---------------------------------------------------------------------------
// Parameter tables

template <class Args>
struct Param {
    const char* name;
    bool (*convert)(PyObject* obj, Args& args);
};

namespace detail {
template <class C, class T>
C class_of(T C::*);

template <class T>
T& follow(T& value) {
    return value;
}
template <auto First, auto... Rest, class T>
auto& follow(T& value) {
    return follow<Rest...>(value.*First);
}

template <auto Convert, auto First, auto... Rest>
constexpr auto param_at(const char* name) {
    using Args = decltype(class_of(First));
    return Param<Args>{name, [](PyObject* obj, Args& args) -> bool { return Convert(obj, follow<First, Rest...>(args)); }};
}
}  // namespace detail

// The parameter `name`, converted by `Convert` into the field `Member`...
template <auto Member, auto Convert>
constexpr auto param(const char* name) {
    return detail::param_at<Convert, Member>(name);
}
// ... or into a field of a record that Args embed (a kernel's parameter
// record), one or two records deep.
template <auto Record, auto Member, auto Convert>
constexpr auto param(const char* name) {
    return detail::param_at<Convert, Record, Member>(name);
}
template <auto Record, auto Inner, auto Member, auto Convert>
constexpr auto param(const char* name) {
    return detail::param_at<Convert, Record, Inner, Member>(name);
}

// A function's parameters in signature order, the first `required` of them
// required.
template <class Args, std::size_t N>
class Parameters {
    static_assert(N >= 1 && N <= Signature::max_params);

public:
    using args_type = Args;

    Parameters(const char* function, int required, const Param<Args> (&params)[N])
        : signature_(function, names_of(params).data(), static_cast<int>(N), required) {
        for (std::size_t i = 0; i < N; ++i) params_[i] = params[i];
    }

    // Fast-call form.
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) const {
        PyObject* raw[N];
        return unpack(signature_, args, nargs, kwnames, raw) && convert(raw, out);
    }
    // Tuple/dict form, for type constructors.
    bool parse(PyObject* args, PyObject* kwargs, Args& out) const {
        PyObject* raw[N];
        return unpack(signature_, args, kwargs, raw) && convert(raw, out);
    }

private:
    static std::array<const char*, N> names_of(const Param<Args> (&params)[N]) {
        std::array<const char*, N> names{};
        for (std::size_t i = 0; i < N; ++i) names[i] = params[i].name;
        return names;
    }

    bool convert(PyObject* const* raw, Args& out) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (raw[i] == nullptr || params_[i].convert(raw[i], out)) continue;
            add_argument_note(params_[i].name);
            return false;
        }
        return true;
    }

    Signature signature_;
    std::array<Param<Args>, N> params_{};
};

}  // namespace qn
