// Thread pools, released work and the parallel loops of the kernels.
//
// A pool is a oneTBB task_arena of k threads whose workers are named on
// entry; pools live in process-wide caches keyed by the requested count and
// are never dropped. `run_released` gives up the GIL, runs a work closure on
// the calling thread (threads == 0: parallel loops then go to the global
// pool) or inside the pool for `threads`, and takes the GIL back.
//
// Kernels use `parallel_for` / `parallel_invoke` below, never TBB directly:
// these keep C++ exceptions from crossing into TBB and rethrow the first one
// on the thread that started the loop.
#pragma once

#include "py.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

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
std::string closest_thread_name(unsigned index);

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

// ---------------------------------------------------------------------------
// Parallel loops, on the pool the current thread runs in (the global pool
// for a thread in none).

// The number of threads of the current pool.
inline int pool_concurrency() { return oneapi::tbb::this_task_arena::max_concurrency(); }

namespace detail {
// Remembers the first exception of a parallel region.
class FirstFailure {
public:
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void record() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};
}  // namespace detail

// Calls body(lo, hi) over pieces of [begin, end) of at least `min_piece`
// indices each (one piece when the range is shorter). Bodies must write
// their results at their own indices for the result to be schedule-free.
template <class Body>
void parallel_for(std::size_t begin, std::size_t end, std::size_t min_piece, Body&& body) {
    if (end <= begin) return;
    if (min_piece == 0) min_piece = 1;
    if (end - begin < 2 * min_piece) {
        body(begin, end);
        return;
    }
    detail::FirstFailure failure;
    // A range splits while longer than the grain, into halves, so a grain of
    // 2m - 1 keeps every piece at least m long.
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(begin, end, 2 * min_piece - 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
            if (failure.failed()) return;
            try {
                body(r.begin(), r.end());
            } catch (...) {
                failure.record();
            }
        });
    failure.rethrow();
}

// Calls body(chunk, lo, hi) for the fixed chunks [c * len, min((c+1) * len,
// n)), in parallel; chunk boundaries never depend on the thread count, so
// per-chunk lists joined in chunk order are schedule-free.
template <class Body>
void parallel_chunks(std::size_t n, std::size_t chunk_len, Body&& body) {
    if (n == 0) return;
    if (chunk_len == 0) chunk_len = 1;
    std::size_t chunks = (n + chunk_len - 1) / chunk_len;
    parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c) {
            std::size_t b = c * chunk_len;
            std::size_t e = b + chunk_len < n ? b + chunk_len : n;
            body(c, b, e);
        }
    });
}

// Runs f() and g(), possibly at once; the first exception is rethrown.
template <class F, class G>
void parallel_invoke(F&& f, G&& g) {
    detail::FirstFailure failure;
    oneapi::tbb::parallel_invoke(
        [&] {
            try {
                f();
            } catch (...) {
                failure.record();
            }
        },
        [&] {
            try {
                g();
            } catch (...) {
                failure.record();
            }
        });
    failure.rethrow();
}

// Sorts [first, last) by `less` (unstable), in parallel on the current pool.
// `less` and the element moves must not throw.
template <class It, class Less>
void parallel_sort(It first, It last, Less less) {
    oneapi::tbb::parallel_sort(first, last, less);
}

}  // namespace qn
