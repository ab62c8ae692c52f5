#include "hooks_py.hpp"

#include "arrays.hpp"

#include <cstring>

namespace qn {

namespace {

// Runs `body` (HookStatus(PyHook&)) with the GIL taken for the call; a C++
// failure in it becomes the hook's Python error, so nothing but a status
// goes back to the kernel.
template <class Body>
HookStatus with_gil(PyHook& hook, Body&& body) noexcept {
    PyGILState_STATE gil = PyGILState_Ensure();
    HookStatus status = HookStatus::failed;
    if (guarded([&]() -> PyObject* {
            status = body();
            return Py_None;
        }) == nullptr)
        status = HookStatus::failed;
    if (status == HookStatus::failed && hook.error.empty()) hook.error = CapturedError::fetch();
    PyGILState_Release(gil);
    return status;
}

// A new (w, 3) float64 array holding `rows`.
Ref rows_array(std::span<const HookPoint> rows) {
    npy_intp shape[2] = {static_cast<npy_intp>(rows.size()), 3};
    Ref array(PyArray_SimpleNew(2, shape, NPY_FLOAT64));
    // A failed allocation is returned as an empty Ref with the Python error set, for the caller to
    // test. An empty span is skipped because its data pointer may be null.
    if (array && !rows.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), rows.data(),
                    rows.size() * sizeof(HookPoint));
    return array;
}

HookStatus facing_away_call(void* context, std::span<const HookPoint> centres, std::span<const HookPoint> normals,
                            std::vector<std::uint8_t>& flags) {
    PyHook& hook = *static_cast<PyHook*>(context);
    return with_gil(hook, [&]() -> HookStatus {
        Ref centre_rows = rows_array(centres);
        if (!centre_rows) return HookStatus::failed;
        Ref normal_rows = rows_array(normals);
        if (!normal_rows) return HookStatus::failed;
        Ref result(PyObject_CallFunctionObjArgs(hook.callable, centre_rows.get(), normal_rows.get(), nullptr));
        if (!result) return HookStatus::failed;
        ArrayArg answer;  // a shared borrow while the flags are read
        if (!to_array(result.get(), 1, NPY_BOOL, answer)) return HookStatus::failed;
        if (answer.len(0) != static_cast<npy_intp>(centres.size())) {
            raise(PyExc_ValueError, "facing_away: one flag per triangle wanted");
            return HookStatus::failed;
        }
        // A bool array viewed from other bytes can hold 2..255: any nonzero
        // byte is true.
        flags.resize(centres.size());
        for (npy_intp i = 0; i < answer.len(0); ++i) flags[i] = load<std::uint8_t>(answer.view.at(i)) != 0 ? 1 : 0;
        return HookStatus::ok;
    });
}

}  // namespace

FacingAwayHook facing_away_hook(PyHook& hook) {
    FacingAwayHook h;
    if (hook.callable != nullptr) {
        h.call = facing_away_call;
        h.context = &hook;
    }
    return h;
}

}  // namespace qn
