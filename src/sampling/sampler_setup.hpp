#pragma once
// What a sampler works from once its data is set up, wherever the rows are held: their
// extent, the search over them and the number of boundary pairs they can give.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "preparation/sampling_options.hpp"
#include "projection/projection.hpp"
#include "sampling/bounding_box.hpp"

namespace vantrel {

struct SamplerSetup {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    BoundingBox box;          // of the n normalised rows
    SearchSource search;      // over the n rows
    std::uint64_t possible = 0;  // sparse only: pairs of rows of different classes
    float scaled_tol = 0.0f;  // the options' tol in normalised units
    // Checked between batches, engine blocks and stretches of work; a sampler it stops throws
    // Interrupted. None: the samplers run to their end.
    const Interruption* interruption = nullptr;
};

// Rows per class of the n class indices (numbered from 0 by first appearance, so each is
// below n): one count per class.
std::vector<std::uint64_t> class_sizes(std::uint64_t n, std::span<const std::uint32_t> classes);

// Number of row pairs whose classes differ, from the rows of each class (sizes[c] rows of
// class c, n in all): every boundary pair is one of them.
std::uint64_t cross_class_pairs(std::uint64_t n, const std::vector<std::uint64_t>& sizes);

// The samplers' runs after their checks: options.n_points points (dense) or up to that many
// (sparse), count x d values, row-major, normalised.
Expected<std::vector<float>> dense_run(const SamplerSetup& setup, const SamplingOptions& options);

struct SparseTestHooks;
Expected<std::vector<float>> sparse_run(const SamplerSetup& setup, const SamplingOptions& options,
                                        const SparseTestHooks& hooks);

}  // namespace vantrel
