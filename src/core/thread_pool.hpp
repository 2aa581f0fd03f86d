#pragma once
// The data-parallel thread pool: oneTBB's default arena, never configured here. Results
// must never depend on how the work is split or which thread runs it.

#include <cstdint>

#include <tbb/enumerable_thread_specific.h>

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
template <class T>
using PerThread = tbb::enumerable_thread_specific<T>;

}  // namespace vantrel
