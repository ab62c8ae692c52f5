#include "pools.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <vector>

namespace qn {

namespace {

// The pools the current thread has entered, innermost last. Kept by each
// pool's observer, so any thread can tell whether it already works for a
// given pool.
thread_local std::vector<const Pool*> entered_pools;

const Pool* current_pool() noexcept { return entered_pools.empty() ? nullptr : entered_pools.back(); }

void set_thread_name(const std::string& name) noexcept {
    // Linux keeps 15 bytes of a thread's name; a longer one is cut there
    // rather than refused. A name that cannot be set is left alone.
    char buffer[16];
    std::size_t n = name.size() < 15 ? name.size() : 15;
    name.copy(buffer, n);
    buffer[n] = '\0';
    (void)pthread_setname_np(pthread_self(), buffer);
}

// TBB keeps the workers of all arenas within one process-wide limit, by
// default one fewer than the logical processors, and warns on stderr when an
// arena asks for more. A pool must have the threads it was asked for, so the
// limit is lifted once, when the first pool is built; TBB's own hard limit
// still caps absurd counts.
void allow_requested_pool_sizes() {
    static std::once_flag once;
    std::call_once(once, [] {
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, MAX_POOL_THREADS + 1);
    });
}

}  // namespace

class Pool {
public:
    Pool(const char* prefix, std::uint64_t k)
        : arena_(static_cast<int>(k < MAX_POOL_THREADS ? k : MAX_POOL_THREADS), 0),
          observer_(*this, prefix) {}

    void start() {
        arena_.initialize();
        observer_.observe(true);
    }

    tbb::task_arena& arena() { return arena_; }

private:
    class Observer : public tbb::task_scheduler_observer {
    public:
        Observer(Pool& pool, const char* prefix)
            : tbb::task_scheduler_observer(pool.arena_), pool_(pool), prefix_(prefix) {}
        void on_scheduler_entry(bool is_worker) override {
            try {
                entered_pools.push_back(&pool_);
            } catch (...) {
            }
            if (is_worker) {
                try {
                    set_thread_name(prefix_ + std::to_string(tbb::this_task_arena::current_thread_index()));
                } catch (...) {
                }
            }
        }
        void on_scheduler_exit(bool) override {
            if (!entered_pools.empty()) entered_pools.pop_back();
        }

    private:
        Pool& pool_;
        std::string prefix_;
    };

    tbb::task_arena arena_;
    Observer observer_;
};

struct PoolCache::Entries {
    std::map<std::uint64_t, PoolHandle> pools;
};

PoolHandle PoolCache::get(std::uint64_t k, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_ == nullptr) entries_ = new Entries;
    auto found = entries_->pools.find(k);
    if (found != entries_->pools.end()) return found->second;
    PoolHandle pool;
    try {
        // Pools are never destroyed: the arenas may still be running work
        // while the process exits.
        allow_requested_pool_sizes();
        pool = PoolHandle(new Pool(prefix_, k), [](Pool*) {});
        pool->start();
    } catch (const std::exception& e) {
        error = e.what();
        return PoolHandle();
    }
    entries_->pools.emplace(k, pool);
    return pool;
}

namespace {
PoolCache& closest_cache() {
    static PoolCache* cache = new PoolCache("quorel-closest-");
    return *cache;
}
}  // namespace

PoolHandle closest_pool(std::uint64_t k, std::string& error) { return closest_cache().get(k, error); }

namespace {
PoolCache& collapse_cache() {
    static PoolCache* cache = new PoolCache("quorel-collapse-");
    return *cache;
}
}  // namespace

PoolHandle collapse_pool(std::uint64_t k, std::string& error) { return collapse_cache().get(k, error); }

namespace {

struct Call {
    void (*call)(void*);
    void* context;
    WorkFailure* failure;

    // Isolated, so a thread waiting inside this work never picks up the
    // tasks of another call running in the same pool.
    void operator()() const noexcept {
        try {
            tbb::this_task_arena::isolate([this] { call(context); });
        } catch (const std::bad_alloc&) {
            failure->kind = WorkFailure::memory;
        } catch (const std::exception& e) {
            failure->kind = WorkFailure::other;
            try {
                failure->text = e.what();
            } catch (...) {
            }
        } catch (...) {
            failure->kind = WorkFailure::other;
        }
    }
};

}  // namespace

void run_in_pool(Pool* pool, void (*call)(void*), void* context, WorkFailure& failure) noexcept {
    Call run{call, context, &failure};
    if (pool == nullptr || current_pool() == pool) {
        run();
        return;
    }
    if (current_pool() != nullptr) {
        // A worker of another pool: execute() hands the work over and waits,
        // keeping that worker busy with its own pool meanwhile.
        try {
            pool->arena().execute(run);
        } catch (...) {
            failure.kind = WorkFailure::other;
        }
        return;
    }
    // A thread of no pool hands the work to the pool's own workers and
    // blocks until the last of it is done.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    try {
        pool->arena().enqueue([&] {
            run();
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            cv.notify_all();  // under the lock: the waiter cannot leave before this ends
        });
    } catch (...) {
        failure.kind = WorkFailure::other;
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
}

bool raise_work_failure(const WorkFailure& failure) {
    switch (failure.kind) {
    case WorkFailure::none:
        return true;
    case WorkFailure::pool:
        raise(PyExc_RuntimeError, failure.text);
        return false;
    case WorkFailure::memory:
        PyErr_NoMemory();
        return false;
    case WorkFailure::other:
        raise(PyExc_SystemError, failure.text.empty() ? "native work failed" : failure.text);
        return false;
    }
    return false;
}

bool call_check(PyObject* check, CapturedError& error) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* result = PyObject_CallNoArgs(check);
    bool ok = result != nullptr;
    if (ok) Py_DECREF(result);
    else error = CapturedError::fetch();
    PyGILState_Release(gil);
    return ok;
}

}  // namespace qn
