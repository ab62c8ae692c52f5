#include "pools.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <pthread.h>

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

    // Starts the threads and waits until each has joined the arena. On a
    // failure the started ones are stopped and joined, and the failure is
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
            ready_.wait(lock, [&] { return reported_ == started; });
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
        if (queued_) {
            try {
                std::lock_guard<std::mutex> lock(mutex_);
                queue_.push_back(&job);
            } catch (...) {
                return false;
            }
            work_.notify_one();
            return true;
        }
        try {
            // Taken by whichever of the pool's threads is free first; calls
            // interleave on the pool.
            arena_.enqueue([&job] { job.run(); });
        } catch (...) {
            return false;
        }
        return true;
    }

private:
    struct Member {
        Pool* pool = nullptr;
        std::size_t index = 0;
        pthread_t thread{};
        // Kept waiting inside the arena by a task that never runs, so the
        // thread takes part in every task of the arena until released.
        tbb::task_group* hold = nullptr;
        tbb::task_handle* never = nullptr;
        bool reported = false;
    };

    static void* thread_main(void* raw) noexcept {
        Member& member = *static_cast<Member*>(raw);
        Pool& pool = *member.pool;
        try {
            set_thread_name(pool.prefix_ + std::to_string(member.index));
        } catch (...) {
        }
        this_thread_pool = &pool;
        try {
            tbb::task_group hold;
            tbb::task_handle never = hold.defer([] {});
            member.hold = &hold;
            member.never = &never;
            pool.arena_.execute([&] {
                pool.report(member, true, nullptr);
                if (pool.queued_ && member.index == 0) pool.serve_queue();
                else hold.wait();
            });
        } catch (const std::bad_alloc&) {
            pool.report(member, false, nullptr);
        } catch (const std::exception& e) {
            pool.report(member, false, e.what());
        } catch (...) {
            pool.report(member, false, "a pool thread could not join its pool");
        }
        return nullptr;
    }

    // Each thread reports once: joined the arena, or failed before.
    void report(Member& member, bool joined, const char* text) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (member.reported) return;
            member.reported = true;
            if (!joined) {
                if (text == nullptr) entry_out_of_memory_ = true;
                else if (entry_failure_.empty()) {
                    try {
                        entry_failure_ = text;
                    } catch (...) {
                        entry_out_of_memory_ = true;
                    }
                }
            }
            ++reported_;
        }
        ready_.notify_all();
    }

    void serve_queue() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            job->run();
        }
    }

    // Lets the first `started` threads leave the arena, and joins them.
    void stop(std::size_t started) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::size_t i = 0; i < started; ++i) {
            // Dropping the task that never runs ends that thread's wait.
            if (members_[i].never != nullptr) *members_[i].never = tbb::task_handle();
        }
        for (std::size_t i = 0; i < started; ++i) (void)pthread_join(members_[i].thread, nullptr);
    }

    std::string prefix_;
    tbb::task_arena arena_;
    const bool queued_;
    std::vector<Member> members_;
    std::mutex mutex_;
    std::condition_variable ready_, work_;
    std::size_t reported_ = 0;
    bool entry_out_of_memory_ = false;
    std::string entry_failure_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
};

// ---------------------------------------------------------------------------
// Caches

namespace {

// The caches made so far, for the fork handler.
constexpr int MAX_CACHES = 4;
std::atomic<PoolCache*> caches[MAX_CACHES];

void forget_pools_in_child() noexcept {
    for (auto& slot : caches)
        if (PoolCache* cache = slot.load()) cache->forget_after_fork();
}

void register_cache(PoolCache* cache) {
    static std::once_flag once;
    std::call_once(once, [] { (void)pthread_atfork(nullptr, nullptr, &forget_pools_in_child); });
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

void PoolCache::forget_after_fork() noexcept {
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
        explicit Handed(const Call& c) : call(c) {}
        void run() noexcept override {
            call();
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            cv.notify_all();  // under the lock: the waiter cannot leave before this ends
        }
        Call call;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    } job(run);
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
