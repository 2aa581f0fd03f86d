#pragma once
// What the sample stage hands on: the points a run kept, with what the engine knows of each.
// Both samplers fill it, and so does a run from the caller's own start points.

#include <cstdint>
#include <vector>

#include "projection/projection.hpp"

namespace vantrel {

struct Sampled {
    std::vector<float> points;              // k x d, row-major, normalised coordinates
    std::vector<BoundaryPair> pairs;        // k: the pair each point was last moved between
                                            // (NO_PAIR: none)
    std::vector<std::uint8_t> converged;    // k flags, 0 or 1
    std::vector<std::uint64_t> iterations;  // k: the iteration a point converged in, from 1;
                                            // 0 where it did not
    std::vector<double> distances;          // k when asked for: from each point to the
                                            // nearer row of its pair (ProjectionResult::
                                            // distances), normalised units; else empty
    std::uint64_t batches = 0;              // sparse: batches run; else 0
};

// Every point of an engine run whose iterations were tracked, in start order.
Sampled every_point(ProjectionResult result);

}  // namespace vantrel
