#pragma once
// The stages of a call after its data is prepared: set up, sample, map back. Free of Python
// headers: they run while the interpreter lock is released.

#include <vector>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "preparation/prepare.hpp"
#include "preparation/sampling_options.hpp"
#include "sampling/sampler_setup.hpp"
#include "search/search.hpp"

namespace vantrel {

// The sample stage: the sampler that options.sparse selects, over a set-up whose data and
// options passed their checks; it trusts them (an iteration limit of zero, which only a
// failed check lets through, is the engine's fault). count x d values, row-major,
// normalised.
Expected<std::vector<float>> sample_points(const SamplerSetup& setup, const SamplingOptions& options);

// The set-up's check, then the set-up over rows in this process and the sample stage. The
// rows move into the search and are freed before it returns, on every path.
Expected<std::vector<float>> sample_local(SearchRows rows, float scaled_tol,
                                          const SamplingOptions& options,
                                          const Interruption* interruption);

// A local call's stages after preparation: sample_local over the prepared rows, then the
// points mapped back to the data's coordinates (count x d doubles, row-major). The
// interruption stops any stage (Interrupted).
Expected<std::vector<double>> sample_prepared(PreparedData prepared, const SamplingOptions& options,
                                              const Interruption* interruption);

}  // namespace vantrel
