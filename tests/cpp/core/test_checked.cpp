/*
 * Drives the length, index and overflow checks and the result type to their failure points and
 * compares the fault's message and source position. Helper lambdas raise each fault on the same
 * line as a __LINE__ argument, so the place stored in the fault can be compared with the caller's
 * own line. A last test confirms that the same checks let good values through unchanged.
 */
#include "core/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The size test comes first because substr throws when the start lies past the end, as an
// underflowed start would.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Runs `raise`, which must fault on the line `line` of this file, and returns the fault.
template <class Raise>
Fault fault_of(Raise raise, unsigned line) {
    try {
        raise();
    } catch (const Fault& fault) {
        EXPECT_TRUE(ends_with(fault.where().file_name(), "tests/cpp/core/test_checked.cpp"))
            << fault.where().file_name();
        EXPECT_EQ(fault.where().line(), line);
        return fault;
    }
    // Reached only when nothing was thrown; the failure is non-fatal, so a placeholder fault is
    // returned and the remaining cases still run.
    ADD_FAILURE() << "no fault";
    return Fault("none");
}

TEST(FaultPlace, ChecksNameTheBufferBothSizesAndTheCallersLine) {
    struct Case {
        Fault fault;
        const char* message;
    };
    // Each lambda shares its line with __LINE__; splitting one over two lines would break the
    // comparison. For make_buffer, U64_MAX / 4 is 4611686018427387903, and times 8 bytes per
    // double that passes 64 bits.
    const Case cases[] = {
        {.fault = fault_of([] { check_length(3, 4, "center"); }, __LINE__),
         .message = "buffer has the wrong length: center holds 3 values, expected 4"},
        {.fault = fault_of([] { check_index(7, 7, "deferred candidates"); }, __LINE__),
         .message = "index out of range: deferred candidates has 7 entries, index 7"},
        {.fault = fault_of([] { checked_mul(U64_MAX, 2); }, __LINE__),
         .message = "buffer size overflows 64 bits: 18446744073709551615 x 2"},
        {.fault = fault_of([] { checked_add(U64_MAX, 1); }, __LINE__),
         .message = "buffer size overflows 64 bits: 18446744073709551615 + 1"},
        {.fault = fault_of([] { make_buffer<double>(U64_MAX / 4); }, __LINE__),
         .message = "buffer size overflows 64 bits: 4611686018427387903 x 8"},
        {.fault = fault_of([] { raise_fault("broken invariant"); }, __LINE__),
         .message = "broken invariant"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(c.fault.what()), c.message);
        const std::string place = " (at tests/cpp/core/test_checked.cpp:" + std::to_string(c.fault.where().line()) + ")";
        EXPECT_EQ(c.fault.describe(), c.message + place);
    }
}

TEST(FaultPlace, TakingTheWrongSideOfAResultFaultsAtTheCaller) {
    const Expected<int> failed = SampleError{"no"};
    const Expected<int> done = 5;
    const Fault value = fault_of([&] { static_cast<void>(failed.value()); }, __LINE__);
    EXPECT_STREQ(value.what(), "value taken from a failed result");
    const Fault error = fault_of([&] { static_cast<void>(done.error()); }, __LINE__);
    EXPECT_STREQ(error.what(), "error taken from a successful result");
}

TEST(FaultPlace, PassingChecksDoNothing) {
    EXPECT_NO_THROW(check_length(4, 4, "center"));
    EXPECT_NO_THROW(check_index(6, 7, "deferred candidates"));
    EXPECT_EQ(checked_mul(U64_MAX, 1), U64_MAX);
    // The largest sum that still fits: U64_MAX - 1 plus 1 reaches the limit without passing it.
    EXPECT_EQ(checked_add(U64_MAX - 1, 1), U64_MAX);
    std::vector<float> room;
    reserve_checked(room, 10);
    // Reserving changes the capacity only, so the vector must still hold no elements.
    EXPECT_TRUE(room.empty());
    EXPECT_GE(room.capacity(), 10u);
}

}  // namespace
}  // namespace vantrel
