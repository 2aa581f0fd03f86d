#pragma once
// Checked size arithmetic. Every buffer size goes through here; an overflow is a Fault.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/errors.hpp"

namespace vantrel {

inline bool mul_overflows(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_mul_overflow(a, b, &out);
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) raise_fault("buffer size overflows 64 bits");
    return out;
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) raise_fault("buffer size overflows 64 bits");
    return out;
}

// A vector of `count` value-initialised elements, with the byte size checked first.
template <class T>
std::vector<T> make_buffer(std::uint64_t count) {
    std::vector<T> buffer;
    const std::uint64_t bytes = checked_mul(count, sizeof(T));
    if (count > buffer.max_size() || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        raise_fault("buffer size exceeds the addressable range");
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
}

// Room for `count` elements, with the byte size checked first; the vector stays empty.
template <class T>
void reserve_checked(std::vector<T>& buffer, std::uint64_t count) {
    const std::uint64_t bytes = checked_mul(count, sizeof(T));
    if (count > buffer.max_size() || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        raise_fault("buffer size exceeds the addressable range");
    buffer.reserve(static_cast<std::size_t>(count));
}

inline void check_index(std::uint64_t index, std::uint64_t bound, const char* what) {
    if (index >= bound) raise_fault(std::string("index out of range: ") + what);
}

inline void check_length(std::uint64_t actual, std::uint64_t expected, const char* what) {
    if (actual != expected) raise_fault(std::string("buffer has the wrong length: ") + what);
}

}  // namespace vantrel
