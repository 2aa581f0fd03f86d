#include "preparation/identity.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/checked.hpp"
#include "core/hashing.hpp"
#include "core/large_buffer.hpp"
#include "core/thread_pool.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t PREFETCH_AHEAD = 16;
// The table's size at most, beyond which the rows are checked in parts.
constexpr std::uint64_t TABLE_BYTES = std::uint64_t{16} << 20;

// The 32-bit pattern of a value with both zeros alike: adding +0.0 turns -0.0 into +0.0 and
// leaves every other finite value as it is, without a branch.
inline std::uint64_t key_word(float v) {
    const float canonical = v + 0.0f;
    std::uint32_t w;
    std::memcpy(&w, &canonical, sizeof w);
    return w;
}

inline std::uint64_t pair_word(const float* v) { return key_word(v[0]) | key_word(v[1]) << 32; }

bool rows_equal(const float* a, const float* b, std::uint64_t d) {
    for (std::uint64_t j = 0; j < d; ++j)
        if (a[j] != b[j]) return false;  // +0.0 == -0.0 here, as intended
    return true;
}

// First rows of each distinct content, by open addressing over 32-bit slots, at most three
// quarters full (it grows when one part holds more rows than expected). A slot holds 0
// (empty) or tag << index_bits | (row + 1): the row index, and
// in the bits it leaves free the top bits of the row's hash, which spare most comparisons of
// rows that merely share a home slot. The low 32 bits of the hash pick the home slot by a
// multiply-shift, so the table need not be a power of two. Rows are compared by content, so
// a collision costs time, never a wrong answer.
class RowTable {
public:
    // Row indices below n; room for `rows` rows.
    RowTable(std::uint64_t n, std::uint64_t rows)
        : index_bits_(static_cast<unsigned>(std::bit_width(n))) {
        if (index_bits_ >= 32) raise_fault("identity check of 2^31 rows or more");
        capacity_ = capacity_for(rows);
        slots_ = make_large_buffer<std::uint32_t>(capacity_);
    }

    static std::uint64_t capacity_for(std::uint64_t rows) {
        return std::max<std::uint64_t>(16, checked_add(rows, rows / 3 + 1));
    }

    bool crowded() const { return stored_ * 4 >= capacity_ * 3; }

    void clear() {
        std::fill(slots_.begin(), slots_.end(), 0u);
        stored_ = 0;
    }

    // Twice the room, every stored row placed again by its hash, hash_of(row).
    template <class HashOf>
    void grow(const HashOf& hash_of) {
        const std::vector<std::uint32_t> old = std::move(slots_);
        capacity_ = checked_mul(capacity_, 2);
        if (capacity_ >= std::uint64_t{1} << 32) raise_fault("identity table too large");
        slots_ = make_large_buffer<std::uint32_t>(capacity_);
        const std::uint32_t index_mask = (std::uint32_t{1} << index_bits_) - 1;
        for (const std::uint32_t slot : old) {
            if (slot == 0) continue;
            std::uint64_t s = home(hash_of((slot & index_mask) - 1));
            while (slots_[s] != 0) s = s + 1 == capacity_ ? 0 : s + 1;
            slots_[s] = slot;
        }
    }

    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[home(hash)]); }

    // The first earlier row equal to row `row`, or `row` itself after storing it.
    std::uint64_t first_equal(std::uint64_t row, std::uint64_t hash, const float* points,
                              std::uint64_t d) {
        const std::uint32_t tag = static_cast<std::uint32_t>(hash >> (32 + index_bits_));
        const std::uint32_t index_mask = (std::uint32_t{1} << index_bits_) - 1;
        const float* contents = points + row * d;
        for (std::uint64_t s = home(hash);; s = s + 1 == capacity_ ? 0 : s + 1) {
            const std::uint32_t slot = slots_[s];
            if (slot == 0) {
                slots_[s] = (tag << index_bits_) | static_cast<std::uint32_t>(row + 1);
                ++stored_;
                return row;
            }
            if ((slot >> index_bits_) != tag) continue;
            const std::uint64_t other = (slot & index_mask) - 1;
            if (rows_equal(contents, points + other * d, d)) return other;
        }
    }

private:
    std::uint64_t home(std::uint64_t hash) const {
        return ((hash & 0xFFFFFFFFu) * capacity_) >> 32;
    }

    unsigned index_bits_;
    std::uint64_t capacity_ = 0;        // below 2^32, so home() stays in range
    std::uint64_t stored_ = 0;
    std::vector<std::uint32_t> slots_;  // capacity_ entries
};

// Wide rows are first folded block by block with NH, a keyed universal hash with one multiply
// per two values (two distinct blocks collide with probability at most 2^-32 under a random
// key), and SipHash-1-3 then takes one word per block instead of one per two values.
constexpr std::uint64_t NH_WORDS = 32;      // pair-words per block
constexpr std::uint64_t DIRECT_WORDS = 2;   // rows of up to this many pair-words skip NH

class RowHasher {
public:
    explicit RowHasher(SipKey key) : key_(key) {
        for (std::uint64_t t = 0; t < NH_WORDS; ++t) nh_key_[t] = siphash13(key, &t, 1);
    }

    std::uint64_t operator()(const float* row, std::uint64_t d) const {
        SipHash13 hash(key_);
        const std::uint64_t words = d / 2 + d % 2;
        if (words <= DIRECT_WORDS) {
            for (std::uint64_t t = 0; t < words; ++t) hash.add(word(row, d, t));
            return hash.finish();
        }
        for (std::uint64_t first = 0; first < words; first += NH_WORDS)
            hash.add(nh_block(row, d, first, std::min(words, first + NH_WORDS)));
        return hash.finish();
    }

private:
    // Pair-word t of a row: values 2t and 2t + 1, the second one 0 past the end.
    static std::uint64_t word(const float* row, std::uint64_t d, std::uint64_t t) {
        const std::uint64_t j = 2 * t;
        return j + 1 < d ? pair_word(row + j) : key_word(row[j]);
    }

    // NH of pair-words [first, last) under the block key: the sum, modulo 2^64, of the
    // products (a + ka) (b + kb) of each word's two halves plus the key's, modulo 2^32 each.
    std::uint64_t nh_block(const float* row, std::uint64_t d, std::uint64_t first,
                           std::uint64_t last) const {
        std::uint64_t sum = 0;
        std::uint64_t t = first;
#if defined(__SSE2__)
        // Two words per step: adding +0.0 makes both zeros alike, PMULUDQ multiplies the low
        // halves of each 64-bit lane by the high halves shifted down.
        __m128i acc = _mm_setzero_si128();
        const __m128 zero = _mm_setzero_ps();
        for (; t + 2 <= last && 2 * t + 4 <= d; t += 2) {
            const __m128 values = _mm_add_ps(_mm_loadu_ps(row + 2 * t), zero);
            const __m128i keys =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(nh_key_ + (t - first)));
            const __m128i x = _mm_add_epi32(_mm_castps_si128(values), keys);
            acc = _mm_add_epi64(acc, _mm_mul_epu32(x, _mm_srli_epi64(x, 32)));
        }
        std::uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
        sum = lanes[0] + lanes[1];
#endif
        for (; t < last; ++t) {
            const std::uint64_t w = word(row, d, t), k = nh_key_[t - first];
            const std::uint32_t a = static_cast<std::uint32_t>(w) + static_cast<std::uint32_t>(k);
            const std::uint32_t b = static_cast<std::uint32_t>(w >> 32) + static_cast<std::uint32_t>(k >> 32);
            sum += static_cast<std::uint64_t>(a) * b;
        }
        return sum;
    }

    SipKey key_;
    std::uint64_t nh_key_[NH_WORDS];
};

}  // namespace

std::vector<std::uint64_t> identity_hashes(std::span<const float> points, std::uint64_t n,
                                           std::uint64_t d, SipKey key) {
    check_length(points.size(), checked_mul(n, d), "points");
    const RowHasher hasher(key);
    std::vector<std::uint64_t> hashes = make_large_buffer<std::uint64_t>(n);
    const std::uint64_t grain = std::max<std::uint64_t>(1, (std::uint64_t{1} << 14) / d);
    for_each_range(n, n > grain, grain, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) hashes[i] = hasher(points.data() + i * d, d);
    });
    return hashes;
}

struct IdentityCheck::Parts {
    RowHasher hasher;
    RowTable table;
};

namespace {

std::uint64_t parts_for(std::uint64_t n, std::uint64_t parts) {
    if (parts != 0) return parts;
    const std::uint64_t bytes = checked_mul(RowTable::capacity_for(n), sizeof(std::uint32_t));
    return (bytes + TABLE_BYTES - 1) / TABLE_BYTES;
}

// Rows expected in one part of n rows: a little over the mean (distinct rows spread evenly
// under a random key); the table grows in the unlikely case that a part holds more.
std::uint64_t part_rows(std::uint64_t n, std::uint64_t parts) {
    const std::uint64_t mean = n / parts + 1;
    return parts == 1 ? n : mean + mean / 64 + 64;
}

}  // namespace

IdentityCheck::IdentityCheck(std::uint64_t n, std::uint64_t d, std::span<const std::uint32_t> classes,
                             std::uint64_t parts)
    : parts_(std::make_unique<Parts>(Parts{RowHasher(next_table_key()),
                                           RowTable(n, part_rows(n, parts_for(n, parts)))})),
      n_(n), d_(d), classes_(classes), part_count_(parts_for(n, parts)) {
    check_length(classes.size(), n, "classes");
    if (part_count_ > 0xFFFF) raise_fault("identity check in too many parts");
}

void IdentityCheck::next_part() {
    if (added_ != n_ || part_ + 1 >= part_count_) raise_fault("identity check part out of order");
    ++part_;
    added_ = 0;
    parts_->table.clear();
}

IdentityCheck::~IdentityCheck() = default;

std::uint64_t IdentityCheck::hash(const float* row) const { return parts_->hasher(row, d_); }

Outcome IdentityCheck::add_rows(const float* points, std::uint64_t first, std::uint64_t count,
                                const std::uint64_t* hashes) {
    if (first != added_ || count > n_ - first) raise_fault("identity check rows out of order");
    RowTable& table = parts_->table;
    const auto differ = [&](std::uint64_t row, std::uint64_t hash) {
        const std::uint64_t other = table.first_equal(row, hash, points, d_);
        return other != row && classes_[other] != classes_[row];
    };
    const auto identical = [] {
        return SampleError{"points from different classes are identical after normalization"};
    };
    if (part_count_ == 1) {
        // Every row, in a table with room for all of them.
        for (std::uint64_t k = 0; k < count; ++k) {
            if (k + PREFETCH_AHEAD < count) table.prefetch(hashes[k + PREFETCH_AHEAD]);
            if (differ(first + k, hashes[k])) return identical();
        }
    } else {
        for (std::uint64_t k = 0; k < count; ++k) {
            if (k + PREFETCH_AHEAD < count) table.prefetch(hashes[k + PREFETCH_AHEAD]);
            // The part from the hash's lowest bits, which place a row in the table least.
            if (((hashes[k] & 0xFFFF) * part_count_ >> 16) != part_) continue;
            if (table.crowded())
                table.grow([&](std::uint64_t row) { return parts_->hasher(points + row * d_, d_); });
            if (differ(first + k, hashes[k])) return identical();
        }
    }
    added_ += count;
    return Success{};
}

}  // namespace vantrel
