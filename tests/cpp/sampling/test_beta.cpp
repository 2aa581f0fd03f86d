/*
 * Checks sample_beta, which draws one Beta(alpha, beta) value from a random source. Moments and a
 * Kolmogorov-Smirnov test judge the distribution; the rest cover repeatability, refused shapes and
 * tiny shapes. Seeds are fixed and a source is shared across the shapes of a statistical test, so
 * a sampler that uses a different number of words gives the later shapes a new sample.
 */
#include "sampling/beta.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "core/random_source.hpp"

namespace vantrel {
namespace {

struct Shapes {
    double alpha;
    double beta;
};

// Both branches, each with the shapes in both orders so that a wrong swap shows.
const Shapes SHAPES[] = {
    // BC: at least one shape <= 1
    {1.0, 1.0}, {1.0, 5.0}, {5.0, 1.0}, {0.5, 0.5}, {0.5, 3.0}, {3.0, 0.5}, {3.0, 1.0}, {0.2, 0.7},
    // BB: both shapes > 1
    {2.0, 3.0}, {3.0, 2.0}, {10.0, 2.0}, {2.0, 10.0}, {1.5, 1.5}, {50.0, 80.0},
};

TEST(SampleBeta, MeanAndVarianceMatchTheDistribution) {
    const int draws = 200000;
    RandomSource source = seeded_source(2024);
    for (const Shapes& s : SHAPES) {
        SCOPED_TRACE(testing::Message() << "Beta(" << s.alpha << ", " << s.beta << ")");
        const double total = s.alpha + s.beta;
        const double mean = s.alpha / total;
        const double var = s.alpha * s.beta / (total * total * (total + 1.0));
        // Beta(1, 1) gives 6 * (0 - 4) / (4 * 5) = -1.2, the known value for a uniform
        // distribution.
        const double excess_kurtosis =
            6.0 * ((s.alpha - s.beta) * (s.alpha - s.beta) * (total + 1.0) - s.alpha * s.beta * (total + 2.0)) /
            (s.alpha * s.beta * (total + 2.0) * (total + 3.0));
        // Standard errors of the sample mean and of the sample variance; 5 of them
        // bound a correct sampler's deviation with room to spare.
        const double se_mean = std::sqrt(var / draws);
        // For Beta(1, 1) this is var * sqrt(0.8 / 200000) = 0.002 * var, so five of them allow the
        // sample variance to be off by 1 percent.
        const double se_var = var * std::sqrt((excess_kurtosis + 2.0) / draws);
        // Shapes below 1/2 put real mass within 2^-53 of an end, where the ratio rounds to it.
        const bool open = std::min(s.alpha, s.beta) >= 0.5;

        double sum = 0.0;
        double sum_sq = 0.0;
        for (int i = 0; i < draws; ++i) {
            const double x = sample_beta(source, s.alpha, s.beta);
            // Of the shapes in the table, Beta(0.2, 0.7) alone gets the closed bounds.
            if (open) {
                ASSERT_GT(x, 0.0);
                ASSERT_LT(x, 1.0);
            } else {
                ASSERT_GE(x, 0.0);
                ASSERT_LE(x, 1.0);
            }
            sum += x;
            sum_sq += x * x;
        }
        const double sample_mean = sum / draws;
        const double sample_var = (sum_sq - draws * sample_mean * sample_mean) / (draws - 1);
        EXPECT_NEAR(sample_mean, mean, 5.0 * se_mean);
        EXPECT_NEAR(sample_var, var, 5.0 * se_var);
    }
}

// Mean and variance can agree while the shape is wrong, so this compares whole distributions, for
// shapes whose cdf has a simple formula.
TEST(SampleBeta, ClosedFormDistributionsPassKolmogorovSmirnov) {
    struct Case {
        Shapes shapes;
        std::function<double(double)> cdf;
    };
    const double pi = std::acos(-1.0);
    const Case cases[] = {
        {{1.0, 1.0}, [](double x) { return x; }},
        {{2.0, 1.0}, [](double x) { return x * x; }},
        {{1.0, 2.0}, [](double x) { return 1.0 - (1.0 - x) * (1.0 - x); }},
        {{0.5, 1.0}, [](double x) { return std::sqrt(x); }},
        {{1.0, 0.5}, [](double x) { return 1.0 - std::sqrt(1.0 - x); }},
        {{0.5, 0.5}, [pi](double x) { return 2.0 / pi * std::asin(std::sqrt(x)); }},
        {{2.0, 2.0}, [](double x) { return x * x * (3.0 - 2.0 * x); }},
    };
    const int draws = 50000;
    // Critical value of the statistic at the 0.001 level.
    const double critical = 1.95 / std::sqrt(double(draws));
    RandomSource source = seeded_source(77);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Beta(" << c.shapes.alpha << ", " << c.shapes.beta << ")");
        std::vector<double> xs(draws);
        for (double& x : xs) x = sample_beta(source, c.shapes.alpha, c.shapes.beta);
        std::sort(xs.begin(), xs.end());
        double worst = 0.0;
        // The empirical cdf jumps at each draw from i / n to (i + 1) / n, so both ends of the step
        // are compared with the exact cdf; one end alone could miss the largest gap. This needs xs
        // sorted. The limit is 1.95 / sqrt(50000), about 0.0087.
        for (int i = 0; i < draws; ++i) {
            const double f = c.cdf(xs[i]);
            worst = std::max({worst, f - double(i) / draws, double(i + 1) / draws - f});
        }
        EXPECT_LT(worst, critical);
    }
}

TEST(SampleBeta, SameSeedSameDrawsOtherSeedOtherDraws) {
    // One pair for each branch: 0.5 is at most 1, while 4 and 3 are both above it.
    for (const Shapes& s : {Shapes{0.5, 2.0}, Shapes{4.0, 3.0}}) {
        RandomSource first = seeded_source(5);
        RandomSource again = seeded_source(5);
        RandomSource other = seeded_source(6);
        std::vector<double> a, b, c;
        for (int i = 0; i < 50; ++i) {
            a.push_back(sample_beta(first, s.alpha, s.beta));
            b.push_back(sample_beta(again, s.alpha, s.beta));
            c.push_back(sample_beta(other, s.alpha, s.beta));
        }
        EXPECT_EQ(a, b);
        EXPECT_NE(a, c);
        // Both sources have used the same amount of stream.
        EXPECT_EQ(first.next_u64(), again.next_u64());
    }
}

TEST(SampleBeta, NonPositiveOrNonFiniteShapesFault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    RandomSource source = seeded_source(1);
    // Positive infinity and NaN would both slip past a plain test for <= 0. Each bad value goes in
    // either position, beside a partner above 1 and one below, so the check must hold whichever
    // branch the partner suggests.
    for (double bad : {0.0, -0.0, -1.0, -std::numeric_limits<double>::denorm_min(), nan, inf, -inf}) {
        for (const Shapes& s : {Shapes{bad, 2.0}, Shapes{2.0, bad}, Shapes{bad, 0.5}, Shapes{0.5, bad}}) {
            try {
                sample_beta(source, s.alpha, s.beta);
                // Reached when nothing was thrown. An exception of an unrelated type would not
                // match the handler and would fail the test through gtest.
                ADD_FAILURE() << "no fault for Beta(" << s.alpha << ", " << s.beta << ")";
            } catch (const Fault& fault) {
                EXPECT_STREQ(fault.what(), "positive beta parameters");
            }
        }
    }
}

TEST(SampleBeta, TinyShapesStayInTheClosedUnitInterval) {
    // Shapes this small drive exp() past the double range; the ratio must still be a number.
    RandomSource source = seeded_source(13);
    for (const Shapes& s : {Shapes{0.01, 0.01}, Shapes{0.001, 2.0}, Shapes{3.0, 0.002}}) {
        for (int i = 0; i < 20000; ++i) {
            const double x = sample_beta(source, s.alpha, s.beta);
            // Infinity divided by infinity would be NaN, and NaN fails this comparison, so the
            // bound also checks that x is a number.
            ASSERT_GE(x, 0.0) << s.alpha << " " << s.beta;
            ASSERT_LE(x, 1.0) << s.alpha << " " << s.beta;
        }
    }
}

}  // namespace
}  // namespace vantrel
