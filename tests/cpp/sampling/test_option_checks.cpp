// The checks of a call's options, in the order in which the entry, the preparation and the
// set-up run them: the counts, then the shape and the other options, then the sparse buffer
// sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "preparation/sampling_options.hpp"
#include "sampling/sampler_setup.hpp"

namespace vantrel {
namespace {

// The first count past the signed 32-bit range. The cases below use it and the value one less as
// the two sides of the range limit.
constexpr std::uint64_t TWO_31 = std::uint64_t(1) << 31;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The messages are compared as whole strings, so rewording one in the checks means changing it
// here too. The label mismatch has no constant because its text carries the two counts, which the
// cases spell out.
const char* const ROW = "data must contain at least one row";
const char* const COLUMN = "data must contain at least one column";
const char* const N_POINTS = "n_points must be greater than zero";
const char* const BATCH_SIZE = "batch_size must be greater than zero";
const char* const MAX_BATCHES = "max_batches must be greater than zero";
const char* const MAX_ITER = "max_iter must be greater than zero";
const char* const TOL = "tol must be finite and non-negative";
const char* const BLAS_RANGE = "data dimensions exceed the supported BLAS integer range";
const char* const BATCH_TOO_LARGE = "batch dimensions are too large";

// A data shape, a label count and the options; valid as constructed.
struct Call {
    // Cases depend on these defaults: the label messages name 10 rows, and the n_points overflow
    // boundary is computed as U64_MAX / 3 from d = 3.
    std::uint64_t n = 10;
    std::uint64_t d = 3;
    std::uint64_t label_count = 10;
    // Every check must accept these values. A case names only what it changes, so a baseline that
    // failed a check would hide the failure the case is after.
    SamplingOptions options{.n_points = 5,
                            .max_iter = 100,
                            .tol = 1e-6,
                            .sparse = true,
                            .parallel = true,
                            .seed = std::nullopt,
                            .batch_size = 8,
                            .max_batches = 4};
};

// A shape of n rows and d columns with a matching label count.
void set_shape(Call& call, std::uint64_t n, std::uint64_t d) {
    // Moving the label count along with n keeps the label check quiet, so that a case about the
    // shape reaches the check it is meant for.
    call.n = n;
    call.d = d;
    call.label_count = n;
}

// The first failing check, in the order the sparse sampler runs them; empty when all pass.
std::optional<std::string> first_failure(const Call& call) {
    // The list is built before the loop starts, so all three checks run even when the first has
    // failed, and each must cope with values an earlier one rejects, such as a batch_size of 0.
    // The order of the list alone decides which failure is reported.
    for (const Outcome& outcome : {check_counts(call.options),
                                   check_shape_and_options(call.n, call.d, call.label_count, call.options),
                                   check_batch_sizes(call.n, call.d, call.options)}) {
        if (!outcome) return outcome.error().message;
    }
    return std::nullopt;
}

// One edit of a valid call and the message it must lead to. The change is a std::function, not a
// plain function pointer, because the tolerance test passes a lambda with a capture.
struct Case {
    const char* name;
    std::function<void(Call&)> change;
    const char* expected;  // nullptr: the call passes
};

// Each case gets a newly constructed Call, so no edit carries over into the next case.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call call;
        c.change(call);
        const std::optional<std::string> failure = first_failure(call);
        if (c.expected == nullptr) {
            // The streamed operand is evaluated only if the expectation fails, which is just when
            // failure holds a message to dereference.
            EXPECT_FALSE(failure.has_value()) << *failure;
        } else {
            // A failed ASSERT leaves run_cases at once, so the empty optional is not dereferenced.
            // The remaining cases of this list are then skipped, while the calling test goes on.
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(*failure, std::string(c.expected));
        }
    }
}

// The overflowing values are picked to hit one check each. With n and d both 2^32 the product
// wraps to 0 in 64 bits, yet the range message is expected. With n_points = 2^63 and d = 2 the
// shape is in range, so only the product 2^64 fails.
TEST(OptionChecks, OneFailurePerCheckInOrder) {
    run_cases({
        {"valid baseline", [](Call&) {}, nullptr},
        {"n_points = 0", [](Call& c) { c.options.n_points = 0; }, N_POINTS},
        {"batch_size = 0", [](Call& c) { c.options.batch_size = 0; }, BATCH_SIZE},
        {"max_batches = 0", [](Call& c) { c.options.max_batches = 0; }, MAX_BATCHES},
        {"n = 0", [](Call& c) { set_shape(c, 0, 3); }, ROW},
        {"d = 0", [](Call& c) { c.d = 0; }, COLUMN},
        {"one label short", [](Call& c) { c.label_count = 9; }, "y has length 9 but data has 10 rows"},
        {"one label too many", [](Call& c) { c.label_count = 11; }, "y has length 11 but data has 10 rows"},
        {"max_iter = 0", [](Call& c) { c.options.max_iter = 0; }, MAX_ITER},
        {"tol NaN", [](Call& c) { c.options.tol = std::numeric_limits<double>::quiet_NaN(); }, TOL},
        {"batch_size = 2^31", [](Call& c) { c.options.batch_size = TWO_31; }, BLAS_RANGE},
        {"n x d past 64 bits", [](Call& c) { set_shape(c, std::uint64_t(1) << 32, std::uint64_t(1) << 32); },
         BLAS_RANGE},
        {"n_points x d overflows", [](Call& c) { c.options.n_points = std::uint64_t(1) << 63; c.d = 2; },
         BATCH_TOO_LARGE},
    });
}

// Each case breaks two or more rules at once and expects the message of the earlier one. Together
// they pin the sequence counts, rows, labels, max_iter, tol, integer range, buffer products;
// swapping two neighbouring checks in the code can change which message a caller sees.
TEST(OptionChecks, FirstFailureInTableOrderWins) {
    run_cases({
        {"n_points and batch_size both 0",
         [](Call& c) { c.options.n_points = 0; c.options.batch_size = 0; }, N_POINTS},
        {"counts come before the shape",
         [](Call& c) { set_shape(c, 0, 0); c.options.max_batches = 0; }, MAX_BATCHES},
        {"n = 0 with labels that do not match", [](Call& c) { c.n = 0; c.label_count = 4; }, ROW},
        {"labels short and no iterations", [](Call& c) { c.label_count = 1; c.options.max_iter = 0; },
         "y has length 1 but data has 10 rows"},
        {"batch_size, max_batches and max_iter all 0",
         [](Call& c) { c.options.batch_size = 0; c.options.max_batches = 0; c.options.max_iter = 0; },
         BATCH_SIZE},
        {"max_iter 0 and tol infinite",
         [](Call& c) { c.options.max_iter = 0; c.options.tol = std::numeric_limits<double>::infinity(); },
         MAX_ITER},
        {"tol NaN and batch_size 2^31",
         [](Call& c) { c.options.tol = std::numeric_limits<double>::quiet_NaN(); c.options.batch_size = TWO_31; },
         TOL},
        {"batch_size 2^31 and n_points x d overflowing",
         [](Call& c) { c.options.batch_size = TWO_31; c.options.n_points = U64_MAX; }, BLAS_RANGE},
    });
}

// In dense mode n_points takes the place of batch_size in the range check: 2^31 fails and 2^31 - 1
// passes. Sparse mode accepts a far larger n_points, as the range test below shows with 2^33.
TEST(OptionChecks, DenseModeReadsNeitherBatchOption) {
    run_cases({
        {"batch options zero", [](Call& c) { c.options.sparse = false; c.options.batch_size = 0; c.options.max_batches = 0; },
         nullptr},
        {"n_points is the query count", [](Call& c) { c.options.sparse = false; c.options.n_points = TWO_31; },
         BLAS_RANGE},
        {"n_points 2^31 - 1 passes", [](Call& c) { c.options.sparse = false; c.options.n_points = TWO_31 - 1; },
         nullptr},
    });
}

TEST(OptionChecks, ToleranceBoundaries) {
    const double denorm = std::numeric_limits<double>::denorm_min();
    const double inf = std::numeric_limits<double>::infinity();
    struct ToleranceCase {
        double tol;
        bool passes;
    };
    // Negative zero passes because it compares equal to zero, so a test of the sign bit would be
    // wrong here. The smallest denormal on either side of zero shows that the limit is exactly
    // zero, with no slack.
    const ToleranceCase cases[] = {
        {0.0, true},   {-0.0, true},  {denorm, true},      {std::numeric_limits<double>::max(), true},
        {-denorm, false}, {-1e-30, false}, {-1.0, false}, {inf, false},
        {-inf, false},  {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const ToleranceCase& t : cases) {
        // A separate run_cases call per value means that a failed ASSERT for one tolerance does
        // not skip the others. The lambda may hold t by reference because the call ends within the
        // iteration.
        run_cases({{"tol", [&](Call& c) { c.options.tol = t.tol; }, t.passes ? nullptr : TOL}});
    }
}

// The shape cases set the other dimension to 1, so just one value sits at the limit. In the last
// case n_points x d is 2^33 x 3, which fits in 64 bits, and max_batches enters no product.
TEST(OptionChecks, BlasIntegerRangeBoundaries) {
    run_cases({
        {"batch_size 2^31 - 1 passes", [](Call& c) { c.options.batch_size = TWO_31 - 1; }, nullptr},
        {"batch_size 2^31 fails", [](Call& c) { c.options.batch_size = TWO_31; }, BLAS_RANGE},
        {"batch_size 2^64 - 1 fails", [](Call& c) { c.options.batch_size = U64_MAX; }, BLAS_RANGE},
        {"n 2^31 - 1 passes", [](Call& c) { set_shape(c, TWO_31 - 1, 1); }, nullptr},
        {"n 2^31 fails", [](Call& c) { set_shape(c, TWO_31, 1); }, BLAS_RANGE},
        {"d 2^31 - 1 passes", [](Call& c) { set_shape(c, 1, TWO_31 - 1); }, nullptr},
        {"d 2^31 fails", [](Call& c) { set_shape(c, 1, TWO_31); }, BLAS_RANGE},
        {"huge n_points and max_batches are not part of it in sparse mode",
         [](Call& c) { c.options.n_points = TWO_31 * 4; c.options.max_batches = U64_MAX; }, nullptr},
    });
}

TEST(OptionChecks, BufferProductBoundaries) {
    // Once n, d and batch_size are below 2^31, batch_size x d, batch_size x n and
    // (4 x batch_size) x d stay below 2^64; only n_points x d can overflow. The largest shape
    // the range check admits therefore passes, and its pool product is the closest.
    run_cases({
        {"largest admitted shape and batch",
         [](Call& c) {
             // The pool product is 4 x (2^31 - 1)^2 = 2^64 - 2^34 + 4, just under the 64-bit
             // limit. A pool factor above 4 would make this case overflow.
             set_shape(c, TWO_31 - 1, TWO_31 - 1);
             c.options.batch_size = TWO_31 - 1;
             c.options.n_points = 8;
         },
         nullptr},
        {"n_points x d just fits", [](Call& c) { c.options.n_points = U64_MAX / 3; }, nullptr},
        {"n_points x d overflows by one row", [](Call& c) { c.options.n_points = U64_MAX / 3 + 1; },
         BATCH_TOO_LARGE},
        {"n_points x d overflows with the widest admitted rows",
         [](Call& c) {
             set_shape(c, 1, TWO_31 - 1);
             // The smallest n_points that overflows at this width: (2^33 + 5) x (2^31 - 1) = 2^64
             // + 2^31 - 5, whereas 2^33 + 4 gives 2^64 - 4 and would still fit.
             c.options.n_points = (std::uint64_t(1) << 33) + 5;
         },
         BATCH_TOO_LARGE},
        {"n_points 2^63 with d = 1 fits", [](Call& c) { set_shape(c, 4, 1); c.options.n_points = std::uint64_t(1) << 63; },
         nullptr},
    });
}

// Where the rows are split over processes, the 32-bit row limit holds for the largest part.
TEST(OptionChecks, TheRowLimitHoldsPerPart) {
    const Call call;
    // The total of 2^31 rows is past the limit, but the last argument, the largest part, is one
    // below it, and that is the count held to the range.
    EXPECT_TRUE(check_shape_and_options(TWO_31, 3, TWO_31, call.options, TWO_31 - 1));
    const Outcome beyond = check_shape_and_options(TWO_31, 3, TWO_31, call.options, TWO_31);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message, BLAS_RANGE);
    // Without the last argument the limit applies to all the rows, so the same total that passed
    // above is refused.
    EXPECT_FALSE(check_shape_and_options(TWO_31, 3, TWO_31, call.options));
}

}  // namespace
}  // namespace vantrel
