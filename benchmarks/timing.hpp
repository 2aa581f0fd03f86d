#pragma once
// Timing for the C++ benchmarks: a body's best time per call.

#include <algorithm>
#include <chrono>

namespace bench {

// Seconds per call of body: five rounds of as many calls as fill 0.2 s, the best round's mean,
// so that a round caught by another job on the machine does not count.
template <class Body>
double seconds_per_call(Body body) {
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
        int calls = 0;
        const auto start = std::chrono::steady_clock::now();
        double elapsed = 0.0;
        do {
            body();
            ++calls;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < 0.2);
        best = std::min(best, elapsed / calls);
    }
    return best;
}

}  // namespace bench
