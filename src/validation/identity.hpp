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
// row_hash of `count` consecutive rows of d values into out[0 .. count-1].
void row_hashes(const float* rows, std::uint64_t count, std::uint64_t d, SipKey key,
                std::uint64_t* out);

namespace detail {
// The identity check with the row hashing as a parameter, so that collisions can be forced.
using RowHashesFn = void (*)(const float* rows, std::uint64_t count, std::uint64_t d, SipKey key,
                             std::uint64_t* out);
Status check_identical_points_hashed(std::span<const float> points, std::uint64_t n,
                                     std::uint64_t d, std::span<const std::uint32_t> classes,
                                     RowHashesFn hashes);
}  // namespace detail

}  // namespace vantrel
