#pragma once
// Start points of the caller's own: their checks, with fixed messages, and their conversion
// into the normalised coordinates of the data they are to be moved through.

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "preparation/data_view.hpp"
#include "preparation/prepare.hpp"

namespace vantrel {

// The start points as the engine takes them.
struct Starts {
    std::uint64_t m = 0;
    std::uint64_t d = 0;
    std::vector<float> points;          // m x d, row-major, normalised as the data was
    std::vector<std::uint8_t> movable;  // d flags, 1 where a point may move; empty: all
    std::vector<double> fixed;          // m x (columns not movable), row-major: their values
                                        // as given, so that they come back unchanged
};

// The shape checks, made before the data is read: m rows of `columns` values against data of
// d columns.
Outcome check_starts_shape(std::uint64_t m, std::uint64_t columns, std::uint64_t d);

// The mask's checks: one flag per column of the data, at least one of them set.
Outcome check_movable(std::span<const std::uint8_t> movable, std::uint64_t d);

// The view's rows in the data's normalised coordinates, rounded once to single precision
// exactly as the data's rows were, with the values of the columns not movable kept as given.
// Fails when a value is not finite, or lies so far from the data that it has no normalised
// single-precision value. The shape and the mask passed their checks.
template <class T>
Expected<Starts> normalize_starts(const DataView<T>& view, const Normalisation& normalisation,
                                  std::vector<std::uint8_t> movable);

extern template Expected<Starts> normalize_starts<float>(const DataView<float>&,
                                                         const Normalisation&,
                                                         std::vector<std::uint8_t>);
extern template Expected<Starts> normalize_starts<double>(const DataView<double>&,
                                                          const Normalisation&,
                                                          std::vector<std::uint8_t>);

// Puts the kept values of the columns not movable back into rows of data coordinates
// (m x d, row-major), over what the mapping back made of them.
void restore_fixed(std::vector<double>& rows, const Starts& starts);

}  // namespace vantrel
