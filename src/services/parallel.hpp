// The parallel loops of the kernels, on the pool the current thread runs in
// (TBB's global pool for a thread in none; the module's own calls always run
// in one of its pools or on their calling thread alone: see pools.hpp).
// Nothing here knows Python.
//
// Kernels use these, never TBB directly: they keep C++ exceptions from
// crossing into TBB and rethrow the first one on the thread that started the
// loop. A forced unwind (a thread ended by pthread_exit) is never caught for
// good: it passes through every handler here.
//
// In a process forked while such work ran, TBB's state may be held by
// threads that do not exist there; `run_loops_serially` then makes every
// loop run on its calling thread without touching TBB (the results are the
// same: they never depend on the schedule).
//
// The pool code may tell a thread how many threads its loops run on
// (`LoopThreads`): then `pool_concurrency` gives that count, and a count of
// one keeps that thread's loops off TBB.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

namespace qn {

namespace detail {
inline std::atomic<bool> loops_serial{false};
// steady_clock time (ns) at which the last loop that went to TBB ended.
inline std::atomic<std::int64_t> last_parallel_end{0};

inline std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
inline void note_parallel_end() noexcept { last_parallel_end.store(steady_now_ns()); }
// The current thread's loop thread count; 0: the current TBB arena's.
inline thread_local int loop_threads = 0;
}  // namespace detail

// From now on every loop of this process runs on its calling thread.
inline void run_loops_serially() noexcept { detail::loops_serial.store(true); }
inline bool loops_run_serially() noexcept { return detail::loops_serial.load(std::memory_order_relaxed); }

// Whether the current thread's loops run on it alone, without TBB.
inline bool loops_stay_here() noexcept { return loops_run_serially() || detail::loop_threads == 1; }

// Sets the current thread's loop thread count for the object's life.
class LoopThreads {
public:
    explicit LoopThreads(int threads) noexcept : saved_(detail::loop_threads) { detail::loop_threads = threads; }
    ~LoopThreads() { detail::loop_threads = saved_; }
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;

private:
    int saved_;
};

// Nanoseconds since a loop last ran on TBB's threads (huge when none did).
inline std::int64_t since_parallel_use_ns() noexcept {
    const std::int64_t last = detail::last_parallel_end.load();
    return last == 0 ? INT64_MAX : detail::steady_now_ns() - last;
}

// The number of threads of the current pool.
inline int pool_concurrency() {
    if (loops_stay_here()) return 1;
    return detail::loop_threads > 0 ? detail::loop_threads : oneapi::tbb::this_task_arena::max_concurrency();
}

namespace detail {
// Remembers the first exception of a parallel region.
class FirstFailure {
public:
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    // Only from a handler of anything but a forced unwind.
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
    if (end - begin < 2 * min_piece || loops_stay_here()) {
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
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (...) {
                failure.record();
            }
        });
    detail::note_parallel_end();
    failure.rethrow();
}

// parallel_for over [0, count) when `parallel`, else one body(0, count) on
// this thread: for work that must stay off the pools when its caller says so
// (a small read made with the GIL held, outside the module's pools).
template <class Body>
void parallel_for_if(bool parallel, std::size_t count, std::size_t min_piece, Body&& body) {
    if (parallel) parallel_for(0, count, min_piece, body);
    else body(std::size_t{0}, count);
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

// Where the output of each fixed chunk of [0, count) begins, and the total
// after the last: total(lo, hi) is the output of [lo, hi), taken for the
// chunks in parallel and summed in chunk order.
template <class Total>
std::vector<std::uint64_t> chunk_starts(std::size_t count, std::size_t chunk, Total total) {
    const std::size_t chunks = (count + chunk - 1) / chunk;
    std::vector<std::uint64_t> at(chunks + 1, 0);
    parallel_chunks(count, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) { at[c + 1] = total(lo, hi); });
    for (std::size_t c = 0; c < chunks; ++c) at[c + 1] += at[c];
    return at;
}

// The items emit(i, put) gives for i in [0, count), in index order: emit
// calls put(item) zero or more times per index. Fixed pieces of `piece`
// indices collect their items on their own (one evaluation per index);
// their counts, summed in piece order, give where each piece's items go in
// the result, and the pieces are copied there in parallel. The result
// never depends on the schedule or the thread count; exceptions as in
// parallel_for. `Out` is a vector-like container of T.
template <class T, class Out = std::vector<T>, class Emit>
Out ordered_collect(std::size_t count, std::size_t piece, Emit&& emit) {
    Out out;
    if (count == 0) return out;
    if (piece == 0) piece = 1;
    const std::size_t pieces = (count + piece - 1) / piece;
    // On one thread the pieces would come one after another: their items go
    // straight to the result, in the same order, without a list each.
    if (pieces == 1 || loops_stay_here()) {
        auto put = [&](const T& item) { out.push_back(item); };
        for (std::size_t i = 0; i < count; ++i) emit(i, put);
        return out;
    }
    std::vector<std::vector<T>> parts(pieces);
    parallel_chunks(count, piece, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::vector<T>& part = parts[c];
        auto put = [&](const T& item) { part.push_back(item); };
        for (std::size_t i = lo; i < hi; ++i) emit(i, put);
    });
    std::vector<std::size_t> at(pieces + 1, 0);
    for (std::size_t c = 0; c < pieces; ++c) at[c + 1] = at[c] + parts[c].size();
    out.resize(at[pieces]);
    parallel_for(0, pieces, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c) std::copy(parts[c].begin(), parts[c].end(), out.begin() + at[c]);
    });
    return out;
}

// The indices i < count for which keep(i) holds, ascending, as Index; as
// ordered_collect.
template <class Index = std::uint32_t, class Keep>
std::vector<Index> ordered_indices(std::size_t count, std::size_t piece, Keep&& keep) {
    return ordered_collect<Index>(count, piece, [&](std::size_t i, auto&& put) {
        if (keep(i)) put(static_cast<Index>(i));
    });
}

namespace detail {
// How many of the first k elements of the merge of sorted a (na elements)
// and b (nb) come from a: the least i with a[i] after b[k - i - 1], the
// merge taking a's element first of two equal ones.
template <class InA, class InB, class Less>
std::size_t merge_split(InA a, std::size_t na, InB b, std::size_t nb, std::size_t k, Less& less) {
    std::size_t lo = k > nb ? k - nb : 0, hi = k < na ? k : na;
    while (lo < hi) {
        const std::size_t i = lo + (hi - lo) / 2;
        if (!less(b[k - i - 1], a[i])) lo = i + 1;
        else hi = i;
    }
    return lo;
}
}  // namespace detail

// Writes the merge of the sorted ranges a[0, na) and b[0, nb) (random
// access, ordered by `less`) to out[0, na + nb), as std::merge does: of
// equal elements, a's come first. Fixed pieces of the output, of
// `piece` elements, each find where they begin in a and b by a binary
// search and are merged at once; the result never depends on the
// schedule. `less` and the copies must not throw.
template <class InA, class InB, class Out, class Less>
void parallel_merge(InA a, std::size_t na, InB b, std::size_t nb, Out out, Less less, std::size_t piece) {
    const std::size_t n = na + nb;
    if (piece == 0) piece = 1;
    if (n < 2 * piece || loops_stay_here()) {
        std::merge(a, a + na, b, b + nb, out, less);
        return;
    }
    parallel_chunks(n, piece, [&](std::size_t, std::size_t lo, std::size_t hi) {
        const std::size_t i0 = detail::merge_split(a, na, b, nb, lo, less);
        const std::size_t i1 = detail::merge_split(a, na, b, nb, hi, less);
        std::merge(a + i0, a + i1, b + (lo - i0), b + (hi - i1), out + lo, less);
    });
}

// Resizes `v` (a vector-like container) to n and sets every element to
// `value`, in parallel: for a large vector whose elements are left unset
// when it grows (a BulkVector), the pages are first touched by the threads
// that fill them, not zeroed on one thread first.
template <class Vec, class T>
void parallel_fill(Vec& v, std::size_t n, const T& value) {
    v.resize(n);
    parallel_for(0, n, std::size_t(1) << 16, [&](std::size_t lo, std::size_t hi) {
        std::fill(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi), value);
    });
}

// Resizes `v` to n and sets v[i] = first + i, in parallel.
template <class Vec, class T>
void parallel_iota(Vec& v, std::size_t n, T first) {
    v.resize(n);
    parallel_for(0, n, std::size_t(1) << 16, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) v[i] = static_cast<T>(first + static_cast<T>(i));
    });
}

// The least of the keys run(lo, hi) gives over pieces of [0, count) of at
// most `piece` indices, in parallel when `parallel`; `none` when no piece
// gives one. A key names a failure in its piece, and keys order as their
// indices: a piece starting at s gives none below floor(s). A piece whose
// floor is past a key already found is skipped, since it cannot hold a
// lower one, so the lowest failure is found whatever the schedule.
template <class Key, class Floor, class Run>
Key least_failure(std::size_t count, std::size_t piece, bool parallel, Key none, Floor floor, Run&& run) {
    std::atomic<Key> first{none};
    auto body = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t s = lo; s < hi; s += piece) {
            if (floor(s) >= first.load(std::memory_order_relaxed)) return;
            const Key key = run(s, std::min(hi, s + piece));
            if (key == none) continue;
            Key seen = first.load(std::memory_order_relaxed);
            while (key < seen && !first.compare_exchange_weak(seen, key, std::memory_order_relaxed)) {
            }
            return;
        }
    };
    parallel_for_if(parallel, count, piece, body);
    return first.load();
}

// Runs f() so that a thread waiting inside it for the pieces of its
// parallel loops takes part only in those, not in other work of the pool:
// a loop inside one branch of a parallel_invoke otherwise waits on a thread
// that took up a whole other branch meanwhile, and everything after the
// loop waits with it. Exceptions pass as they are.
template <class F>
void run_isolated(F&& f) {
    if (loops_stay_here()) {
        f();
        return;
    }
    oneapi::tbb::this_task_arena::isolate(f);
}

// Runs f() and g(), possibly at once; the first exception is rethrown.
template <class F, class G>
void parallel_invoke(F&& f, G&& g) {
    detail::FirstFailure failure;
    auto guard = [&failure](auto& side) {
        return [&failure, &side] {
            try {
                side();
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (...) {
                failure.record();
            }
        };
    };
    auto guarded_f = guard(f);
    auto guarded_g = guard(g);
    if (loops_stay_here()) {
        guarded_f();
        guarded_g();
    } else {
        oneapi::tbb::parallel_invoke(guarded_f, guarded_g);
        detail::note_parallel_end();
    }
    failure.rethrow();
}

// Sorts [first, last) by `less` (unstable), in parallel on the current pool.
// `less` and the element moves must not throw.
template <class It, class Less>
void parallel_sort(It first, It last, Less less) {
    if (loops_stay_here()) {
        std::sort(first, last, less);
        return;
    }
    oneapi::tbb::parallel_sort(first, last, less);
    detail::note_parallel_end();
}

// Whether the loops of the calling thread run on it alone: their shared
// counters and maxima then take plain reads and writes. A locked update
// orders the loads round it, so a loop of random reads making one per item
// waits out each miss in turn.
inline bool loops_alone() { return pool_concurrency() <= 1; }

// Puts `value` in `slot` while better(value, seen) holds of the value seen
// there (relaxed atomics unless `alone`). With a total order for `better`
// the slot ends at the best value offered, in any schedule.
template <class T, class Better>
void raise_slot(T& slot, T value, bool alone, Better better) {
    if (alone) {
        if (better(value, slot)) slot = value;
        return;
    }
    std::atomic_ref<T> ref(slot);
    T seen = ref.load(std::memory_order_relaxed);
    while (better(value, seen) && !ref.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Adds `delta` to `slot` (relaxed atomic unless `alone`).
template <class T>
void add_to(T& slot, T delta, bool alone) {
    if (alone) slot += delta;
    else std::atomic_ref<T>(slot).fetch_add(delta, std::memory_order_relaxed);
}


// Sets byte `m` to `value` and tells whether it was clear (relaxed atomic
// unless `alone`): of the threads marking one byte, exactly one finds it
// clear, and a byte set to another mark keeps it. The plain read first
// spares the locked operation, and its hold on the cache line, where the
// byte is set already, as most are where several items mark one byte.
inline bool set_if_clear(std::uint8_t& m, std::uint8_t value, bool alone) noexcept {
    if (alone) {
        if (m != 0) return false;
        m = value;
        return true;
    }
    std::atomic_ref<std::uint8_t> at(m);
    if (at.load(std::memory_order_relaxed) != 0) return false;
    std::uint8_t clear = 0;
    return at.compare_exchange_strong(clear, value, std::memory_order_relaxed);
}

}  // namespace qn
