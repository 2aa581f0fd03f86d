#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "preparation/classes.hpp"
#include "preparation/identity.hpp"
#include "preparation/prepare.hpp"

namespace vantrel {
namespace {

DataView<double> view_of(const std::vector<double>& values, std::uint64_t first, std::uint64_t rows,
                         std::uint64_t d) {
    return DataView<double>{values.data() + first * d, rows, d, static_cast<std::int64_t>(d), 1};
}

SamplingOptions dense() {
    return SamplingOptions{.n_points = 4, .max_iter = 5, .tol = 1e-6, .sparse = false,
                           .parallel = true, .seed = 1, .batch_size = 8, .max_batches = 2};
}

// Rows prepared in parts (bounds per part folded in row order, then each part converted)
// equal the rows prepared at once, bit for bit, the sign of zero bounds included.
TEST(PrepareInParts, PartsGiveTheWholeCallsRowsAndScale) {
    const std::uint64_t n = 97, d = 3;
    std::vector<double> values(n * d);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> coordinate(-2.0, 5.0);
    for (double& v : values) v = coordinate(rng);
    // Column 2 is all zeros of both signs: its bounds are the first row's zero.
    for (std::uint64_t i = 0; i < n; ++i) values[i * d + 2] = i % 2 == 0 ? -0.0 : 0.0;
    std::vector<std::int64_t> labels(n);
    for (std::uint64_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i % 3);
    const PreparedData whole = std::move(prepare_data(view_of(values, 0, n, d), encode_classes(labels), dense())).value();

    for (const std::vector<std::uint64_t>& cuts : {std::vector<std::uint64_t>{0, 1, 50, 97},
                                                  std::vector<std::uint64_t>{0, 96, 97}}) {
        ColumnBounds bounds;
        for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
            ColumnBounds part;
            ASSERT_TRUE(column_bounds(view_of(values, cuts[p], cuts[p + 1] - cuts[p], d), part));
            if (p == 0) bounds = part;
            else fold_bounds(bounds, part);
        }
        EXPECT_TRUE(std::signbit(bounds.min[2]));
        EXPECT_TRUE(std::signbit(bounds.max[2]));
        std::vector<double> center;
        Scale scale;
        center_and_scale(bounds, center, scale);
        EXPECT_EQ(scale.range, whole.normalisation.scale.range);
        for (std::uint64_t j = 0; j < d; ++j)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(center[j]), std::bit_cast<std::uint64_t>(whole.normalisation.center[j]));
        for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
            const std::vector<float> part = convert_data(view_of(values, cuts[p], cuts[p + 1] - cuts[p], d), center, scale);
            for (std::size_t k = 0; k < part.size(); ++k)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(part[k]),
                          std::bit_cast<std::uint32_t>(whole.rows.points[cuts[p] * d + k]));
        }
    }
    values[5 * d + 1] = std::nan("");
    ColumnBounds bounds;
    EXPECT_FALSE(column_bounds(view_of(values, 4, 2, d), bounds));
}

// Hashes under one key agree wherever they are made, with both zeros alike, and differ for
// rows that differ.
TEST(PrepareInParts, IdentityHashesAgreeAcrossParts) {
    const std::vector<float> rows = {1.0f, -0.0f, 2.5f, 1.0f, 0.0f, 2.5f, 1.0f, 0.0f, 2.75f};
    const SipKey key{.k0 = 11, .k1 = 12};
    const std::vector<std::uint64_t> all = identity_hashes(rows, 3, 3, key);
    const std::vector<float> last(rows.begin() + 3, rows.end());
    const std::vector<std::uint64_t> part = identity_hashes(last, 2, 3, key);
    EXPECT_EQ(all[0], all[1]);
    EXPECT_NE(all[1], all[2]);
    EXPECT_EQ(part[0], all[1]);
    EXPECT_EQ(part[1], all[2]);
    EXPECT_NE(identity_hashes(rows, 3, 3, SipKey{.k0 = 12, .k1 = 11})[0], all[0]);
    // Wide rows take the folded path.
    std::vector<float> wide(2 * 200, 0.5f);
    wide[200 + 17] = -0.0f;
    wide[17] = 0.0f;
    const std::vector<std::uint64_t> w = identity_hashes(wide, 2, 200, key);
    EXPECT_EQ(w[0], w[1]);
}

}  // namespace
}  // namespace vantrel
