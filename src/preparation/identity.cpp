#include "preparation/identity.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <source_location>
#include <memory>
#include <vector>

#include "core/checked.hpp"
#include "core/hashing.hpp"
#include "core/large_buffer.hpp"
#include "core/thread_pool.hpp"
#include "search/kernel_variant.hpp"

namespace vantrel {
namespace {

// Rows a subtable expects at least, and subtables per pass at most.
constexpr std::uint64_t SUBTABLE_ROWS = std::uint64_t{1} << 12;
constexpr std::uint64_t MAX_SUBTABLES = 64;  // below 255: a sub-table's index fits a byte
// The table's size at most, beyond which the rows are checked in passes.
constexpr std::uint64_t TABLE_BYTES = std::uint64_t{16} << 20;

// The 32-bit pattern of a value with both zeros alike: adding +0.0 turns -0.0 into +0.0 and
// leaves every other finite value as it is, without a branch.
inline std::uint64_t key_word(float v) {
    const float canonical = v + 0.0f;
    std::uint32_t w;
    std::memcpy(&w, &canonical, sizeof w);
    return w;
}

inline std::uint64_t two_value_word(const float* v) { return key_word(v[0]) | key_word(v[1]) << 32; }

// First rows of each distinct content, by open addressing over groups of 16 32-bit slots (one
// 64-byte line), so that one load and two compares look at a whole group without a branch per
// slot. A slot holds 0 (empty) or tag << index_bits | (row + 1): the row index, and in the
// bits it leaves free the top bits of the row's hash, which spare most comparisons of rows
// that merely share a group. Nothing is ever removed, so a group fills from its first slot
// on, and a full group passes rows on to the next. The low 32 bits of the hash pick the home
// group by a multiply-shift, so the group count need not be a power of two. Rows are compared
// by content, so a collision costs time, never a wrong answer. It grows past seven eighths
// full (sized for three quarters, so a subtable holding a few more rows than expected does not).
class RowTable {
public:
    static constexpr std::uint64_t GROUP = 16;

    // Row indices below 2^index_bits (at most 31 bits); `capacity` zeroed slots (a multiple
    // of GROUP, from capacity_for) at `room`, 64-byte aligned and kept by the caller, until
    // the table grows into room of its own.
    RowTable(unsigned index_bits, std::uint64_t capacity, std::uint32_t* room)
        : index_bits_(index_bits) {
        if (index_bits_ >= 32) raise_fault("identity check of 2^31 rows or more");
        if (capacity >= std::uint64_t{1} << 32) raise_fault("identity table too large");
        capacity_ = capacity;
        groups_ = capacity / GROUP;
        first_ = room;
    }

    // Slots for `rows` rows at three quarters full, in whole groups.
    static std::uint64_t capacity_for(std::uint64_t rows) {
        const std::uint64_t slots = std::max<std::uint64_t>(GROUP, checked_add(rows, rows / 3 + 1));
        return checked_add(slots, GROUP - 1) / GROUP * GROUP;
    }

    bool crowded() const { return stored_ * 8 >= capacity_ * 7; }

    void clear() {
        std::fill(first_, first_ + capacity_, 0u);
        stored_ = 0;
    }

    // Twice the room, every stored row placed again by its hash, hash_of(row).
    template <class HashOf>
    void grow(const HashOf& hash_of) {
        const std::vector<std::uint32_t> old = std::move(slots_);
        const std::uint32_t* const old_slots = first_;
        const std::uint64_t old_capacity = capacity_;
        if (capacity_ >= std::uint64_t{1} << 31) raise_fault("identity table too large");
        allocate(checked_mul(capacity_, 2));
        const std::uint32_t index_mask = (std::uint32_t{1} << index_bits_) - 1;
        for (std::uint64_t s = 0; s < old_capacity; ++s) {
            const std::uint32_t slot = old_slots[s];
            if (slot == 0) continue;
            std::uint32_t* group = first_ + home(hash_of((slot & index_mask) - 1)) * GROUP;
            for (;;) {
                const std::uint64_t k = std::find(group, group + GROUP, 0u) - group;
                if (k < GROUP) {
                    group[k] = slot;
                    break;
                }
                group = next(group);
            }
        }
        stored_ = 0;
        for (std::uint64_t s = 0; s < capacity_; ++s) stored_ += first_[s] != 0;
    }

    // Entries [begin, end) of a run stored by the kernel copy, in order; returns the entry it
    // stopped before (see IdentitySteps::insert_rows).
    std::uint32_t insert(const IdentityRun& run, std::uint32_t begin, std::uint32_t end, bool& clash) {
        IdentityTable table{.first = first_, .capacity = capacity_, .groups = groups_,
                            .stored = stored_, .index_bits = index_bits_};
        const std::uint32_t stopped = insert_rows_(table, run, begin, end, clash);
        stored_ = table.stored;
        return stopped;
    }

private:
    void allocate(std::uint64_t capacity) {
        if (capacity >= std::uint64_t{1} << 32) raise_fault("identity table too large");
        capacity_ = capacity;
        groups_ = capacity / GROUP;
        slots_ = make_large_buffer<std::uint32_t>(checked_add(capacity, GROUP - 1));
        first_ = first_on_line(slots_.data());  // GROUP - 1 slots to spare
    }

    std::uint64_t home(std::uint64_t hash) const { return ((hash & 0xFFFFFFFFu) * groups_) >> 32; }

    std::uint32_t* next(std::uint32_t* group) const {
        group += GROUP;
        return group == first_ + capacity_ ? first_ : group;
    }

    unsigned index_bits_;
    decltype(IdentitySteps::insert_rows) insert_rows_ = resolve_kernel_variant(nullptr).identity.insert_rows;
    std::uint64_t capacity_ = 0;  // slots, a multiple of GROUP below 2^32
    std::uint64_t groups_ = 0;
    std::uint64_t stored_ = 0;
    std::vector<std::uint32_t> slots_;  // once grown, capacity_ + GROUP - 1 entries
    std::uint32_t* first_ = nullptr;    // the first group, 64-byte aligned: the caller's
                                        // room, or within slots_
};

// Rows are folded block by block with NH, a keyed universal hash with one multiply per two
// values: two distinct blocks collide with probability at most 2^-32 under a random key, which
// is what the table needs against rows crafted to collide, since the key is never shown. A
// row of one block (up to 64 values) then needs no more than a keyed offset and a fixed
// bijective mix, so that every bit of the hash depends on every value; wider rows take
// SipHash-1-3 over their blocks' sums, one word per block.
constexpr std::uint64_t NH_WORDS = IDENTITY_NH_WORDS;  // pair-words per block

class RowHasher {
public:
    explicit RowHasher(SipKey key) : key_(key) {
        for (std::uint64_t t = 0; t < NH_WORDS; ++t) nh_key_[t] = siphash13(key, &t, 1);
        offset_ = siphash13(key, &NH_WORDS, 1);
    }

    std::uint64_t operator()(const float* row, std::uint64_t d) const {
        std::uint64_t hash;
        rows(row, d, 1, &hash);
        return hash;
    }

    // The hashes of `count` rows of d values side by side into out; rows of one block by the
    // kernel copy, all in one call.
    void rows(const float* first, std::uint64_t d, std::uint64_t count, std::uint64_t* out) const {
        if (d <= 2 * NH_WORDS) return nh_rows_(first, d, count, nh_key_, offset_, out);
        for (std::uint64_t i = 0; i < count; ++i) out[i] = wide(first + i * d, d);
    }

private:
    // A row of more than one block: SipHash-1-3 over its blocks' sums, one word per block.
    std::uint64_t wide(const float* row, std::uint64_t d) const {
        const std::uint64_t words = d / 2 + d % 2;
        SipHash13 hash(key_);
        for (std::uint64_t first = 0; first < words; first += NH_WORDS)
            hash.add(nh_block(row, d, first, std::min(words, first + NH_WORDS)));
        return hash.finish();
    }

    // Pair-word t of a row: values 2t and 2t + 1, the second one 0 past the end.
    static std::uint64_t word(const float* row, std::uint64_t d, std::uint64_t t) {
        const std::uint64_t j = 2 * t;
        return j + 1 < d ? two_value_word(row + j) : key_word(row[j]);
    }

    // NH of pair-words [first, last) under the block key: the sum, modulo 2^64, of the
    // products (a + ka) (b + kb) of each word's two halves plus the key's, modulo 2^32 each.
    std::uint64_t nh_block(const float* row, std::uint64_t d, std::uint64_t first,
                           std::uint64_t last) const {
        // Whole steps of four values by the kernel copy, as many as lie within both the
        // words and the row; the words after them one by one.
        const std::uint64_t by_words = (last - first) / 2;
        const std::uint64_t by_row = d >= 4 + 2 * first ? ((d - 4) / 2 - first) / 2 + 1 : 0;
        const std::uint64_t steps = std::min(by_words, by_row);
        std::uint64_t sum = nh_steps_(row + 2 * first, nh_key_, steps);
        std::uint64_t t = first + 2 * steps;
        for (; t < last; ++t) sum += nh_term(word(row, d, t), nh_key_[t - first]);
        return sum;
    }

    // One pair-word's NH term: the product of its halves plus the key's, modulo 2^32 each.
    static std::uint64_t nh_term(std::uint64_t w, std::uint64_t k) {
        const std::uint32_t a = static_cast<std::uint32_t>(w) + static_cast<std::uint32_t>(k);
        const std::uint32_t b =
            static_cast<std::uint32_t>(w >> 32) + static_cast<std::uint32_t>(k >> 32);
        return static_cast<std::uint64_t>(a) * b;
    }

    SipKey key_;
    decltype(IdentitySteps::nh_steps) nh_steps_ = resolve_kernel_variant(nullptr).identity.nh_steps;
    decltype(IdentitySteps::nh_rows) nh_rows_ = resolve_kernel_variant(nullptr).identity.nh_rows;
    std::uint64_t nh_key_[NH_WORDS];
    std::uint64_t offset_;
};

}  // namespace

std::vector<std::uint64_t> identity_hashes(std::span<const float> points, std::uint64_t n,
                                           std::uint64_t d, SipKey key) {
    check_length(points.size(), checked_mul(n, d), "points");
    const RowHasher hasher(key);
    std::vector<std::uint64_t> hashes = make_large_buffer<std::uint64_t>(n);
    const std::uint64_t grain = std::max<std::uint64_t>(1, (std::uint64_t{1} << 14) / d);
    for_each_range(n, n > grain, grain, [&](std::uint64_t begin, std::uint64_t end) {
        hasher.rows(points.data() + begin * d, d, end - begin, hashes.data() + begin);
    });
    return hashes;
}

namespace {

// `count` elements left uninitialised, with the byte size checked first: scratch that every
// use writes before it reads.
template <class T>
std::unique_ptr<T[]> make_scratch(std::uint64_t count) {
    check_allocation(count, sizeof(T), std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T),
                     std::source_location::current());
    return std::unique_ptr<T[]>(new T[static_cast<std::size_t>(count)]);
}

}  // namespace

// The check's tables, and one block's hashes sorted by subtable.
struct IdentityCheck::Tables {
    RowHasher hasher;
    // The sub-tables' tables in one buffer, so that it goes back to the system in one piece.
    std::vector<std::uint32_t> room;
    std::vector<RowTable> subtables;
    // The block's hashes and their rows (offsets from the block's first row), grouped by
    // bucket (a subtable, or last, rows of another pass) within each chunk, in row order within
    // a bucket: chunk c's from entry c * PIECE_ROWS.
    std::unique_ptr<std::uint64_t[]> hashes;
    std::unique_ptr<std::uint32_t[]> rows;
    std::uint64_t entries = 0;  // room of hashes and rows
    // Per chunk, where each bucket's entries begin in its run, and where the last one ends.
    std::vector<std::uint32_t> starts;

    std::uint64_t buckets() const { return subtables.size() + 1; }
};

namespace {

std::uint64_t passes_for(std::uint64_t n, std::uint64_t passes) {
    if (passes != 0) return passes;
    const std::uint64_t bytes = checked_mul(RowTable::capacity_for(n), sizeof(std::uint32_t));
    return (bytes + TABLE_BYTES - 1) / TABLE_BYTES;
}

// Sub-tables of one pass's table: enough that each is small, filled by one thread at a time from
// its own cache; none expecting fewer than SUBTABLE_ROWS rows.
std::uint64_t subtables_for(std::uint64_t n, std::uint64_t passes) {
    return std::clamp<std::uint64_t>(n / passes / SUBTABLE_ROWS, 1, MAX_SUBTABLES);
}

// Rows expected in one subtable of one pass of n rows: a little over the mean (distinct rows
// spread evenly under a random key); a table grows in the unlikely case that it holds more.
std::uint64_t subtable_rows(std::uint64_t n, std::uint64_t passes, std::uint64_t subtables) {
    const std::uint64_t mean = n / passes / subtables + 1;
    return passes == 1 && subtables == 1 ? n : mean + mean / 64 + 64;
}

}  // namespace

IdentityCheck::IdentityCheck(std::uint64_t n, std::uint64_t d, std::span<const std::uint32_t> classes,
                             std::uint64_t passes)
    : n_(n), d_(d), classes_(classes), pass_count_(passes_for(n, passes)) {
    check_length(classes.size(), n, "classes");
    if (pass_count_ > 0xFFFF) raise_fault("identity check in too many passes");
    const auto index_bits = static_cast<unsigned>(std::bit_width(n));
    const std::uint64_t subtables = subtables_for(n, pass_count_);
    const std::uint64_t capacity = RowTable::capacity_for(subtable_rows(n, pass_count_, subtables));
    tables_ = std::make_unique<Tables>(Tables{
        .hasher = RowHasher(next_table_key()),
        .room = make_large_buffer<std::uint32_t>(
            checked_add(checked_mul(subtables, capacity), RowTable::GROUP - 1)),
        .subtables = {},
        .hashes = nullptr,
        .rows = nullptr,
        .entries = 0,
        .starts = {}});
    std::uint32_t* room = first_on_line(tables_->room.data());
    tables_->subtables.reserve(subtables);
    for (std::uint64_t s = 0; s < subtables; ++s)
        tables_->subtables.emplace_back(index_bits, capacity, room + s * capacity);
}

void IdentityCheck::next_pass() {
    if (added_ != n_ || pass_ + 1 >= pass_count_) raise_fault("identity check pass out of order");
    ++pass_;
    added_ = 0;
    for (RowTable& table : tables_->subtables) table.clear();
}

IdentityCheck::~IdentityCheck() {
    if (tables_) keep_buffer(tables_->room);
}

std::uint64_t IdentityCheck::hash(const float* row) const { return tables_->hasher(row, d_); }

void IdentityCheck::hash_rows(const float* rows, std::uint64_t count, std::uint64_t* out) const {
    tables_->hasher.rows(rows, d_, count, out);
}

Outcome IdentityCheck::add_rows(const float* points, std::uint64_t first, std::uint64_t count,
                                const std::uint64_t* hashes) {
    begin_strip(first, count);
    const std::uint64_t chunks = (count + PIECE_ROWS - 1) / PIECE_ROWS;
    for_each_range(chunks, chunks > 1, 1, [&](std::uint64_t c0, std::uint64_t c1) {
        for (std::uint64_t c = c0; c < c1; ++c) take_hashes(c, hashes + c * PIECE_ROWS);
    });
    return end_strip(points);
}

void IdentityCheck::begin_strip(std::uint64_t first, std::uint64_t count) {
    if (first != added_ || count > n_ - first || strip_count_ != 0)
        raise_fault("identity check rows out of order");
    Tables& p = *tables_;
    if (p.entries < count) {
        p.hashes = nullptr;  // the old room freed first
        p.rows = nullptr;
        p.hashes = make_scratch<std::uint64_t>(count);
        p.rows = make_scratch<std::uint32_t>(count);
        p.entries = count;
    }
    const std::uint64_t chunks = (count + PIECE_ROWS - 1) / PIECE_ROWS;
    p.starts.resize(checked_mul(chunks, p.buckets() + 1));
    strip_first_ = first;
    strip_count_ = count;
}

// Sorted by bucket by counting: the pass from the hash's lowest bits, which place a row in a
// table least; the subtable from bits that neither the pass, the home group (low 32) nor the tag
// (highest) lean on most.
void IdentityCheck::take_hashes(std::uint64_t c, const std::uint64_t* hashes) {
    Tables& p = *tables_;
    const std::uint64_t subtables = p.subtables.size(), begin = c * PIECE_ROWS;
    if (begin >= strip_count_) raise_fault("identity check chunk out of range");
    const std::uint64_t count = std::min(PIECE_ROWS, strip_count_ - begin);
    const auto bucket = [&](std::uint64_t hash) {
        if (pass_count_ > 1 && ((hash & 0xFFFF) * pass_count_ >> 16) != pass_) return subtables;
        return ((hash >> 32 & 0xFFFF) * subtables) >> 16;
    };
    std::uint32_t* at = p.starts.data() + c * (subtables + 2);
    std::fill(at, at + subtables + 2, 0u);
    std::uint8_t which[PIECE_ROWS];  // each row's bucket, at most MAX_SUBTABLES
    for (std::uint64_t k = 0; k < count; ++k) {
        which[k] = static_cast<std::uint8_t>(bucket(hashes[k]));
        ++at[which[k] + 1];
    }
    for (std::uint64_t b = 1; b < subtables + 2; ++b) at[b] += at[b - 1];
    std::uint32_t next[MAX_SUBTABLES + 1];
    std::copy(at, at + subtables + 1, next);
    std::uint64_t* sorted = p.hashes.get() + begin;
    std::uint32_t* rows = p.rows.get() + begin;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint32_t e = next[which[k]]++;
        sorted[e] = hashes[k];
        rows[e] = static_cast<std::uint32_t>(begin + k);
    }
}

Outcome IdentityCheck::end_strip(const float* points) {
    Tables& p = *tables_;
    const std::uint64_t subtables = p.subtables.size(), first = strip_first_, count = strip_count_;
    const std::uint64_t chunks = (count + PIECE_ROWS - 1) / PIECE_ROWS;
    strip_count_ = 0;
    std::atomic<bool> found{false};
    for_each_range(subtables, subtables > 1 && chunks > 1, 1, [&](std::uint64_t s0, std::uint64_t s1) {
        for (std::uint64_t s = s0; s < s1; ++s) {
            RowTable& table = p.subtables[s];
            for (std::uint64_t c = 0; c < chunks && !found.load(std::memory_order_relaxed); ++c) {
                const std::uint32_t* at = p.starts.data() + c * (subtables + 2);
                const IdentityRun run{.hashes = p.hashes.get() + c * PIECE_ROWS,
                                      .rows = p.rows.get() + c * PIECE_ROWS,
                                      .first_row = first,
                                      .points = points,
                                      .d = d_,
                                      .classes = classes_.data()};
                bool clash = false;
                // Row by row into the sub-table's table, grown whenever it is crowded.
                for (std::uint32_t e = at[s]; e < at[s + 1] && !clash;) {
                    if (table.crowded())
                        table.grow([&](std::uint64_t r) { return p.hasher(points + r * d_, d_); });
                    e = table.insert(run, e, at[s + 1], clash);
                }
                if (clash) {
                    found.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        }
    });
    if (found.load())
        return SampleError{"points from different classes are identical after normalization"};
    added_ += count;
    return Success{};
}

}  // namespace vantrel
