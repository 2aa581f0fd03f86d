#include "preparation/prepare.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "core/checked.hpp"
#include "core/large_buffer.hpp"
#include "core/thread_pool.hpp"
#include "preparation/classes.hpp"
#include "preparation/identity.hpp"
#include "search/kernel_variant.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t VALUES_PER_TASK = std::uint64_t{1} << 14;
constexpr std::uint64_t MAX_SCAN_PIECES = 64;
constexpr std::uint64_t SCAN_BOUND_VALUES = std::uint64_t{1} << 20;  // per-chunk bounds held at once
// Converted values per block (1 MiB); the identity check keeps 12 bytes per block row.
constexpr std::uint64_t BLOCK_VALUES = std::uint64_t{1} << 18;
// Pool tasks of rows mapped back between two interruption checks.
constexpr std::uint64_t MAP_BACK_TASKS = 256;


// Distinct classes in the labels, counted up to two.
std::uint64_t classes_up_to_two(std::span<const std::uint32_t> classes) {
    for (const std::uint32_t c : classes)
        if (c != classes[0]) return 2;
    return classes.empty() ? 0 : 1;
}

// Rows per pool task, so that each task handles about VALUES_PER_TASK values.
std::uint64_t row_grain(std::uint64_t d) { return std::max<std::uint64_t>(1, VALUES_PER_TASK / d); }

// Bounds of rows [begin, end) into lo/hi (d values each, already +inf / -inf); false when a
// value is NaN or infinite (x - x is then NaN). Strict comparisons keep the first of equal
// values, so that the sign of a zero bound does not depend on how rows are split.
template <class T, bool Contiguous>
bool bound_rows(const DataView<T>& view, std::uint64_t begin, std::uint64_t end,
               double* __restrict lo, double* __restrict hi) {
    const std::int64_t cs = Contiguous ? 1 : view.col_stride;
    bool finite = true;
    for (std::uint64_t i = begin; i < end; ++i) {
        const T* row = view.row(i);
        for (std::uint64_t j = 0; j < view.d; ++j) {
            const double x = static_cast<double>(row[static_cast<std::int64_t>(j) * cs]);
            finite &= (x - x == 0.0);
            lo[j] = x < lo[j] ? x : lo[j];
            hi[j] = x > hi[j] ? x : hi[j];
        }
    }
    return finite;
}

// The kernel copy's bounds of contiguous rows.
inline bool packed_bound_rows(const double* first, std::int64_t row_stride, std::uint64_t count,
                              std::uint64_t d, double* lo, double* hi) {
    return resolve_kernel_variant(nullptr).packed.bound_doubles(first, row_stride, count, d, lo, hi);
}
inline bool packed_bound_rows(const float* first, std::int64_t row_stride, std::uint64_t count,
                              std::uint64_t d, double* lo, double* hi) {
    return resolve_kernel_variant(nullptr).packed.bound_floats(first, row_stride, count, d, lo, hi);
}

// First pass over the view: the column bounds, or false when a value is not finite. The rows
// are cut into chunks scanned on the pool; the chunks' bounds are merged in row order.
template <class T>
bool scan_columns(const DataView<T>& view, ColumnBounds& bounds) {
    const std::uint64_t n = view.n, d = view.d;
    const std::uint64_t by_work = checked_mul(n, d) / VALUES_PER_TASK;
    const std::uint64_t chunks = std::max<std::uint64_t>(
        1, std::min({by_work, n, MAX_SCAN_PIECES, SCAN_BOUND_VALUES / d}));
    constexpr double INF = std::numeric_limits<double>::infinity();
    std::vector<double> lo = make_buffer<double>(checked_mul(chunks, d));  // chunks x d
    std::vector<double> hi = make_buffer<double>(checked_mul(chunks, d));  // chunks x d
    std::fill(lo.begin(), lo.end(), INF);
    std::fill(hi.begin(), hi.end(), -INF);
    std::vector<unsigned char> finite = make_buffer<unsigned char>(chunks);
    for_each_range(chunks, chunks > 1, 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t c = first; c < last; ++c) {
            const std::uint64_t begin = n * c / chunks, end = n * (c + 1) / chunks;
            finite[c] = view.col_stride == 1
                            ? packed_bound_rows(view.row(begin), view.row_stride, end - begin, d,
                                                &lo[c * d], &hi[c * d])
                            : bound_rows<T, false>(view, begin, end, &lo[c * d], &hi[c * d]);
        }
    });
    if (std::find(finite.begin(), finite.end(), 0) != finite.end()) return false;
    bounds.min.assign(lo.begin(), lo.begin() + static_cast<std::ptrdiff_t>(d));
    bounds.max.assign(hi.begin(), hi.begin() + static_cast<std::ptrdiff_t>(d));
    for (std::uint64_t c = 1; c < chunks; ++c) {
        for (std::uint64_t j = 0; j < d; ++j) {
            const double l = lo[c * d + j], h = hi[c * d + j];
            bounds.min[j] = l < bounds.min[j] ? l : bounds.min[j];
            bounds.max[j] = h > bounds.max[j] ? h : bounds.max[j];
        }
    }
    return true;
}

}  // namespace

// Midrange per column and the largest column range, both from halves, so that neither can
// overflow; the full range is kept wherever it fits.
void center_and_scale(const ColumnBounds& bounds, std::vector<double>& center, Scale& scale) {
    const std::size_t d = bounds.min.size();
    center.resize(d);
    scale = Scale{};
    for (std::size_t j = 0; j < d; ++j) {
        center[j] = 0.5 * bounds.min[j] + 0.5 * bounds.max[j];
        const double range = bounds.max[j] - bounds.min[j];
        const double half = 0.5 * bounds.max[j] - 0.5 * bounds.min[j];
        if (range > scale.range) scale.range = range;
        if (half > scale.half_range) scale.half_range = half;
    }
}

Outcome scale_of_runs(std::span<const RunBounds> runs, std::vector<double>& center, Scale& scale) {
    if (runs.empty()) raise_fault("a scale of no rows");
    for (const RunBounds& run : runs)
        if (!run.finite) return SampleError{"data must contain only finite values"};
    ColumnBounds bounds = runs[0].bounds;
    for (const RunBounds& run : runs.subspan(1)) fold_bounds(bounds, run.bounds);
    center_and_scale(bounds, center, scale);
    if (!(scale.range > 0.0)) return SampleError{"data must contain at least two distinct points"};
    return Success{};
}

void fold_bounds(ColumnBounds& into, const ColumnBounds& later) {
    check_length(later.min.size(), into.min.size(), "column minima");
    check_length(later.max.size(), into.max.size(), "column maxima");
    for (std::size_t j = 0; j < into.min.size(); ++j) {
        into.min[j] = later.min[j] < into.min[j] ? later.min[j] : into.min[j];
        into.max[j] = later.max[j] > into.max[j] ? later.max[j] : into.max[j];
    }
}

namespace {

template <class T, bool Contiguous, bool Wide>
void convert_rows(const DataView<T>& view, const double* __restrict c, const Scale& scale,
                  float* __restrict points, std::uint64_t begin, std::uint64_t end) {
    const std::int64_t cs = Contiguous ? 1 : view.col_stride;
    const std::uint64_t d = view.d;
    const double range = scale.range, half = scale.half_range;
    for (std::uint64_t i = begin; i < end; ++i) {
        const T* row = view.row(i);
        float* __restrict out = points + i * d;
        for (std::uint64_t j = 0; j < d; ++j) {
            const double offset = static_cast<double>(row[static_cast<std::int64_t>(j) * cs]) - c[j];
            out[j] = static_cast<float>(Wide ? (offset * 0.5) / half : offset / range);
        }
    }
}

// Rows [begin, end) of the view: (x - center) / scale, rounded once to single precision.
template <class T>
void convert_range(const DataView<T>& view, const double* c, const Scale& scale, float* out,
                   std::uint64_t begin, std::uint64_t end) {
    const bool contiguous = view.col_stride == 1, wide = scale.wide();
    float* rows_out = out + begin * view.d;
    if (contiguous) {
        const PackedRows& packed = resolve_kernel_variant(nullptr).packed;
        const double divisor = wide ? scale.half_range : scale.range;
        if constexpr (std::is_same_v<T, float>)
            packed.convert_floats[wide](view.row(begin), view.row_stride, end - begin, view.d, c, divisor, rows_out);
        else
            packed.convert_doubles[wide](view.row(begin), view.row_stride, end - begin, view.d, c, divisor, rows_out);
        return;
    }
    if (!wide) convert_rows<T, false, false>(view, c, scale, out, begin, end);
    else convert_rows<T, false, true>(view, c, scale, out, begin, end);
}

// Rows [first, first + count) into the identity check as one block, chunk by chunk side by
// side: each chunk's rows are converted first when `convert` is given (rows are independent,
// so the result is the same in any order), then hashed while still in cache.
template <class Convert>
Outcome check_strip(IdentityCheck& identity, const float* out, std::uint64_t d,
                    std::uint64_t first, std::uint64_t count, const Convert& convert) {
    constexpr std::uint64_t CHUNK = IdentityCheck::PIECE_ROWS;
    const std::uint64_t chunks = (count + CHUNK - 1) / CHUNK, grain = row_grain(d);
    identity.begin_strip(first, count);
    for_each_range(chunks, chunks > 1, 1, [&](std::uint64_t c0, std::uint64_t c1) {
        std::uint64_t hashes[CHUNK];
        for (std::uint64_t c = c0; c < c1; ++c) {
            const std::uint64_t begin = first + c * CHUNK;
            const std::uint64_t rows = std::min(CHUNK, first + count - begin);
            // Split further only when this is the one chunk (a call from a task runs serially).
            for_each_range(rows, rows > grain, grain, [&](std::uint64_t r0, std::uint64_t r1) {
                convert(begin + r0, begin + r1);
                identity.hash_rows(out + (begin + r0) * d, r1 - r0, hashes + r0);
            });
            identity.take_hashes(c, hashes);
        }
    });
    return identity.end_strip(out);
}

// Second pass over the view, converting and checking identity together, block by block.
// Many rows are checked in parts: the later parts' passes hash the converted rows again. The
// interruption is checked before each block.
template <class T>
Expected<std::vector<float>> convert_and_check(const DataView<T>& view,
                                               const std::vector<double>& center,
                                               const Scale& scale,
                                               std::span<const std::uint32_t> classes,
                                               const Interruption* interruption) {
    const std::uint64_t n = view.n, d = view.d;
    std::vector<float> points = make_large_buffer<float>(checked_mul(n, d));
    IdentityCheck identity(n, d, classes);
    const std::uint64_t block = std::min(n, std::max<std::uint64_t>(1, BLOCK_VALUES / d));
    float* out = points.data();
    const auto convert = [&](std::uint64_t begin, std::uint64_t end) {
        convert_range(view, center.data(), scale, out, begin, end);
    };
    const auto converted = [](std::uint64_t, std::uint64_t) {};
    for (std::uint64_t part = 0; part < identity.passes(); ++part) {
        if (part > 0) identity.next_pass();
        for (std::uint64_t first = 0; first < n; first += block) {
            const std::uint64_t count = std::min(block, n - first);
            check_interruption(interruption);
            const Outcome added = part == 0 ? check_strip(identity, out, d, first, count, convert)
                                            : check_strip(identity, out, d, first, count, converted);
            if (!added) return added.error();
        }
    }
    return points;
}

}  // namespace

template <class T>
bool column_bounds(const DataView<T>& view, ColumnBounds& bounds) {
    return scan_columns(view, bounds);
}

template <class T>
std::vector<float> convert_data(const DataView<T>& view, const std::vector<double>& center,
                                const Scale& scale) {
    check_length(center.size(), view.d, "center");
    std::vector<float> points = make_large_buffer<float>(checked_mul(view.n, view.d));
    const std::uint64_t grain = row_grain(view.d);
    for_each_range(view.n, view.n > grain, grain, [&](std::uint64_t begin, std::uint64_t end) {
        convert_range(view, center.data(), scale, points.data(), begin, end);
    });
    return points;
}

template bool column_bounds<float>(const DataView<float>&, ColumnBounds&);
template bool column_bounds<double>(const DataView<double>&, ColumnBounds&);
template std::vector<float> convert_data<float>(const DataView<float>&, const std::vector<double>&,
                                                const Scale&);
template std::vector<float> convert_data<double>(const DataView<double>&,
                                                 const std::vector<double>&, const Scale&);

bool Scale::wide() const { return !std::isfinite(range); }

float scaled_tol(double tol, const Scale& scale) {
    if (tol == 0.0) return 0.0f;
    const double r = scale.wide() ? (std::sqrt(tol) * 0.5) / scale.half_range : std::sqrt(tol) / scale.range;
    double q = r * r;  // one correctly rounded square
    const double largest = static_cast<double>(std::numeric_limits<float>::max());
    if (q > largest) q = largest;
    return static_cast<float>(q);
}

double denormalize_value(float p, double center, const Scale& scale) {
    double x;
    if (!scale.wide()) {
        x = static_cast<double>(p) * scale.range + center;
    } else {
        const double half = static_cast<double>(p) * scale.half_range;
        x = (center + half) + half;
    }
    // Kept in double: single precision would move points of data far from the origin off
    // their bisector, and flush data near the smallest doubles to zero.
    return std::isfinite(x) ? x : std::copysign(DBL_MAX, x);
}

std::vector<double> denormalize_rows(std::span<const float> rows, const Normalisation& normalisation,
                                     bool parallel, const Interruption* interruption) {
    const std::span<const double> center = normalisation.center;
    const Scale& scale = normalisation.scale;
    const std::uint64_t d = center.size();
    if (d == 0 || rows.size() % d != 0) raise_fault("denormalising partial rows");
    std::vector<double> out = make_buffer<double>(rows.size());
    const std::uint64_t count = rows.size() / d, grain = row_grain(d);
    // Stretches of rows between checks, each spread over the pool.
    const std::uint64_t stretch = grain * MAP_BACK_TASKS;
    for (std::uint64_t first = 0; first < count; first += stretch) {
        check_interruption(interruption);
        const std::uint64_t last = std::min(count, first + stretch);
        for_each_range(last - first, parallel && last - first > grain, grain,
                       [&](std::uint64_t begin, std::uint64_t end) {
                           for (std::uint64_t v = (first + begin) * d; v < (first + end) * d; v += d)
                               for (std::uint64_t j = 0; j < d; ++j)
                                   out[v + j] = denormalize_value(rows[v + j], center[j], scale);
                       });
    }
    return out;
}

std::vector<double> denormalize_lengths(std::span<const double> lengths, const Scale& scale) {
    std::vector<double> out = make_buffer<double>(lengths.size());
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        const double x = scale.wide() ? (lengths[k] * scale.half_range) * 2.0 : lengths[k] * scale.range;
        out[k] = std::isinf(x) ? DBL_MAX : x;  // NaN (no length) stays NaN
    }
    return out;
}

std::vector<double> denormalize_point(std::span<const float> point,
                                      std::span<const double> center, const Scale& scale) {
    check_length(center.size(), point.size(), "center");
    std::vector<double> out = make_buffer<double>(point.size());
    for (std::size_t j = 0; j < point.size(); ++j)
        out[j] = denormalize_value(point[j], center[j], scale);
    return out;
}

template <class T>
Expected<PreparedData> prepare_data(const DataView<T>& view, std::vector<std::uint32_t> classes,
                                    const SamplingOptions& options,
                                    const Interruption* interruption) {
    if (Outcome checked = check_shape_and_options(view.n, view.d, classes.size(), options);
        !checked)
        return checked.error();
    if (Outcome two = check_two_classes(classes_up_to_two(classes)); !two) return two.error();

    RunBounds all_rows;
    all_rows.finite = scan_columns(view, all_rows.bounds);
    Normalisation normalisation;
    if (Outcome scaled = scale_of_runs({&all_rows, 1}, normalisation.center, normalisation.scale);
        !scaled)
        return scaled.error();

    // Conversion and the identity check run as one pass.
    Expected<std::vector<float>> points = convert_and_check(
        view, normalisation.center, normalisation.scale, classes, interruption);
    if (!points) return points.error();
    const float tol = scaled_tol(options.tol, normalisation.scale);
    return PreparedData{.rows = SearchRows{.n = view.n,
                                           .d = view.d,
                                           .points = std::move(points).value(),
                                           .classes = std::move(classes)},
                        .normalisation = std::move(normalisation),
                        .scaled_tol = tol};
}

template Expected<PreparedData> prepare_data<float>(const DataView<float>&,
                                                    std::vector<std::uint32_t>,
                                                    const SamplingOptions&,
                                                    const Interruption*);
template Expected<PreparedData> prepare_data<double>(const DataView<double>&,
                                                     std::vector<std::uint32_t>,
                                                     const SamplingOptions&,
                                                     const Interruption*);

}  // namespace vantrel
