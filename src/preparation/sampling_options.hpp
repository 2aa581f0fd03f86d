#pragma once
// The options of one ridgewalk call, under the names and with the defaults of its
// parameters, and their checks. The entry fills the record once; preparation and both
// samplers read it from here. It sits below the samplers because preparation checks it.

#include <cstdint>
#include <optional>

#include "core/errors.hpp"

namespace vantrel {

struct SamplingOptions {
    std::uint64_t n_points = 1000;  // dense: points returned; sparse: distinct pairs wanted
    std::uint64_t max_iter = 100;   // iteration limit of each engine run
    double tol = 1e-6;              // convergence threshold, in input units (squared)
    bool sparse = true;
    bool parallel = true;           // per-point work on the thread pool
    std::optional<std::uint64_t> seed;
    std::uint64_t batch_size = 256;  // sparse only: start points per batch at most
    std::uint64_t max_batches = 20;  // sparse only: batches at most
};

// Start points in one engine run at most: n_points in dense mode, batch_size in sparse mode.
std::uint64_t query_count(const SamplingOptions& options);

// The checks that need no data, made before the data is read: n_points, then (sparse mode)
// batch_size and max_batches.
Outcome check_counts(const SamplingOptions& options);

// The checks of the data's shape, the label count and the remaining options, in their fixed
// order; none reads a data value. n rows of d values, label_count labels. The 32-bit size
// limit holds for the rows that one process searches: all n in a local call, the largest
// part (`part_rows`) where the rows are split over processes.
Outcome check_shape_and_options(std::uint64_t n, std::uint64_t d, std::uint64_t label_count,
                                const SamplingOptions& options);
Outcome check_shape_and_options(std::uint64_t n, std::uint64_t d, std::uint64_t label_count,
                                const SamplingOptions& options, std::uint64_t part_rows);

// The check that follows them: `classes` distinct labels (or more) in y.
Outcome check_two_classes(std::uint64_t classes);

}  // namespace vantrel
