#pragma once
// The hand-over from the entry to the samplers. Runs without the interpreter lock.

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/errors.hpp"

namespace vantrel {

struct SamplerParams {
    std::optional<std::uint64_t> seed;
    std::vector<float> points;          // n x d, row-major, normalised
    std::vector<std::uint32_t> classes;  // n class indices
    std::uint64_t n_points = 0;
    std::uint64_t batch_size = 0;
    std::uint64_t max_batches = 0;
    std::uint64_t max_iter = 0;
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    float scaled_tol = 0.0f;
    bool sparse = true;
    bool parallel = true;
};

// Runs the dense or sparse sampler and returns its flat point buffer (count x d values,
// normalised coordinates). The prepared buffers are released before it returns.
Expected<std::vector<float>> run_sampler(SamplerParams params);

}  // namespace vantrel
