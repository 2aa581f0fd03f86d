#include "validation/identity.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "lib/checked.hpp"
#include "lib/large_buffer.hpp"
#include "lib/search.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t CHUNK_ROWS = std::uint64_t{1} << 15;  // rows hashed per round
constexpr std::uint64_t HASH_GRAIN_WORDS = std::uint64_t{1} << 14;
constexpr std::uint64_t PREFETCH_AHEAD = 16;

inline std::uint64_t key_word(float v) {
    std::uint32_t w = 0;
    if (v != 0.0f) std::memcpy(&w, &v, sizeof w);
    return w;
}

inline std::uint64_t pair_word(const float* v) { return key_word(v[0]) | key_word(v[1]) << 32; }

bool rows_equal(const float* a, const float* b, std::uint64_t d) {
    for (std::uint64_t j = 0; j < d; ++j)
        if (a[j] != b[j]) return false;  // +0.0 == -0.0 here, as intended
    return true;
}

// First rows of each distinct content, by open addressing over 32-bit slots. A slot holds
// 0 (empty) or tag << index_bits | (row + 1): the row index, and in the bits it leaves free
// the top bits of the row's hash, which spare most comparisons of rows that merely share a
// home slot. Rows are compared by content, so a collision costs time, never a wrong answer.
class RowTable {
public:
    explicit RowTable(std::uint64_t n) : index_bits_(static_cast<unsigned>(std::bit_width(n))) {
        if (index_bits_ >= 32) raise_fault("identity check of 2^31 rows or more");
        std::uint64_t capacity = 16;
        while (capacity < checked_add(n, n / 2)) capacity = checked_mul(capacity, 2);
        slots_ = make_large_buffer<std::uint32_t>(capacity);
        mask_ = capacity - 1;
    }

    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

    // The first earlier row equal to row `row`, or `row` itself after storing it.
    std::uint64_t first_equal(std::uint64_t row, std::uint64_t hash, const float* points,
                              std::uint64_t d) {
        const std::uint32_t tag = static_cast<std::uint32_t>(hash >> (32 + index_bits_));
        const std::uint32_t index_mask = (std::uint32_t{1} << index_bits_) - 1;
        const float* contents = points + row * d;
        for (std::uint64_t s = hash & mask_;; s = (s + 1) & mask_) {
            const std::uint32_t slot = slots_[s];
            if (slot == 0) {
                slots_[s] = (tag << index_bits_) | static_cast<std::uint32_t>(row + 1);
                return row;
            }
            if ((slot >> index_bits_) != tag) continue;
            const std::uint64_t other = (slot & index_mask) - 1;
            if (rows_equal(contents, points + other * d, d)) return other;
        }
    }

private:
    unsigned index_bits_;
    std::vector<std::uint32_t> slots_;  // capacity entries, a power of two at least 1.5 n
    std::uint64_t mask_ = 0;
};

}  // namespace

std::uint64_t row_hash(const float* row, std::uint64_t d, SipKey key) {
    SipHash13 hash(key);
    std::uint64_t j = 0;
    for (; j + 2 <= d; j += 2) hash.add(pair_word(row + j));
    if (j < d) hash.add(key_word(row[j]));
    return hash.finish();
}

void row_hashes(const float* rows, std::uint64_t count, std::uint64_t d, SipKey key,
                std::uint64_t* out) {
    // One SipHash is a chain of dependent rounds; four rows at once keep the core busy.
    std::uint64_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const float* r = rows + k * d;
        SipHash13 h0(key), h1(key), h2(key), h3(key);
        std::uint64_t j = 0;
        for (; j + 2 <= d; j += 2) {
            h0.add(pair_word(r + j));
            h1.add(pair_word(r + d + j));
            h2.add(pair_word(r + 2 * d + j));
            h3.add(pair_word(r + 3 * d + j));
        }
        if (j < d) {
            h0.add(key_word(r[j]));
            h1.add(key_word(r[d + j]));
            h2.add(key_word(r[2 * d + j]));
            h3.add(key_word(r[3 * d + j]));
        }
        out[k] = h0.finish();
        out[k + 1] = h1.finish();
        out[k + 2] = h2.finish();
        out[k + 3] = h3.finish();
    }
    for (; k < count; ++k) out[k] = row_hash(rows + k * d, d, key);
}

Status check_identical_points(std::span<const float> points, std::uint64_t n, std::uint64_t d,
                              std::span<const std::uint32_t> classes) {
    return detail::check_identical_points_hashed(points, n, d, classes, row_hashes);
}

Status detail::check_identical_points_hashed(std::span<const float> points, std::uint64_t n,
                                             std::uint64_t d,
                                             std::span<const std::uint32_t> classes,
                                             RowHashesFn hashes_of) {
    check_length(points.size(), checked_mul(n, d), "points");
    check_length(classes.size(), n, "classes");
    RowTable table(n);
    const SipKey key = next_table_key();
    // The hashes are independent and spread over the pool; the table is filled in row order.
    std::vector<std::uint64_t> hashes = make_buffer<std::uint64_t>(std::min(n, CHUNK_ROWS));
    const std::uint64_t grain = std::max<std::uint64_t>(1, HASH_GRAIN_WORDS / std::max<std::uint64_t>(d, 1));
    const float* base = points.data();
    for (std::uint64_t first = 0; first < n; first += CHUNK_ROWS) {
        const std::uint64_t count = std::min(CHUNK_ROWS, n - first);
        std::uint64_t* out = hashes.data();
        for_each_range(count, count > grain, grain, [&](std::uint64_t begin, std::uint64_t end) {
            hashes_of(base + (first + begin) * d, end - begin, d, key, out + begin);
        });
        for (std::uint64_t k = 0; k < count; ++k) {
            if (k + PREFETCH_AHEAD < count) table.prefetch(out[k + PREFETCH_AHEAD]);
            const std::uint64_t row = first + k;
            const std::uint64_t other = table.first_equal(row, out[k], base, d);
            if (other != row && classes[other] != classes[row])
                return SampleError{"points from different classes are identical after normalization"};
        }
    }
    return std::nullopt;
}

}  // namespace vantrel
