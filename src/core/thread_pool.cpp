#include "core/thread_pool.hpp"

#include <algorithm>

#if !defined(VANTREL_PLAIN_THREADS)
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#endif

#if defined(VANTREL_VISIBLE_THREADS)
#include <exception>
#include <thread>
#include <vector>
#endif

namespace vantrel {

void for_each_range_impl(std::uint64_t count, bool parallel, std::uint64_t grain,
                         void (*call)(const void*, std::uint64_t, std::uint64_t),
                         const void* body) {
    if (count == 0) return;
    if (!parallel) {
        call(body, 0, count);
        return;
    }
#if defined(VANTREL_VISIBLE_THREADS)
    // ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) oneTBB
    // library, so sanitizer builds fork and join plain threads, whose hand-offs it does see.
    (void)grain;
    constexpr std::uint64_t workers = 4;
    std::exception_ptr failure[workers];
    std::vector<std::thread> threads;
    for (std::uint64_t w = 0; w < workers; ++w) {
        const std::uint64_t begin = count * w / workers, end = count * (w + 1) / workers;
        threads.emplace_back([&, w, begin, end] {
            try {
                if (begin < end) call(body, begin, end);
            } catch (...) {
                failure[w] = std::current_exception();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& f : failure)
        if (f) std::rethrow_exception(f);
#else
    // oneTBB cancels the remaining tasks and rethrows the first exception on this thread.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, std::max<std::uint64_t>(grain, 1)),
                      [call, body](const tbb::blocked_range<std::uint64_t>& range) {
                          call(body, range.begin(), range.end());
                      });
#endif
}

}  // namespace vantrel
