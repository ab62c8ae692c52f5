// The Python face of the distance transforms: checks of the grid, `out` and
// `sampling`, then the drivers run with the GIL released.
#include "face.hpp"
#include "arrays.hpp"
#include "edt.hpp"
#include "module.hpp"
#include "pools.hpp"

namespace qn {

namespace {

// Two entry points wrap the kernels: one fills `out` with feature indices from a boolean grid, the
// other turns such indices into distances. In both, a parameter table fills an Args record, and
// the body checks ranks, sides and element types, copies `sampling`, borrows the arrays and picks
// a template instance by element type. The kernel then runs on raw pointers with the GIL released,
// and the borrows of its input and output end after it has come back. Results go into the caller's
// `out`, so success returns None.
struct FtArgs {
    ArrayArg free;
    PyObject* out = nullptr;
    ArrayArg sampling;
    bool fused = false;
    std::uint64_t threads = 0;
};
// The 2 counts the required arguments; the other three have the defaults set in the record. `out`
// arrives as a plain object because two element types are allowed, and the body tells them apart
// itself.
const Parameters<FtArgs, 5> ft_params("edt_feature_transform", 2, {
    param<&FtArgs::free, to_any_array_of<NPY_BOOL>>("free"),
    param<&FtArgs::out, to_object>("out"),
    param<&FtArgs::sampling, to_optional_array_of<1, NPY_FLOAT64>>("sampling"),
    param<&FtArgs::fused, to_bool>("fused"),
    param<&FtArgs::threads, to_size>("threads"),
});

struct DistancesArgs {
    PyObject* indices = nullptr;
    PyObject* out = nullptr;
    ArrayArg sampling;
    std::uint64_t threads = 0;
};
const Parameters<DistancesArgs, 4> distances_params("edt_distances", 2, {
    param<&DistancesArgs::indices, to_object>("indices"),
    param<&DistancesArgs::out, to_object>("out"),
    param<&DistancesArgs::sampling, to_optional_array_of<1, NPY_FLOAT64>>("sampling"),
    param<&DistancesArgs::threads, to_size>("threads"),
});

// The spacings in memory of our own, so the kernel never reads the caller's array with the GIL
// released. `given` stays false when no sampling was passed, and entries past the grid's rank stay
// 0.
struct SamplingCopy {
    bool given = false;
    std::array<double, 3> values{};
};

// Copies the spacings and ends the borrow of `sampling` either way.
bool read_sampling(ArrayArg& sampling, int ndim, SamplingCopy& copy) {
    if (!sampling.present()) return true;
    // The length must match the grid's rank exactly: a 2-D grid wants two numbers, which leaves
    // values[2] at 0.
    bool fits = sampling.len(0) == ndim;
    if (fits) {
        for (int a = 0; a < ndim; ++a) copy.values[a] = load<double>(sampling.view.at(a));
        copy.given = true;
    }
    sampling.borrow.release();
    if (!fits) {
        raise(PyExc_ValueError, "sampling must have one number per axis");
        return false;
    }
    return true;
}

// Whether an array with elements can be read through a typed pointer.
bool readable_in_place(PyArrayObject* array) {
    // An empty array passes whatever its pointer, because the run functions below take no data
    // pointer when the grid has no cells.
    return PyArray_SIZE(array) == 0 || (PyArray_ISALIGNED(array) && PyArray_DATA(array) != nullptr);
}

// `out`, an array of one of the element types, of exactly `shape` and
// C-contiguous, borrowed exclusively into `result` and readable in place.
bool take_out(PyObject* out, const npy_intp* shape, int nd, ArrayArg& result) {
    auto* array = reinterpret_cast<PyArrayObject*>(out);
    // The rank is compared first: std::equal reads `nd` entries of the array's dimensions, and an
    // array of lower rank has fewer than that.
    bool fits = PyArray_NDIM(array) == nd && std::equal(shape, shape + nd, PyArray_DIMS(array)) &&
                PyArray_IS_C_CONTIGUOUS(array);
    if (!fits) {
        raise(PyExc_ValueError, "out has the wrong shape or is not C-contiguous");
        return false;
    }
    // Both callers already hold a shared borrow on their input here, so an `out` that overlaps it
    // is refused at this point, before anything is written.
    BorrowRefusal why = result.borrow.acquire(array, BorrowKind::exclusive);
    if (why != BorrowRefusal::none) {
        value_error_from_borrow(why);
        return false;
    }
    result.array = array;
    result.view = view_of(array);
    return true;
}

// 1 to 3 sides, each within the int32 limit.
bool check_grid_shape(int ndim, const npy_intp* sides) {
    // Other code here leans on the limit of 3: SamplingCopy holds three spacings, and the feature
    // transform's `expected` has room for the rank and three sides.
    if (ndim < 1 || ndim > 3) {
        raise(PyExc_ValueError, "only 1 to 3 dimensions");
        return false;
    }
    // A side of 0 passes. The grid then has no cells, and the kernel is run with its data pointers
    // left unset.
    for (int a = 0; a < ndim; ++a)
        if (static_cast<std::uint64_t>(sides[a]) > INT32_SIDE_LIMIT) {
            raise(PyExc_ValueError, "a side too long for int32 indices");
            return false;
        }
    return true;
}

GridShape grid_of(int ndim, const npy_intp* sides) {
    GridShape g;
    g.ndim = ndim;
    for (int a = 0; a < ndim; ++a) g.sides[a] = static_cast<std::uint64_t>(sides[a]);
    return g;
}

// Fills in everything but the two data pointers, which run_feature_transform sets once it knows
// the grid has cells.
template <class Index>
FtWork<Index> ft_work(std::uint64_t threads, const GridShape& grid, const SamplingCopy& spacing, bool fused) {
    FtWork<Index> work;
    work.threads = threads;
    work.shape = grid;
    work.sampled = spacing.given;
    work.sampling = spacing.values;
    work.fused = fused;
    return work;
}

// The last step of the feature transform, with both borrows already held by the caller. `work` is
// taken by value so that the pointers can be set on this copy.
template <class Index>
PyObject* run_feature_transform(FtWork<Index> work, ArrayArg& free, ArrayArg& out) {
    if (work.shape.cells() > 0) {
        work.free = static_cast<const std::uint8_t*>(PyArray_DATA(free.array));
        work.out = static_cast<Index*>(PyArray_DATA(out.array));
    }
    bool ran = run_released(work.threads, [&] { feature_transform(work); });
    // Both borrows end before `ran` is tested, so a failed run gives them up just as a good one
    // does.
    out.borrow.release();
    free.borrow.release();
    if (!ran) return nullptr;
    Py_RETURN_NONE;
}

PyObject* edt_feature_transform_body(FtArgs& in) {
    ArrayArg& free = in.free;
    ArrayArg out;
    PyObject* out_obj = in.out;
    const bool fused = in.fused;
    const std::uint64_t threads = in.threads;

    if (!PyArray_IS_C_CONTIGUOUS(free.array)) return raise(PyExc_ValueError, "free must be C-contiguous");
    const int ndim = PyArray_NDIM(free.array);
    const npy_intp* sides = PyArray_DIMS(free.array);
    if (!check_grid_shape(ndim, sides)) return nullptr;
    SamplingCopy spacing;
    if (!read_sampling(in.sampling, ndim, spacing)) return nullptr;
    // The shape wanted of `out` is the rank followed by the grid's sides. A (4, 5) grid gives {2,
    // 4, 5, 0}, of which take_out compares the first ndim + 1 = 3 entries.
    npy_intp expected[4] = {ndim, 0, 0, 0};
    std::copy(sides, sides + ndim, expected + 1);

    // A shared borrow that meets another call's exclusive one is refused
    // in the same form as an overlapping `out`.
    BorrowRefusal why = free.borrow.acquire(free.array, BorrowKind::shared);
    if (why != BorrowRefusal::none) return value_error_from_borrow(why);
    if (!readable_in_place(free.array)) return value_error_not_contiguous();

    const GridShape grid = grid_of(ndim, sides);
    // The position in the list is the answer: 0 for int16, 1 for int32, negative for neither. So
    // `wide` also serves as the flag that picks the index type.
    const int wide = dtype_among(out_obj, {NPY_INT16, NPY_INT32});
    if (wide < 0) return raise(PyExc_TypeError, "out must be an int32 or int16 array");
    if (!take_out(out_obj, expected, ndim + 1, out)) return nullptr;
    // check_grid_shape has applied only the int32 limit; the narrower one matters just when the
    // indices are to be stored as int16.
    if (!wide)
        for (int a = 0; a < ndim; ++a)
            if (grid.sides[a] > INT16_SIDE_LIMIT)
                return raise(PyExc_ValueError, "a side too long for int16 indices");
    if (!readable_in_place(out.array)) return value_error_not_contiguous();
    if (wide) return run_feature_transform(ft_work<std::int32_t>(threads, grid, spacing, fused), free, out);
    return run_feature_transform(ft_work<std::int16_t>(threads, grid, spacing, fused), free, out);
}

// The same ending as run_feature_transform: pointers only for a grid with cells, the released run,
// then both borrows given up whatever the outcome.
template <class Index, class Real>
PyObject* run_distances(const GridShape& grid, std::uint64_t threads, const SamplingCopy& spacing,
                        ArrayArg& indices, ArrayArg& out) {
    DistanceWork<Index, Real> work;
    work.threads = threads;
    work.shape = grid;
    work.sampled = spacing.given;
    work.sampling = spacing.values;
    if (grid.cells() > 0) {
        work.indices = static_cast<const Index*>(PyArray_DATA(indices.array));
        work.out = static_cast<Real*>(PyArray_DATA(out.array));
    }
    bool ran = run_released(work.threads, [&] { distances_from_features(work); });
    out.borrow.release();
    indices.borrow.release();
    if (!ran) return nullptr;
    Py_RETURN_NONE;
}

// The second half of the type choice. The caller has fixed Index from `indices`, and Real is
// picked here from `out`, which makes four instances of run_distances in all.
template <class Index>
PyObject* distances_into(PyObject* out_obj, const GridShape& grid, const npy_intp* shape,
                         std::uint64_t threads, const SamplingCopy& spacing, ArrayArg& indices) {
    ArrayArg out;
    const int wide = dtype_among(out_obj, {NPY_FLOAT32, NPY_FLOAT64});
    if (wide < 0) return raise(PyExc_TypeError, "out must be a float64 or float32 array");
    if (!take_out(out_obj, shape, grid.ndim, out)) return nullptr;
    if (!readable_in_place(out.array)) return value_error_not_contiguous();
    if (wide) return run_distances<Index, double>(grid, threads, spacing, indices, out);
    return run_distances<Index, float>(grid, threads, spacing, indices, out);
}

PyObject* edt_distances_body(DistancesArgs& in) {
    ArrayArg& sampling = in.sampling;
    ArrayArg indices;
    const std::uint64_t threads = in.threads;
    PyObject* indices_obj = in.indices;
    PyObject* out_obj = in.out;

    const int wide = dtype_among(indices_obj, {NPY_INT16, NPY_INT32});
    if (wide < 0) return raise(PyExc_TypeError, "indices must be an int32 or int16 array");
    // `indices` came in as a plain object, so its array and view are filled in by hand once the
    // element type is known to fit.
    indices.array = reinterpret_cast<PyArrayObject*>(indices_obj);
    indices.view = view_of(indices.array);

    const int nd = PyArray_NDIM(indices.array);
    // At least two axes are needed: one for the coordinates and one or more for the grid. This
    // test also makes it sound to read the first dimension below.
    if (!PyArray_IS_C_CONTIGUOUS(indices.array) || nd < 2)
        return raise(PyExc_ValueError, "indices must be C-contiguous, (ndim,) + shape");
    const int ndim = nd - 1;
    const npy_intp* shape = PyArray_DIMS(indices.array) + 1;
    // The leading axis must have one entry per grid axis. For (2, 4, 5), nd is 3, ndim is 2 and
    // `shape` points at {4, 5}, so the leading 2 fits.
    if (PyArray_DIMS(indices.array)[0] != ndim)
        return raise(PyExc_ValueError, "indices must be (ndim,) + shape");
    if (!check_grid_shape(ndim, shape)) return nullptr;

    BorrowRefusal why = indices.borrow.acquire(indices.array, BorrowKind::shared);
    if (why != BorrowRefusal::none) return value_error_from_borrow(why);
    if (!readable_in_place(indices.array)) return value_error_not_contiguous();
    SamplingCopy spacing;
    if (!read_sampling(sampling, ndim, spacing)) return nullptr;

    const GridShape grid = grid_of(ndim, shape);
    if (wide) return distances_into<std::int32_t>(out_obj, grid, shape, threads, spacing, indices);
    return distances_into<std::int16_t>(out_obj, grid, shape, threads, spacing, indices);
}

PyMethodDef edt_feature_transform_def = {
    "edt_feature_transform",
    fastcall_entry(face<ft_params, edt_feature_transform_body>),
    METH_FASTCALL | METH_KEYWORDS,
    "edt_feature_transform(free, out, sampling=None, fused=False, threads=0)\n--\n\n"
    "See the module's doc."};

PyMethodDef edt_distances_def = {
    "edt_distances", fastcall_entry(face<distances_params, edt_distances_body>),
    METH_FASTCALL | METH_KEYWORDS,
    "edt_distances(indices, out, sampling=None, threads=0)\n--\n\n"
    "See the module's doc."};

}  // namespace

// Stops at the first function that can't be added and reports false.
bool register_edt(PyObject* module) {
    return module_add_function(module, &edt_feature_transform_def) &&
           module_add_function(module, &edt_distances_def);
}

}  // namespace qn
