// The Python side of the kernels' callbacks (hooks.hpp): each hook calls
// its Python callable under the interpreter lock (taken on whichever thread
// runs the driver through CallbackGil, and given back after the call; on a
// pool thread that thread counts as busy in a callback), checks the result and
// copies what the kernel needs. The first failure's exception is kept here,
// and the face raises that very exception object once the work is done.
#pragma once

#include "hooks.hpp"
#include "py.hpp"

namespace qn {

class PyHooks {
public:
    PyHooks() = default;
    PyHooks(const PyHooks&) = delete;
    PyHooks& operator=(const PyHooks&) = delete;

    // A hook over `callable` (borrowed; the caller's argument keeps it
    // alive for the call); nullptr gives an absent hook, never called.
    CheckHook check(PyObject* callable);
    // permutation(c): a 1-D int64 array holding each of 0 .. c-1 once, else
    // TypeError (not such an array) or ValueError "not a permutation".
    PermutationHook permutation(PyObject* callable);
    // tolerated(centres (k, 3) float64): a 1-D bool array of k flags, else
    // TypeError or ValueError "tolerated: one flag per centre wanted".
    ToleratedHook tolerated(PyObject* callable);
    // facing_away(centres, normals, both (w, 3) float64): a 1-D bool array
    // of w flags, else TypeError or ValueError "facing_away: one flag per
    // triangle wanted".
    FacingAwayHook facing_away(PyObject* callable);

    // Whether a hook failed; then `raise` sets its exception again (needs the
    // GIL) and returns nullptr: RuntimeError when the interpreter was shutting
    // down and could not be called.
    bool failed() const noexcept { return !error_.empty() || ended_; }
    PyObject* raise();

private:
    static HookStatus call_check(void* context);
    static HookStatus call_permutation(void* context, std::uint64_t count, std::vector<std::uint64_t>& order);
    static HookStatus call_tolerated(void* context, std::span<const HookPoint> centres,
                                     std::vector<std::uint8_t>& flags);
    static HookStatus call_facing_away(void* context, std::span<const HookPoint> centres,
                                       std::span<const HookPoint> normals, std::vector<std::uint8_t>& flags);
    // Keeps the current Python exception (the first one only); needs the GIL.
    HookStatus fail();
    // A callback that cannot be made: the interpreter is shutting down.
    HookStatus interpreter_gone() noexcept;

    PyObject* check_ = nullptr;
    PyObject* permutation_ = nullptr;
    PyObject* tolerated_ = nullptr;
    PyObject* facing_away_ = nullptr;
    CapturedError error_;
    bool ended_ = false;
};

}  // namespace qn
