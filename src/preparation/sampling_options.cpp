/*
 * Validates a call's options in stages, so that cheap mistakes are reported before costly work.
 * The count checks need only the options, the shape checks add the data's dimensions and label
 * count, and the class check needs the labels counted. Each returns at its first failure, so the
 * order of the tests decides which message a caller sees.
 */
#include "preparation/sampling_options.hpp"

#include <cmath>
#include <string>

#include "core/limits.hpp"

namespace vantrel {

std::uint64_t query_count(const SamplingOptions& options) {
    return options.sparse ? options.batch_size : options.n_points;
}

Outcome check_counts(const SamplingOptions& options) {
    if (options.n_points == 0) return SampleError{"n_points must be greater than zero"};
    // Dense mode skips both batch tests: a zero batch_size passes there, since query_count then
    // returns n_points.
    if (options.sparse && options.batch_size == 0)
        return SampleError{"batch_size must be greater than zero"};
    if (options.sparse && options.max_batches == 0)
        return SampleError{"max_batches must be greater than zero"};
    return Success{};
}

Outcome check_shape_and_options(std::uint64_t n, std::uint64_t d, std::uint64_t label_count,
                                const SamplingOptions& options) {
    // Unsplit rows form one part, so n also serves as part_rows.
    return check_shape_and_options(n, d, label_count, options, n);
}

Outcome check_shape_and_options(std::uint64_t n, std::uint64_t d, std::uint64_t label_count,
                                const SamplingOptions& options, std::uint64_t part_rows) {
    if (n == 0) return SampleError{"data must contain at least one row"};
    if (d == 0) return SampleError{"data must contain at least one column"};
    if (label_count != n)
        return SampleError{"y has length " + std::to_string(label_count) + " but data has " +
                           std::to_string(n) + " rows"};
    if (options.max_iter == 0) return SampleError{"max_iter must be greater than zero"};
    // -0.0 compares equal to zero and passes; NaN fails the finiteness test.
    if (!std::isfinite(options.tol) || options.tol < 0.0)
        return SampleError{"tol must be finite and non-negative"};
    // The total n is not bounded here: rows over the limit pass if their largest part fits.
    if (part_rows > MAX_DIMENSION || d > MAX_DIMENSION || query_count(options) > MAX_DIMENSION)
        return SampleError{"data dimensions exceed the supported BLAS integer range"};
    return Success{};
}

// Only values below two fail, so a count that stopped at two is enough.
Outcome check_two_classes(std::uint64_t classes) {
    if (classes < 2) return SampleError{"y must contain at least two different classes"};
    return Success{};
}

}  // namespace vantrel
