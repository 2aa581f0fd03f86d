#pragma once
// The dense sampler: n_points uniform start points in the bounding box, one engine run,
// every final position returned in draw order.

#include <vector>

#include "core/errors.hpp"
#include "preparation/sampling_options.hpp"
#include "sampling/sampled.hpp"
#include "sampling/sampler_setup.hpp"

namespace vantrel {

// options.n_points points, each with its pair, flag and iterations. Reports the converged
// points of n_points to the set-up's interruption as the run goes.
Expected<Sampled> dense_run(const SamplerSetup& setup, const SamplingOptions& options);

}  // namespace vantrel
