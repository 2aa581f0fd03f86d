#pragma once
// The data-parallel thread pool: oneTBB's default arena, never configured here. Results
// must never depend on how the work is split or which thread runs it.

#include <cstdint>

#if defined(VANTREL_PLAIN_THREADS)
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#else
#include <tbb/enumerable_thread_specific.h>
#endif

namespace vantrel {

// Runs body(begin, end) over disjoint sub-ranges that cover [0, count): on the default
// thread pool when parallel is set (grain = smallest range worth a task), else once on the
// calling thread. An exception thrown by body reaches the caller.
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

// One T per thread that asks for it, created on that thread's first local() and kept until
// the owner goes: scratch space that tasks reuse instead of allocating.
#if defined(VANTREL_PLAIN_THREADS)
// Without oneTBB (cross and libc++ test builds): one T per thread id, looked up under a lock.
template <class T>
class PerThread {
public:
    template <class Make>
    explicit PerThread(Make make) : make_(std::move(make)) {}

    T& local() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<T>& value = values_[std::this_thread::get_id()];
        if (!value) value = std::make_unique<T>(make_());
        return *value;
    }

private:
    std::function<T()> make_;
    std::mutex mutex_;
    std::map<std::thread::id, std::unique_ptr<T>> values_;
};
#else
template <class T>
using PerThread = tbb::enumerable_thread_specific<T>;
#endif

}  // namespace vantrel
