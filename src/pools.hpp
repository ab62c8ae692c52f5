// Thread pools and released work.
//
// A pool is a oneTBB task_arena of k threads whose workers are named on
// entry; pools live in process-wide caches keyed by the requested count and
// are never dropped. `run_released` gives up the GIL, runs a work closure on
// the calling thread (threads == 0: parallel loops then go to the global
// pool) or inside the pool for `threads`, and takes the GIL back.
//
// The kernels' parallel loops are in parallel.hpp.
#pragma once

#include "py.hpp"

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

// A process-wide map from requested thread count to pool, under a mutex held
// through a build, so two callers asking for one new count get one pool.
class PoolCache {
public:
    explicit PoolCache(const char* thread_prefix) : prefix_(thread_prefix) {}
    // The pool for k >= 1 threads, built on first use; empty with `error`
    // set to the build failure's text (nothing is stored then).
    PoolHandle get(std::uint64_t k, std::string& error);

private:
    struct Entries;
    const char* prefix_;
    std::mutex mutex_;
    Entries* entries_ = nullptr;  // made on first use, never freed
};

// The closest-point cache; call without the GIL.
PoolHandle closest_pool(std::uint64_t k, std::string& error);

// The collapse cache (threads "quorel-collapse-<index>"), for the remeshing
// functions; they look it up while they still hold the GIL.
PoolHandle collapse_pool(std::uint64_t k, std::string& error);

// Runs `work` (void()) on the calling thread (pool empty) or inside `pool`.
// Exceptions thrown by the work are caught and reported through `failure`.
struct WorkFailure {
    enum Kind { none, pool, memory, other } kind = none;
    std::string text;
};
void run_in_pool(Pool* pool, void (*call)(void*), void* context, WorkFailure& failure) noexcept;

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
        if (threads > 0) {
            try {
                pool = closest_pool(threads, failure.text);
                if (!pool) failure.kind = WorkFailure::pool;
            } catch (const std::bad_alloc&) {
                failure.kind = WorkFailure::memory;
            } catch (...) {
                failure.kind = WorkFailure::other;
            }
        }
        if (failure.kind == WorkFailure::none) run_in_pool(pool.get(), call, &work, failure);
    }
    PyEval_RestoreThread(saved);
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
    PyEval_RestoreThread(saved);
    if (failure.kind != WorkFailure::none) return raise_work_failure(failure);
    return true;
}

// Calls the Python callable `check` with no arguments from any thread, with
// or without the GIL; the result is dropped. False with the exception it
// raised in `error`.
bool call_check(PyObject* check, CapturedError& error);

}  // namespace qn
