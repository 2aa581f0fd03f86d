#pragma once
// The reference key of the tests: the squared distance of two stored rows in double precision,
// worked out apart from the code under test.

#include <cstdint>

namespace vantrel::reference {

inline double squared_distance(const float* a, const float* b, std::uint64_t d) {
    double sum = 0.0;
    for (std::uint64_t k = 0; k < d; ++k) {
        const double diff = static_cast<double>(a[k]) - static_cast<double>(b[k]);
        sum += diff * diff;
    }
    return sum;
}

}  // namespace vantrel::reference
