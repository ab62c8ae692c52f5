#include "pools.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

namespace qn {

namespace {

// The pool the current thread is one of the threads of (none for a Python
// thread or one of TBB's own workers).
thread_local const Pool* this_thread_pool = nullptr;

const Pool* current_pool() noexcept { return this_thread_pool; }

void set_thread_name(const std::string& name) noexcept {
    // Linux keeps 15 bytes of a thread's name; a longer one is cut there
    // rather than refused. A name that cannot be set is left alone.
    char buffer[16];
    std::size_t n = name.size() < 15 ? name.size() : 15;
    name.copy(buffer, n);
    buffer[n] = '\0';
    (void)pthread_setname_np(pthread_self(), buffer);
}

long read_number(const char* path) noexcept {
    long value = -1;
    if (FILE* file = std::fopen(path, "r")) {
        if (std::fscanf(file, "%ld", &value) != 1) value = -1;
        std::fclose(file);
    }
    return value;
}

// Whether the system has room for `k` more threads at all: fewer tasks than
// its thread and process-id limits (and the cgroup's) allow. A count it can
// never give is refused before any thread starts, so a hopeless request does
// not meanwhile take the last free task slots from every other process.
bool system_has_room(std::size_t k) noexcept {
    long tasks = -1;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        double a, b, c;
        long running;
        if (std::fscanf(file, "%lf %lf %lf %ld/%ld", &a, &b, &c, &running, &tasks) != 5) tasks = -1;
        std::fclose(file);
    }
    if (tasks >= 0) {
        for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
            const long limit = read_number(path);
            if (limit > 0 && static_cast<long>(k) > limit - tasks) return false;
        }
    }
    char line[512];
    if (FILE* file = std::fopen("/proc/self/cgroup", "r")) {
        while (std::fgets(line, sizeof line, file) != nullptr) {
            if (std::strncmp(line, "0::", 3) != 0) continue;
            std::string dir = std::string("/sys/fs/cgroup") + (line + 3);
            while (!dir.empty() && (dir.back() == '\n' || dir.back() == '/')) dir.pop_back();
            const long most = read_number((dir + "/pids.max").c_str());
            const long now = read_number((dir + "/pids.current").c_str());
            if (most > 0 && now >= 0 && static_cast<long>(k) > most - now) {
                std::fclose(file);
                return false;
            }
        }
        std::fclose(file);
    }
    return true;
}

// Work handed to a pool from outside it: the caller blocks until `finish`.
struct Job {
    virtual void run() noexcept = 0;
    virtual ~Job() = default;
};

}  // namespace

class Pool {
public:
    Pool(const char* prefix, unsigned k)
        : prefix_(prefix),
          // Every slot is reserved for the pool's own threads: TBB asks for no
          // worker of its own for this arena.
          arena_(static_cast<int>(k), static_cast<unsigned>(k)),
          // TBB starts a worker for work enqueued into an arena that has no
          // worker slots when it is the only slot, or when the process allows
          // TBB no workers at all; such a pool takes its work through a queue
          // that its first thread serves instead.
          queued_(k == 1 || tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) <= 1),
          members_(k) {}

    // Starts the threads and waits until each has joined the arena once. On
    // a failure the started ones are stopped and joined, and the failure is
    // thrown: std::bad_alloc, or std::runtime_error with the system's text.
    void start() {
        if (!system_has_room(members_.size())) throw std::runtime_error(std::strerror(EAGAIN));
        arena_.initialize();
        std::size_t started = 0;
        int create_error = 0;
        bool entry_failed = false, out_of_memory = false;
        pthread_attr_t attr;
        const bool has_attr = pthread_attr_init(&attr) == 0;
        if (has_attr) {
            // The stack size TBB gives its own workers.
            const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
            if (stack > 0) (void)pthread_attr_setstacksize(&attr, stack);
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            members_[i].pool = this;
            members_[i].index = i;
            const int code = pthread_create(&members_[i].thread, has_attr ? &attr : nullptr, &Pool::thread_main,
                                            &members_[i]);
            if (code != 0) {
                create_error = code;
                break;
            }
            ++started;
        }
        if (has_attr) pthread_attr_destroy(&attr);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return reported_ == started; });
            entry_failed = !entry_failure_.empty();
            out_of_memory = entry_out_of_memory_;
        }
        if (create_error == 0 && !entry_failed && !out_of_memory) return;
        stop(started);
        // The system's own text for a thread it cannot start.
        if (create_error != 0) throw std::runtime_error(std::strerror(create_error));
        if (entry_failed) throw std::runtime_error(entry_failure_);
        throw std::bad_alloc();
    }

    // Hands `job` to the pool's threads; returns false when it cannot be
    // handed over (nothing was handed then).
    bool hand_over(Job& job) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queued_) {
                try {
                    queue_.push_back(&job);
                } catch (...) {
                    return false;
                }
            }
            ++active_;
        }
        changed_.notify_all();
        if (queued_) return true;
        try {
            // Taken by whichever of the pool's threads is free first; calls
            // interleave on the pool.
            arena_.enqueue([&job] { job.run(); });
        } catch (...) {
            job_done();
            return false;
        }
        return true;
    }

    // Called by a handed-over job when its work is done, before it tells its
    // caller.
    void job_done() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
    }

    // Before a fork: when no work runs in the pool, brings its threads to
    // rest outside TBB's locks and keeps them there (the pool's mutex stays
    // locked) until after_fork_in_parent. Work that runs is not waited for:
    // it may need the interpreter lock that the forking thread holds.
    void before_fork() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        if (active_ == 0) {
            resting_ = true;
            release_holds();
            changed_.wait(lock, [&] { return parked_ == members_.size(); });
        }
        lock.release();
    }
    void after_fork_in_parent() noexcept {
        resting_ = false;
        mutex_.unlock();
        changed_.notify_all();
    }

private:
    struct Member {
        Pool* pool = nullptr;
        std::size_t index = 0;
        pthread_t thread{};
        bool reported = false;
        // While the thread helps inside the arena: the task that never runs
        // and keeps it waiting there, taking part in every task of the arena.
        tbb::task_handle* hold = nullptr;
    };

    static void* thread_main(void* raw) noexcept {
        Member& member = *static_cast<Member*>(raw);
        Pool& pool = *member.pool;
        try {
            set_thread_name(pool.prefix_ + std::to_string(member.index));
        } catch (...) {
        }
        this_thread_pool = &pool;
        // Joining the arena once makes TBB's own state for the thread.
        try {
            pool.arena_.execute([] {});
            pool.report(member, nullptr, false);
        } catch (const std::bad_alloc&) {
            pool.report(member, nullptr, true);
            return nullptr;
        } catch (const std::exception& e) {
            pool.report(member, e.what(), false);
            return nullptr;
        } catch (...) {
            pool.report(member, "a pool thread could not join its pool", false);
            return nullptr;
        }
        const bool serves_queue = pool.queued_ && member.index == 0;
        for (;;) {
            try {
                if (serves_queue ? !pool.serve_queue() : !pool.help(member)) break;
            } catch (...) {
                // No memory for a wait: the others go on meanwhile.
                sched_yield();
            }
        }
        return nullptr;
    }

    // Each thread reports once: joined the arena, or failed to.
    void report(Member& member, const char* text, bool out_of_memory) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (member.reported) return;
            member.reported = true;
            if (out_of_memory) entry_out_of_memory_ = true;
            if (text != nullptr && entry_failure_.empty()) {
                try {
                    entry_failure_ = text;
                } catch (...) {
                    entry_out_of_memory_ = true;
                }
            }
            ++reported_;
        }
        changed_.notify_all();
    }

    // Waits inside the arena, taking part in its tasks, until released (for
    // a fork or a stop); then rests outside TBB until the pool may go on.
    // False when the pool stops.
    bool help(Member& member) {
        tbb::task_group group;
        tbb::task_handle hold = group.defer([] {});
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (resting_) {
                ++parked_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return stopping_ || !resting_; });
                --parked_;
            }
            if (stopping_) return false;
            member.hold = &hold;
        }
        arena_.execute([&] { group.wait(); });
        // Released for a fork (the next round parks it) or a stop.
        std::lock_guard<std::mutex> lock(mutex_);
        member.hold = nullptr;
        return !stopping_;
    }

    // Ends every helping thread's wait in the arena; under the mutex.
    void release_holds() noexcept {
        for (Member& member : members_) {
            if (member.hold == nullptr) continue;
            // Dropping the task that never runs ends that thread's wait.
            *member.hold = tbb::task_handle();
            member.hold = nullptr;
        }
    }

    // The first thread of a queued pool: runs the queue's jobs, one after
    // another, inside the arena; it waits for them outside TBB's locks.
    bool serve_queue() {
        arena_.execute([&] {
            for (;;) {
                Job* job = nullptr;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    ++parked_;
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return stopping_ || (!resting_ && !queue_.empty()); });
                    --parked_;
                    if (stopping_) return;
                    job = queue_.front();
                    queue_.pop_front();
                }
                job->run();
            }
        });
        return false;
    }

    // Lets the first `started` threads end, and joins them.
    void stop(std::size_t started) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            release_holds();
        }
        changed_.notify_all();
        for (std::size_t i = 0; i < started; ++i) (void)pthread_join(members_[i].thread, nullptr);
    }

    std::string prefix_;
    tbb::task_arena arena_;
    const bool queued_;
    std::vector<Member> members_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t reported_ = 0;
    bool entry_out_of_memory_ = false;
    std::string entry_failure_;
    std::size_t active_ = 0;  // jobs handed over and not done
    std::size_t parked_ = 0;  // threads waiting outside TBB's locks
    bool resting_ = false;    // threads are to stay out of TBB (a fork)
    std::deque<Job*> queue_;
    bool stopping_ = false;
};

// ---------------------------------------------------------------------------
// Caches

namespace {

// The caches made so far, for the fork handler.
constexpr int MAX_CACHES = 4;
std::atomic<PoolCache*> caches[MAX_CACHES];

// TBB is not made for fork: a thread that holds one of its locks at the
// fork leaves it held for ever in the child. So before a fork the pools'
// threads are brought to rest outside TBB (those of pools with work running
// excepted), and the child, where they do not exist, forgets every pool.
void quiet_pools_before_fork() noexcept {
    for (auto& slot : caches)
        if (PoolCache* cache = slot.load()) cache->before_fork();
}

void release_pools_in_parent() noexcept {
    for (int i = MAX_CACHES - 1; i >= 0; --i)
        if (PoolCache* cache = caches[i].load()) cache->after_fork_in_parent();
}

void forget_pools_in_child() noexcept {
    for (auto& slot : caches)
        if (PoolCache* cache = slot.load()) cache->forget_after_fork();
}

void register_cache(PoolCache* cache) {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)pthread_atfork(&quiet_pools_before_fork, &release_pools_in_parent, &forget_pools_in_child);
    });
    for (auto& slot : caches) {
        PoolCache* empty = nullptr;
        if (slot.compare_exchange_strong(empty, cache)) return;
    }
}

}  // namespace

struct PoolCache::State {
    std::mutex mutex;
    std::map<unsigned, PoolHandle> pools;
};

PoolCache::PoolCache(const char* thread_prefix) : prefix_(thread_prefix) { register_cache(this); }

PoolCache::State& PoolCache::state() {
    State* s = state_.load(std::memory_order_acquire);
    if (s != nullptr) return *s;
    auto* fresh = new State;
    if (state_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *s;
}

void PoolCache::before_fork() noexcept {
    State* s = state_.load(std::memory_order_acquire);
    locked_for_fork_ = s;
    if (s == nullptr) return;
    s->mutex.lock();
    for (auto& entry : s->pools) entry.second->before_fork();
}

void PoolCache::after_fork_in_parent() noexcept {
    State* s = locked_for_fork_;
    locked_for_fork_ = nullptr;
    if (s == nullptr) return;
    for (auto& entry : s->pools) entry.second->after_fork_in_parent();
    s->mutex.unlock();
}

void PoolCache::forget_after_fork() noexcept {
    locked_for_fork_ = nullptr;
    // The parent's pools and their arenas are left as they are: their threads
    // do not exist here, and nothing may wait on them.
    state_.store(nullptr, std::memory_order_release);
}

PoolHandle PoolCache::get(std::uint64_t k, std::string& error) {
    const auto count = static_cast<unsigned>(k < MAX_POOL_THREADS ? k : MAX_POOL_THREADS);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.pools.find(count);
    if (found != s.pools.end()) return found->second;
    // Pools are never destroyed: work may still run in them while the
    // process exits. One that fails to start is stopped and freed.
    std::unique_ptr<Pool> pool(new Pool(prefix_, count));
    try {
        pool->start();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        error = e.what();
        return PoolHandle();
    }
    PoolHandle handle(pool.get(), [](Pool*) {});
    s.pools.emplace(count, handle);
    pool.release();
    return handle;
}

namespace {
PoolCache& closest_cache() {
    static PoolCache* cache = new PoolCache("quorel-closest-");
    return *cache;
}
PoolCache& collapse_cache() {
    static PoolCache* cache = new PoolCache("quorel-collapse-");
    return *cache;
}
}  // namespace

PoolHandle closest_pool(std::uint64_t k, std::string& error) { return closest_cache().get(k, error); }

PoolHandle collapse_pool(std::uint64_t k, std::string& error) { return collapse_cache().get(k, error); }

bool take_collapse_pool(std::uint64_t threads, PoolHandle& pool) {
    pool.reset();
    if (threads == 0) return true;
    std::string error;
    pool = collapse_pool(threads, error);
    if (pool) return true;
    raise(PyExc_RuntimeError, error);
    return false;
}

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
    // Any other thread (of no pool, or of another pool) hands the work to
    // the pool's own threads and blocks until the last of it is done.
    struct Handed final : Job {
        Handed(const Call& c, Pool& p) : call(c), pool(p) {}
        void run() noexcept override {
            call();
            pool.job_done();
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            cv.notify_all();  // under the lock: the waiter cannot leave before this ends
        }
        Call call;
        Pool& pool;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    } job(run, *pool);
    if (!pool->hand_over(job)) {
        failure.kind = WorkFailure::memory;
        return;
    }
    std::unique_lock<std::mutex> lock(job.mutex);
    job.cv.wait(lock, [&] { return job.done; });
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
