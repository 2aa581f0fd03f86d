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

// Row hashes that agree between processes, for an identity check over rows held in parts:
// the n rows (n x d, row-major) hashed as IdentityCheck hashes them, under the given key.
// Equal rows (either zero as 0) hash alike; parallel: on the thread pool.
std::vector<std::uint64_t> identity_hashes(std::span<const float> points, std::uint64_t n,
                                           std::uint64_t d, SipKey key);

// The check fed in row order, so that rows can be hashed where they are converted, while
// they are still in cache. Many rows are checked in several passes over them, each pass
// taking the rows of one range of hashes (equal rows hash alike, so they meet in one pass):
// the table then holds one pass's rows, not all of them.
class IdentityCheck {
public:
    // n rows of d values; classes: n, kept by reference. n must be below 2^31. passes: passes
    // over the rows; 0 for as many as keep the table within 16 MiB (one up to 3 million rows).
    IdentityCheck(std::uint64_t n, std::uint64_t d, std::span<const std::uint32_t> classes,
                  std::uint64_t passes = 0);
    ~IdentityCheck();

    std::uint64_t passes() const { return pass_count_; }

    // Ends a pass (every row added) and starts the next one, from row 0 again.
    void next_pass();

    // The row's hash under this check's random key, a hash of its contents over words of two
    // 32-bit patterns (either zero as 0): keyed NH blocks of up to 64 values, mixed (one
    // block) or taken through SipHash-1-3 (more). Safe to call from several threads.
    std::uint64_t hash(const float* row) const;
    // The hashes of `count` rows side by side (count x d) into out, as hash() gives them.
    void hash_rows(const float* rows, std::uint64_t count, std::uint64_t* out) const;

    // Rows [first, first + count) of points (n x d, row-major), each earlier row added before
    // in this pass, with hashes[k] the hash of row first + k; those outside this pass's hashes
    // are skipped. Fails when a row equals an earlier row of another class. A colliding
    // hash costs time, never a wrong answer. Many rows at once are checked on the thread pool
    // (see begin_strip), with the same outcome.
    Outcome add_rows(const float* points, std::uint64_t first, std::uint64_t count,
                     const std::uint64_t* hashes);

    // add_rows in steps, for callers that hash the rows side by side where they make them:
    // begin_strip, then take_hashes once for each chunk of PIECE_ROWS rows (the last one
    // shorter), from any threads, then end_strip. The table is split in subtables by hash; each
    // chunk's hashes are sorted by subtable as they come, and end_strip fills the subtables side by
    // side, each in row order. A row only ever meets the rows of its own subtable, where every
    // row equal to it is, so the outcome is that of one table filled in row order.
    static constexpr std::uint64_t PIECE_ROWS = 2048;
    void begin_strip(std::uint64_t first, std::uint64_t count);
    // hashes: chunk c's rows' hashes, row first + c * PIECE_ROWS first.
    void take_hashes(std::uint64_t c, const std::uint64_t* hashes);
    Outcome end_strip(const float* points);

private:
    struct Tables;
    std::unique_ptr<Tables> tables_;
    std::uint64_t n_;
    std::uint64_t d_;
    std::span<const std::uint32_t> classes_;
    std::uint64_t pass_count_ = 1;
    std::uint64_t pass_ = 0;  // the pass under way
    std::uint64_t added_ = 0;
    // The block begun: rows [strip_first_, strip_first_ + strip_count_).
    std::uint64_t strip_first_ = 0;
    std::uint64_t strip_count_ = 0;
};

}  // namespace vantrel
