#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "preparation/identity.hpp"
#include "preparation/part_identity.hpp"

namespace vantrel {
namespace {

struct Rows {
    std::uint64_t n, d;
    std::vector<float> points;           // n x d
    std::vector<std::uint32_t> classes;  // n
};

// Rows on a coarse grid, so that equal rows are common, within a class only unless `clash`
// makes row 3 and row n - 2 equal with different classes.
Rows grid_rows(std::uint64_t n, std::uint64_t d, bool clash, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Rows rows{.n = n, .d = d, .points = std::vector<float>(n * d), .classes = std::vector<std::uint32_t>(n)};
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.classes[i] = static_cast<std::uint32_t>(i % 3);
        for (std::uint64_t j = 0; j < d; ++j)
            rows.points[i * d + j] = j == 0 ? static_cast<float>(rows.classes[i]) : static_cast<float>(rng() % 4) - 2.0f;
    }
    if (clash) {
        for (std::uint64_t j = 0; j < d; ++j) rows.points[(n - 2) * d + j] = rows.points[3 * d + j];
        rows.points[(n - 2) * d + 1] = -0.0f * rows.points[3 * d + 1];  // a zero of the other sign stays equal
        rows.classes[n - 2] = rows.classes[3] + 1;
    }
    return rows;
}

// The check as a call over parts makes it: the rows in `parts` interleaved parts, hashed
// there, sent to `buckets` by hash, each bucket's candidates fetched and checked; the first
// rows of each group first, then all of them.
Outcome check_in_parts(const Rows& rows, std::uint64_t parts, std::uint64_t buckets) {
    const SipKey key{.k0 = 11, .k1 = 29};
    std::vector<std::vector<std::uint64_t>> hashes(buckets), ids(buckets);
    std::vector<std::vector<std::uint32_t>> classes(buckets);
    for (std::uint64_t p = 0; p < parts; ++p) {
        std::vector<float> own;
        std::vector<std::uint64_t> own_ids;
        for (std::uint64_t i = p; i < rows.n; i += parts) {
            own.insert(own.end(), rows.points.begin() + i * rows.d, rows.points.begin() + (i + 1) * rows.d);
            own_ids.push_back(i);
        }
        const std::vector<std::uint64_t> h = identity_hashes(own, own_ids.size(), rows.d, key);
        for (std::size_t k = 0; k < h.size(); ++k) {
            hashes[h[k] % buckets].push_back(h[k]);
            ids[h[k] % buckets].push_back(own_ids[k]);
            classes[h[k] % buckets].push_back(rows.classes[own_ids[k]]);
        }
    }
    for (const bool firsts : {true, false}) {
        std::vector<float> fetched;
        std::vector<std::uint32_t> fetched_classes;
        for (std::uint64_t b = 0; b < buckets; ++b) {
            const IdentityCandidates found = identity_candidates(hashes[b], classes[b], ids[b]);
            const auto& which = firsts ? found.first_rows : found.rows;
            const auto& which_classes = firsts ? found.first_classes : found.classes;
            for (std::size_t k = 0; k < which.size(); ++k) {
                EXPECT_EQ(which_classes[k], rows.classes[which[k]]);
                fetched.insert(fetched.end(), rows.points.begin() + which[k] * rows.d,
                               rows.points.begin() + (which[k] + 1) * rows.d);
                fetched_classes.push_back(which_classes[k]);
            }
        }
        Outcome checked = check_rows_identity(fetched, fetched_classes.size(), rows.d, fetched_classes);
        if (!checked) return checked;
    }
    return Success{};
}

Outcome check_at_once(const Rows& rows) {
    IdentityCheck check(rows.n, rows.d, rows.classes, 1);
    std::vector<std::uint64_t> hashes(rows.n);
    for (std::uint64_t i = 0; i < rows.n; ++i) hashes[i] = check.hash(rows.points.data() + i * rows.d);
    return check.add_rows(rows.points.data(), 0, rows.n, hashes.data());
}

// In any number of parts and buckets, the check over parts finds what the check of all rows
// at once finds, with its message; rows equal within a class are no clash.
TEST(PartIdentity, PartsAndBucketsFindWhatTheWholeCheckFinds) {
    for (const bool clash : {false, true}) {
        const Rows rows = grid_rows(600, 3, clash, 5);
        const Outcome whole = check_at_once(rows);
        ASSERT_EQ(whole.ok(), !clash);
        for (const std::uint64_t parts : {1, 2, 7}) {
            for (const std::uint64_t buckets : {1, 3, 64}) {
                const Outcome split = check_in_parts(rows, parts, buckets);
                ASSERT_EQ(split.ok(), whole.ok()) << parts << " parts, " << buckets << " buckets";
                if (!split) {
                    EXPECT_EQ(split.error().message, whole.error().message);
                }
            }
        }
    }
}

// A group of one hash: its rows by increasing index, and the first row of each class.
TEST(PartIdentity, CandidatesAreTheMixedGroupsInRowOrder) {
    const std::vector<std::uint64_t> hashes{7, 7, 9, 7, 9, 7, 4};
    const std::vector<std::uint32_t> classes{1, 0, 2, 1, 2, 0, 5};
    const std::vector<std::uint64_t> rows{50, 40, 30, 20, 10, 60, 0};
    const IdentityCandidates found = identity_candidates(hashes, classes, rows);
    EXPECT_EQ(found.rows, (std::vector<std::uint64_t>{20, 40, 50, 60}));
    EXPECT_EQ(found.classes, (std::vector<std::uint32_t>{1, 0, 1, 0}));
    EXPECT_EQ(found.first_rows, (std::vector<std::uint64_t>{20, 40}));
    EXPECT_EQ(found.first_classes, (std::vector<std::uint32_t>{1, 0}));
}

}  // namespace
}  // namespace vantrel
