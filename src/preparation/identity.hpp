#pragma once
// The cross-class identity check on the converted points: no two rows of different classes
// may be equal element for element (+0.0 == -0.0).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "core/hashing.hpp"

namespace vantrel {

// The check fed in row order, so that rows can be hashed where they are converted, while
// they are still in cache.
// Row hashes that agree between processes, for an identity check over rows held in parts:
// the n rows (n x d, row-major) hashed as IdentityCheck hashes them, under the given key.
// Equal rows (either zero as 0) hash alike; parallel: on the thread pool.
std::vector<std::uint64_t> identity_hashes(std::span<const float> points, std::uint64_t n,
                                           std::uint64_t d, SipKey key);

class IdentityCheck {
public:
    // n rows of d values; classes: n, kept by reference. n must be below 2^31.
    IdentityCheck(std::uint64_t n, std::uint64_t d, std::span<const std::uint32_t> classes);
    ~IdentityCheck();

    // The row's hash under this check's random key, a hash of its contents over words of two
    // 32-bit patterns (either zero as 0): up to two words straight through SipHash-1-3, wider
    // rows folded first by keyed NH blocks. Safe to call from several threads.
    std::uint64_t hash(const float* row) const;

    // Rows [first, first + count) of points (n x d, row-major), each earlier row added before,
    // with hashes[k] the hash of row first + k. Fails at the first row equal to an earlier row
    // of another class. A colliding hash costs time, never a wrong answer.
    Outcome add_rows(const float* points, std::uint64_t first, std::uint64_t count,
                     const std::uint64_t* hashes);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::uint64_t n_;
    std::uint64_t d_;
    std::span<const std::uint32_t> classes_;
    std::uint64_t added_ = 0;
};

}  // namespace vantrel
