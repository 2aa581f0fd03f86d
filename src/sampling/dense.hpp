#pragma once
// The dense driver: n_points uniform start points in the bounding box, one engine run,
// every final position returned in draw order.

#include <vector>

#include "core/errors.hpp"
#include "preparation/sampling_options.hpp"
#include "sampling/sampler_input.hpp"

namespace vantrel {

// Returns options.n_points x d values, row-major, in normalised coordinates, or the first
// failing option check. Options of sparse mode, or buffers that do not match n and d, are a
// Fault.
Expected<std::vector<float>> sample_dense(SamplerInput input,
                                          const SamplingOptions& options);

}  // namespace vantrel
