#pragma once
// The centre and scale of rows held in parts, from the column bounds of consecutive runs of
// rows in row order, with the checks of prepare_data's first pass and their messages.

#include <span>
#include <vector>

#include "core/errors.hpp"
#include "preparation/prepare.hpp"

namespace vantrel {

// A run's bounds, as column_bounds gives them (bounds unset when not finite).
struct RunBounds {
    bool finite = false;
    ColumnBounds bounds;
};

// Folds the runs (at least one) in order and sets the centre and scale, or fails as
// prepare_data fails: a value not finite, or fewer than two distinct points.
Outcome scale_of_runs(std::span<const RunBounds> runs, std::vector<double>& center, Scale& scale);

}  // namespace vantrel
