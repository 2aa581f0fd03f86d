/*
 * Turns a strided float or double table and its integer labels into centred single-precision
 * points, dense class indices and a rescaled tolerance, or returns the first failed check as an
 * error. Shapes and parameters are checked before labels or data are read. One pass then collects
 * column bounds and rejects non-finite values, and a second converts with the centre and scale
 * from those bounds. The identity check comes last because it must see the rounded floats. A
 * separate function maps a point back to input coordinates with the same centre and scale.
 */
#include "validation/prepare.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "lib/checked.hpp"
#include "lib/fixed_map.hpp"
#include "lib/hashing.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t BLAS_LIMIT = std::uint64_t{1} << 31;  // sizes must fit a signed 32-bit int
// Being odd, the step visits all 2^64 keys before repeating, so a probe sequence cannot fall into
// a short cycle.
constexpr std::uint64_t KEY_STEP = 0x9E3779B97F4A7C15ULL;     // 64-bit golden-ratio constant

SampleError fail(std::string message) { return SampleError{std::move(message)}; }

// Checks on shapes and parameters, in their fixed order; none reads a data value.
Status check_arguments(std::uint64_t n, std::uint64_t d, std::uint64_t label_count,
                       std::uint64_t query_count, std::uint64_t max_iter, double tol) {
    if (n == 0) return fail("data must contain at least one row");
    if (d == 0) return fail("data must contain at least one column");
    // The labels are later read up to label_count and the rows up to n, so the two must agree
    // before either is touched.
    if (label_count != n)
        return fail("y has length " + std::to_string(label_count) + " but data has " +
                    std::to_string(n) + " rows");
    if (query_count == 0) return fail("n_points must be greater than zero");
    if (max_iter == 0) return fail("max_iter must be greater than zero");
    // NaN compares false with 0.0, so the sign test alone would let it through.
    if (!std::isfinite(tol) || tol < 0.0) return fail("tol must be finite and non-negative");
    if (n >= BLAS_LIMIT || d >= BLAS_LIMIT || query_count >= BLAS_LIMIT)
        return fail("data dimensions exceed the supported BLAS integer range");
    return std::nullopt;
}

// Comparing with the first label is enough: if none differs from it, all are the same. Zero or one
// label gives false.
bool has_two_classes(const std::int64_t* labels, std::uint64_t count) {
    for (std::uint64_t i = 1; i < count; ++i)
        if (labels[i] != labels[0]) return true;
    return false;
}

// Meaningful only after scan_columns has returned true; a failed scan leaves partial bounds.
struct ColumnBounds {
    std::vector<double> min;  // d values
    std::vector<double> max;  // d values
};

// A value that is NaN or infinite gives NaN when subtracted from itself.
inline bool finite_value(double x) { return x - x == 0.0; }

// First pass over the view: column bounds, or false at the first row holding a non-finite
// value. Rows are read through their own pointer so that the inner loop is a plain walk.
template <class T>
bool scan_columns(const DataView<T>& view, ColumnBounds& bounds) {
    // Starting from opposite infinities lets the first row set both bounds without a special case.
    bounds.min.assign(view.d, std::numeric_limits<double>::infinity());
    bounds.max.assign(view.d, -std::numeric_limits<double>::infinity());
    double* __restrict lo = bounds.min.data();
    double* __restrict hi = bounds.max.data();
    for (std::uint64_t i = 0; i < view.n; ++i) {
        const T* row = view.row(i);
        bool finite = true;
        for (std::uint64_t j = 0; j < view.d; ++j) {
            // The stride counts elements of T, not bytes, since it indexes a typed row pointer.
            const double x = static_cast<double>(row[static_cast<std::int64_t>(j) * view.col_stride]);
            // The flag is gathered without a branch and tested once per row. An infinity may enter
            // the bounds meanwhile, but the caller drops them when the scan fails.
            finite &= finite_value(x);
            lo[j] = x < lo[j] ? x : lo[j];
            hi[j] = x > hi[j] ? x : hi[j];
        }
        if (!finite) return false;
    }
    return true;
}

// Midrange per column (halves added, so it cannot overflow) and the largest column range.
void center_and_scale(const ColumnBounds& bounds, std::vector<double>& center, double& scale) {
    const std::size_t d = bounds.min.size();
    center.resize(d);
    scale = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        center[j] = 0.5 * bounds.min[j] + 0.5 * bounds.max[j];
        // The difference of two finite bounds can still overflow to infinity, as with -1e308 and
        // 1e308; prepare_data rejects such a scale.
        const double range = bounds.max[j] - bounds.min[j];
        if (range > scale) scale = range;
    }
}

// Second pass over the view: (x - center) / scale, rounded once to single precision.
template <class T>
std::vector<float> convert_points(const DataView<T>& view, const std::vector<double>& center,
                                  double scale) {
    std::vector<float> points = make_buffer<float>(checked_mul(view.n, view.d));
    const double* __restrict c = center.data();
    for (std::uint64_t i = 0; i < view.n; ++i) {
        const T* row = view.row(i);
        float* __restrict out = points.data() + i * view.d;
        for (std::uint64_t j = 0; j < view.d; ++j) {
            const double x = static_cast<double>(row[static_cast<std::int64_t>(j) * view.col_stride]);
            // With a column spanning 2 to 6 and a scale of 8, the centre is 4 and the value 6
            // becomes 0.25. Since no range exceeds the scale, results stay within about -0.5 to
            // 0.5.
            out[j] = static_cast<float>((x - c[j]) / scale);
        }
    }
    return points;
}

bool rows_equal(const float* a, const float* b, std::uint64_t d) {
    for (std::uint64_t j = 0; j < d; ++j)
        if (a[j] != b[j]) return false;  // +0.0 == -0.0 here, as intended
    return true;
}

}  // namespace

// Labels 7, 7, 3, 7 become 0, 0, 1, 0.
std::vector<std::uint32_t> encode_classes(std::span<const std::int64_t> labels) {
    U64Map<std::uint32_t> index_of;
    std::vector<std::uint32_t> classes;
    reserve_checked(classes, labels.size());
    // Labels usually come in runs; the previous row's class spares most lookups.
    bool have_previous = false;
    std::int64_t previous_label = 0;
    std::uint32_t previous_class = 0;
    for (const std::int64_t label : labels) {
        // Without the flag, a first label of 0 would match the initial previous_label and never
        // enter the map; the next new label would then also get class 0.
        if (!have_previous || label != previous_label) {
            // The size is read before the insertion, so a new label gets the next free index,
            // while a known one keeps its own. The cast to unsigned is one-to-one, so negative
            // labels stay distinct.
            const auto [it, inserted] =
                index_of.try_emplace(static_cast<std::uint64_t>(label),
                                     static_cast<std::uint32_t>(index_of.size()));
            previous_label = label;
            previous_class = it->second;
            have_previous = true;
        }
        classes.push_back(previous_class);
    }
    return classes;
}

namespace {

constexpr std::uint64_t FNV_BASIS = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

// The word a value contributes to its row's key: its bit pattern, 0 for either zero.
inline std::uint64_t key_word(float v) {
    // The two zeros differ in their sign bit but compare equal in rows_equal. Hashing them apart
    // would let equal rows start from different keys and go unnoticed.
    std::uint32_t w = 0;
    if (v != 0.0f) std::memcpy(&w, &v, sizeof w);
    return w;
}

}  // namespace

std::uint64_t row_key(const float* row, std::uint64_t d) {
    std::uint64_t h = FNV_BASIS;
    for (std::uint64_t j = 0; j < d; ++j) h = (h ^ key_word(row[j])) * FNV_PRIME;
    return h;
}

void row_keys(const float* points, std::uint64_t n, std::uint64_t d, std::uint64_t* keys) {
    // Each key is a chain of dependent multiplies; four rows at once keep the multiplier busy.
    std::uint64_t i = 0;
    // For n = 10 the blocks start at rows 0 and 4, and rows 8 and 9 go to the loop below. Both
    // paths must yield the same key for the same content.
    for (; i + 4 <= n; i += 4) {
        const float* r = points + i * d;
        std::uint64_t h0 = FNV_BASIS, h1 = FNV_BASIS, h2 = FNV_BASIS, h3 = FNV_BASIS;
        for (std::uint64_t j = 0; j < d; ++j) {
            h0 = (h0 ^ key_word(r[j])) * FNV_PRIME;
            h1 = (h1 ^ key_word(r[d + j])) * FNV_PRIME;
            h2 = (h2 ^ key_word(r[2 * d + j])) * FNV_PRIME;
            h3 = (h3 ^ key_word(r[3 * d + j])) * FNV_PRIME;
        }
        keys[i] = h0;
        keys[i + 1] = h1;
        keys[i + 2] = h2;
        keys[i + 3] = h3;
    }
    for (; i < n; ++i) keys[i] = row_key(points + i * d, d);
}

Status check_identical_points(std::span<const float> points, std::uint64_t n, std::uint64_t d,
                              std::span<const std::uint32_t> classes) {
    return detail::check_identical_points_keyed(points, n, d, classes, row_keys);
}

// Walks the rows in order, storing the first row of each distinct content and comparing later
// copies with it. Keys only guide the search; equality is decided on the values, so a poor keys_of
// costs time but not correctness.
Status detail::check_identical_points_keyed(std::span<const float> points, std::uint64_t n,
                                            std::uint64_t d, std::span<const std::uint32_t> classes,
                                            RowKeysFn keys_of) {
    check_length(points.size(), checked_mul(n, d), "points");
    check_length(classes.size(), n, "classes");
    std::vector<std::uint64_t> keys = make_buffer<std::uint64_t>(n);
    keys_of(points.data(), n, d, keys.data());
    // Key -> first row with that content. Colliding rows of different content probe onward
    // by KEY_STEP, so every key in the map is distinct and lookups retrace insertions.
    FixedU64Map first_row(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const float* row = points.data() + i * d;
        std::uint64_t key = keys[i];
        for (;;) {
            const std::uint64_t* found = first_row.find(key);
            if (found == nullptr) {
                first_row.insert(key, i);
                break;
            }
            const std::uint64_t g = *found;
            if (rows_equal(row, points.data() + g * d, d)) {
                // Comparing with the first copy suffices: any earlier copy of another class would
                // already have ended the check.
                if (classes[i] != classes[g])
                    return fail("points from different classes are identical after normalization");
                break;
            }
            // If A and B share key k, A sits at k and B at k + KEY_STEP. A later copy of B meets A
            // at k, differs, steps on and finds B. The sum wraps modulo 2^64.
            key += KEY_STEP;
        }
    }
    return std::nullopt;
}

float scaled_tol(double tol, double scale) {
    if (tol == 0.0) return 0.0f;
    // Taking the root first avoids forming scale squared, which could overflow or underflow. For
    // tol 1e-4 and scale 2, r is 0.005 and q is 2.5e-5, which equals 1e-4 / 4.
    const double r = std::sqrt(tol) / scale;
    double q = std::fma(r, r, 0.0);  // one correctly rounded square
    const double largest = static_cast<double>(std::numeric_limits<float>::max());
    // A tiny scale can push q past the float range or to infinity; the cap keeps the result
    // finite.
    if (q > largest) q = largest;
    return static_cast<float>(q);
}

std::vector<float> denormalize_point(std::span<const float> point, std::span<const double> center,
                                     double scale) {
    check_length(center.size(), point.size(), "center");
    std::vector<float> out(point.size());
    for (std::size_t j = 0; j < point.size(); ++j) {
        // Works in double and rounds only at the end: 0.25 with scale 8 and centre 4 gives back 6.
        const double scaled = static_cast<double>(point[j]) * scale;
        out[j] = static_cast<float>(scaled + center[j]);
    }
    return out;
}

template <class T>
Expected<PreparedData> prepare_data(const DataView<T>& view, const std::int64_t* labels,
                                    std::uint64_t label_count, std::uint64_t query_count,
                                    std::uint64_t max_iter, double tol) {
    if (Status bad = check_arguments(view.n, view.d, label_count, query_count, max_iter, tol))
        return std::move(*bad);
    if (!has_two_classes(labels, label_count))
        return fail("y must contain at least two different classes");

    ColumnBounds bounds;
    if (!scan_columns(view, bounds)) return fail("data must contain only finite values");

    PreparedData prepared;
    center_and_scale(bounds, prepared.center, prepared.scale);
    // The scale is zero when every column is constant, and dividing by it would give NaN. An
    // infinite one would collapse every point to zero.
    if (!(prepared.scale > 0.0) || !std::isfinite(prepared.scale))
        return fail("data must contain at least two distinct points");

    prepared.n = view.n;
    prepared.d = view.d;
    prepared.points = convert_points(view, prepared.center, prepared.scale);
    prepared.classes = encode_classes(std::span<const std::int64_t>(labels, label_count));
    // Rows that differ in the input can round to the same floats, so the check uses the converted
    // points, and it needs the classes encoded first.
    if (Status bad = check_identical_points(prepared.points, prepared.n, prepared.d,
                                            prepared.classes))
        return std::move(*bad);
    prepared.scaled_tol = scaled_tol(tol, prepared.scale);
    return prepared;
}

// The header declares these two instantiations extern, so they must be defined here; another
// element type needs a line in both places.
template Expected<PreparedData> prepare_data<float>(const DataView<float>&, const std::int64_t*,
                                                    std::uint64_t, std::uint64_t, std::uint64_t,
                                                    double);
template Expected<PreparedData> prepare_data<double>(const DataView<double>&, const std::int64_t*,
                                                     std::uint64_t, std::uint64_t, std::uint64_t,
                                                     double);

}  // namespace vantrel
