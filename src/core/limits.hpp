#pragma once
// Limits and constants that several units share; each has this one definition.

#include <cstdint>

namespace vantrel {

// Largest size a call accepts, the 32-bit signed range: row and column counts, query counts
// and batch sizes are checked against it, and a larger one is refused with the documented
// "data dimensions exceed the supported BLAS integer range" (the message keeps its wording;
// no BLAS is used).
inline constexpr std::uint64_t MAX_DIMENSION = 2147483647;

// 2^64 divided by the golden ratio, rounded to odd: adding or XOR-ing it spreads nearby
// 64-bit values (seeds, keys) far apart.
inline constexpr std::uint64_t GOLDEN_RATIO_64 = 0x9E3779B97F4A7C15;

}  // namespace vantrel
