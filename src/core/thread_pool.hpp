#pragma once
// The data-parallel thread pool, one per process: oneTBB's default arena or, where oneTBB is
// not available, a fixed set of workers of our own (the backend is chosen when building;
// only thread_pool.cpp knows which). Results must never depend on how the work is split or
// which thread runs it.

#include <cstdint>
#include <memory>

namespace vantrel {

// Runs body(begin, end) over disjoint sub-ranges that cover [0, count): on the pool when
// parallel is set (a range of at most grain is not split further), else once on the
// calling thread.
// Safe to call from many threads at once. A call made from inside a task runs on that
// task's thread alone. An exception thrown by body reaches the caller, after every range
// already started has finished.
void for_each_range_impl(std::uint64_t count, bool parallel, std::uint64_t grain,
                         void (*call)(const void*, std::uint64_t, std::uint64_t),
                         const void* body);

template <class Body>
void for_each_range(std::uint64_t count, bool parallel, std::uint64_t grain, const Body& body) {
    for_each_range_impl(
        count, parallel, grain,
        [](const void* b, std::uint64_t begin, std::uint64_t end) {
            (*static_cast<const Body*>(b))(begin, end);
        },
        &body);
}

// Starts the pool's workers now rather than at the first parallel call, which would otherwise
// wait for them (the module's load calls it). Returns without waiting for every worker to be
// up; calling it again does nothing. A forked child has no workers of the parent's: its pool
// starts again at its first parallel call, or here.
void start_thread_pool();

// The threads a pool call made now from this thread may run on: 1 inside a task (where calls
// run serially), else the pool's size under any ThreadLimit. For sizing work, never for
// results.
unsigned pool_threads();

// The name of the backend this build uses: "tbb" or "own".
const char* thread_pool_backend();

// Caps the threads that pool calls use while it lives (at least 1: serial). For tests, which
// show that results do not depend on the thread count; not for concurrent use with other limits.
class ThreadLimit {
public:
    explicit ThreadLimit(unsigned threads);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vantrel
