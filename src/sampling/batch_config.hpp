#pragma once
// Configuration of the sparse batch sampler and its ordered checks.

#include <cstdint>
#include <optional>

#include "core/errors.hpp"

namespace vantrel {

struct BatchConfig {
    std::optional<std::uint64_t> seed;
    std::uint64_t target_points = 0;
    std::uint64_t batch_size = 0;
    std::uint64_t max_batches = 0;
    std::uint64_t max_iterations = 0;
    float tolerance = 0.0f;
    bool parallel = true;
    bool adaptive = true;
};

// Checks the data shape, the configuration and the sizes of the sampler's buffers, in a
// fixed order; returns the first failure.
Status validate_batch_config(std::uint64_t n, std::uint64_t d, std::uint64_t data_length,
                             std::uint64_t class_count, const BatchConfig& config);

}  // namespace vantrel
