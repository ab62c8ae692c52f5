// The shape every function's face takes:
//
//   parameter table -> `X_body(Args&)` -> result
//
// `face<table, X_body>` is the function's entry: it extracts the arguments
// into the table's Args (which embed the kernel's parameter record where it
// has one, so the table fills it directly) and runs the body inside
// `guarded`. The body makes the function's checks with the GIL held, runs
// the kernel with it released, and ends that work with one tail, `raised`,
// which maps the kernel's outcome to the function's exception through an
// error table (py.hpp's ErrorText); then it builds the result.
#pragma once

#include "args.hpp"
#include "hooks_py.hpp"
#include "py.hpp"

#include <cstddef>
#include <optional>
#include <type_traits>

namespace qn {

template <const auto& Table, auto Body>
PyObject* face(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        typename std::remove_cvref_t<decltype(Table)>::args_type a;
        if (!Table.parse(args, nargs, kwnames, a)) return nullptr;
        return Body(a);
    });
}

// The tail of released work. True with the exception set when the outcome
// is an error: `code` indexes `table`, whose entries without a type mean
// success; an empty optional is success too.
template <class Code, std::size_t N>
bool raised(const ErrorText (&table)[N], Code code) {
    const ErrorText& entry = table[static_cast<std::size_t>(code)];
    if (entry.type == nullptr) return false;
    raise(*entry.type, entry.message);
    return true;
}
template <class Code, std::size_t N>
bool raised(const ErrorText (&table)[N], const std::optional<Code>& code) {
    return code && raised(table, *code);
}
// Work that calls back: the first callback's own exception comes first.
template <class Outcome, std::size_t N>
bool raised(PyHooks& hooks, const ErrorText (&table)[N], const Outcome& outcome) {
    if (hooks.failed()) {
        hooks.raise();
        return true;
    }
    return raised(table, outcome);
}

// The outcome of a kernel that only calls back (HookStatus): a hook that
// failed without leaving an exception is a fault of ours.
inline constexpr ErrorText hook_errors[] = {
    {nullptr, nullptr},
    {&PyExc_SystemError, "a callback failed without an exception"},
};

}  // namespace qn
