/*
 * Sizes and owns the buffers for byte-rounded queries and rows, and leaves the rounding itself to
 * the kernel variant's prescreen. Queries are rounded a block at a time into buffers reused
 * between calls; rows are rounded once, at construction. Both pack four columns to a word and keep
 * step, norm and error as three runs of one array.
 */
#include "search/rounded_values.hpp"

#include "core/checked.hpp"
#include "core/thread_pool.hpp"
#include "search/kernel_variant.hpp"
#include "search/row_store.hpp"

namespace vantrel {

const RoundedQueries& RoundedLanes::round(const KernelVariant& kernels, const float* lanes,
                                          std::uint64_t d, std::uint64_t width) {
    // The most words skipped to reach a cache line's start: 15 for 64-byte lines.
    const std::uint64_t spare = CACHE_LINE / sizeof(std::int32_t) - 1;
    const std::uint64_t needed = checked_add(checked_mul((d + 3) / 4, width), spare);
    if (words_.size() < needed) words_ = make_buffer<std::int32_t>(needed);
    // Both arrays grow together, so the size of one stands for both.
    if (offsets_.size() < width) {
        offsets_ = make_buffer<std::int32_t>(width);
        figures_ = make_buffer<float>(checked_mul(width, 3));
    }
    std::int32_t* const words = first_on_line(words_.data());
    float* const step = figures_.data();
    kernels.prescreen.round_queries(lanes, d, width, words, step, step + width, step + 2 * width,
                                    offsets_.data());
    // Set on every call, since growth moves the buffers and the runs start at multiples of this
    // call's width.
    view_ = RoundedQueries{.words = words, .step = step, .norm = step + width,
                           .error = step + 2 * width, .offset = offsets_.data()};
    return view_;
}

std::uint64_t RoundedRows::row_bytes(std::uint64_t d) {
    // With d = 10, 3 words and 3 floats: 24 bytes.
    return checked_add(checked_mul((d + 3) / 4, 4), 3 * sizeof(float));
}

std::uint64_t RoundedRows::fitting(std::uint64_t n, std::uint64_t d, const KernelVariant& kernels,
                                   std::uint64_t side_bytes, std::uint64_t kept) {
    // Without the test on kept, the unsigned subtraction below would wrap.
    if (!kernels.prescreen.covers(d) || kept >= side_bytes) return 0;
    const std::uint64_t fit = (side_bytes - kept) / row_bytes(d);
    return fit < n ? fit : n;
}

// Rows already in class order need no list: position p is row p.
RoundedRows::RoundedRows(const RowStore& store, const KernelVariant& kernels, std::uint64_t rows,
                         bool parallel)
    : RoundedRows(store.data().points.data(), store.d(),
                  store.in_order() ? nullptr : store.grouped().order.data(),
                  rows < store.data().n ? rows : store.data().n, kernels, parallel) {}

RoundedRows::RoundedRows(const float* points, std::uint64_t d, const std::uint32_t* order,
                         std::uint64_t rows, const KernelVariant& kernels, bool parallel)
    : n_(rows) {
    words_ = make_buffer<std::uint32_t>(checked_mul(n_, (d + 3) / 4));
    figures_ = make_buffer<float>(checked_mul(n_, 3));
    for_each_range(n_, parallel, 1024, [&](std::uint64_t first, std::uint64_t last) {
        kernels.prescreen.round_rows(points, d, order, first, last - first, words_.data(),
                                     figures_.data(), figures_.data() + n_,
                                     figures_.data() + 2 * n_);
    });
}

}  // namespace vantrel
