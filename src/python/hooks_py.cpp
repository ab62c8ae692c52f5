#include "hooks_py.hpp"

#include "arrays.hpp"
#include "pools.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qn {

namespace {

// Elements of a permutation checked per piece on the pool, and between
// looks at whether another piece found a bad one.
constexpr std::size_t PERMUTATION_PIECE = 8192;
constexpr std::size_t PERMUTATION_BLOCK = 1024;

// A new C-ordered (k, 3) float64 array holding `rows`.
Ref rows_array(std::span<const HookPoint> rows) {
    npy_intp shape[2] = {static_cast<npy_intp>(rows.size()), 3};
    Ref array(PyArray_SimpleNew(2, shape, NPY_FLOAT64));
    if (array && !rows.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), rows.data(),
                    rows.size() * sizeof(HookPoint));
    return array;
}

// The flags of a callback's result: a 1-D bool array (any strides) of
// exactly `count` entries, read under a shared borrow; every nonzero byte is
// true, so a bool view of other bytes still reads as flags.
bool read_flags(PyObject* result, std::size_t count, const char* length_message, std::vector<std::uint8_t>& flags) {
    ArrayArg array;
    if (!to_array(result, 1, NPY_BOOL, array)) return false;
    if (static_cast<std::size_t>(array.len(0)) != count) {
        raise(PyExc_ValueError, length_message);
        return false;
    }
    flags.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i)
        flags[i] = load<std::uint8_t>(array.view.at(static_cast<npy_intp>(i))) != 0 ? 1 : 0;
    return true;
}

}  // namespace

CheckHook PyHooks::check(PyObject* callable) {
    check_ = callable;
    return callable != nullptr ? CheckHook{call_check, this} : CheckHook{};
}

PermutationHook PyHooks::permutation(PyObject* callable) {
    permutation_ = callable;
    return callable != nullptr ? PermutationHook{call_permutation, this} : PermutationHook{};
}

ToleratedHook PyHooks::tolerated(PyObject* callable) {
    tolerated_ = callable;
    return callable != nullptr ? ToleratedHook{call_tolerated, this} : ToleratedHook{};
}

FacingAwayHook PyHooks::facing_away(PyObject* callable) {
    facing_away_ = callable;
    return callable != nullptr ? FacingAwayHook{call_facing_away, this} : FacingAwayHook{};
}

PyObject* PyHooks::raise() {
    if (error_.empty()) return qn::raise(PyExc_RuntimeError, "the interpreter is shutting down");
    error_.restore();
    return nullptr;
}

HookStatus PyHooks::interpreter_gone() noexcept {
    ended_ = true;
    return HookStatus::failed;
}

HookStatus PyHooks::fail() {
    if (error_.empty()) error_ = CapturedError::fetch();
    else PyErr_Clear();
    return HookStatus::failed;
}

HookStatus PyHooks::call_check(void* context) {
    auto* self = static_cast<PyHooks*>(context);
    CapturedError error;
    if (qn::call_check(self->check_, error)) return HookStatus::ok;
    if (error.empty()) return self->interpreter_gone();
    CallbackGil gil;
    if (!gil.held()) return self->interpreter_gone();
    if (self->error_.empty()) self->error_ = std::move(error);
    return HookStatus::failed;
}

HookStatus PyHooks::call_permutation(void* context, std::uint64_t count, std::vector<std::uint64_t>& order) {
    auto* self = static_cast<PyHooks*>(context);
    CallbackGil gil;
    if (!gil.held()) return self->interpreter_gone();
    Ref c(PyLong_FromUnsignedLongLong(count));
    if (!c) return self->fail();
    Ref result(python_step([&] { return PyObject_CallFunctionObjArgs(self->permutation_, c.get(), nullptr); }));
    if (!result) return self->fail();
    ArrayArg array;
    if (!to_array(result.get(), 1, NPY_INT64, array)) return self->fail();
    // Each element is read as an unsigned value, so a negative one is as
    // out of range as one of c or more. Pieces on the pool check the range
    // as they copy; then each element writes its index at its value, and
    // the elements are distinct iff each finds its own index there (of two
    // equal ones, one finds the other's). Only whether some element is bad
    // matters, so the schedule never changes the outcome; no piece writes
    // where another reads in the same pass, and plain stores keep the
    // scatter free of locked exchanges.
    const auto length = static_cast<std::uint64_t>(array.len(0));
    bool valid = length == count;
    if (valid) {
        order.resize(count);
        std::atomic<bool> bad{false};
        const ArrayView& view = array.view;
        std::uint64_t* out = order.data();
        auto each = [&](auto&& visit) {
            parallel_for(0, count, PERMUTATION_PIECE, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t b = lo; b < hi; b += PERMUTATION_BLOCK) {
                    if (bad.load(std::memory_order_relaxed)) return;
                    const std::size_t e = std::min(hi, b + PERMUTATION_BLOCK);
                    for (std::size_t i = b; i < e; ++i)
                        if (!visit(i)) {
                            bad.store(true, std::memory_order_relaxed);
                            return;
                        }
                }
            });
        };
        each([&](std::size_t i) {
            out[i] = load<std::uint64_t>(view.at(static_cast<npy_intp>(i)));
            return out[i] < count;
        });
        auto distinct = [&]<class Index>(Index) {
            BulkVector<Index> at(count);  // every entry read is written first
            each([&](std::size_t i) {
                std::atomic_ref<Index>(at[out[i]]).store(static_cast<Index>(i), std::memory_order_relaxed);
                return true;
            });
            each([&](std::size_t i) { return at[out[i]] == static_cast<Index>(i); });
        };
        if (!bad.load()) {
            if (count <= UINT32_MAX) distinct(std::uint32_t{});
            else distinct(std::uint64_t{});
        }
        valid = !bad.load();
    }
    if (!valid) {
        qn::raise(PyExc_ValueError, "not a permutation");
        return self->fail();
    }
    return HookStatus::ok;
}

HookStatus PyHooks::call_tolerated(void* context, std::span<const HookPoint> centres,
                                   std::vector<std::uint8_t>& flags) {
    auto* self = static_cast<PyHooks*>(context);
    CallbackGil gil;
    if (!gil.held()) return self->interpreter_gone();
    Ref centres_array = rows_array(centres);
    if (!centres_array) return self->fail();
    Ref result(
        python_step([&] { return PyObject_CallFunctionObjArgs(self->tolerated_, centres_array.get(), nullptr); }));
    if (!result) return self->fail();
    if (!read_flags(result.get(), centres.size(), "tolerated: one flag per centre wanted", flags))
        return self->fail();
    return HookStatus::ok;
}

HookStatus PyHooks::call_facing_away(void* context, std::span<const HookPoint> centres,
                                     std::span<const HookPoint> normals, std::vector<std::uint8_t>& flags) {
    auto* self = static_cast<PyHooks*>(context);
    CallbackGil gil;
    if (!gil.held()) return self->interpreter_gone();
    Ref centres_array = rows_array(centres);
    if (!centres_array) return self->fail();
    Ref normals_array = rows_array(normals);
    if (!normals_array) return self->fail();
    Ref result(python_step([&] {
        return PyObject_CallFunctionObjArgs(self->facing_away_, centres_array.get(), normals_array.get(), nullptr);
    }));
    if (!result) return self->fail();
    if (!read_flags(result.get(), centres.size(), "facing_away: one flag per triangle wanted", flags))
        return self->fail();
    return HookStatus::ok;
}

}  // namespace qn
