// The Python side of the kernels' hooks (hooks.hpp): each hook calls a
// Python callable with the GIL taken for the call, converts and checks its
// result, and keeps the exception of a failed call in its PyHook, for the
// face to raise once the work is done and the GIL is held again.
#pragma once

#include "hooks.hpp"
#include "py.hpp"

namespace qn {

// One callable of a call and the error of its failed call. The face owns it
// for the length of the call; the callable is borrowed from the arguments.
struct PyHook {
    PyObject* callable = nullptr;  // nullptr: no callable, the hook is absent
    CapturedError error;

    // With the GIL: raises the kept error and returns true, or returns false
    // when no call failed.
    bool raise_kept() {
        if (error.empty()) return false;
        error.restore();
        return true;
    }
};

// facing_away(centres, normals): two new (w, 3) float64 arrays; the result
// must be a 1-D bool array (TypeError from its conversion) of w flags
// (ValueError "facing_away: one flag per triangle wanted"), read as bytes,
// any nonzero byte true. Absent when hook.callable is nullptr.
FacingAwayHook facing_away_hook(PyHook& hook);

}  // namespace qn
