/*
 * Cuts the points into blocks of at most MAX_QUERIES, searches each block at once and writes one
 * distance per point at that point's own index.
 */
#include "sampling/nearest_distance.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"

namespace vantrel {

std::vector<double> nearest_distances(const NearestSearch& search, std::span<const float> points,
                                      bool parallel, const Interruption* interruption) {
    const std::uint64_t d = search.data().d;
    // d is tested first because the remainder by zero is undefined.
    if (d == 0 || points.size() % d != 0) raise_fault("distances of partial points");
    const std::uint64_t k = points.size() / d;
    std::vector<double> out = make_buffer<double>(k);
    constexpr std::uint64_t BLOCK = NearestSearch::MAX_QUERIES;
    // Rounds up: 2 * BLOCK + 1 points give 3 blocks, the last with a count of 1.
    const std::uint64_t blocks = (k + BLOCK - 1) / BLOCK;
    for_each_range(blocks, parallel && blocks > 1, 1, [&](std::uint64_t first, std::uint64_t last) {
        // Declared inside the task so that concurrent ranges share no scratch space; their writes
        // to out never overlap.
        const float* queries[BLOCK];
        NearestPair records[BLOCK];
        for (std::uint64_t b = first; b < last; ++b) {
            check_interruption(interruption);
            const std::uint64_t begin = b * BLOCK, count = std::min(BLOCK, k - begin);
            for (std::uint64_t t = 0; t < count; ++t) queries[t] = points.data() + (begin + t) * d;
            search.find(queries, count, records);
            for (std::uint64_t t = 0; t < count; ++t) {
                if (records[t].best_row == nullptr) raise_fault("a search without a nearest row");
                // The exact key is a squared distance, hence the root.
                out[begin + t] = std::sqrt(exact_distance(queries[t], 1, records[t].best_row, d));
            }
        }
    });
    return out;
}

}  // namespace vantrel
