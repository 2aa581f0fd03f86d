#pragma once
// The hand-off from the entry to the dense or the sparse sampler. Free of Python headers: it
// runs while the interpreter lock is released.

#include <cstdint>
#include <vector>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "preparation/prepare.hpp"
#include "preparation/sampling_options.hpp"

namespace vantrel {

// The call's options and the prepared buffers that a sampler reads.
struct SamplerParams {
    SamplingOptions options;
    std::vector<float> points;                // n x d, row-major, normalised
    decltype(PreparedData::classes) classes;  // n class indices
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    float scaled_tol = 0.0f;  // options.tol in normalised units
    const Interruption* interruption = nullptr;  // see SamplerInput
};

// Runs the sampler that options.sparse selects and returns its flat point buffer (count x d
// values, row-major, normalised coordinates). The prepared buffers are released before it
// returns, on every path, also when the interruption stops the sampler (Interrupted).
Expected<std::vector<float>> run_sampler(SamplerParams params);

}  // namespace vantrel
