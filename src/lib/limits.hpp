#pragma once
// Limits and constants that several units share; each has this one definition.

#include <cstdint>

namespace vantrel {

// Largest value of a CBLAS integer argument (a signed 32-bit int): every size handed to
// cblas_sgemm or cblas_sdot (rows, columns, query counts, leading dimensions) must be at
// most this.
inline constexpr std::uint64_t BLAS_INT_MAX = 2147483647;

// 2^64 divided by the golden ratio, rounded to odd: adding or XOR-ing it spreads nearby
// 64-bit values (seeds, keys) far apart.
inline constexpr std::uint64_t GOLDEN_RATIO_64 = 0x9E3779B97F4A7C15;

}  // namespace vantrel
