#pragma once
// Checked size arithmetic. Every buffer size goes through here; an overflow is a Fault.

#include <cstdint>
#include <cstddef>
#include <limits>
#include <source_location>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace vantrel {

inline bool mul_overflows(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_mul_overflow(a, b, &out);
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) {
        raise_fault("buffer size overflows 64 bits: " + std::to_string(a) + " x " +
                        std::to_string(b),
                    where);
    }
    return out;
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) {
        raise_fault("buffer size overflows 64 bits: " + std::to_string(a) + " + " +
                        std::to_string(b),
                    where);
    }
    return out;
}

// Faults unless `count` elements of `element_size` bytes fit one allocation.
inline void check_allocation(std::uint64_t count, std::uint64_t element_size,
                             std::uint64_t max_count, std::source_location where) {
    const std::uint64_t bytes = checked_mul(count, element_size, where);
    if (count > max_count ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        raise_fault("buffer size exceeds the addressable range: " + std::to_string(count) +
                        " elements of " + std::to_string(element_size) + " bytes",
                    where);
    }
}

// A vector of `count` value-initialised elements, with the byte size checked first.
template <class T>
std::vector<T> make_buffer(std::uint64_t count,
                           std::source_location where = std::source_location::current()) {
    std::vector<T> buffer;
    check_allocation(count, sizeof(T), buffer.max_size(), where);
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
}

// Room for `count` elements, with the byte size checked first; the vector stays empty.
template <class T>
void reserve_checked(std::vector<T>& buffer, std::uint64_t count,
                     std::source_location where = std::source_location::current()) {
    check_allocation(count, sizeof(T), buffer.max_size(), where);
    buffer.reserve(static_cast<std::size_t>(count));
}

// Bytes of a cache line: buffers that vector loads read whole are placed on one.
inline constexpr std::uint64_t CACHE_LINE = 64;

// The first element at or after p that starts a cache line: a buffer with
// CACHE_LINE / sizeof(T) - 1 elements to spare holds as many from there as without them.
template <class T>
T* first_on_line(T* p) {
    static_assert(CACHE_LINE % sizeof(T) == 0, "an element must divide a cache line");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return p + (CACHE_LINE - at % CACHE_LINE) % CACHE_LINE / sizeof(T);
}

// `what` names the buffer or table being indexed.
inline void check_index(std::uint64_t index, std::uint64_t bound, const char* what,
                        std::source_location where = std::source_location::current()) {
    if (index >= bound) {
        raise_fault(std::string("index out of range: ") + what + " has " +
                        std::to_string(bound) + " entries, index " + std::to_string(index),
                    where);
    }
}

// `what` names the buffer; both lengths are counts of its elements.
inline void check_length(std::uint64_t actual, std::uint64_t expected, const char* what,
                         std::source_location where = std::source_location::current()) {
    if (actual != expected) {
        raise_fault(std::string("buffer has the wrong length: ") + what + " holds " +
                        std::to_string(actual) + " values, expected " +
                        std::to_string(expected),
                    where);
    }
}

}  // namespace vantrel
