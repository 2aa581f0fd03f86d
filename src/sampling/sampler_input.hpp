#pragma once
// What both samplers read besides the call's options: the prepared data, moved in. A
// sampler hands the rows to its search, which reorders the points and frees the classes.

#include <cstdint>
#include <vector>

#include "core/interruption.hpp"

namespace vantrel {

struct SamplerInput {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::vector<float> points;           // n x d, row-major, normalised
    std::vector<std::uint32_t> classes;  // n class indices
    // The options' tol in normalised units (tol / scale^2): the one quantity derived from the
    // options, since it depends on the data's scale.
    float scaled_tol = 0.0f;
    // Checked between batches, engine blocks and stretches of work; a sampler it stops throws
    // Interrupted. None: the samplers run to their end.
    const Interruption* interruption = nullptr;
};

}  // namespace vantrel
