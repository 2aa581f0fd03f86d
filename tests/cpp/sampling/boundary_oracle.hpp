#pragma once
// Brute force in double precision, for the sampler tests: which rows a point sits between.

#include <algorithm>
#include <cstdint>
#include <span>

#include "../exact_distance.hpp"
#include "projection/projection.hpp"

namespace vantrel::testing {

// n x d row-major rows and their n classes.
struct Rows {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::span<const float> points;
    std::span<const std::uint32_t> classes;

    double squared_distance(const float* point, std::uint64_t row) const {
        return reference::squared_distance(point, points.data() + row * d, d);
    }

    // The point's nearest row and its nearest row of another class (ties to the lower index).
    BoundaryPair nearest_pair(const float* point) const {
        std::uint64_t best = 0;
        for (std::uint64_t i = 1; i < n; ++i) {
            if (squared_distance(point, i) < squared_distance(point, best)) best = i;
        }
        std::uint64_t second = n;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (classes[i] == classes[best]) continue;
            if (second == n || squared_distance(point, i) < squared_distance(point, second)) second = i;
        }
        return BoundaryPair{std::min(best, second), std::max(best, second)};
    }

    // Squared distance to the pair's first row minus that to its second: zero on the bisector.
    double bisector_gap(const float* point) const {
        const BoundaryPair pair = nearest_pair(point);
        return squared_distance(point, pair.lo) - squared_distance(point, pair.hi);
    }
};

}  // namespace vantrel::testing
