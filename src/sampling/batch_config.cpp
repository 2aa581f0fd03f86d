/*
 * Checks the data shape, then the single settings, then the products that size the buffers. The
 * first test that fails ends the call with its message, so the order decides which message a call
 * with several bad values gets.
 */
#include "sampling/batch_config.hpp"

#include <cmath>

#include "core/checked.hpp"
#include "core/limits.hpp"
#include "sampling/adaptive.hpp"

namespace vantrel {

namespace {

Status fail(const char* message) { return SampleError{message}; }

}  // namespace

Status validate_batch_config(std::uint64_t n, std::uint64_t d, std::uint64_t data_length,
                             std::uint64_t class_count, const BatchConfig& config) {
    // Must come before the product below: n = 2^63 and d = 2 would wrap n * d to 0, which an empty
    // buffer would match.
    if (mul_overflows(n, d)) return fail("data dimensions are too large");
    if (n == 0 || d == 0 || data_length != n * d) return fail("invalid data dimensions");
    if (class_count != n) return fail("labels must match the number of data points");
    if (config.target_points == 0) return fail("target_points must be greater than zero");
    if (config.batch_size == 0) return fail("batch_size must be greater than zero");
    if (config.max_batches == 0) return fail("max_batches must be greater than zero");
    if (config.max_iterations == 0) return fail("max_iterations must be greater than zero");
    // -0.0 compares equal to zero and passes; NaN fails the finiteness test.
    if (!std::isfinite(config.tolerance) || config.tolerance < 0.0f)
        return fail("tolerance must be finite and non-negative");
    // Limits each value by itself. target_points is not among them: it is bounded only through its
    // product with d below.
    if (n > BLAS_INT_MAX || d > BLAS_INT_MAX || config.batch_size > BLAS_INT_MAX)
        return fail("data dimensions exceed the supported BLAS integer range");
    // Sizes of the accepted points, a batch, its score block and the adaptive candidate pool.
    if (mul_overflows(config.target_points, d) || mul_overflows(config.batch_size, d) ||
        mul_overflows(config.batch_size, n) ||
        mul_overflows(config.batch_size, CANDIDATE_POOL_FACTOR) ||
        mul_overflows(CANDIDATE_POOL_FACTOR * config.batch_size, d))
        return fail("batch dimensions are too large");
    // An empty Status means that every check passed.
    return std::nullopt;
}

}  // namespace vantrel
