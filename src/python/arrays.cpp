/*
 * Moves arrays between NumPy and C++ and tracks which array memory is in use. On the way in, a
 * converter checks the kind, dimensions and dtype of an object, may register a borrow of its
 * bytes, and leaves a view that the row helpers copy into vectors. Borrows share one process-wide
 * registry behind a mutex, where an exclusive borrow tolerates no overlapping one. On the way out,
 * a result vector or block becomes the memory of a new array, kept alive by a capsule set as the
 * array's base. import_numpy has to succeed before the other functions here touch the NumPy C API.
 */
#define QN_NUMPY_IMPORT_UNIT
#include "arrays.hpp"

#include <mutex>
#include <string>

namespace qn {

bool import_numpy() { return _import_array() >= 0; }

// ---------------------------------------------------------------------------
// Borrow registry

namespace {

// Holds plain addresses and no reference, so an entry does not keep its array alive.
struct BorrowEntry {
    std::uintptr_t lo, hi;  // [lo, hi) of the bytes the array can touch
    BorrowKind kind;
    std::uint64_t id;
};

// The mutex guards both the entries and the id counter. Ids start at 1 because an id of 0 in a
// Borrow means that it holds nothing.
struct BorrowRegistry {
    std::mutex mutex;
    std::vector<BorrowEntry> entries;
    std::uint64_t next_id = 1;
};

// Never destroyed: borrows may still be released while the process exits.
BorrowRegistry& registry() {
    static BorrowRegistry* r = new BorrowRegistry;
    return *r;
}

// The byte span of an array with at least one element.
void byte_span(PyArrayObject* array, std::uintptr_t& lo, std::uintptr_t& hi) {
    // Strides may be negative, so the data pointer need not be the lowest address. Three 8-byte
    // items with stride -8 and data at 100 reach -16, which gives lo = 84 and hi = 108. An empty
    // axis would make shape - 1 negative, hence the need for at least one element.
    auto base = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    std::intptr_t low = 0, high = 0;
    const npy_intp* shape = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    for (int i = 0; i < PyArray_NDIM(array); ++i) {
        std::intptr_t reach = static_cast<std::intptr_t>(shape[i] - 1) * strides[i];
        if (reach < 0) low += reach;
        else high += reach;
    }
    lo = base + low;
    hi = base + high + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
}

}  // namespace

// The old borrow is released before the new one is taken over, and the source's id is zeroed so
// that the entry is released once. Without the self check, assigning a Borrow to itself would drop
// its borrow.
Borrow& Borrow::operator=(Borrow&& o) noexcept {
    if (this != &o) {
        release();
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

BorrowRefusal Borrow::acquire(PyArrayObject* array, BorrowKind kind) {
    // Releasing first keeps a repeated acquire from clashing with its own earlier entry, and means
    // a refused Borrow holds nothing. It must also happen before the lock below, since release
    // takes the same non-recursive mutex.
    release();
    if (kind == BorrowKind::exclusive && !PyArray_ISWRITEABLE(array))
        return BorrowRefusal::not_writeable;
    // An empty array has no bytes to protect: it succeeds without an entry, and id_ stays 0.
    if (PyArray_SIZE(array) == 0) return BorrowRefusal::none;
    std::uintptr_t lo = 0, hi = 0;
    byte_span(array, lo, hi);
    BorrowRegistry& r = registry();
    // The scan and the insertion share one lock, so two threads cannot both find the range free
    // and then both claim it.
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const BorrowEntry& e : r.entries) {
        // Ranges are half-open: [84, 108) and [108, 116) only touch and do not conflict. The test
        // uses whole spans, so two interleaved columns of one array count as overlapping even
        // though they share no element.
        bool overlap = e.lo < hi && lo < e.hi;
        if (overlap && (kind == BorrowKind::exclusive || e.kind == BorrowKind::exclusive))
            return BorrowRefusal::already_borrowed;
    }
    id_ = r.next_id++;
    r.entries.push_back({lo, hi, kind, id_});
    return BorrowRefusal::none;
}

void Borrow::release() noexcept {
    if (id_ == 0) return;
    BorrowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        if (r.entries[i].id == id_) {
            // Order in the list carries no meaning, so the last entry fills the gap instead of
            // shifting the rest.
            r.entries[i] = r.entries.back();
            r.entries.pop_back();
            break;
        }
    }
    id_ = 0;
}

namespace {
// Expects a real refusal: whatever is not not_writeable, none included, gets the second text.
const char* refusal_text(BorrowRefusal why) {
    return why == BorrowRefusal::not_writeable ? "The given array is not writeable"
                                               : "The given array is already borrowed";
}
}  // namespace

PyObject* raise_borrow_refusal(BorrowRefusal why) { return raise(PyExc_TypeError, refusal_text(why)); }

PyObject* value_error_from_borrow(BorrowRefusal why) {
    return raise(PyExc_ValueError, refusal_text(why));
}

PyObject* value_error_not_contiguous() {
    return raise(PyExc_ValueError, "The given array is not contiguous or is misaligned.");
}

// ---------------------------------------------------------------------------
// Converters

ArrayView view_of(PyArrayObject* array) noexcept {
    // The view copies shape and strides but only points at the data, so it is usable no longer
    // than the array's memory. Strides are in bytes.
    ArrayView v;
    v.data = static_cast<char*>(PyArray_DATA(array));
    v.ndim = PyArray_NDIM(array);
    for (int i = 0; i < v.ndim; ++i) {
        v.shape[i] = PyArray_DIMS(array)[i];
        v.strides[i] = PyArray_STRIDES(array)[i];
    }
    return v;
}

// Compares by equivalence, not by type number, so two C integer types of the same size and
// signedness match, while a byte-swapped dtype does not. Leaves no exception behind when it
// answers false.
bool dtype_is(PyArrayObject* array, int typenum) noexcept {
    PyArray_Descr* wanted = PyArray_DescrFromType(typenum);
    if (wanted == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool same = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
    // PyArray_DescrFromType gave a new reference, unlike PyArray_DESCR, whose result is borrowed.
    Py_DECREF(reinterpret_cast<PyObject*>(wanted));
    return same;
}

namespace {

std::string dtype_text(PyArray_Descr* descr) {
    return text_of(Ref(PyObject_Str(reinterpret_cast<PyObject*>(descr))));
}

// Returns false in every case, so that to_array can return the call directly.
bool type_mismatch(PyArrayObject* array, int typenum) {
    PyArray_Descr* wanted = PyArray_DescrFromType(typenum);
    std::string to = wanted != nullptr ? dtype_text(wanted) : "?";
    Py_XDECREF(reinterpret_cast<PyObject*>(wanted));
    std::string message = "type mismatch:\n from=" + dtype_text(PyArray_DESCR(array)) + ", to=" + to;
    raise(PyExc_TypeError, message);
    return false;
}

}  // namespace

// A negative ndim accepts any number of dimensions. The borrow comes after the checks of type,
// dimensions and dtype, so an object that fails them registers nothing, and array and view are
// filled in only on success.
bool to_array(PyObject* obj, int ndim, int typenum, ArrayArg& out, bool borrow, BorrowKind kind) {
    if (!PyArray_Check(obj)) {
        raise_not_instance(obj, "ndarray");
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (ndim >= 0 && PyArray_NDIM(array) != ndim) {
        PyErr_Format(PyExc_TypeError, "dimensionality mismatch:\n from=%d, to=%d", PyArray_NDIM(array),
                     ndim);
        return false;
    }
    if (!dtype_is(array, typenum)) return type_mismatch(array, typenum);
    if (borrow) {
        BorrowRefusal why = out.borrow.acquire(array, kind);
        if (why != BorrowRefusal::none) {
            raise_borrow_refusal(why);
            return false;
        }
    }
    out.array = array;
    out.view = view_of(array);
    return true;
}

// Gives the position in the list, not the type number: an int64 array tested against {NPY_FLOAT64,
// NPY_INT64} gives 1. No match and not an array both give -1, with no exception set by this
// function.
int dtype_among(PyObject* obj, std::initializer_list<int> typenums) noexcept {
    if (!PyArray_Check(obj)) return -1;
    int place = 0;
    for (int typenum : typenums) {
        if (dtype_is(reinterpret_cast<PyArrayObject*>(obj), typenum)) return place;
        ++place;
    }
    return -1;
}

// Takes any number of dimensions and registers no borrow. A wrong dtype is reported just like an
// object that is not an array.
bool to_any_array(PyObject* obj, int typenum, ArrayArg& out) {
    if (PyArray_Check(obj) && dtype_is(reinterpret_cast<PyArrayObject*>(obj), typenum)) {
        out.array = reinterpret_cast<PyArrayObject*>(obj);
        out.view = view_of(out.array);
        return true;
    }
    raise_not_instance(obj, "ndarray");
    return false;
}

// ---------------------------------------------------------------------------
// Rows

template <class T>
void copy_rows3(const ArrayView& v, Row3<T>* out) noexcept {
    // The block copy below needs rows without padding.
    static_assert(sizeof(Row3<T>) == 3 * sizeof(T));
    const npy_intp n = v.shape[0];
    // Packed rows, strides {24, 8} for double, are copied in one block; other layouts, such as a
    // transposed or sliced array, go element by element. The n > 0 test keeps memcpy away from the
    // possibly null pointer of an empty vector.
    if (v.strides[0] == static_cast<npy_intp>(3 * sizeof(T)) && v.strides[1] == static_cast<npy_intp>(sizeof(T))) {
        if (n > 0) std::memcpy(out, v.data, static_cast<std::size_t>(n) * sizeof(Row3<T>));
        return;
    }
    for (npy_intp i = 0; i < n; ++i)
        for (npy_intp j = 0; j < 3; ++j) out[i][j] = load<T>(v.at(i, j));
}

template void copy_rows3(const ArrayView&, Row3<double>*) noexcept;
template void copy_rows3(const ArrayView&, Row3<std::int64_t>*) noexcept;

// Reads the second dimension, so the array must already be known to have two.
bool check_rows3(const ArrayArg& array, const char* name) {
    if (array.view.shape[1] == 3) return true;
    raise(PyExc_ValueError, std::string(name) + " must be (n, 3)");
    return false;
}

// An empty optional means the ValueError is set; an array of zero rows gives an engaged optional
// with an empty vector.
template <class T>
std::optional<std::vector<Row3<T>>> rows3(const ArrayArg& array, const char* name) {
    if (!check_rows3(array, name)) return std::nullopt;
    const ArrayView& v = array.view;
    std::vector<Row3<T>> rows(static_cast<std::size_t>(v.shape[0]));
    copy_rows3(v, rows.data());
    return rows;
}

template std::optional<std::vector<Row3<double>>> rows3(const ArrayArg&, const char*);
template std::optional<std::vector<Row3<std::int64_t>>> rows3(const ArrayArg&, const char*);

template <class T>
std::vector<T> copy1(const ArrayArg& array) {
    const ArrayView& v = array.view;
    std::vector<T> values(static_cast<std::size_t>(v.shape[0]));
    for (npy_intp i = 0; i < v.shape[0]; ++i) values[i] = load<T>(v.at(i));
    return values;
}

template std::vector<double> copy1(const ArrayArg&);
template std::vector<std::int64_t> copy1(const ArrayArg&);
template std::vector<std::uint8_t> copy1(const ArrayArg&);

// ---------------------------------------------------------------------------
// Results

namespace {

template <class V>
void free_vector(PyObject* capsule) {
    // The capsule name must equal the one given to PyCapsule_New, or the lookup yields null and
    // the vector leaks.
    delete static_cast<V*>(PyCapsule_GetPointer(capsule, "quorel_native.buffer"));
}

// Hands `values` to a new array of `shape` without copying them.
template <class V>
Ref adopt(V&& values, int nd, const npy_intp* shape, int typenum) {
    // An empty vector may have a null data pointer, so a fresh array of the same shape stands in
    // for it.
    if (values.empty()) {
        return Ref(PyArray_ZEROS(nd, const_cast<npy_intp*>(shape), typenum, 0));
    }
    auto* owned = new V(std::move(values));
    Ref capsule(PyCapsule_New(owned, "quorel_native.buffer", free_vector<V>));
    if (!capsule) {
        // Until the capsule exists nothing else owns the vector. From then on the capsule frees
        // it, also when a later step fails.
        delete owned;
        return Ref();
    }
    Ref array(PyArray_SimpleNewFromData(nd, const_cast<npy_intp*>(shape), typenum,
                                        static_cast<void*>(owned->data())));
    if (!array) return Ref();
    // PyArray_SetBaseObject steals the capsule reference even on failure, which is why it is
    // released to the call and not dropped again.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        return Ref();
    return array;
}

template <class V>
Ref adopt1(V&& values, int typenum) {
    npy_intp shape[1] = {static_cast<npy_intp>(values.size())};
    return adopt(std::move(values), 1, shape, typenum);
}

}  // namespace

Ref result_array(std::vector<double>&& values) { return adopt1(std::move(values), NPY_FLOAT64); }
Ref result_array(std::vector<std::int64_t>&& values) { return adopt1(std::move(values), NPY_INT64); }
Ref result_array(BulkVector<std::int64_t>&& values) { return adopt1(std::move(values), NPY_INT64); }
Ref result_array(std::vector<std::uint8_t>&& values) { return adopt1(std::move(values), NPY_UINT8); }
// NumPy's bool is one byte wide, so the bytes are adopted as they are and should be 0 or 1.
Ref result_bool_array(std::vector<std::uint8_t>&& values) { return adopt1(std::move(values), NPY_BOOL); }

Ref result_array(std::vector<Row3<double>>&& rows) {
    npy_intp shape[2] = {static_cast<npy_intp>(rows.size()), 3};
    return adopt(std::move(rows), 2, shape, NPY_FLOAT64);
}

Ref result_array(std::vector<Row3<std::int64_t>>&& rows) {
    npy_intp shape[2] = {static_cast<npy_intp>(rows.size()), 3};
    return adopt(std::move(rows), 2, shape, NPY_INT64);
}

Ref result_array(std::vector<Row3<std::uint32_t>>&& rows) {
    // Widening changes the element size, so this overload has to copy: rows[1][2] lands in
    // wide[5]. The source is emptied before the array is built.
    std::vector<std::int64_t> wide(rows.size() * 3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int j = 0; j < 3; ++j) wide[3 * i + j] = static_cast<std::int64_t>(rows[i][j]);
    rows.clear();
    rows.shrink_to_fit();
    return result_array_2d(std::move(wide), 3);
}

Ref result_array(std::vector<std::array<std::uint32_t, 2>>&& rows) {
    std::vector<std::int64_t> wide(rows.size() * 2);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int j = 0; j < 2; ++j) wide[2 * i + j] = static_cast<std::int64_t>(rows[i][j]);
    rows.clear();
    rows.shrink_to_fit();
    return result_array_2d(std::move(wide), 2);
}

namespace {
void free_block(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, "quorel_native.block")); }
}  // namespace

// Takes ownership of the block whatever the outcome, so the caller must not free it even when the
// result is empty. The block must come from malloc or its relatives, as std::free ends it.
Ref adopt_block(void* block, int nd, const npy_intp* shape, int typenum) {
    Ref capsule(PyCapsule_New(block, "quorel_native.block", free_block));
    if (!capsule) {
        std::free(block);
        return Ref();
    }
    Ref array(PyArray_SimpleNewFromData(nd, const_cast<npy_intp*>(shape), typenum, block));
    if (!array) return Ref();
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) return Ref();
    return array;
}

Ref result_array_2d(std::vector<std::int64_t>&& values, npy_intp cols) {
    // Twelve values with cols = 3 give shape (4, 3). The size should be a multiple of cols, since
    // the division drops a remainder; cols = 0 gives (0, 0) instead of dividing by zero.
    npy_intp shape[2] = {cols > 0 ? static_cast<npy_intp>(values.size()) / cols : 0, cols};
    return adopt(std::move(values), 2, shape, NPY_INT64);
}

}  // namespace qn
