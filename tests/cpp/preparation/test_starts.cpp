/*
 * Checks how starting points are brought into the data's normalised space and how results are
 * taken back out of it. A small prepared data set supplies the centre and scale that the start
 * tests share; starts are then normalised with them, fixed columns are set aside and later
 * restored, and unusable values come back as error messages. The shape and mask checks and the
 * rescaling of lengths are tested apart, on literal inputs.
 */
#include "preparation/starts.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/errors.hpp"

namespace vantrel {
namespace {

// Two rows of three columns, prepared the way a call prepares them.
struct Prepared {
    std::vector<double> values = {1.0, -2.0, 10.0, 3.0, 6.0, 10.5};
    // The view points into values, so values must be declared first, and a copied Prepared would
    // still view the original's buffer. Each test therefore builds its own in place.
    DataView<double> view{.base = values.data(), .n = 2, .d = 3, .row_stride = 3, .col_stride = 1};
    Normalisation normalisation;

    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    Prepared() {
        ColumnBounds bounds;
        EXPECT_TRUE(column_bounds(view, bounds));
        center_and_scale(bounds, normalisation.center, normalisation.scale);
    }
};

TEST(NormalizeStarts, StartsAreNormalisedAsTheDataWas) {
    const Prepared p;
    const std::vector<float> rows = convert_data(p.view, p.normalisation.center, p.normalisation.scale);
    // The data's own rows, read through a strided float32 view in reverse order.
    const std::vector<float> reversed = {3.0f, 6.0f, 10.5f, 1.0f, -2.0f, 10.0f};
    // Row 0 starts at element 3 and the stride of -3 steps back to element 0, so the rows read as
    // (1, -2, 10) and (3, 6, 10.5). These values are exact in float32, which lets the result be
    // compared for equality.
    const DataView<float> view{.base = reversed.data() + 3, .n = 2, .d = 3, .row_stride = -3, .col_stride = 1};
    const Expected<Starts> starts = normalize_starts(view, p.normalisation, {});
    ASSERT_TRUE(starts.ok());
    EXPECT_EQ(starts.value().points, rows);
    EXPECT_EQ(starts.value().m, 2u);
    EXPECT_TRUE(starts.value().fixed.empty());
}

TEST(NormalizeStarts, FixedColumnsAreKeptAsGivenAndPutBack) {
    const Prepared p;
    const std::vector<double> given = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const DataView<double> view{.base = given.data(), .n = 2, .d = 3, .row_stride = 3, .col_stride = 1};
    const Expected<Starts> starts = normalize_starts(view, p.normalisation, {1, 0, 0});
    ASSERT_TRUE(starts.ok());
    // With only column 0 movable, columns 1 and 2 of each row are kept row by row as the given
    // doubles, not as normalised floats.
    EXPECT_EQ(starts.value().fixed, (std::vector<double>{0.2, 0.3, 0.5, 0.6}));
    // The -1.0 filler shows which cells restore_fixed writes: column 0 must keep it.
    std::vector<double> mapped(6, -1.0);
    restore_fixed(mapped, starts.value());
    EXPECT_EQ(mapped, (std::vector<double>{-1.0, 0.2, 0.3, -1.0, 0.5, 0.6}));
    std::vector<double> short_rows(3);
    EXPECT_THROW(restore_fixed(short_rows, starts.value()), Fault);
}

TEST(NormalizeStarts, ValuesThatCannotBeNormalised) {
    const Prepared p;
    struct Case {
        double value;
        const char* message;
    };
    // 1e300 is finite, so it gets past the first message and fails for its distance instead.
    for (const Case& c : {Case{std::nan(""), "starts must contain only finite values"},
                          Case{-INFINITY, "starts must contain only finite values"},
                          Case{1e300, "starts lie too far from the data"}}) {
        const std::vector<double> given = {0.0, c.value, 0.0};
        const DataView<double> view{.base = given.data(), .n = 1, .d = 3, .row_stride = 3, .col_stride = 1};
        const Expected<Starts> starts = normalize_starts(view, p.normalisation, {});
        ASSERT_FALSE(starts.ok());
        EXPECT_EQ(starts.error().message, c.message);
    }
}

TEST(StartChecks, ShapeAndMaskMessages) {
    EXPECT_TRUE(check_starts_shape(4, 3, 3).ok());
    EXPECT_EQ(check_starts_shape(0, 3, 3).error().message, "starts must contain at least one row");
    EXPECT_EQ(check_starts_shape(2, 4, 3).error().message, "starts has 4 columns but data has 3");
    // The short mask does contain a True, so its length alone can be what fails it.
    const std::vector<std::uint8_t> some = {0, 1, 0}, none = {0, 0, 0}, short_mask = {1};
    EXPECT_TRUE(check_movable(some, 3).ok());
    EXPECT_EQ(check_movable(none, 3).error().message, "movable must contain at least one True");
    EXPECT_EQ(check_movable(short_mask, 3).error().message,
              "movable has length 1 but data has 3 columns");
}

TEST(DenormalizeLengths, ScaledByTheRangeAndFinite) {
    const Scale plain{.range = 4.0, .half_range = 2.0};
    EXPECT_EQ(denormalize_lengths(std::vector<double>{0.0, 0.25, 1.5}, plain),
              (std::vector<double>{0.0, 1.0, 6.0}));
    // Here the range has overflowed but its half has not. A length of 0.5 gives 0.5 * 2 * 1.5e308
    // = 1.5e308, while 1.0 would give 3e308 and is capped at DBL_MAX.
    const Scale wide{.range = INFINITY, .half_range = 1.5e308};
    EXPECT_EQ(denormalize_lengths(std::vector<double>{0.5, 1.0}, wide),
              (std::vector<double>{1.5e308, DBL_MAX}));
    // The cap must not turn NaN into a finite length.
    EXPECT_TRUE(std::isnan(denormalize_lengths(std::vector<double>{NAN}, plain)[0]));
}

}  // namespace
}  // namespace vantrel
