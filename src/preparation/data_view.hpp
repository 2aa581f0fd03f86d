#pragma once
// A read-only strided view of an n x d array of float or double. Element (i, j) lives at
// base + i * row_stride + j * col_stride (strides in elements, either may be negative or 0).
// The view does not own the memory.

#include <cstdint>

namespace vantrel {

template <class T>
struct DataView {
    const T* base = nullptr;
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 0;

    // Address of element (i, 0).
    const T* row(std::uint64_t i) const { return base + static_cast<std::int64_t>(i) * row_stride; }

    // Widening to double is exact for both element types.
    double at(std::uint64_t i, std::uint64_t j) const {
        return static_cast<double>(base[static_cast<std::int64_t>(i) * row_stride +
                                        static_cast<std::int64_t>(j) * col_stride]);
    }
};

}  // namespace vantrel
