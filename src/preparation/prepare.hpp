#pragma once
// Validation and preparation of a call's data: ordered checks with fixed messages, midrange
// centring with one common scale, conversion to single precision, class encoding, and the
// cross-class identity check.

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "preparation/data_view.hpp"
#include "preparation/sampling_options.hpp"

namespace vantrel {

// The common divisor of the normalisation: the largest column range. A range beyond the
// double range (a column spanning -1e308 .. 1e308) is carried by its half, which always fits.
struct Scale {
    double range = 0.0;  // largest column range; +inf when it overflows
    double half = 0.0;   // half the largest column range, finite

    bool wide() const;
};

struct PreparedData {
    std::vector<float> points;           // n x d, row-major, normalised
    std::vector<std::uint32_t> classes;  // n class indices, by first appearance
    std::vector<double> center;          // d midranges
    Scale scale;                         // range > 0
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    float scaled_tol = 0.0f;             // options.tol in normalised units
};

// Checks the options and the data against them (every check in its fixed order, the first
// failure returned) and prepares the data; labels: label_count values, one per row.
template <class T>
Expected<PreparedData> prepare_data(const DataView<T>& view, const std::int64_t* labels,
                                    std::uint64_t label_count, const SamplingOptions& options);

extern template Expected<PreparedData> prepare_data<float>(const DataView<float>&,
                                                           const std::int64_t*, std::uint64_t,
                                                           const SamplingOptions&);
extern template Expected<PreparedData> prepare_data<double>(const DataView<double>&,
                                                            const std::int64_t*, std::uint64_t,
                                                            const SamplingOptions&);

// tol / scale^2 as a finite single-precision value.
float scaled_tol(double tol, const Scale& scale);

// One normalised coordinate back in input coordinates: float(double(p) * range + center),
// or the double itself where single precision would overflow, so that finite data always
// maps back to finite values.
double denormalize_value(float p, double center, const Scale& scale);

// For tests only: denormalize_value over a point of d values.
std::vector<double> denormalize_point(std::span<const float> point,
                                      std::span<const double> center, const Scale& scale);

}  // namespace vantrel
