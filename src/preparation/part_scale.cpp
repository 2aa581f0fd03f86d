/*
 * Reduces the column bounds of several runs to one centre and scale, checking every run for
 * finiteness before any bounds are read.
 */
#include "preparation/part_scale.hpp"

#include "core/checked.hpp"

namespace vantrel {

Outcome scale_of_runs(std::span<const RunBounds> runs, std::vector<double>& center, Scale& scale) {
    if (runs.empty()) raise_fault("a scale of no rows");
    for (const RunBounds& run : runs)
        if (!run.finite) return SampleError{"data must contain only finite values"};
    // Starting from run 0 keeps the earliest of equal bounds: minima -0.0 then 0.0 leave -0.0.
    ColumnBounds bounds = runs[0].bounds;
    for (const RunBounds& run : runs.subspan(1)) fold_bounds(bounds, run.bounds);
    center_and_scale(bounds, center, scale);
    if (!(scale.range > 0.0)) return SampleError{"data must contain at least two distinct points"};
    return Success{};
}

}  // namespace vantrel
