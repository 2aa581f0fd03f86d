#include <gtest/gtest.h>

#include "lib/errors.hpp"
#include "lib/fixed_map.hpp"

namespace vantrel {
namespace {

TEST(FixedU64Map, FindsWhatWasInsertedAndNothingElse) {
    const std::uint64_t count = 1000;
    FixedU64Map map(count);
    // Keys that differ only in high bits, so many share a home slot and probe onward.
    for (std::uint64_t i = 0; i < count; ++i) map.insert(i << 40, i * 3);
    EXPECT_EQ(map.size(), count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t* value = map.find(i << 40);
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(*value, i * 3);
    }
    EXPECT_EQ(map.find(1), nullptr);
    EXPECT_EQ(map.find(count << 40), nullptr);
}

TEST(FixedU64Map, RefusesMoreEntriesThanItsRoom) {
    FixedU64Map map(2);
    map.insert(0, 0);
    map.insert(~std::uint64_t{0}, 1);
    EXPECT_THROW(map.insert(5, 2), Fault);
    EXPECT_EQ(*map.find(~std::uint64_t{0}), 1u);
}

}  // namespace
}  // namespace vantrel
