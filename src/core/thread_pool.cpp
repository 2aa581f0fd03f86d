#include "core/thread_pool.hpp"

#include <algorithm>
#include <atomic>

#if defined(VANTREL_THREADS_TBB)
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#else
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#define VANTREL_HAS_FORK 1
#include <pthread.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#endif

namespace vantrel {

namespace {

// Set while this thread runs ranges of some call (for our own pool's workers, always): a call
// made from there runs serially on it. Our own pool would otherwise have a task wait for
// tasks queued behind it; oneTBB would let other threads steal its pieces.
thread_local bool inside_task = false;

// Marks the thread for one run of ranges. A thread waiting in oneTBB's parallel_for may run
// ranges of another call, so the mark is restored, not cleared.
struct TaskMark {
    bool previous = inside_task;
    TaskMark() { inside_task = true; }
    ~TaskMark() { inside_task = previous; }
    TaskMark(const TaskMark&) = delete;
    TaskMark& operator=(const TaskMark&) = delete;
};

}  // namespace

#if defined(VANTREL_THREADS_TBB)

const char* thread_pool_backend() { return "tbb"; }

void for_each_range_impl(std::uint64_t count, bool parallel, std::uint64_t grain,
                         void (*call)(const void*, std::uint64_t, std::uint64_t),
                         const void* body) {
    if (count == 0) return;
    if (!parallel) {
        call(body, 0, count);
        return;
    }
    if (inside_task) {
        call(body, 0, count);
        return;
    }
    // oneTBB cancels the remaining tasks and rethrows the first exception on this thread.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, std::max<std::uint64_t>(grain, 1)),
                      [call, body](const tbb::blocked_range<std::uint64_t>& range) {
                          const TaskMark mark;
                          call(body, range.begin(), range.end());
                      });
}

void start_thread_pool() {
    // oneTBB starts its workers when the default arena first asks for them: a parallel loop
    // with a piece per thread asks for them all.
    const int threads = std::max(tbb::this_task_arena::max_concurrency(), 1);
    if (threads < 2 || inside_task) return;
    tbb::parallel_for(0, threads, [](int) {});
}

unsigned pool_threads() {
    if (inside_task) return 1;
    const auto allowed =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    const auto arena = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    return static_cast<unsigned>(std::max<std::size_t>(std::min(allowed, arena), 1));
}

struct ThreadLimit::State {
    tbb::global_control control;
};

ThreadLimit::ThreadLimit(unsigned threads)
    : state_(new State{tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                           std::max(threads, 1u))}) {}

#else  // our own pool

const char* thread_pool_backend() { return "own"; }

namespace {

// The thread cap of ThreadLimit; 0: none.
std::atomic<unsigned> thread_cap{0};

// One for_each_range call: its ranges are numbered 0..pieces and claimed one at a time by the
// caller and by any workers that join it. Lives on the caller's stack until every worker
// that joined has left it.
struct Job {
    Job(std::uint64_t count, std::uint64_t pieces,
        void (*call)(const void*, std::uint64_t, std::uint64_t), const void* body,
        unsigned helpers_wanted)
        : count(count), pieces(pieces), call(call), body(body), helpers_wanted(helpers_wanted) {}

    const std::uint64_t count, pieces;
    void (*const call)(const void*, std::uint64_t, std::uint64_t);
    const void* const body;
    const unsigned helpers_wanted;  // workers that may join
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    // Guarded by the pool's lock:
    unsigned helpers = 0;  // workers that joined and have not left
    bool queued = true;
    std::exception_ptr failure;

    // Piece p of an even split; no product that could overflow.
    std::uint64_t start(std::uint64_t p) const {
        return p * (count / pieces) + std::min(p, count % pieces);
    }

    // Runs pieces until none is left; the first exception cancels the pieces not yet begun.
    void work(std::mutex& lock) {
        for (;;) {
            const std::uint64_t p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= pieces || failed.load(std::memory_order_relaxed)) return;
            try {
                call(body, start(p), start(p + 1));
            } catch (...) {
                const std::lock_guard hold(lock);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

class Pool {
public:
    // Workers besides the caller: one per further hardware thread.
    // A system that refuses more threads leaves the pool with the workers it has.
    explicit Pool(unsigned workers) {
        threads_.reserve(workers);
        try {
            for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
        }
    }

    // Never destroyed: workers may still be waiting when the process exits, and a call may
    // come during exit from a thread that outlives static destruction.
    ~Pool() = delete;

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    void run(Job& job) {
        {
            const std::lock_guard hold(lock_);
            queue_.push_back(&job);
        }
        if (job.helpers_wanted == 1) {
            wake_.notify_one();
        } else {
            wake_.notify_all();
        }
        {
            const TaskMark mark;
            job.work(lock_);
        }
        std::unique_lock hold(lock_);
        unqueue(job);
        // Every piece is claimed; the workers still in the job are running their last ones.
        done_.wait(hold, [&] { return job.helpers == 0; });
        if (job.failure) std::rethrow_exception(job.failure);
    }

private:
    void serve() {
        inside_task = true;
        std::unique_lock hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return !queue_.empty(); });
            Job& job = *queue_.front();
            if (++job.helpers == job.helpers_wanted) unqueue(job);
            hold.unlock();
            job.work(lock_);
            hold.lock();
            unqueue(job);  // nothing is left to claim
            // Notified under the lock: the caller cannot return and free the job before.
            if (--job.helpers == 0) done_.notify_all();
        }
    }

    void unqueue(Job& job) {
        if (!job.queued) return;
        job.queued = false;
        queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    }

    std::mutex lock_;
    std::condition_variable wake_;  // workers: a job was queued
    std::condition_variable done_;  // callers: a worker left a job
    std::deque<Job*> queue_;
    std::vector<std::thread> threads_;
};

// The hardware threads this process may run on: on Linux those of its affinity mask, which
// containers and taskset narrow, as oneTBB counts them.
unsigned hardware_threads() {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// The process's pool, made on first use. A forked child has none of the parent's workers
// (only the forking thread survives a fork), so it makes a pool of its own; the parent's is
// left untouched, its lock possibly held by a thread that no longer exists there.
std::atomic<Pool*> the_pool{nullptr};
std::mutex making_pool;

#if defined(VANTREL_HAS_FORK)
// Held across fork, so that the child never inherits it locked.
void before_fork() { making_pool.lock(); }
void after_fork_in_parent() { making_pool.unlock(); }
void after_fork_in_child() {
    the_pool.store(nullptr, std::memory_order_relaxed);
    making_pool.unlock();
}
#endif

Pool& pool() {
    Pool* pool = the_pool.load(std::memory_order_acquire);
    if (pool) return *pool;
#if defined(VANTREL_HAS_FORK)
    static const int registered =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    (void)registered;
#endif
    const std::lock_guard hold(making_pool);
    pool = the_pool.load(std::memory_order_relaxed);
    if (!pool) {
        pool = new Pool(hardware_threads() - 1);
        the_pool.store(pool, std::memory_order_release);
    }
    return *pool;
}

// The pool's workers and the caller, under the cap of ThreadLimit.
unsigned capped_threads(Pool& workers) {
    unsigned threads = workers.workers() + 1;
    if (const unsigned cap = thread_cap.load(std::memory_order_relaxed); cap != 0)
        threads = std::min(threads, cap);
    return threads;
}

}  // namespace

void start_thread_pool() { static_cast<void>(pool()); }

unsigned pool_threads() { return inside_task ? 1 : capped_threads(pool()); }

void for_each_range_impl(std::uint64_t count, bool parallel, std::uint64_t grain,
                         void (*call)(const void*, std::uint64_t, std::uint64_t),
                         const void* body) {
    if (count == 0) return;
    if (!parallel || inside_task) {
        call(body, 0, count);
        return;
    }
    Pool& workers = pool();
    const unsigned threads = capped_threads(workers);
    // A few pieces per thread even out pieces of unequal cost; none smaller than the grain.
    const std::uint64_t pieces =
        std::min<std::uint64_t>(count / std::max<std::uint64_t>(grain, 1), 4 * threads);
    if (pieces < 2 || threads < 2) {
        call(body, 0, count);
        return;
    }
    Job job(count, pieces, call, body,
            static_cast<unsigned>(std::min<std::uint64_t>(threads - 1, pieces - 1)));
    workers.run(job);
}

struct ThreadLimit::State {
    unsigned previous;
};

ThreadLimit::ThreadLimit(unsigned threads)
    : state_(new State{thread_cap.exchange(std::max(threads, 1u))}) {}

#endif

ThreadLimit::~ThreadLimit() {
#if !defined(VANTREL_THREADS_TBB)
    thread_cap.store(state_->previous);
#endif
}

}  // namespace vantrel
