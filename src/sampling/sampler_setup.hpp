#pragma once
// The set-up stage: what a sampler works from once its rows are in place, wherever they live
// (in this process, or in parts behind a round search), and the stage's one check.

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "preparation/sampling_options.hpp"
#include "projection/projection.hpp"
#include "sampling/bounding_box.hpp"
#include "search/search.hpp"

namespace vantrel {

struct SamplerSetup {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    BoundingBox box;             // of the n normalised rows
    SearchSource search;         // over the n rows
    std::uint64_t possible = 0;  // sparse only: pairs of rows of different classes
    float scaled_tol = 0.0f;     // the options' tol in normalised units
    bool distances = false;      // the samplers fill Sampled::distances (a local search only)
    // Checked between batches, engine blocks and stretches of work; a sampler it stops throws
    // Interrupted. None: the samplers run to their end.
    const Interruption* interruption = nullptr;
};

// The set-up's check, made after the data's: in sparse mode the sizes of the sampler's
// buffers (the accepted points, a batch, its score block and the adaptive candidate pool)
// must fit in 64 bits. Dense calls have nothing to check here.
Outcome check_batch_sizes(std::uint64_t n, std::uint64_t d, const SamplingOptions& options);

// Rows per class of the n class indices (numbered from 0 by first appearance, so each is
// below n): one count per class.
std::vector<std::uint64_t> class_sizes(std::uint64_t n, std::span<const std::uint32_t> classes);

// Number of row pairs whose classes differ, from the rows of each class (sizes[c] rows of
// class c, n in all): every boundary pair is one of them.
std::uint64_t cross_class_pairs(std::uint64_t n, const std::vector<std::uint64_t>& sizes);

// The set-up over rows in this process: the box and the class sizes are taken from the rows
// before they move into the search, which the set-up owns.
class LocalSetup {
public:
    LocalSetup(SearchRows rows, float scaled_tol, const SamplingOptions& options,
               const Interruption* interruption, bool distances = false);
    LocalSetup(const LocalSetup&) = delete;
    LocalSetup& operator=(const LocalSetup&) = delete;

    const SamplerSetup& setup() const { return setup_; }

private:
    SamplerSetup setup_;  // its search points at search_
    NearestSearch search_;
};

}  // namespace vantrel
