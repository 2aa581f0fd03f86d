/*
 * Prepares what a sampler needs before its first batch. Class indices become counts per class, and
 * the counts become the number of cross-class pairs, at which a sparse run can stop. LocalSetup
 * does this for rows in this process and owns their search; check_batch_sizes stands apart and
 * guards the buffer sizes.
 */
#include "sampling/sampler_setup.hpp"

#include <algorithm>
#include <utility>

#include "core/checked.hpp"
#include "sampling/adaptive.hpp"

namespace vantrel {

Outcome check_batch_sizes(std::uint64_t n, std::uint64_t d, const SamplingOptions& options) {
    if (!options.sparse) return Success{};
    const std::uint64_t batch = options.batch_size;
    // The order matters: the last product multiplies by CANDIDATE_POOL_FACTOR * batch, which the
    // test before it has shown to fit.
    if (mul_overflows(options.n_points, d) || mul_overflows(batch, d) || mul_overflows(batch, n) ||
        mul_overflows(batch, CANDIDATE_POOL_FACTOR) ||
        mul_overflows(CANDIDATE_POOL_FACTOR * batch, d))
        return SampleError{"batch dimensions are too large"};
    return Success{};
}

std::vector<std::uint64_t> class_sizes(std::uint64_t n, std::span<const std::uint32_t> classes) {
    // With no rows there is no largest element to read.
    if (classes.empty()) return {};
    const std::uint64_t top = *std::max_element(classes.begin(), classes.end());
    if (top >= n) raise_fault("class index beyond the row count");
    std::vector<std::uint64_t> sizes = make_buffer<std::uint64_t>(top + 1);
    for (const std::uint64_t c : classes) ++sizes[c];
    return sizes;
}

std::uint64_t cross_class_pairs(std::uint64_t n, const std::vector<std::uint64_t>& sizes) {
    std::uint64_t same = 0;  // ordered pairs of rows in one class, the diagonal included
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) {
        same = checked_add(same, checked_mul(size, size));
        total = checked_add(total, size);
    }
    if (total != n) raise_fault("class sizes do not add up to the row count");
    // Sizes {2, 1} with n = 3 give (9 - 5) / 2 = 2. Sizes adding up to n keep the difference from
    // going below zero, and halving drops the second order of each pair.
    return (checked_mul(n, n) - same) / 2;
}

// setup_ is declared before search_, so the box and class sizes are read before the rows move
// away. Swapping the members would read moved-from rows.
LocalSetup::LocalSetup(SearchRows rows, float scaled_tol, const SamplingOptions& options,
                       const Interruption* interruption, bool distances)
    : setup_{.n = rows.n,
             .d = rows.d,
             .box = bounding_box(rows.d, rows.points, options.parallel),
             .search = SearchSource{.local = &search_},
             .possible = options.sparse ? cross_class_pairs(rows.n, class_sizes(rows.n, rows.classes))
                                        : 0,
             .scaled_tol = scaled_tol,
             .distances = distances,
             .interruption = interruption},
      search_(std::move(rows),
              SearchOptions{.parallel = options.parallel, .interruption = interruption}) {}

}  // namespace vantrel
