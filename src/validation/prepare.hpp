#pragma once
// Validation and preparation of a call's data: ordered checks with fixed messages, midrange
// centring with one common scale, conversion to single precision, class encoding, and the
// cross-class identity check.

#include <cstdint>
#include <span>
#include <vector>

#include "lib/errors.hpp"
#include "validation/data_view.hpp"

namespace vantrel {

struct PreparedData {
    std::vector<float> points;           // n x d, row-major, normalised
    std::vector<std::uint32_t> classes;  // n class indices, by first appearance
    std::vector<double> center;          // d midranges
    double scale = 0.0;                  // largest column range, finite and > 0
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    float scaled_tol = 0.0f;             // tol in normalised units
};

template <class T>
Expected<PreparedData> prepare_data(const DataView<T>& view, const std::int64_t* labels,
                                    std::uint64_t label_count, std::uint64_t query_count,
                                    std::uint64_t max_iter, double tol);

extern template Expected<PreparedData> prepare_data<float>(const DataView<float>&,
                                                           const std::int64_t*, std::uint64_t,
                                                           std::uint64_t, std::uint64_t, double);
extern template Expected<PreparedData> prepare_data<double>(const DataView<double>&,
                                                            const std::int64_t*, std::uint64_t,
                                                            std::uint64_t, std::uint64_t, double);

// Dense class indices 0..K-1 in order of first appearance.
std::vector<std::uint32_t> encode_classes(std::span<const std::int64_t> labels);

// FNV-1a over the 32-bit patterns of a row, with both zeros hashed alike.
std::uint64_t row_key(const float* row, std::uint64_t d);
// row_key of each row of the n x d row-major points, into keys[0 .. n-1].
void row_keys(const float* points, std::uint64_t n, std::uint64_t d, std::uint64_t* keys);

// Fails when two rows of different classes are equal element for element.
Status check_identical_points(std::span<const float> points, std::uint64_t n, std::uint64_t d,
                              std::span<const std::uint32_t> classes);

namespace detail {
// The identity check with the row hashing as a parameter, so that collisions can be forced.
using RowKeysFn = void (*)(const float* points, std::uint64_t n, std::uint64_t d,
                           std::uint64_t* keys);
Status check_identical_points_keyed(std::span<const float> points, std::uint64_t n,
                                    std::uint64_t d, std::span<const std::uint32_t> classes,
                                    RowKeysFn keys_of);
}  // namespace detail

// tol / scale^2 as a finite single-precision value.
float scaled_tol(double tol, double scale);

// Maps a normalised point back to input coordinates: float(double(p_j) * scale + center_j).
std::vector<float> denormalize_point(std::span<const float> point, std::span<const double> center,
                                     double scale);

}  // namespace vantrel
