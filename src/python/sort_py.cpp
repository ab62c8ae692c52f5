// The Python face of the five sorts: each borrows its contiguous 1-D array
// and sorts it in place, or argsorts it, with the GIL released.
#include "args.hpp"
#include "arrays.hpp"
#include "module.hpp"
#include "pools.hpp"
#include "sort.hpp"

#include <cstdint>
#include <span>

namespace qn {

namespace {

struct SortArgs {
    ArrayArg a;
};
using SortParameters = Parameters<SortArgs, 1>;
// The sorts write their array in place; the argsorts only read theirs.
template <int Typenum>
SortParameters sorting(const char* function) {
    // The exclusive borrow covers the in-place writes, which happen while the GIL is released and
    // other Python threads may run.
    return SortParameters(function, 1, {param<&SortArgs::a, to_array_of<1, Typenum, BorrowKind::exclusive>>("a")});
}
template <int Typenum>
SortParameters reading(const char* function) {
    return SortParameters(function, 1, {param<&SortArgs::a, to_array_of<1, Typenum>>("a")});
}
// Each table fixes the element type its function accepts, and the pointer casts further down rely
// on that: changing a type here means changing the matching cast and span too.
const SortParameters sort_int64_params = sorting<NPY_INT64>("sort_int64");
const SortParameters sort_int32_params = sorting<NPY_INT32>("sort_int32");
const SortParameters argsort_int64_params = reading<NPY_INT64>("argsort_int64");
const SortParameters argsort_int32_params = reading<NPY_INT32>("argsort_int32");
const SortParameters argsort_float64_params = reading<NPY_FLOAT64>("argsort_float64");

// Extracts and borrows `a` and checks its layout; `n` is its length. A
// misaligned or strided array is refused only when it has elements.
bool take_array(const SortParameters& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                ArrayArg& a, std::size_t& n) {
    SortArgs in;
    if (!params.parse(args, nargs, kwnames, in)) return false;
    // Moved into the caller's object so that the borrow lasts through the sort and does not end
    // with this function's locals.
    a = std::move(in.a);
    n = static_cast<std::size_t>(PyArray_SIZE(a.array));
    // Returns before the data pointer is checked, so callers must not use the pointer when `n` is
    // 0.
    if (n == 0) return true;
    // The spans built from this array step from element to element without a stride. An int64
    // `a[::2]` with several elements has a stride of 16 bytes instead of 8 and is refused, as is
    // `a[::-1]` with its stride of -8; a slice holding a single element counts as contiguous and
    // passes.
    const bool contiguous = PyArray_IS_C_CONTIGUOUS(a.array) || PyArray_IS_F_CONTIGUOUS(a.array);
    if (!PyArray_ISALIGNED(a.array) || !contiguous || PyArray_DATA(a.array) == nullptr) {
        // `a` already belongs to the caller, so without this the borrow would still be held when
        // the function returns false.
        a.borrow.release();
        raise(PyExc_ValueError, "the array must be contiguous");
        return false;
    }
    return true;
}

// `a` is declared inside the guarded body and outside the closure, so it is destroyed only after
// the GIL has been retaken, and an exception on the way out still becomes a Python one.
PyObject* sort_int64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        ArrayArg a;
        std::size_t n = 0;
        if (!take_array(sort_int64_params, args, nargs, kwnames, a, n))
            return nullptr;
        auto* data = static_cast<std::int64_t*>(PyArray_DATA(a.array));
        // An empty array skips the GIL round trip and counts as success. The 0 keeps the work on
        // the calling thread, and the closure uses only the raw pointer and length, since it runs
        // without the GIL.
        bool ok = n == 0 || run_released(0, [&] { sort_i64_shared(std::span<std::int64_t>(data, n)); });
        if (!ok) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* sort_int32(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        ArrayArg a;
        std::size_t n = 0;
        if (!take_array(sort_int32_params, args, nargs, kwnames, a, n))
            return nullptr;
        // The cast matches the NPY_INT32 of this function's table; `n` counts elements, not bytes.
        auto* data = static_cast<std::int32_t*>(PyArray_DATA(a.array));
        bool ok = n == 0 || run_released(0, [&] { sort_i32(std::span<std::int32_t>(data, n)); });
        if (!ok) return nullptr;
        Py_RETURN_NONE;
    });
}

// The three argsorts: `keys_of` gives the int64 keys of the array's
// elements, either the array's own memory or a key buffer it fills.
template <class KeysOf>
PyObject* argsort_call(const SortParameters& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       KeysOf keys_of) {
    ArrayArg a;
    std::size_t n = 0;
    if (!take_array(params, args, nargs, kwnames, a, n)) return nullptr;
    // Stays empty when `n` is 0, so an empty input still returns an array of length 0 rather than
    // None.
    BulkVector<std::int64_t> order;
    // When this fails, `run_released` has already set the Python exception, so returning null is
    // enough.
    if (n > 0 && !run_released(0, [&] { order = keys_of(PyArray_DATA(a.array), n); })) return nullptr;
    return result_array(std::move(order)).release();
}

PyObject* argsort_int64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // The callback returns the finished order as a vector of its own and reads the input
        // through a const span, which is why the shared borrow of the argsort tables suffices.
        return argsort_call(argsort_int64_params, args, nargs, kwnames, [](void* data, std::size_t n) {
            return argsort_i64(std::span<const std::int64_t>(static_cast<const std::int64_t*>(data), n));
        });
    });
}

PyObject* argsort_int32(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        return argsort_call(argsort_int32_params, args, nargs, kwnames, [](void* data, std::size_t n) {
            return argsort_i32(std::span<const std::int32_t>(static_cast<const std::int32_t*>(data), n));
        });
    });
}

PyObject* argsort_float64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Goes the same way as the integer versions; only the table and the element type of the
        // span differ, and the result is int64 here too.
        return argsort_call(argsort_float64_params, args, nargs, kwnames, [](void* data, std::size_t n) {
            return argsort_f64(std::span<const double>(static_cast<const double*>(data), n));
        });
    });
}

// Needs static storage, because CPython function objects keep a pointer to their PyMethodDef.
// There is no null entry at the end, as the table is walked by a range loop and not passed to
// CPython whole.
PyMethodDef sort_defs[] = {
    {"sort_int64", fastcall_entry(sort_int64), METH_FASTCALL | METH_KEYWORDS,
     "sort_int64(a)\n--\n\na.sort() for a contiguous 1-D int64 array (in place)."},
    {"sort_int32", fastcall_entry(sort_int32), METH_FASTCALL | METH_KEYWORDS,
     "sort_int32(a)\n--\n\na.sort() for a contiguous 1-D int32 array (in place)."},
    {"argsort_int64", fastcall_entry(argsort_int64), METH_FASTCALL | METH_KEYWORDS,
     "argsort_int64(a)\n--\n\nnp.argsort(a, kind=\"stable\") for a contiguous 1-D int64 array, as int64."},
    {"argsort_int32", fastcall_entry(argsort_int32), METH_FASTCALL | METH_KEYWORDS,
     "argsort_int32(a)\n--\n\nnp.argsort(a, kind=\"stable\") for a contiguous 1-D int32 array, as int64."},
    {"argsort_float64", fastcall_entry(argsort_float64), METH_FASTCALL | METH_KEYWORDS,
     "argsort_float64(a)\n--\n\nnp.argsort(a, kind=\"stable\") for a contiguous 1-D float64 array, as int64."},
};

}  // namespace

// Stops at the first function that cannot be added and leaves those already added in the module,
// so the caller has to treat false as a failed module setup.
bool register_sort(PyObject* module) {
    for (PyMethodDef& def : sort_defs)
        if (!module_add_function(module, &def)) return false;
    return true;
}

}  // namespace qn
