// NumPy arrays at the boundary: typed views read through byte strides, the
// process-wide registry of borrowed arrays, the array converters, `rows3`
// and result arrays that take over a vector's memory.
#pragma once

#include "buffers.hpp"
#include "parallel.hpp"
#include "strided.hpp"
#include "py.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL quorel_native_ARRAY_API
#ifndef QN_NUMPY_IMPORT_UNIT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <array>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace qn {

// Loads and stores through possibly misaligned memory.
template <class T>
inline T load(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(char* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// Loads the NumPy C API; call once from the module's exec step.
bool import_numpy();

// ---------------------------------------------------------------------------
// Borrow registry
//
// While a call runs, the arrays it reads are shared borrows and the arrays it
// writes in place are exclusive ones. Borrows are tracked by the span of
// memory an array can touch; a shared borrow conflicts with an overlapping
// exclusive one, an exclusive borrow with any overlapping borrow. The
// registry has its own mutex, so a borrow may be released without the GIL.

enum class BorrowKind { shared, exclusive };
enum class BorrowRefusal { none, already_borrowed, not_writeable };

class Borrow {
public:
    Borrow() = default;
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow(Borrow&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    Borrow& operator=(Borrow&& o) noexcept;
    ~Borrow() { release(); }

    // Registers `array` (needs the GIL to read it). On refusal nothing is held.
    BorrowRefusal acquire(PyArrayObject* array, BorrowKind kind);
    void release() noexcept;
    bool held() const noexcept { return id_ != 0; }

private:
    std::uint64_t id_ = 0;  // 0: nothing held (also for arrays without elements)
};

// TypeError forms, as argument extraction reports them.
PyObject* raise_borrow_refusal(BorrowRefusal why);
// ValueError forms, for functions that report these conditions as values.
PyObject* value_error_from_borrow(BorrowRefusal why);
PyObject* value_error_not_contiguous();

// ---------------------------------------------------------------------------
// Views

// A strided view of an array's memory; strides are in bytes and need not be
// multiples of the item size.
struct ArrayView {
    char* data = nullptr;
    int ndim = 0;
    npy_intp shape[NPY_MAXDIMS] = {};
    npy_intp strides[NPY_MAXDIMS] = {};

    npy_intp size() const noexcept {
        npy_intp n = 1;
        for (int i = 0; i < ndim; ++i) n *= shape[i];
        return n;
    }
    const char* at(npy_intp i) const noexcept { return data + i * strides[0]; }
    const char* at(npy_intp i, npy_intp j) const noexcept {
        return data + i * strides[0] + j * strides[1];
    }
    const char* at(npy_intp i, npy_intp j, npy_intp k) const noexcept {
        return data + i * strides[0] + j * strides[1] + k * strides[2];
    }
};

ArrayView view_of(PyArrayObject* array) noexcept;

// An array argument: the (borrowed) array object, its view and its borrow.
// The caller's argument reference keeps the object alive for the call.
struct ArrayArg {
    PyArrayObject* array = nullptr;
    ArrayView view;
    Borrow borrow;

    bool present() const noexcept { return array != nullptr; }
    npy_intp len(int axis) const noexcept { return view.shape[axis]; }
};

// Converts `obj` to an array of exactly `ndim` dimensions (-1: any) whose
// dtype is equivalent to `typenum`, borrowed as `kind` (or not at all when
// `borrow` is false). Errors, in this order: not an ndarray, wrong number of
// dimensions ("dimensionality mismatch"), wrong dtype ("type mismatch"),
// refused borrow; all TypeError. No note is added.
bool to_array(PyObject* obj, int ndim, int typenum, ArrayArg& out, bool borrow = true,
              BorrowKind kind = BorrowKind::shared);

// The converters of the parameter tables (args.hpp).
// An array of exactly Ndim dimensions and element type Typenum, borrowed.
template <int Ndim, int Typenum, BorrowKind Kind = BorrowKind::shared>
bool to_array_of(PyObject* obj, ArrayArg& out) {
    return to_array(obj, Ndim, Typenum, out, true, Kind);
}
// None (no array) or such an array.
template <int Ndim, int Typenum>
bool to_optional_array_of(PyObject* obj, ArrayArg& out) {
    return obj == Py_None || to_array(obj, Ndim, Typenum, out);
}
// An array of any number of dimensions whose dtype is equivalent to
// `typenum`, not borrowed; every mismatch reads "'<type>' object is not an
// instance of 'ndarray'".
bool to_any_array(PyObject* obj, int typenum, ArrayArg& out);
template <int Typenum>
bool to_any_array_of(PyObject* obj, ArrayArg& out) {
    return to_any_array(obj, Typenum, out);
}

// Whether `array`'s dtype is equivalent to `typenum` (a byte-swapped dtype
// is not).
bool dtype_is(PyArrayObject* array, int typenum) noexcept;

// For an array whose dtype is equivalent to one of `typenums`, that one's
// place in the list; -1 for anything else.
int dtype_among(PyObject* obj, std::initializer_list<int> typenums) noexcept;

// ---------------------------------------------------------------------------
// Rows

template <class T>
using Row3 = std::array<T, 3>;

// Copies a 2-D array with three columns into rows, through its strides.
// ValueError "<name> must be (n, 3)" for another column count. The array
// must already be extracted with the element type T.
template <class T>
std::optional<std::vector<Row3<T>>> rows3(const ArrayArg& array, const char* name);

// Whether a 2-D array has three columns; else ValueError "<name> must be
// (n, 3)". The shape check of rows3, for callers that read the rows in place.
bool check_rows3(const ArrayArg& array, const char* name);

// Copies the rows of a 2-D view with three columns into `out` (as many rows
// as the view has), through its strides; one memcpy for packed rows.
template <class T>
void copy_rows3(const ArrayView& view, Row3<T>* out) noexcept;

// The same in parallel pieces on the current pool, for released work that
// copies its own rows (the array stays borrowed for the call); each piece
// then calls `then(lo, hi)` on its rows while they are in cache.
inline constexpr std::size_t COPY_PIECE = 16384;  // rows

// Rows [lo, hi) of a view, as a view of their own.
inline ArrayView row_range(const ArrayView& whole, std::size_t lo, std::size_t hi) noexcept {
    ArrayView piece = whole;
    piece.data += static_cast<npy_intp>(lo) * whole.strides[0];
    piece.shape[0] = static_cast<npy_intp>(hi - lo);
    return piece;
}

template <class T, class Then>
void copy_rows3_parallel(const ArrayView& whole, Row3<T>* out, Then&& then) {
    parallel_for(0, static_cast<std::size_t>(whole.shape[0]), COPY_PIECE, [&](std::size_t lo, std::size_t hi) {
        copy_rows3(row_range(whole, lo, hi), out + lo);
        then(lo, hi);
    });
}
template <class T>
void copy_rows3_parallel(const ArrayView& whole, Row3<T>* out) {
    copy_rows3_parallel(whole, out, [](std::size_t, std::size_t) {});
}

// The rows of a 2-D array as the kernels read them in place.
template <class T>
StridedRows<T> strided_rows(const ArrayArg& array) noexcept {
    const ArrayView& v = array.view;
    return {v.data, static_cast<std::size_t>(v.shape[0]), static_cast<std::ptrdiff_t>(v.strides[0]),
            static_cast<std::ptrdiff_t>(v.strides[1])};
}

// Copies a 1-D array into a vector, through its stride.
template <class T>
std::vector<T> copy1(const ArrayArg& array);

// ---------------------------------------------------------------------------
// Results: new C-ordered arrays that own the vector's memory.

Ref result_array(std::vector<double>&& values);                       // (n,) float64
Ref result_array(std::vector<std::int64_t>&& values);                 // (n,) int64
Ref result_array(BulkVector<std::int64_t>&& values);                  // (n,) int64
Ref result_array(std::vector<std::uint8_t>&& values);                 // (n,) uint8
Ref result_bool_array(std::vector<std::uint8_t>&& values);            // (n,) bool, bytes 0/1
Ref result_array(std::vector<Row3<double>>&& rows);                   // (n, 3) float64
Ref result_array(std::vector<Row3<std::int64_t>>&& rows);             // (n, 3) int64
Ref result_array(std::vector<Row3<std::uint32_t>>&& rows);            // (n, 3) int64, widened
Ref result_array(std::vector<std::array<std::uint32_t, 2>>&& rows);   // (n, 2) int64, widened
// A new array of `shape` over a block from bulk_allocate, which it takes
// over (and frees, also when the array cannot be made).
Ref adopt_block(void* block, int nd, const npy_intp* shape, int typenum);
template <class T>
Ref result_array(LargeArray<T>&& values, int nd, const npy_intp* shape, int typenum) {
    if (values.empty()) return Ref(PyArray_ZEROS(nd, const_cast<npy_intp*>(shape), typenum, 0));
    return adopt_block(values.release(), nd, shape, typenum);
}
// (n, cols) int64 from n * cols values.
Ref result_array_2d(std::vector<std::int64_t>&& values, npy_intp cols);

}  // namespace qn
