#pragma once
// sample_remote with the sparse sampler's batches reported as they end, for a call over rows
// held elsewhere that shows its progress.

#include "sampling/remote.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {

// As sample_remote; a sparse call also reports each batch to `observer` (when set), on the
// sampler's thread, after the batch's pairs are recorded.
Expected<std::vector<float>> sample_remote_observed(RemoteData data, const SamplingOptions& options,
                                                    const BatchObserver& observer);

}  // namespace vantrel
