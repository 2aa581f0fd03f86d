#pragma once
// Validation and preparation of a call's data: ordered checks with fixed messages, midrange
// centring with one common scale, conversion to single precision, class encoding, and the
// cross-class identity check.

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "preparation/data_view.hpp"
#include "preparation/sampling_options.hpp"
#include "search/search.hpp"

namespace vantrel {

// The common divisor of the normalisation: the largest column range. A range beyond the
// double range (a column spanning -1e308 .. 1e308) is carried by its half, which always fits.
struct Scale {
    double range = 0.0;  // largest column range; +inf when it overflows
    double half_range = 0.0;   // half the largest column range, finite

    bool wide() const;
};

// How normalised coordinates map back to the data's: x = p * range + center, per column.
struct Normalisation {
    std::vector<double> center;  // d midranges
    Scale scale;                 // range > 0
};

// The record the preparation hands on: the rows move into the search, the normalisation
// stays for the mapping back.
struct PreparedData {
    SearchRows rows;  // n x d normalised single-precision rows; classes by first appearance
    Normalisation normalisation;
    float scaled_tol = 0.0f;  // options.tol in normalised units
};

// The validation and preparation stages of a call whose counts passed check_counts: checks
// the data and the other options against each other (every check in its fixed order, the
// first failure returned) and prepares the data; classes: one class index per label of y
// (see ClassEncoder), moved into the result. The long pass over the data checks
// `interruption` (when given) and throws Interrupted when it stops the call.
template <class T>
Expected<PreparedData> prepare_data(const DataView<T>& view, std::vector<std::uint32_t> classes,
                                    const SamplingOptions& options,
                                    const Interruption* interruption = nullptr);

extern template Expected<PreparedData> prepare_data<float>(const DataView<float>&,
                                                           std::vector<std::uint32_t>,
                                                           const SamplingOptions&,
                                                           const Interruption*);
extern template Expected<PreparedData> prepare_data<double>(const DataView<double>&,
                                                            std::vector<std::uint32_t>,
                                                            const SamplingOptions&,
                                                            const Interruption*);

// The steps of prepare_data, for callers that prepare data held in parts (rows split over
// processes), in the order prepare_data takes them.

struct ColumnBounds {
    std::vector<double> min;  // d values
    std::vector<double> max;  // d values
};

// The column bounds of the view's rows, or false when a value is not finite. Of equal
// values the first row's, so that the sign of a zero bound does not depend on how rows are
// split.
template <class T>
bool column_bounds(const DataView<T>& view, ColumnBounds& bounds);

// Folds the bounds of rows that come after those of `into` (the same rule: the first of
// equal values stays).
void fold_bounds(ColumnBounds& into, const ColumnBounds& later);

// Midranges and the common scale of the bounds.
void center_and_scale(const ColumnBounds& bounds, std::vector<double>& center, Scale& scale);

// A run of consecutive rows' bounds, as column_bounds gives them (bounds unset when not
// finite).
struct RunBounds {
    bool finite = false;
    ColumnBounds bounds;
};

// The first pass's checks and the scale: the runs (at least one, in row order) folded, the
// centre and scale set, or the first failure with its message: a value that is not finite,
// then fewer than two distinct points. prepare_data runs it over one run of all rows.
Outcome scale_of_runs(std::span<const RunBounds> runs, std::vector<double>& center, Scale& scale);

// The view's rows normalised and rounded once to single precision (n x d, row-major), as
// prepare_data converts them; on the thread pool.
template <class T>
std::vector<float> convert_data(const DataView<T>& view, const std::vector<double>& center,
                                const Scale& scale);

extern template bool column_bounds<float>(const DataView<float>&, ColumnBounds&);
extern template bool column_bounds<double>(const DataView<double>&, ColumnBounds&);
extern template std::vector<float> convert_data<float>(const DataView<float>&,
                                                       const std::vector<double>&, const Scale&);
extern template std::vector<float> convert_data<double>(const DataView<double>&,
                                                        const std::vector<double>&, const Scale&);

// tol / scale^2 as a finite single-precision value.
float scaled_tol(double tol, const Scale& scale);

// One normalised coordinate back in input coordinates: double(p) * range + center in double
// precision, the largest double where that overflows, so that finite data always maps back
// to finite values.
double denormalize_value(float p, double center, const Scale& scale);

// Rows of center.size() values each (row-major) mapped back value by value; ranges of rows on
// the pool when parallel. Whole rows only. The interruption is checked between stretches of
// rows (Interrupted when it stops the call).
std::vector<double> denormalize_rows(std::span<const float> rows, const Normalisation& normalisation,
                                     bool parallel, const Interruption* interruption = nullptr);

// Lengths in normalised units (distances between points) in the data's units: length *
// range in double precision (the largest double where that overflows; NaN stays NaN).
std::vector<double> denormalize_lengths(std::span<const double> lengths, const Scale& scale);

// For tests only: denormalize_value over a point of d values.
std::vector<double> denormalize_point(std::span<const float> point,
                                      std::span<const double> center, const Scale& scale);

}  // namespace vantrel
