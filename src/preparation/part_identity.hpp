#pragma once
// The cross-class identity check over rows held in parts. Each part hashes its rows with
// identity_hashes under one key and sends (hash, class, row) to the bucket its hash picks;
// a bucket names the groups of rows that share a hash but not a class (equal rows always
// share a hash, so every clash lies inside one group); the rows of those groups, fetched by
// index, then go through the same IdentityCheck as a local call's rows.

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"

namespace vantrel {

// Rows of the groups of one bucket that share a hash but not a class, by row index.
struct IdentityCandidates {
    // Per group, the first row of each class: a clash of equal rows shows among these alone,
    // unless the group also holds rows that merely share its hash.
    std::vector<std::uint64_t> first_rows;      // increasing
    std::vector<std::uint32_t> first_classes;   // one per first row
    std::vector<std::uint64_t> rows;            // every row of the groups, increasing
    std::vector<std::uint32_t> classes;         // one per row
};

// The candidates among m (hash, class, row) triples (three buffers of m values; rows
// distinct, in any order).
IdentityCandidates identity_candidates(std::span<const std::uint64_t> hashes,
                                       std::span<const std::uint32_t> classes,
                                       std::span<const std::uint64_t> rows);

// The identity check over m rows (m x d values, row-major) and their classes (m), in any
// order: the local call's outcome and message for the same rows.
Outcome check_rows_identity(std::span<const float> points, std::uint64_t m, std::uint64_t d,
                            std::span<const std::uint32_t> classes);

}  // namespace vantrel
