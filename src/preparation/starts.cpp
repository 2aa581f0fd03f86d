/*
 * Checks a caller's start points and turns them into the engine's single-precision form, then
 * undoes rounding in the columns that must not move. normalize_starts sets those columns' original
 * doubles aside in Starts::fixed, and restore_fixed writes them over the mapped-back rows after
 * the run. Both walk rows, then columns, and must keep the same order, because the buffer stores
 * no positions.
 */
#include "preparation/starts.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/checked.hpp"

namespace vantrel {

Outcome check_starts_shape(std::uint64_t m, std::uint64_t columns, std::uint64_t d) {
    if (m == 0) return SampleError{"starts must contain at least one row"};
    if (columns != d)
        return SampleError{"starts has " + std::to_string(columns) + " columns but data has " +
                           std::to_string(d)};
    return Success{};
}

// An empty mask fails here when d is above zero, though normalize_starts takes one to mean that
// every column moves.
Outcome check_movable(std::span<const std::uint8_t> movable, std::uint64_t d) {
    if (movable.size() != d)
        return SampleError{"movable has length " + std::to_string(movable.size()) +
                           " but data has " + std::to_string(d) + " columns"};
    if (std::find_if(movable.begin(), movable.end(), [](std::uint8_t f) { return f != 0; }) ==
        movable.end())
        return SampleError{"movable must contain at least one True"};
    return Success{};
}

template <class T>
Expected<Starts> normalize_starts(const DataView<T>& view, const Normalisation& normalisation,
                                  std::vector<std::uint8_t> movable) {
    if (!movable.empty()) check_length(movable.size(), view.d, "movable columns");
    // The same scan as the data's: it fails on the first value that is not finite.
    ColumnBounds bounds;
    // Runs before the conversion, so that a NaN or infinity in the input gets this message and not
    // the one about distance.
    if (!column_bounds(view, bounds)) return SampleError{"starts must contain only finite values"};
    std::vector<float> points = convert_data(view, normalisation.center, normalisation.scale);
    // A finite double can still overflow float: with center 0 and scale 1, 1e300 becomes infinite.
    if (!std::all_of(points.begin(), points.end(), [](float p) { return std::isfinite(p); }))
        return SampleError{"starts lie too far from the data"};

    // Counted before movable is moved into the result; an empty mask gives zero.
    const auto fixed_count = static_cast<std::uint64_t>(
        std::count(movable.begin(), movable.end(), std::uint8_t{0}));
    std::vector<double> fixed = make_buffer<double>(checked_mul(view.n, fixed_count));
    // Also keeps the loop from indexing an empty mask.
    if (fixed_count != 0) {
        double* out = fixed.data();
        for (std::uint64_t i = 0; i < view.n; ++i)
            for (std::uint64_t j = 0; j < view.d; ++j)
                if (movable[j] == 0) *out++ = view.at(i, j);
    }
    return Starts{.m = view.n,
                  .d = view.d,
                  .points = std::move(points),
                  .movable = std::move(movable),
                  .fixed = std::move(fixed)};
}

// The header declares these two extern, so their code comes from here; another value type needs
// its own line in both places.
template Expected<Starts> normalize_starts<float>(const DataView<float>&, const Normalisation&,
                                                  std::vector<std::uint8_t>);
template Expected<Starts> normalize_starts<double>(const DataView<double>&, const Normalisation&,
                                                   std::vector<std::uint8_t>);

void restore_fixed(std::vector<double>& rows, const Starts& starts) {
    check_length(rows.size(), checked_mul(starts.m, starts.d), "start rows");
    // With nothing kept, the mask may be empty and must not be indexed.
    if (starts.fixed.empty()) return;
    // With d = 3 and flags 1, 0, 1, one value is kept per row: row 2 takes kept value 2 and writes
    // it to rows[7].
    const double* kept = starts.fixed.data();
    for (std::uint64_t i = 0; i < starts.m; ++i)
        for (std::uint64_t j = 0; j < starts.d; ++j)
            if (starts.movable[j] == 0) rows[i * starts.d + j] = *kept++;
}

}  // namespace vantrel
