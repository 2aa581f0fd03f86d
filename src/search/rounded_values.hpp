#pragma once
// Queries and rows rounded to bytes, for kernel variants that sift rows by integer scores
// before they make the exact ones (KernelVariant::prescreen). A value v is step * b within a
// known distance, b an integer in [-127, 127]: with query and row each within such a distance
// of their rounded values q' and x', |q . x - q' . x'| <= |q| |x - x'| + |q - q'| |x'|, which
// bounds how far a row's integer score lies from its exact one.

#include <cstdint>
#include <vector>

namespace vantrel {

class RowStore;

struct KernelVariant;

// A block's queries rounded: their bytes as signed values.
struct RoundedQueries {
    // ((d + 3) / 4) x width words: word k of lane t, at [k * width + t], holds query t's
    // bytes of columns 4k .. 4k + 3 (column 4k + j in byte j; past d, 0). From a cache
    // line's start.
    const std::int32_t* words = nullptr;
    const float* step = nullptr;           // width: lane t's value k is step[t] * its byte
    const float* norm = nullptr;           // width: at least |q_t|
    const float* error = nullptr;          // width: at least |q_t - q'_t|
    const std::int32_t* offset = nullptr;  // width: 128 times the sum of lane t's bytes
};

// Rows rounded, from some grouped position on: their bytes b + 128, unsigned.
struct RoundedRowsView {
    std::uint64_t rows = 0;  // positions rounded from here on
    // (d + 3) / 4 words a row: word k of the row at position p, at [p * words_per_row + k],
    // holds its columns 4k .. 4k + 3 (column 4k + j in byte j; past d, 128).
    const std::uint32_t* words = nullptr;
    const float* step = nullptr;   // a row's value k is step[p] * (its byte - 128)
    const float* norm = nullptr;   // at least |x'_p|
    const float* error = nullptr;  // at least |x_p - x'_p|

    // Of `length` rows from this view's first on, those a stretch takes that lies wholly
    // within the rounded rows, or wholly past them (a view of none).
    std::uint64_t within(std::uint64_t length) const {
        return rows != 0 && rows < length ? rows : length;
    }

    // The view from `position` on: none at or past the rounded rows.
    RoundedRowsView from(std::uint64_t position, std::uint64_t words_per_row) const {
        if (position >= rows) return {};
        return {rows - position, words + position * words_per_row, step + position,
                norm + position, error + position};
    }
};

// The buffers of a block's rounded queries, grown on use.
class RoundedLanes {
public:
    // Rounds the transposed queries (d x width, value k of lane t at lanes[k * width + t])
    // by the variant's prescreen; a lane with a value that is not finite gets bytes 0, step 0
    // and an infinite norm (no row is ruled out for it). The view lasts until the next call.
    const RoundedQueries& round(const KernelVariant& kernels, const float* lanes, std::uint64_t d,
                                std::uint64_t width);

private:
    std::vector<std::int32_t> words_;
    std::vector<float> figures_;  // step, norm, error: width each
    std::vector<std::int32_t> offsets_;
    RoundedQueries view_;
};

// A store's rows rounded, at their grouped positions from the first: all of them, or as
// many as a budget allows.
class RoundedRows {
public:
    RoundedRows() = default;
    // Bytes one rounded row of d columns takes.
    static std::uint64_t row_bytes(std::uint64_t d);
    // How many of n rows of d columns to round: none where the variant's prescreen does not
    // cover d, else as many as fit side_bytes beside `kept` bytes, at most n.
    static std::uint64_t fitting(std::uint64_t n, std::uint64_t d, const KernelVariant& kernels,
                                 std::uint64_t side_bytes, std::uint64_t kept);
    // The rows at positions 0 .. rows (at most the store's), by the variant's prescreen.
    // parallel: on the thread pool (the same bytes).
    RoundedRows(const RowStore& store, const KernelVariant& kernels, std::uint64_t rows,
                bool parallel);
    // The same of rows of d values, position p's at points[order[p] * d], or at points[p * d]
    // where order is null.
    RoundedRows(const float* points, std::uint64_t d, const std::uint32_t* order,
                std::uint64_t rows, const KernelVariant& kernels, bool parallel);

    bool empty() const { return words_.empty(); }
    RoundedRowsView view() const {
        if (words_.empty()) return {};
        return {n_, words_.data(), figures_.data(), figures_.data() + n_, figures_.data() + 2 * n_};
    }

private:
    std::uint64_t n_ = 0;
    std::vector<std::uint32_t> words_;
    std::vector<float> figures_;  // step, norm, error: n each
};

}  // namespace vantrel
