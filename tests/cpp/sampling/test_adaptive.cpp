/*
 * Checks the adaptive sampler's state from set-up to drawn starts. A state holds four signed
 * projections of the box, each with its range; cell_keys turns a point's place in those ranges
 * into a coarse and a fine key, record_outcome files results under both keys, and cell_score draws
 * a random score from such a record. draw_adaptive_starts then needs the state, the box it was
 * made for and a random source. The tests build states either with create_adaptive_state or by
 * hand where exact levels matter. Seeds are fixed, so each run repeats, and sources are compared
 * by their next words to see what a call consumed.
 */
#include "sampling/adaptive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "core/random_source.hpp"
#include "sampling/beta.hpp"

namespace vantrel {
namespace {

// Counter ceilings for the saturation test; MAX64 doubles as an impossible batch size, and MAX32
// as a success count whose plus-one no longer fits 32 bits.
constexpr std::uint32_t MAX32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

// A state with given weights and projection ranges, as create_adaptive_state would leave it.
AdaptiveState manual_state(std::uint64_t d, std::vector<float> directions,
                           std::array<float, 4> direction_min, std::array<float, 4> direction_max) {
    // The statistics tables, stored starts and totals keep their defaults. The weights are laid
    // out projection by projection, so directions must hold 4 * d values, with those of projection
    // k starting at k * d; nothing here checks the length.
    AdaptiveState state;
    state.d = d;
    state.directions = std::move(directions);
    for (int k = 0; k < 4; ++k) {
        state.direction_min[k] = direction_min[k];
        state.direction_max[k] = direction_max[k];
    }
    return state;
}

}  // namespace

// How gtest prints a cell's statistics in a failed comparison.
void PrintTo(const CellStats& stats, std::ostream* out) {
    *out << "{iteration_sum " << stats.iteration_sum << ", successes " << stats.successes
         << ", failures " << stats.failures << ", attempts " << stats.attempts << "}";
}

namespace {

// A coarse key is a four-digit number in base 4 with projection 0 in the highest digit. Key 27 = 0
// * 64 + 1 * 16 + 2 * 4 + 3 has digits 0, 1, 2, 3: for k = 1 the shift is 4 bits, 27 >> 4 = 1, and
// the mask leaves 1.
std::uint64_t coarse_digit(std::uint64_t key, int k) { return (key >> (2 * (3 - k))) & 3; }
// The same layout in base 8, three bits per projection. Key 175 = 0 * 512 + 2 * 64 + 5 * 8 + 7:
// for k = 2 the shift is 3 bits, 175 >> 3 = 21, and 21 & 7 = 5.
std::uint64_t fine_digit(std::uint64_t key, int k) { return (key >> (3 * (3 - k))) & 7; }

// The first words of a source, to compare how far two sources have advanced.
std::vector<std::uint64_t> peek(RandomSource source) {
    // The source is taken by value, so the caller's own copy does not advance. A braced list is
    // evaluated left to right, which keeps the words in drawing order.
    return {next_u64(source), next_u64(source), next_u64(source)};
}

// The box mixes a column around zero, a constant one and a wholly negative one, so swapped ends or
// a mishandled sign would show up in the ranges.
TEST(CreateAdaptiveState, SignsAndRangesFollowTheBox) {
    const std::vector<float> mins{-0.5f, 0.125f, -0.25f, 0.0f, -0.375f};
    const std::vector<float> maxs{0.5f, 0.25f, 0.375f, 0.0f, -0.125f};
    const std::uint64_t d = mins.size();
    RandomSource signs = seeded_source(11);
    const AdaptiveState state = create_adaptive_state(d, mins, maxs, signs);

    ASSERT_EQ(state.d, d);
    ASSERT_EQ(state.directions.size(), 4 * d);
    EXPECT_TRUE(state.success_starts.empty());
    EXPECT_TRUE(state.coarse_stats.empty());
    EXPECT_TRUE(state.fine_stats.empty());
    EXPECT_EQ(state.total_attempts, 0u);
    EXPECT_EQ(state.total_iterations, 0u);

    // Every weight is +1 or -1, and each projection's range is that of w . x over the box:
    // every corner of the box projects inside it, and the lowest and highest corners onto its
    // ends.
    float range_sum = 0.0f;
    // Flipping a weight swaps which end of a column is lowest but not the column's width, so all
    // four projections must span the same total: 1 + 0.125 + 0.625 + 0 + 0.25 = 2.
    for (std::uint64_t j = 0; j < d; ++j) range_sum += maxs[j] - mins[j];
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const float* w = &state.directions[k * d];
        for (std::uint64_t j = 0; j < d; ++j) ASSERT_TRUE(w[j] == 1.0f || w[j] == -1.0f) << j;
        float lowest = std::numeric_limits<float>::infinity();
        float highest = -lowest;
        // A linear function over a box has its extremes at corners, so trying all 2^5 = 32 finds
        // the true range. Bit j of the counter picks the maximum of column j: corner 5 takes the
        // maxima of columns 0 and 2 and the minima elsewhere.
        for (std::uint64_t corner = 0; corner < (std::uint64_t{1} << d); ++corner) {
            float projected = 0.0f;
            for (std::uint64_t j = 0; j < d; ++j) {
                projected += w[j] * ((corner >> j) & 1 ? maxs[j] : mins[j]);
            }
            lowest = std::min(lowest, projected);
            highest = std::max(highest, projected);
        }
        EXPECT_NEAR(state.direction_min[k], lowest, 1e-6f);
        EXPECT_NEAR(state.direction_max[k], highest, 1e-6f);
        EXPECT_NEAR(state.direction_max[k] - state.direction_min[k], range_sum, 1e-6f);
    }
}

TEST(CreateAdaptiveState, SignsComeFromTheSource) {
    // The same seed gives the same weights; over a few seeds every weight takes both signs.
    const std::vector<float> mins{-0.5f, 0.0f, -0.25f};
    const std::vector<float> maxs{0.5f, 0.25f, 0.25f};
    // Each call seeds a new source, so the weights depend on the seed alone and not on earlier
    // calls.
    auto weights = [&](std::uint64_t seed) {
        RandomSource signs = seeded_source(seed);
        return create_adaptive_state(3, mins, maxs, signs).directions;
    };
    EXPECT_EQ(weights(5), weights(5));
    // One set per weight, 4 projections of 3 columns. A fair sign would stay the same over 40
    // seeds with a chance of about 2^-39, so a set of size 1 means that the weight ignores the
    // source.
    std::vector<std::set<float>> seen(12);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        const std::vector<float> w = weights(seed);
        ASSERT_EQ(w.size(), 12u);
        for (std::size_t i = 0; i < 12; ++i) seen[i].insert(w[i]);
    }
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(seen[i].size(), 2u) << "weight " << i;
}

TEST(CellKeys, FavouredCornerIsTopLevelAndOppositeCornerBottom) {
    const std::vector<float> mins{-0.5f, 0.1f, -0.3f, 0.2f};
    const std::vector<float> maxs{0.5f, 0.3f, 0.45f, 0.7f};
    const std::uint64_t d = mins.size();
    RandomSource signs = seeded_source(5);
    const AdaptiveState state = create_adaptive_state(d, mins, maxs, signs);

    for (int k = 0; k < 4; ++k) {
        // These two corners are extreme for projection k only, so only digit k is checked; the
        // other projections may land on any level.
        std::vector<float> top(d);
        std::vector<float> bottom(d);
        for (std::uint64_t j = 0; j < d; ++j) {
            const bool positive = state.directions[k * d + j] > 0;
            top[j] = positive ? maxs[j] : mins[j];
            bottom[j] = positive ? mins[j] : maxs[j];
        }
        // The top corner projects onto the end of the range, t = 1, where 4 * t and 8 * t would
        // give levels 4 and 8. They must be held at 3 and 7, or the digit would spill into its
        // neighbour's bits.
        const StartCells high = cell_keys(state, top.data());
        EXPECT_EQ(coarse_digit(high.coarse, k), 3u) << "projection " << k;
        EXPECT_EQ(fine_digit(high.fine, k), 7u) << "projection " << k;
        const StartCells low = cell_keys(state, bottom.data());
        EXPECT_EQ(coarse_digit(low.coarse, k), 0u) << "projection " << k;
        EXPECT_EQ(fine_digit(low.fine, k), 0u) << "projection " << k;
    }
}

TEST(CellKeys, LevelsAndDigitOrder) {
    // d = 1; directions 0..2 weigh +1, projection 3 weighs -1, each with its own range.
    const AdaptiveState state = manual_state(1, {1.0f, 1.0f, 1.0f, -1.0f},
                                             {0.0f, 0.0f, -0.25f, -1.0f},
                                             {4.0f, 1.0f, 0.5f, -0.25f});
    // The expected keys are written as sums, so each term shows one projection's level.
    struct Case {
        float x;
        std::uint64_t coarse;
        std::uint64_t fine;
    };
    // t is (w * x - min) / (max - min) and the level is t times 4 or 8, rounded down and capped.
    // For x = 0.25, projection 2 gives (0.25 + 0.25) / 0.75 = 2/3, hence levels 2 and 5, and
    // projection 3 gives (-0.25 + 1) / 0.75 = 1, hence the capped 3 and 7. The keys are 27 and
    // 175.
    const Case cases[] = {
        // t = 0.0625, 0.25, 2/3, 1: levels (0,1,2,3) and (0,2,5,7).
        {0.25f, 0 * 64 + 1 * 16 + 2 * 4 + 3, 0 * 512 + 2 * 64 + 5 * 8 + 7},
        // Outside the box: t clamps to 1, 1, 1, 0.
        {10.0f, 3 * 64 + 3 * 16 + 3 * 4 + 0, 7 * 512 + 7 * 64 + 7 * 8 + 0},
        // t = 0, 0, 1/3, 1.
        {0.0f, 0 * 64 + 0 * 16 + 1 * 4 + 3, 0 * 512 + 0 * 64 + 2 * 8 + 7},
        // NaN positions fall to level 0 everywhere.
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
    };
    for (const Case& c : cases) {
        const StartCells cells = cell_keys(state, &c.x);
        EXPECT_EQ(cells.coarse, c.coarse) << "x = " << c.x;
        EXPECT_EQ(cells.fine, c.fine) << "x = " << c.x;
    }
}

// Without a positive span there is no position to compute, so the digit falls back to the middle:
// 2 of 0..3 and 4 of 0..7. NaN belongs here too, since a comparison such as span > 0 is false for
// it.
TEST(CellKeys, SpanThatIsNotPositiveGivesMiddleLevel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Projection 0: zero span, 1: negative span, 2: NaN span, 3: ordinary with t = 0.
    const AdaptiveState state = manual_state(2, {1, 1, 1, -1, -1, 1, 1, 1},
                                             {0.3f, 1.0f, nan, 0.0f}, {0.3f, -1.0f, 0.0f, 1.0f});
    // Projection 3 weighs both columns +1, so this point projects to -3 + 3 = 0, the bottom of its
    // 0..1 range. Its level 0 shows that the fallback applies to each projection separately.
    const float point[2] = {-3.0f, 3.0f};
    const StartCells cells = cell_keys(state, point);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(coarse_digit(cells.coarse, k), 2u) << "projection " << k;
        EXPECT_EQ(fine_digit(cells.fine, k), 4u) << "projection " << k;
    }
    EXPECT_EQ(coarse_digit(cells.coarse, 3), 0u);
    EXPECT_EQ(fine_digit(cells.fine, 3), 0u);
}

// The statistics maps as ordered maps, so that whole tables compare and print.
std::map<std::uint64_t, CellStats> ordered(const U64Map<CellStats>& stats) {
    // Copying into a sorted map makes the comparison independent of the hash map's iteration
    // order.
    return {stats.begin(), stats.end()};
}

// The keys are handed in rather than computed, so they can overlap differently in the two tables:
// the first two outcomes share coarse cell 5, the first and third share fine cell 70.
TEST(RecordOutcome, CountsSuccessesFailuresAndSuccessfulStarts) {
    AdaptiveState state = manual_state(2, std::vector<float>(8, 1.0f), {}, {});
    const float first[2] = {0.25f, -0.5f};
    const float second[2] = {0.75f, 0.125f};
    const float third[2] = {-0.25f, 0.0f};
    record_outcome(state, StartCells{.coarse = 5, .fine = 70}, true, 3, first);
    record_outcome(state, StartCells{.coarse = 5, .fine = 71}, false, 4, second);
    record_outcome(state, StartCells{.coarse = 6, .fine = 70}, true, 2, third);

    using Table = std::map<std::uint64_t, CellStats>;
    // Cell 5 collects 3 + 4 = 7 iterations: failed attempts add theirs as well.
    EXPECT_EQ(ordered(state.coarse_stats),
              (Table{{5, {.iteration_sum = 7, .successes = 1, .failures = 1, .attempts = 2}},
                     {6, {.iteration_sum = 2, .successes = 1, .failures = 0, .attempts = 1}}}));
    // Fine cell 70 collects 3 + 2 = 5 from two successes, although these lie in different coarse
    // cells.
    EXPECT_EQ(ordered(state.fine_stats),
              (Table{{70, {.iteration_sum = 5, .successes = 2, .failures = 0, .attempts = 2}},
                     {71, {.iteration_sum = 4, .successes = 0, .failures = 1, .attempts = 1}}}));
    // Only the starts of new pairs are kept, in order.
    EXPECT_EQ(state.success_starts, (std::vector<float>{0.25f, -0.5f, -0.25f, 0.0f}));
    EXPECT_EQ(state.total_attempts, 3u);
    // The total counts each outcome once, 3 + 4 + 2 = 9, not once per table.
    EXPECT_EQ(state.total_iterations, 9u);
}

// A wrapped counter would turn a long record into an almost empty one: MAX64 - 1 plus 5 iterations
// would come out as 3. Counters must stop at their maximum instead.
TEST(RecordOutcome, CountersSaturate) {
    const CellStats full{.iteration_sum = MAX64 - 1, .successes = MAX32, .failures = MAX32, .attempts = MAX32};
    const CellStats saturated{.iteration_sum = MAX64, .successes = MAX32, .failures = MAX32, .attempts = MAX32};
    // One outcome raises either successes or failures, so both kinds are needed to push each of
    // the two past its ceiling.
    for (const bool is_new : {true, false}) {
        AdaptiveState state = manual_state(1, std::vector<float>(4, 1.0f), {}, {});
        state.coarse_stats[1] = full;
        state.fine_stats[2] = full;
        state.total_iterations = MAX64 - 2;
        state.total_attempts = MAX64;
        const float start = 0.5f;
        record_outcome(state, StartCells{.coarse = 1, .fine = 2}, is_new, 5, &start);
        EXPECT_EQ(state.coarse_stats.at(1), saturated) << "new = " << is_new;
        EXPECT_EQ(state.fine_stats.at(2), saturated) << "new = " << is_new;
        EXPECT_EQ(state.total_iterations, MAX64);
        EXPECT_EQ(state.total_attempts, MAX64);
    }
}

TEST(CellScore, MeanAndSpreadAreThoseOfTheCellsBetaOverItsMeanIterations) {
    // Over many draws the score's mean and variance must be those of Beta(a, b) / m, from
    // the closed forms a / (a + b) and a b / ((a + b)^2 (a + b + 1)): a and b are the cell's
    // successes and failures plus one, m its mean iteration count held at 1 or more, and an
    // unseen cell or one without attempts takes the overall mean.
    U64Map<CellStats> stats;
    // Four successes and two failures give Beta(5, 3), and 30 iterations over 6 attempts give the
    // divisor 5.
    stats[1] = CellStats{.iteration_sum = 30, .successes = 4, .failures = 2, .attempts = 6};
    stats[2] = CellStats{};
    stats[3] = CellStats{.iteration_sum = 1, .successes = 1, .failures = 1, .attempts = 2};
    // The success count plus one is 2^32, which would wrap to 0 in 32-bit arithmetic; the sum has
    // to be made in a wider type. The divisor comes from the attempts field, 8 / 4 = 2, not from
    // the successes.
    stats[4] = CellStats{.iteration_sum = 8, .successes = MAX32, .failures = 0, .attempts = 4};
    struct Case {
        std::uint64_t key;
        double overall_mean;
        double a;
        double b;
        double divisor;
    };
    const Case cases[] = {
        {.key = 9, .overall_mean = 3.0, .a = 1.0, .b = 1.0, .divisor = 3.0},   // unseen cell
        {.key = 9, .overall_mean = 0.25, .a = 1.0, .b = 1.0, .divisor = 1.0},  // small overall mean
        {.key = 1, .overall_mean = 3.0, .a = 5.0, .b = 3.0, .divisor = 5.0},
        {.key = 2, .overall_mean = 2.5, .a = 1.0, .b = 1.0, .divisor = 2.5},   // no attempts
        {.key = 3, .overall_mean = 7.0, .a = 2.0, .b = 2.0, .divisor = 1.0},   // mean 0.5 held at 1
        {.key = 4, .overall_mean = 1.0, .a = 4294967296.0, .b = 1.0, .divisor = 2.0},
    };
    const int draws = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        RandomSource source = seeded_source(40 + c.key);
        double sum = 0.0;
        double sum_sq = 0.0;
        for (int i = 0; i < draws; ++i) {
            const double score = cell_score(stats, c.key, c.overall_mean, source);
            // A Beta draw lies in [0, 1], so dividing it bounds every single score, not just the
            // average.
            ASSERT_GE(score, 0.0);
            ASSERT_LE(score, 1.0 / c.divisor);
            sum += score;
            sum_sq += score * score;
        }
        // For cell 1: the mean is 5 / 8 / 5 = 0.125 and the variance 15 / (64 * 9) / 25, about
        // 0.00104. Over 40000 draws the standard error is about 0.00016, so the mean may be off by
        // about 0.0008.
        const double ab = c.a + c.b;
        const double mean = c.a / ab / c.divisor;
        const double variance = c.a * c.b / (ab * ab * (ab + 1.0)) / (c.divisor * c.divisor);
        const double got_mean = sum / draws;
        const double got_variance = sum_sq / draws - got_mean * got_mean;
        // Five standard errors of the mean; the variance within a fifth (plus rounding).
        EXPECT_NEAR(got_mean, mean, 5.0 * std::sqrt(variance / draws) + 1e-12);
        // The variance of the last case is about 1e-20, far below the rounding left by subtracting
        // two nearly equal numbers. The absolute 1e-12 covers that; the relative part alone would
        // fail.
        EXPECT_NEAR(got_variance, variance, 0.2 * variance + 1e-12);
    }
}

TEST(CellScore, SameSourceStateSameScore) {
    U64Map<CellStats> stats;
    stats[1] = CellStats{.iteration_sum = 30, .successes = 4, .failures = 2, .attempts = 6};
    RandomSource first = seeded_source(5);
    RandomSource second = seeded_source(5);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(cell_score(stats, 1, 3.0, first), cell_score(stats, 1, 3.0, second)) << i;
    }
    // Equal scores are not enough: both sources must also have advanced equally far, or later
    // draws would differ.
    EXPECT_EQ(peek(first), peek(second));
}

// The last case is one below the first: it gets past the batch check and fails on the pool
// instead. Its r * d, like the 2^63 of the third case, still fits 64 bits, so the pool limit must
// act before that product itself wraps.
TEST(DrawAdaptiveStarts, SizeChecksFailBeforeAnyDraw) {
    struct Case {
        std::uint64_t r;
        std::uint64_t d;
        const char* message;
    };
    const Case cases[] = {
        {.r = std::uint64_t{1} << 62, .d = 1, .message = "batch_size is too large"},
        {.r = MAX64, .d = 1, .message = "batch_size is too large"},
        {.r = std::uint64_t{1} << 23, .d = std::uint64_t{1} << 40, .message = "candidate pool is too large"},
        {.r = (std::uint64_t{1} << 62) - 1, .d = 2, .message = "candidate pool is too large"},
    };
    for (const Case& c : cases) {
        AdaptiveState state;
        state.d = c.d;
        RandomSource source = seeded_source(3);
        // The state has no weights and the box is empty, so an error has to be returned before
        // either is read.
        Expected<AdaptiveStarts> drawn = draw_adaptive_starts(state, c.r, {}, {}, source);
        ASSERT_FALSE(drawn.ok()) << "r = " << c.r;
        EXPECT_EQ(drawn.error().message, c.message) << "r = " << c.r;
        // A refused call must leave the source as it was, equal to a newly seeded one.
        EXPECT_EQ(peek(source), peek(seeded_source(3)));
    }
}

// d = 1 and a box straddling the middle of every projection: the pool falls into two fine
// cells, one with a strong record and one with a poor one.
struct TwoCellFixture {
    // The box is a narrow strip around 0 in ranges of -1..1, so t stays within 0.495..0.505.
    // Points from 0 up have levels 2 and 4, points clearly below it 1 and 3, alike in all four
    // projections.
    std::vector<float> mins{-0.01f};
    std::vector<float> maxs{0.01f};
    AdaptiveState state = manual_state(1, {1, 1, 1, 1}, {-1, -1, -1, -1}, {1, 1, 1, 1});
    StartCells good{};
    StartCells poor{};

    TwoCellFixture() {
        // One probe on each side of 0 finds the two keys: 0.005 gives t = 0.5025 and 4 * t = 2.01,
        // while -0.005 gives 0.4975 and 1.99.
        const float high = 0.005f;
        const float low = -0.005f;
        good = cell_keys(state, &high);
        poor = cell_keys(state, &low);
        // The records are far enough apart to fix the order despite random scores. The strong one
        // is Beta(1001, 1) over 1 iteration, close to 1; the weak one is Beta(1, 1001) over 100
        // iterations, which can never exceed 0.01.
        const CellStats strong{.iteration_sum = 1000, .successes = 1000, .failures = 0, .attempts = 1000};
        const CellStats weak{.iteration_sum = 100000, .successes = 0, .failures = 1000, .attempts = 1000};
        state.coarse_stats[good.coarse] = strong;
        state.fine_stats[good.fine] = strong;
        state.coarse_stats[poor.coarse] = weak;
        state.fine_stats[poor.fine] = weak;
        // The totals agree with the tables: 1000 + 1000 attempts and 1000 + 100000 iterations.
        state.total_attempts = 2000;
        state.total_iterations = 101000;
    }
};

TEST(DrawAdaptiveStarts, FewerFineCellsThanStartsStillGivesAllStarts) {
    TwoCellFixture f;
    // The expected order below means nothing unless the two probes fall in different fine cells.
    ASSERT_NE(f.good.fine, f.poor.fine);
    RandomSource source = seeded_source(21);
    Expected<AdaptiveStarts> drawn = draw_adaptive_starts(f.state, 4, f.mins, f.maxs, source);
    ASSERT_TRUE(drawn.ok());
    const AdaptiveStarts& starts = drawn.value();
    ASSERT_EQ(starts.points.size(), 4u);
    ASSERT_EQ(starts.cells.size(), 4u);
    // One per fine cell in score order, then the best of the passed-over ones.
    EXPECT_EQ(starts.cells[0], f.good);
    // The poor cell comes second in spite of its score, because an unused fine cell goes before a
    // second start from a used one.
    EXPECT_EQ(starts.cells[1], f.poor);
    EXPECT_EQ(starts.cells[2], f.good);
    EXPECT_EQ(starts.cells[3], f.good);
    // Repeating a cell must not repeat a candidate, so the three starts from the good cell are
    // still different points.
    const std::set<float> distinct(starts.points.begin(), starts.points.end());
    EXPECT_EQ(distinct.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cell_keys(f.state, &starts.points[i]), starts.cells[i]);
    }
}

// With equal mins and maxs every candidate is the same point in the same cell. The draw must still
// fill all 5 places, here with duplicates, rather than come back short.
TEST(DrawAdaptiveStarts, SingleCellBoxRepeatsItsPoint) {
    const std::vector<float> box{0.125f, -0.375f};
    RandomSource signs = seeded_source(8);
    const AdaptiveState state = create_adaptive_state(2, box, box, signs);
    RandomSource source = seeded_source(9);
    Expected<AdaptiveStarts> drawn = draw_adaptive_starts(state, 5, box, box, source);
    ASSERT_TRUE(drawn.ok());
    const AdaptiveStarts& starts = drawn.value();
    ASSERT_EQ(starts.points.size(), 10u);
    ASSERT_EQ(starts.cells.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(starts.points[2 * i], box[0]);
        EXPECT_EQ(starts.points[2 * i + 1], box[1]);
        EXPECT_EQ(starts.cells[i], starts.cells[0]);
    }
}

// A state with a record: half the starts of a seeded uniform batch succeeded.
AdaptiveState state_with_history(const std::vector<float>& mins, const std::vector<float>& maxs) {
    // The caller has to draw with the same box, since the projection ranges and the keys recorded
    // here come from it.
    const std::uint64_t d = mins.size();
    RandomSource signs = seeded_source(100);
    AdaptiveState state = create_adaptive_state(d, mins, maxs, signs);
    RandomSource source = seeded_source(101);
    const std::vector<float> starts = uniform_in_box(source, 40, d, mins.data(), maxs.data());
    // Even indices succeed, which stores 20 starts, and the iteration counts cycle through 1..7,
    // adding up to 155 over the 40 outcomes.
    for (std::uint64_t i = 0; i < 40; ++i) {
        const float* start = starts.data() + i * d;
        record_outcome(state, cell_keys(state, start), i % 2 == 0, 1 + i % 7, start);
    }
    return state;
}

TEST(DrawAdaptiveStarts, ConstantColumnKeepsItsValue) {
    const std::vector<float> mins{-0.5f, 0.25f, -0.125f};
    const std::vector<float> maxs{0.5f, 0.25f, 0.375f};
    const AdaptiveState state = state_with_history(mins, maxs);
    // Makes sure the draw works from a state with recorded successes and not from a blank one.
    ASSERT_FALSE(state.success_starts.empty());
    RandomSource source = seeded_source(12);
    Expected<AdaptiveStarts> drawn = draw_adaptive_starts(state, 64, mins, maxs, source);
    ASSERT_TRUE(drawn.ok());
    const std::vector<float>& points = drawn.value().points;
    ASSERT_EQ(points.size(), 64u * 3);
    for (std::size_t i = 0; i < 64; ++i) {
        // Exact equality is intended: a column of zero width must not pick up even a rounding
        // error.
        EXPECT_EQ(points[3 * i + 1], 0.25f) << "start " << i;
        for (std::size_t j : {0, 2}) {
            EXPECT_GE(points[3 * i + j], mins[j]);
            EXPECT_LE(points[3 * i + j], maxs[j]);
        }
    }
}

// The state is const, so the first draw cannot change what the later ones see; only the source
// distinguishes them.
TEST(DrawAdaptiveStarts, SeededDrawsRepeatAndMatchTheirCells) {
    const std::vector<float> mins{-0.5f, -0.25f};
    const std::vector<float> maxs{0.5f, 0.125f};
    const AdaptiveState state = state_with_history(mins, maxs);
    RandomSource first_source = seeded_source(77);
    RandomSource second_source = seeded_source(77);
    RandomSource other_source = seeded_source(78);
    Expected<AdaptiveStarts> first = draw_adaptive_starts(state, 16, mins, maxs, first_source);
    Expected<AdaptiveStarts> second = draw_adaptive_starts(state, 16, mins, maxs, second_source);
    Expected<AdaptiveStarts> other = draw_adaptive_starts(state, 16, mins, maxs, other_source);
    ASSERT_TRUE(first.ok() && second.ok() && other.ok());
    EXPECT_EQ(first.value().points, second.value().points);
    EXPECT_EQ(first.value().cells, second.value().cells);
    EXPECT_NE(first.value().points, other.value().points);
    EXPECT_EQ(peek(first_source), peek(second_source));

    const AdaptiveStarts& starts = first.value();
    ASSERT_EQ(starts.points.size(), 32u);
    ASSERT_EQ(starts.cells.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        // The returned cells must belong to the returned points, because outcomes are recorded
        // under the cells given; a mismatch would credit the wrong cell.
        EXPECT_EQ(cell_keys(state, &starts.points[2 * i]), starts.cells[i]) << "start " << i;
    }
}

}  // namespace
}  // namespace vantrel
