// Thread pools and released work.
//
// A pool is k threads of the module's own, started, named and seen to join
// a oneTBB task_arena whose k slots are all reserved for them when the pool
// is built, so TBB never starts a worker of its own for it and a thread that
// cannot start is reported to the caller. Idle threads wait inside the arena,
// taking part in the parallel loops of the work that runs there; work handed
// to the pool waits in the pool's own queue until one of them takes it and
// runs it inside the arena (never as a TBB task, so that a thread the
// interpreter ends at exit unwinds through no TBB handler).
//
// A call never waits for ever on a pool whose threads are all inside Python
// callbacks (which may be waiting for that very call): when its work is still
// queued and every thread of the pool has been in a callback for a moment,
// the caller takes its work back and runs it on its own thread.
//
// Pools live in process-wide caches keyed by the capped count and are never
// dropped. A fork while no work runs brings idle pools' threads to rest
// outside TBB's locks, and the child, where they do not exist, forgets the
// parent's pools and builds its own. A fork while work runs (or just after
// TBB's threads worked) waits for nothing; the child, whose TBB state may be
// held by threads it does not have, then runs every call on its calling
// thread with serial loops and touches TBB no more.
//
// Work with threads == 0 runs on the calling thread, which takes the caller
// slot of the all-cores pool (one thread of its own per logical processor
// but one, started on first use, as many as the system gives), so its loops
// run on all cores; with no pool, or while another thread's work holds the
// slot, its loops stay on the calling thread. TBB's global workers are never asked for: TBB starts
// them from inside a loop, and ends the process when one cannot start.
//
// `run_released` gives up the GIL, runs a work closure on the calling thread
// (threads == 0) or inside the pool for `threads`, and takes the GIL back.
//
// The kernels' parallel loops are in parallel.hpp.
#pragma once

#include "parallel.hpp"
#include "py.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace qn {

// The largest number of threads a pool is built with.
inline constexpr std::uint64_t MAX_POOL_THREADS = 65535;

class Pool;
using PoolHandle = std::shared_ptr<Pool>;

// A process-wide map from thread count (capped at MAX_POOL_THREADS) to pool,
// under a mutex held through a build, so two callers asking for one new
// count get one pool.
class PoolCache {
public:
    // With caller slots, each pool also seats that many threads that run
    // their work in it, and starts as many of its threads as it can.
    explicit PoolCache(const char* thread_prefix, unsigned caller_slots = 0);
    // The pool for k >= 1 threads, built on first use; empty with `error`
    // set to the build failure's text (nothing is stored then). Throws
    // std::bad_alloc when the cache or the pool's memory cannot be had.
    PoolHandle get(std::uint64_t k, std::string& error);

    // Around a fork without work running: before it, the map is locked and
    // every pool's threads are brought to rest outside TBB; the parent then
    // unlocks all; the child drops (leaks) the parent's map, its pools and
    // its mutex.
    void before_fork() noexcept;
    void after_fork_in_parent() noexcept;
    void forget_after_fork() noexcept;

private:
    struct State;
    State& state();
    const char* prefix_;
    const unsigned caller_slots_;
    std::atomic<State*> state_{nullptr};  // made on first use, never freed
    State* locked_for_fork_ = nullptr;
};

// Whether a call with `threads` runs in a pool of its own: not for 0 (the
// calling thread), and not in a child forked while work ran, where the
// calling thread does the work and no pool may be built.
inline bool wants_pool(std::uint64_t threads) noexcept { return threads > 0 && !loops_run_serially(); }

// The closest-point cache; call without the GIL.
PoolHandle closest_pool(std::uint64_t k, std::string& error);

// The collapse cache, threads named "quorel-collapse-<index>"; call with the
// GIL held (its callers take the pool before they release it) and run the
// work with run_released_in.
PoolHandle collapse_pool(std::uint64_t k, std::string& error);

// The collapse pool for `threads` > 0 (empty for 0: the calling thread),
// taken with the GIL held; false with RuntimeError (the pool's text) set
// when it cannot be built.
bool take_collapse_pool(std::uint64_t threads, PoolHandle& pool);

// Runs `work` (void()) on the calling thread (pool empty) or inside `pool`.
// Exceptions thrown by the work are caught and reported through `failure`;
// `ended`: a pool thread running it was ended by the interpreter's exit.
struct WorkFailure {
    enum Kind { none, pool, memory, other, ended } kind = none;
    std::string text;
};
void run_in_pool(Pool* pool, void (*call)(void*), void* context, WorkFailure& failure);

// The GIL for the life of the object, on any thread, for a callback of the
// work: on a pool thread it counts as a thread busy in a callback. `held()`
// is false when the interpreter is no longer there to call (it is shutting
// down); then nothing of Python may be touched.
class CallbackGil {
public:
    CallbackGil();
    ~CallbackGil();
    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;
    bool held() const noexcept { return held_; }

private:
    PyGILState_STATE state_{};
    bool held_ = false;
};

// PyEval_RestoreThread(saved); a thread the interpreter ends there is marked
// (python_gone) before it unwinds.
void retake_gil(PyThreadState* saved);

// Sets the Python exception for a failure (RuntimeError with the pool's
// text, MemoryError, SystemError); needs the GIL. Returns false.
bool raise_work_failure(const WorkFailure& failure);

// Releases the GIL, runs `work` in the closest-point pool for `threads` (or
// on the calling thread for 0), retakes the GIL. False with a Python
// exception set when the pool cannot be built or the work threw.
template <class Work>
bool run_released(std::uint64_t threads, Work&& work) {
    auto call = [](void* context) { (*static_cast<std::remove_reference_t<Work>*>(context))(); };
    WorkFailure failure;
    PyThreadState* saved = PyEval_SaveThread();
    {
        PoolHandle pool;
        if (wants_pool(threads)) {
            try {
                pool = closest_pool(threads, failure.text);
                if (!pool) failure.kind = WorkFailure::pool;
            } catch (const std::bad_alloc&) {
                failure.kind = WorkFailure::memory;
            } catch (const std::exception&) {
                failure.kind = WorkFailure::other;
            }
        }
        if (failure.kind == WorkFailure::none) run_in_pool(pool.get(), call, &work, failure);
    }
    retake_gil(saved);
    if (failure.kind != WorkFailure::none) return raise_work_failure(failure);
    return true;
}

// The same with a pool taken beforehand (empty: the calling thread).
template <class Work>
bool run_released_in(const PoolHandle& pool, Work&& work) {
    auto call = [](void* context) { (*static_cast<std::remove_reference_t<Work>*>(context))(); };
    WorkFailure failure;
    PyThreadState* saved = PyEval_SaveThread();
    run_in_pool(pool.get(), call, &work, failure);
    retake_gil(saved);
    if (failure.kind != WorkFailure::none) return raise_work_failure(failure);
    return true;
}

// Calls the Python callable `check` with no arguments from any thread, with
// or without the GIL; the result is dropped. False with the exception it
// raised in `error`.
bool call_check(PyObject* check, CapturedError& error);

}  // namespace qn
