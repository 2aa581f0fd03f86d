#pragma once
// The cross-class identity check on the converted points.

#include <cstdint>
#include <span>

#include "lib/errors.hpp"
#include "lib/hashing.hpp"

namespace vantrel {

// Fails when two rows of different classes are equal element for element (+0.0 == -0.0).
// points: n x d, row-major; classes: n; n must be below 2^31.
Status check_identical_points(std::span<const float> points, std::uint64_t n, std::uint64_t d,
                              std::span<const std::uint32_t> classes);

// Keyed SipHash-1-3 of a row's contents, two 32-bit patterns per word, either zero as 0.
std::uint64_t row_hash(const float* row, std::uint64_t d, SipKey key);

namespace detail {
// The identity check with the row hash as a parameter, so that collisions can be forced.
using RowHashFn = std::uint64_t (*)(const float* row, std::uint64_t d, SipKey key);
Status check_identical_points_hashed(std::span<const float> points, std::uint64_t n,
                                     std::uint64_t d, std::span<const std::uint32_t> classes,
                                     RowHashFn hash);
}  // namespace detail

}  // namespace vantrel
