#pragma once
// The dense sampler: n_points uniform start points in the bounding box, one engine run,
// every final position returned in draw order.

#include <vector>

#include "core/errors.hpp"
#include "preparation/sampling_options.hpp"
#include "sampling/sampler_setup.hpp"

namespace vantrel {

// options.n_points x d values, row-major, in normalised coordinates.
Expected<std::vector<float>> dense_run(const SamplerSetup& setup, const SamplingOptions& options);

}  // namespace vantrel
