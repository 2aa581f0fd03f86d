#include "search/rounded_values.hpp"

#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "core/thread_pool.hpp"
#include "search/row_store.hpp"

namespace vantrel {

namespace {

// A vector of values (value k at values[k * stride]) rounded to bytes: the step, and the
// bounds on |v| and |v - v'|, each raised by far more than its rounding.
struct Rounding {
    float step;
    float norm;
    float error;
    std::int32_t sum;  // of the bytes
};

template <class Put>
Rounding round_values(const float* values, std::uint64_t stride, std::uint64_t d, Put put) {
    float largest = 0.0f;
    bool finite = true;
    for (std::uint64_t k = 0; k < d; ++k) {
        const float v = values[k * stride];
        finite = finite && std::isfinite(v);
        largest = std::fabs(v) > largest ? std::fabs(v) : largest;
    }
    if (!finite) {
        for (std::uint64_t k = 0; k < d; ++k) put(k, 0);
        return {0.0f, std::numeric_limits<float>::infinity(), 0.0f, 0};
    }
    const float step = largest / 127.0f;
    double square = 0.0, miss = 0.0, back = 0.0;
    std::int32_t sum = 0;
    for (std::uint64_t k = 0; k < d; ++k) {
        const double v = values[k * stride];
        double b = step > 0.0f ? std::nearbyint(v / step) : 0.0;
        b = b > 127.0 ? 127.0 : (b < -127.0 ? -127.0 : b);
        put(k, static_cast<std::int32_t>(b));
        sum += static_cast<std::int32_t>(b);
        const double rounded = b * static_cast<double>(step);  // exact: 7 bits times 24
        square += v * v;
        miss += (v - rounded) * (v - rounded);
        back += rounded * rounded;
    }
    const double up = 1.0 + 0x1p-20;
    const auto raised = [&](double x) {
        return static_cast<float>(std::sqrt(x) * up) * (1.0f + 0x1p-20f);
    };
    // The rounded row's norm stands in for |v| too: it bounds both.
    const double norm = square > back ? square : back;
    return {step, raised(norm), raised(miss) + 0x1p-126f, sum};
}

}  // namespace

const RoundedQueries& RoundedLanes::round(const float* lanes, std::uint64_t d, std::uint64_t width) {
    const std::uint64_t spare = CACHE_LINE / sizeof(std::int32_t) - 1;
    const std::uint64_t per_lane = (d + 3) / 4;
    const std::uint64_t needed = checked_add(checked_mul(per_lane, width), spare);
    if (words_.size() < needed) words_ = make_buffer<std::int32_t>(needed);
    if (offsets_.size() < width) {
        offsets_ = make_buffer<std::int32_t>(width);
        figures_ = make_buffer<float>(checked_mul(width, 3));
    }
    std::int32_t* const words = first_on_line(words_.data());
    float* const step = figures_.data();
    for (std::uint64_t t = 0; t < width; ++t) {
        for (std::uint64_t k = 0; k < per_lane; ++k) words[k * width + t] = 0;
        const Rounding r = round_values(lanes + t, width, d, [&](std::uint64_t k, std::int32_t b) {
            std::int32_t& word = words[k / 4 * width + t];
            const std::uint32_t byte = static_cast<std::uint32_t>(b) & 0xffu;
            word = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) | byte << (8 * (k % 4)));
        });
        step[t] = r.step;
        step[width + t] = r.norm;
        step[2 * width + t] = r.error;
        offsets_[t] = 128 * r.sum;
    }
    view_ = RoundedQueries{.words = words, .step = step, .norm = step + width,
                           .error = step + 2 * width, .offset = offsets_.data()};
    return view_;
}

std::uint64_t RoundedRows::row_bytes(std::uint64_t d) {
    return checked_add(checked_mul((d + 3) / 4, 4), 3 * sizeof(float));
}

RoundedRows::RoundedRows(const RowStore& store, std::uint64_t rows, bool parallel)
    : n_(rows < store.data().n ? rows : store.data().n) {
    const SearchData& data = store.data();
    const std::uint64_t d = data.d, per_row = (d + 3) / 4;
    words_ = make_buffer<std::uint32_t>(checked_mul(n_, per_row));
    figures_ = make_buffer<float>(checked_mul(n_, 3));
    const std::uint32_t* const order = store.grouped().order.data();
    for_each_range(n_, parallel, 1024, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t p = first; p < last; ++p) {
            const std::uint64_t at = store.in_order() ? p : order[p];
            std::uint32_t* const words = words_.data() + p * per_row;
            for (std::uint64_t k = 0; k < per_row; ++k) words[k] = 0x80808080u;
            const Rounding r = round_values(data.points.data() + at * d, 1, d,
                                            [&](std::uint64_t k, std::int32_t b) {
                const std::uint32_t byte = static_cast<std::uint32_t>(b + 128);
                const unsigned shift = 8 * static_cast<unsigned>(k % 4);
                words[k / 4] = (words[k / 4] & ~(0xffu << shift)) | byte << shift;
            });
            figures_[p] = r.step;
            figures_[n_ + p] = r.norm;
            figures_[2 * n_ + p] = r.error;
        }
    });
}

}  // namespace vantrel
