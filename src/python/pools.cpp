#include "pools.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <pthread.h>
#include <sched.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <vector>

namespace qn {

namespace {

// The pool the current thread is one of the threads of (none for a Python
// thread or one of TBB's own workers).
thread_local Pool* this_thread_pool = nullptr;
// How deep the current thread is in callbacks of its pool's work.
thread_local int callback_depth = 0;

const Pool* current_pool() noexcept { return this_thread_pool; }

// Names the thread `prefix` followed by `index`, with no allocation. Linux
// keeps 15 bytes of a thread's name; a longer one is cut there rather than
// refused. A name that cannot be set is left alone.
void set_thread_name(const std::string& prefix, std::size_t index) noexcept {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%zu", prefix.c_str(), index);
    (void)pthread_setname_np(pthread_self(), buffer);
}

// Room for a new thread's first allocations, tried before it touches any
// thread-local state. The thread-locals of a dlopened library (this module's
// and the C++ runtime's) are allocated by their first touch on a thread, and
// glibc ends the process when that fails; so a thread started without this
// room leaves at once instead, and one with it makes both now, from what was
// just freed. (The static TLS block cannot hold them: a process that loaded
// other large libraries first has none of it left to give a later import.)
constexpr std::size_t THREAD_START_ROOM = std::size_t{1} << 16;

bool room_to_start_thread(Pool* pool) noexcept {
    void* room = std::malloc(THREAD_START_ROOM);
    if (room == nullptr) return false;
    std::free(room);
    // The runtime's exception state; its query is declared pure, so its
    // result is kept, else the call is dropped.
    [[maybe_unused]] volatile int in_flight = std::uncaught_exceptions();
    this_thread_pool = pool;            // this module's
    return true;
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

struct Call;

// Work (`call`, the caller's) handed to a pool from outside it: the caller
// waits until `done`, or takes it back while it is still `queued`. Both are
// under the pool's mutex.
struct Job {
    const Call& call;
    bool queued = false;
    bool done = false;
};

// Bumped in every forked child: pools made before it belong to the parent.
std::atomic<unsigned> fork_generation{0};

// How long every thread of a pool must have been in a callback before a
// waiting caller takes its queued work back (a callback that returns at
// once does not make callers give up the pool).
constexpr auto STALL_GRACE = std::chrono::milliseconds(20);

// Whether the current thread runs its work in a caller slot of the
// all-cores pool (then its nested work runs there too).
thread_local bool in_caller_slot = false;

}  // namespace

class Pool {
public:
    // k threads of its own and `callers` more slots for threads that enter
    // the arena to run their work there (the all-cores pool); such a pool
    // starts as many of its k threads as the system gives.
    Pool(const char* prefix, unsigned k, unsigned callers)
        : prefix_(prefix),
          // Every slot is reserved for the pool's own threads and its
          // callers: TBB asks for no worker of its own for this arena.
          arena_(static_cast<int>(k + callers), k + callers),
          members_(k),
          caller_slots_(callers),
          generation_(fork_generation.load()) {}

    // Starts the threads and waits until each has joined the arena once. On
    // a failure the started ones are stopped and joined, and the failure is
    // thrown: std::bad_alloc, or std::runtime_error with the system's text.
    // A pool with caller slots keeps the threads that started when the
    // system refuses one more.
    void start() {
        const bool as_many_as_start = caller_slots_ > 0;
        if (!as_many_as_start && !system_has_room(members_.size())) throw std::runtime_error(std::strerror(EAGAIN));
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
        if (as_many_as_start && !entry_failed && !out_of_memory) {
            std::lock_guard<std::mutex> lock(mutex_);
            members_.resize(started);  // the started ones keep their places
            return;
        }
        stop(started);
        // The system's own text for a thread it cannot start.
        if (create_error != 0) throw std::runtime_error(std::strerror(create_error));
        if (entry_failed) throw std::runtime_error(entry_failure_);
        throw std::bad_alloc();
    }

    bool of_this_process() const noexcept { return generation_ == fork_generation.load(); }

    // Runs `call` on the calling thread inside the arena, its loops on the
    // pool's threads and this one; false (nothing run) when every caller
    // slot is taken or TBB cannot take the thread in.
    bool run_as_caller(const Call& call);

    // Queues `job` and wakes an idle thread for it; false when it cannot be
    // queued (nothing was handed over then).
    bool hand_over(Job& job) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            queue_.push_back(&job);
        } catch (const std::bad_alloc&) {
            return false;
        }
        job.queued = true;
        for (Member& member : members_) {
            if (member.hold == nullptr) continue;
            release_hold(member);
            break;
        }
        changed_.notify_all();
        return true;
    }

    // Waits until `job` is done; true when the caller is to run it itself
    // instead: it was still queued while every thread of the pool had been
    // in a callback (or was gone) for STALL_GRACE.
    bool wait(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            callers_.wait(lock, [&] { return job.done || (job.queued && stalled()); });
            if (job.done) return false;
            if (!callers_.wait_for(lock, STALL_GRACE, [&] { return job.done || !job.queued || !stalled(); })) {
                for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                    if (*it != &job) continue;
                    queue_.erase(it);
                    break;
                }
                job.queued = false;
                return true;
            }
        }
    }

    // A thread of this pool enters or leaves a Python callback.
    void callback_started() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++in_callbacks_;
        }
        callers_.notify_all();
    }
    void callback_ended() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --in_callbacks_;
        }
        callers_.notify_all();
    }

    // Before a fork without work running: brings the pool's threads to rest
    // outside TBB's locks and keeps them there (the pool's mutex stays
    // locked) until after_fork_in_parent.
    void before_fork() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        resting_ = true;
        release_holds();
        changed_.notify_all();
        changed_.wait(lock, [&] { return parked_ + gone_ == members_.size(); });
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

    // Not noexcept: a thread the interpreter ends in a callback unwinds
    // through here.
    static void* thread_main(void* raw) {
        Member& member = *static_cast<Member*>(raw);
        Pool& pool = *member.pool;
        if (!room_to_start_thread(&pool)) {
            pool.report(member, nullptr, true);
            return nullptr;
        }
        set_thread_name(pool.prefix_, member.index);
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
        }
        pool.serve(member);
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
                } catch (const std::bad_alloc&) {
                    entry_out_of_memory_ = true;
                }
            }
            ++reported_;
        }
        changed_.notify_all();
    }

    // The thread's life: runs queued jobs, helps inside the arena while there
    // are none, rests outside TBB around a fork, ends on a stop.
    void serve(Member& member) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) return;
            if (resting_) {
                ++parked_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return stopping_ || !resting_; });
                --parked_;
                continue;
            }
            if (!queue_.empty()) {
                Job& job = *queue_.front();
                queue_.pop_front();
                job.queued = false;
                lock.unlock();
                run_job(job);
                lock.lock();
                job.done = true;
                callers_.notify_all();
                continue;
            }
            help(member, lock);
        }
    }

    // Runs a job inside the arena. A thread that the interpreter ends in a
    // callback fails its job, counts as gone and unwinds on.
    void run_job(Job& job);

    // Waits inside the arena, taking part in its tasks, until released (a
    // job, a fork or a stop); under the mutex, which it gives up meanwhile.
    void help(Member& member, std::unique_lock<std::mutex>& lock) {
        try {
            tbb::task_group group;
            tbb::task_handle hold = group.defer([] {});
            member.hold = &hold;
            lock.unlock();
            try {
                arena_.execute([&] { group.wait(); });
            } catch (const std::bad_alloc&) {
                // No memory to enter the arena: wait outside it a little.
                lock.lock();
                if (member.hold != nullptr) release_hold(member);
                changed_.wait_for(lock, std::chrono::milliseconds(10));
                return;
            }
            lock.lock();
            member.hold = nullptr;
        } catch (const std::bad_alloc&) {
            // No memory for the task that keeps it there.
            if (!lock.owns_lock()) lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

    // Ends one helping thread's wait in the arena; under the mutex.
    static void release_hold(Member& member) noexcept {
        // Dropping the task that never runs ends that thread's wait.
        *member.hold = tbb::task_handle();
        member.hold = nullptr;
    }

    // Ends every helping thread's wait in the arena; under the mutex.
    void release_holds() noexcept {
        for (Member& member : members_)
            if (member.hold != nullptr) release_hold(member);
    }

    // Every thread is in a callback or gone; under the mutex.
    bool stalled() const noexcept { return in_callbacks_ + gone_ >= members_.size(); }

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
    std::vector<Member> members_;
    const unsigned caller_slots_;
    std::atomic<unsigned> callers_in_{0};  // threads in the caller slots
    const unsigned generation_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the pool's threads wait on it
    std::condition_variable callers_;  // callers waiting for their jobs
    std::size_t reported_ = 0;
    bool entry_out_of_memory_ = false;
    std::string entry_failure_;
    std::size_t in_callbacks_ = 0;  // threads inside a Python callback
    std::size_t gone_ = 0;          // threads the interpreter ended
    std::size_t parked_ = 0;        // threads resting outside TBB
    bool resting_ = false;          // threads are to stay out of TBB (a fork)
    std::deque<Job*> queue_;
    bool stopping_ = false;
};

// ---------------------------------------------------------------------------
// Caches

namespace {

// The caches made so far, for the fork handler.
constexpr int MAX_CACHES = 4;
std::atomic<PoolCache*> caches[MAX_CACHES];

// Work in flight (run_in_pool on any thread). A new piece of work waits at
// the gate while a fork is being prepared, so the count the fork handler
// reads stays true until the fork.
std::mutex fork_gate;
std::atomic<long> work_in_flight{0};

// After work, TBB's threads look for more for a little while (about a
// millisecond on an idle machine) before they sleep; a fork within this time
// of the last loop treats TBB as busy.
constexpr std::int64_t TBB_SETTLE_NS = 200'000'000;

// Whether the parent was quiet at the fork (set in the prepare handler).
bool forked_quiet = false;

// TBB is not made for fork: a thread that holds one of its locks at the
// fork leaves it held for ever in the child. Before a fork with no work
// running, the pools' threads are brought to rest outside TBB, and the
// child, where they do not exist, forgets every pool and may build new ones.
// Work running (which may wait for the GIL the forking thread holds, or be
// the forking callback's own) is not waited for: the child then keeps off
// TBB altogether.
void before_fork() noexcept {
    fork_gate.lock();
    forked_quiet = !loops_run_serially() && work_in_flight.load() == 0 && since_parallel_use_ns() > TBB_SETTLE_NS;
    if (!forked_quiet) return;
    for (auto& slot : caches)
        if (PoolCache* cache = slot.load()) cache->before_fork();
}

void after_fork_in_parent() noexcept {
    if (forked_quiet)
        for (int i = MAX_CACHES - 1; i >= 0; --i)
            if (PoolCache* cache = caches[i].load()) cache->after_fork_in_parent();
    fork_gate.unlock();
}

void after_fork_in_child() noexcept {
    fork_generation.fetch_add(1);
    if (!forked_quiet) run_loops_serially();
    for (auto& slot : caches)
        if (PoolCache* cache = slot.load()) cache->forget_after_fork();
    work_in_flight.store(0);
    fork_gate.unlock();
}

// Registered when the module is loaded, before any TBB use.
[[maybe_unused]] const bool forks_watched = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

void register_cache(PoolCache* cache) {
    for (auto& slot : caches) {
        PoolCache* empty = nullptr;
        if (slot.compare_exchange_strong(empty, cache)) return;
    }
}

// Counts one piece of work in flight for its lifetime.
class InFlight {
public:
    InFlight() {
        std::lock_guard<std::mutex> lock(fork_gate);
        work_in_flight.fetch_add(1);
    }
    ~InFlight() {
        detail::note_parallel_end();
        work_in_flight.fetch_sub(1);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

struct PoolCache::State {
    std::mutex mutex;
    std::map<unsigned, PoolHandle> pools;
};

PoolCache::PoolCache(const char* thread_prefix, unsigned caller_slots)
    : prefix_(thread_prefix), caller_slots_(caller_slots) {
    register_cache(this);
}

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
    std::unique_ptr<Pool> pool(new Pool(prefix_, count, caller_slots_));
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

// Threads that may run work of threads = 0 in the all-cores pool at once; a
// further one runs its loops alone meanwhile (all cores are busy then). Each
// slot more, taken or not, spreads the loops' work more thinly in TBB: a
// short distance transform took 13% longer with four.
constexpr unsigned CALLER_SLOTS = 1;

// The all-cores pool of work run with threads = 0 (see pools.hpp).
int logical_processors() {
    static const int count = tbb::info::default_concurrency();
    return count;
}
PoolCache& all_cores_cache() {
    static PoolCache* cache = new PoolCache("quorel-global-", CALLER_SLOTS);
    return *cache;
}
}  // namespace

PoolHandle closest_pool(std::uint64_t k, std::string& error) { return closest_cache().get(k, error); }

PoolHandle collapse_pool(std::uint64_t k, std::string& error) { return collapse_cache().get(k, error); }

bool take_collapse_pool(std::uint64_t threads, PoolHandle& pool) {
    pool.reset();
    if (!wants_pool(threads)) return true;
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
    // tasks of another call running in the same pool. Not noexcept: a forced
    // unwind passes.
    void operator()() const {
        try {
            run_isolated([this] { call(context); });
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const std::bad_alloc&) {
            failure->kind = WorkFailure::memory;
        } catch (const std::exception& e) {
            failure->kind = WorkFailure::other;
            try {
                failure->text = e.what();
            } catch (const std::bad_alloc&) {
            }
        } catch (...) {
            failure->kind = WorkFailure::other;
        }
    }
};

// The pool thread of a child forked from inside one of its callbacks: the
// work's caller stayed in the parent, so nothing can take the result and
// the thread has no Python frames to return to. Like a Python thread whose
// function returns in such a child, it ends, and with it the process.
[[noreturn]] void end_orphaned_child() noexcept {
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

void Pool::run_job(Job& job) {
    try {
        arena_.execute([&] {
            job.call();
            if (!of_this_process()) end_orphaned_child();
        });
    } catch (const abi::__forced_unwind&) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.call.failure->kind = WorkFailure::ended;
            ++gone_;
            job.done = true;
        }
        callers_.notify_all();
        changed_.notify_all();
        throw;
    } catch (const std::bad_alloc&) {
        job.call.failure->kind = WorkFailure::memory;
    } catch (const std::exception&) {
        job.call.failure->kind = WorkFailure::other;
    }
}

bool Pool::run_as_caller(const Call& call) {
    if (callers_in_.fetch_add(1) >= caller_slots_) {
        callers_in_.fetch_sub(1);
        return false;
    }
    struct Seated {
        std::atomic<unsigned>& callers;
        LoopThreads threads;
        Seated(std::atomic<unsigned>& c, int n) : callers(c), threads(n) { in_caller_slot = true; }
        ~Seated() {
            in_caller_slot = false;
            callers.fetch_sub(1);
        }
    } seated(callers_in_, static_cast<int>(members_.size()) + 1);
    bool entered = false;
    try {
        arena_.execute([&] {
            entered = true;
            call();
        });
    } catch (const std::bad_alloc&) {
        // TBB could not take the thread in; the work did not start.
        if (entered) throw;
        return false;
    }
    return true;
}

namespace {

// Runs work of threads = 0 in a caller slot of the all-cores pool, or on
// this thread with serial loops when there is no pool or no free slot.
void run_on_all_cores(const Call& run) {
    if (logical_processors() > 1) {
        PoolHandle pool;
        try {
            std::string error;
            pool = all_cores_cache().get(static_cast<std::uint64_t>(logical_processors() - 1), error);
        } catch (const std::bad_alloc&) {
        }
        if (pool && pool->run_as_caller(run)) return;
    }
    LoopThreads alone(1);
    run();
}

}  // namespace

void run_in_pool(Pool* pool, void (*call)(void*), void* context, WorkFailure& failure) {
    InFlight in_flight;
    Call run{call, context, &failure};
    if (pool == nullptr && current_pool() == nullptr && !in_caller_slot && !loops_run_serially()) {
        run_on_all_cores(run);
        return;
    }
    if (pool == nullptr || current_pool() == pool || loops_run_serially()) {
        run();
        return;
    }
    // Any other thread (of no pool, or of another pool) hands the work to
    // the pool's own threads and waits until it is done, or runs it itself
    // when all of them are held in callbacks.
    Job job{run};
    if (!pool->hand_over(job)) {
        failure.kind = WorkFailure::memory;
        return;
    }
    if (pool->wait(job)) run();
}

CallbackGil::CallbackGil() {
    Pool* pool = this_thread_pool;
    // A pool thread of the parent, in a child forked from one of its
    // callbacks, calls no more: its work ends at once (end_orphaned_child).
    if (pool != nullptr && !pool->of_this_process()) return;
    if (pool != nullptr && callback_depth++ == 0) pool->callback_started();
    // A pool thread asks only while the interpreter runs: once it is shut
    // down, a new thread state cannot be made.
    if (pool != nullptr && !Py_IsInitialized()) return;
    state_ = python_step([] { return PyGILState_Ensure(); });
    held_ = true;
}

CallbackGil::~CallbackGil() {
    Pool* pool = this_thread_pool;
    if (pool != nullptr && !pool->of_this_process()) {
        // Forked inside this callback: the thread state made in the parent
        // is the child's main one now; it is kept until the process ends.
        return;
    }
    if (held_ && !python_gone) PyGILState_Release(state_);
    if (pool != nullptr && --callback_depth == 0) pool->callback_ended();
}

void retake_gil(PyThreadState* saved) {
    python_step([saved] { PyEval_RestoreThread(saved); });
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
    case WorkFailure::ended:
        raise(PyExc_RuntimeError, "a pool thread was ended by the interpreter's shutdown");
        return false;
    }
    return false;
}

bool call_check(PyObject* check, CapturedError& error) {
    CallbackGil gil;
    if (!gil.held()) {
        error = CapturedError();
        return false;
    }
    Ref result(python_step([check] { return PyObject_CallNoArgs(check); }));
    if (result) return true;
    error = CapturedError::fetch();
    return false;
}

}  // namespace qn
