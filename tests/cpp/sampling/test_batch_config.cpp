/*
 * Runs tables of calls through validate_batch_config and compares the message each one fails with.
 * A row starts from a valid Call, changes some fields through a lambda, and run_cases judges the
 * outcome. The checks are numbered 1 to 10 and the first to fail is reported, so a row aimed at
 * one check has to satisfy those before it. Shapes are passed as plain numbers and no buffer is
 * allocated, which lets sizes up to 2^64 - 1 be tried.
 */
#include "sampling/batch_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// First value beyond a signed 32-bit integer; 2^31 - 1 is the largest that check 9 lets through.
constexpr std::uint64_t TWO_31 = std::uint64_t(1) << 31;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The messages stand in the order of checks 1 to 10, so the text also tells which check stopped a
// call.
const char* const DATA_TOO_LARGE = "data dimensions are too large";
const char* const INVALID_DIMS = "invalid data dimensions";
const char* const LABELS = "labels must match the number of data points";
const char* const TARGET = "target_points must be greater than zero";
const char* const BATCH_SIZE = "batch_size must be greater than zero";
const char* const MAX_BATCHES = "max_batches must be greater than zero";
const char* const MAX_ITERATIONS = "max_iterations must be greater than zero";
const char* const TOLERANCE = "tolerance must be finite and non-negative";
const char* const BLAS_RANGE = "data dimensions exceed the supported BLAS integer range";
const char* const BATCH_TOO_LARGE = "batch dimensions are too large";

// The data shape and configuration handed to validate_batch_config; valid as constructed.
struct Call {
    // data_length is n * d = 30 and class_count equals n. A row that changes n or d must keep them
    // in step, or check 2 or 3 fires before the one it is after.
    std::uint64_t n = 10;
    std::uint64_t d = 3;
    std::uint64_t data_length = 30;
    std::uint64_t class_count = 10;
    BatchConfig config{.seed = std::nullopt,
                       .target_points = 5,
                       .batch_size = 8,
                       .max_batches = 4,
                       .max_iterations = 100,
                       .tolerance = 1e-6f,
                       .parallel = true,
                       .adaptive = true};
};

// A shape of n rows and d columns with a matching buffer and label count.
void set_shape(Call& call, std::uint64_t n, std::uint64_t d) {
    call.n = n;
    call.d = d;
    // This product wraps without notice past 2^64, so rows about an overflowing shape set the
    // fields by hand. The largest shape passed here, 2^31 - 1 squared, fits.
    call.data_length = n * d;
    call.class_count = n;
}

struct Case {
    const char* name;
    std::function<void(Call&)> change;
    const char* expected;  // nullptr: the call passes
};

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Call for each row keeps one row's changes out of the next.
        Call call;
        c.change(call);
        const Status status = validate_batch_config(call.n, call.d, call.data_length, call.class_count, call.config);
        // Status holds a value on failure and is empty on success.
        if (c.expected == nullptr) {
            EXPECT_FALSE(status.has_value()) << status->message;
        } else {
            // ASSERT leaves run_cases here, so the message of an empty status is not read; the
            // remaining rows of that table are then skipped.
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(status->message, std::string(c.expected));
        }
    }
}

// In row 1, 2^32 * 2^32 is 2^64, which would wrap to 0. With n = 0 the length 0 does match the
// product, so it takes the rule against zero to refuse it. Row 10 sets d = 2 with length 20 to get
// past check 2, and 2^63 * 2 then overflows.
TEST(ValidateBatchConfig, OneFailurePerCheckInOrder) {
    run_cases({
        {"valid baseline", [](Call&) {}, nullptr},
        {"1: n x d overflows", [](Call& c) { c.n = std::uint64_t(1) << 32; c.d = std::uint64_t(1) << 32; },
         DATA_TOO_LARGE},
        {"2: n = 0", [](Call& c) { c.n = 0; c.data_length = 0; c.class_count = 0; }, INVALID_DIMS},
        {"2: d = 0", [](Call& c) { c.d = 0; c.data_length = 0; }, INVALID_DIMS},
        {"2: buffer one value short", [](Call& c) { c.data_length = 29; }, INVALID_DIMS},
        {"2: buffer one value long", [](Call& c) { c.data_length = 31; }, INVALID_DIMS},
        {"3: one label short", [](Call& c) { c.class_count = 9; }, LABELS},
        {"3: one label too many", [](Call& c) { c.class_count = 11; }, LABELS},
        {"4: target_points = 0", [](Call& c) { c.config.target_points = 0; }, TARGET},
        {"5: batch_size = 0", [](Call& c) { c.config.batch_size = 0; }, BATCH_SIZE},
        {"6: max_batches = 0", [](Call& c) { c.config.max_batches = 0; }, MAX_BATCHES},
        {"7: max_iterations = 0", [](Call& c) { c.config.max_iterations = 0; }, MAX_ITERATIONS},
        {"8: tolerance NaN", [](Call& c) { c.config.tolerance = std::numeric_limits<float>::quiet_NaN(); },
         TOLERANCE},
        {"9: batch_size = 2^31", [](Call& c) { c.config.batch_size = TWO_31; }, BLAS_RANGE},
        {"10: target_points x d overflows", [](Call& c) { c.config.target_points = std::uint64_t(1) << 63; c.d = 2; c.data_length = 20; },
         BATCH_TOO_LARGE},
    });
}

// Each row breaks two or more checks and expects the message of the earliest, so swapping two
// checks can show here even where single-fault rows still pass.
TEST(ValidateBatchConfig, FirstFailureInTableOrderWins) {
    run_cases({
        {"target_points and batch_size both 0",
         [](Call& c) { c.config.target_points = 0; c.config.batch_size = 0; }, TARGET},
        {"overflowing shape with every other field bad",
         [](Call& c) {
             // U64_MAX * 2 wraps to 2^64 - 2, which is not 0, so the overflow can't be found by
             // looking for a zero product.
             c.n = U64_MAX;
             c.d = 2;
             c.data_length = 0;
             c.class_count = 1;
             c.config = BatchConfig{};
             c.config.tolerance = -1.0f;
         },
         DATA_TOO_LARGE},
        {"n = 0 with labels that do not match", [](Call& c) { c.n = 0; c.data_length = 0; c.class_count = 4; },
         INVALID_DIMS},
        {"labels short and no iterations", [](Call& c) { c.class_count = 1; c.config.max_iterations = 0; }, LABELS},
        {"batch_size, max_batches and max_iterations all 0",
         [](Call& c) { c.config.batch_size = 0; c.config.max_batches = 0; c.config.max_iterations = 0; },
         BATCH_SIZE},
        {"max_batches 0 and tolerance infinite",
         [](Call& c) { c.config.max_batches = 0; c.config.tolerance = std::numeric_limits<float>::infinity(); },
         MAX_BATCHES},
        {"tolerance NaN and batch_size 2^31",
         [](Call& c) { c.config.tolerance = std::numeric_limits<float>::quiet_NaN(); c.config.batch_size = TWO_31; },
         TOLERANCE},
        {"batch_size 2^31 and target_points x d overflowing",
         [](Call& c) { c.config.batch_size = TWO_31; c.config.target_points = U64_MAX; }, BLAS_RANGE},
    });
}

// Negative zero passes because it compares equal to 0, while the smallest negative denormal fails:
// the limit is zero with no slack. Infinity is not negative and NaN makes ordered comparisons
// false, so a test for < 0 would miss both.
TEST(ValidateBatchConfig, ToleranceBoundaries) {
    const float denorm = std::numeric_limits<float>::denorm_min();
    const float inf = std::numeric_limits<float>::infinity();
    struct ToleranceCase {
        float tolerance;
        bool passes;
    };
    const ToleranceCase cases[] = {
        {0.0f, true},   {-0.0f, true},  {denorm, true},      {std::numeric_limits<float>::max(), true},
        {-denorm, false}, {-1e-30f, false}, {-1.0f, false}, {inf, false},
        {-inf, false},  {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const ToleranceCase& t : cases) {
        // The lambda holds t by reference, which works because run_cases calls it before
        // returning.
        run_cases({{"tolerance", [&](Call& c) { c.config.tolerance = t.tolerance; }, t.passes ? nullptr : TOLERANCE}});
    }
}

// The bound applies to n, d and batch_size one by one. set_shape keeps length and labels in step,
// so checks 1 to 3 pass and check 9 decides. In the last row target_points * d is 2^33 * 3, which
// fits, so check 10 passes too.
TEST(ValidateBatchConfig, BlasIntegerRangeBoundaries) {
    run_cases({
        {"batch_size 2^31 - 1 passes", [](Call& c) { c.config.batch_size = TWO_31 - 1; }, nullptr},
        {"batch_size 2^31 fails", [](Call& c) { c.config.batch_size = TWO_31; }, BLAS_RANGE},
        {"batch_size 2^64 - 1 fails", [](Call& c) { c.config.batch_size = U64_MAX; }, BLAS_RANGE},
        {"n 2^31 - 1 passes", [](Call& c) { set_shape(c, TWO_31 - 1, 1); }, nullptr},
        {"n 2^31 fails", [](Call& c) { set_shape(c, TWO_31, 1); }, BLAS_RANGE},
        {"d 2^31 - 1 passes", [](Call& c) { set_shape(c, 1, TWO_31 - 1); }, nullptr},
        {"d 2^31 fails", [](Call& c) { set_shape(c, 1, TWO_31); }, BLAS_RANGE},
        {"huge target_points and max_batches are not part of it",
         [](Call& c) { c.config.target_points = TWO_31 * 4; c.config.max_batches = U64_MAX; }, nullptr},
    });
}

// U64_MAX divides by 3 exactly, so with d = 3 the product is 2^64 - 1, the largest that fits; one
// more point gives 2^64 + 2.
TEST(ValidateBatchConfig, BufferProductBoundaries) {
    // Once n, d and batch_size are below 2^31, batch_size x d, batch_size x n and
    // (4 x batch_size) x d stay below 2^64; only target_points x d can overflow. The
    // largest shape check 9 admits therefore passes, and its pool product is the closest.
    run_cases({
        {"largest admitted shape and batch",
         [](Call& c) {
             // The pool product is 4 * (2^31 - 1)^2 = 2^64 - 2^34 + 4, just under the limit.
             set_shape(c, TWO_31 - 1, TWO_31 - 1);
             c.config.batch_size = TWO_31 - 1;
             c.config.target_points = 8;
         },
         nullptr},
        {"target_points x d just fits", [](Call& c) { c.config.target_points = U64_MAX / 3; }, nullptr},
        {"target_points x d overflows by one row", [](Call& c) { c.config.target_points = U64_MAX / 3 + 1; },
         BATCH_TOO_LARGE},
        {"target_points x d overflows with the widest admitted rows",
         [](Call& c) {
             set_shape(c, 1, TWO_31 - 1);
             // The smallest count that overflows here: (2^33 + 4) * (2^31 - 1) is 2^64 - 4, and
             // one more row goes past 2^64.
             c.config.target_points = (std::uint64_t(1) << 33) + 5;
         },
         BATCH_TOO_LARGE},
        {"target_points 2^63 with d = 1 fits", [](Call& c) { set_shape(c, 4, 1); c.config.target_points = std::uint64_t(1) << 63; },
         nullptr},
    });
}

}  // namespace
}  // namespace vantrel
