/*
 * Sorts points so that neighbours in the result tend to lie close together in space. One pass
 * finds each column's finite bounds; a second uses them to turn a point's values into small
 * integer steps and weaves the bits of those steps into one integer key. Sorting the keys, each
 * paired with its point's index, gives the order; the points themselves are not moved.
 */
#include "projection/space_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checked.hpp"

namespace vantrel {

namespace {

// The finite bounds of every column over the points: lo > hi for a column without a finite
// value.
void finite_bounds(const float* points, std::uint64_t m, std::uint64_t d, std::vector<float>& lo,
                   std::vector<float>& hi) {
    lo.assign(d, std::numeric_limits<float>::infinity());
    hi.assign(d, -std::numeric_limits<float>::infinity());
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t k = 0; k < d; ++k) {
            const float v = points[i * d + k];
            if (!std::isfinite(v)) continue;
            lo[k] = std::min(lo[k], v);
            hi[k] = std::max(hi[k], v);
        }
}

// The step of value v in [lo, hi] cut into `top` + 1 steps; 0 for a value that is not finite
// or a column without extent.
std::uint64_t step_of(float v, float lo, float hi, std::uint64_t top) {
    if (!std::isfinite(v) || !(hi > lo)) return 0;
    // Widened first, since hi - lo can overflow a float when the bounds lie near its two ends.
    const double extent = static_cast<double>(hi) - static_cast<double>(lo);
    const double at = (static_cast<double>(v) - static_cast<double>(lo)) / extent;
    if (!(at > 0.0)) return 0;
    if (!(at < 1.0)) return top;
    return static_cast<std::uint64_t>(at * static_cast<double>(top));
}

}  // namespace

std::vector<std::uint64_t> space_order(const float* points, std::uint64_t m, std::uint64_t d) {
    std::vector<std::uint64_t> order = make_buffer<std::uint64_t>(m);
    if (m == 0 || d == 0) return order;
    std::vector<float> lo, hi;
    finite_bounds(points, m, d, lo, hi);
    // Keeps bits * columns at 63 or less, so that a key fits 64 bits: d = 2 gives 16 bits each, d
    // = 10 gives 6, and from d = 32 on one each, with columns past the 63rd left out of the key.
    const std::uint64_t bits = std::min<std::uint64_t>(16, std::max<std::uint64_t>(63 / d, 1));
    const std::uint64_t columns = std::min<std::uint64_t>(d, 63);
    const std::uint64_t top = (std::uint64_t{1} << bits) - 1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed =
        make_buffer<std::pair<std::uint64_t, std::uint64_t>>(m);
    std::vector<std::uint64_t> steps = make_buffer<std::uint64_t>(columns);
    for (std::uint64_t i = 0; i < m; ++i) {
        for (std::uint64_t k = 0; k < columns; ++k)
            steps[k] = step_of(points[i * d + k], lo[k], hi[k], top);
        std::uint64_t key = 0;
        // With two bits and steps 2 and 1 (binary 10 and 01), the key grows as 1, 10, 100, 1001,
        // which is 9.
        for (std::uint64_t b = bits; b-- > 0;)
            for (std::uint64_t k = 0; k < columns; ++k) key = key << 1 | (steps[k] >> b & 1);
        keyed[i] = {key, i};
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::uint64_t i = 0; i < m; ++i) order[i] = keyed[i].second;
    return order;
}

}  // namespace vantrel
