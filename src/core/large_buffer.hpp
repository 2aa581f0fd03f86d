#pragma once
// Large zero-filled buffers whose pages the kernel may back with huge pages. A fresh
// mapping is faulted in page by page on first touch, and at 4 KiB a page that costs more than
// filling the buffer does; advising huge pages on the buffer's own (still untouched) range
// before it is filled cuts the faults some 500-fold. The advice concerns only this memory and
// is ignored where the kernel does not support it.

#include <cstdint>
#include <source_location>
#include <vector>

#include "core/checked.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vantrel {

// Advises huge pages on the whole huge pages within `bytes` bytes from `data`, memory not yet
// touched (a vector's reserved room, say).
inline void advise_huge_pages(const void* data, std::uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE - 1);
    if (last > first) static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

// `count` value-initialised elements, with the byte size checked first.
template <class T>
std::vector<T> make_large_buffer(std::uint64_t count,
                                 std::source_location where = std::source_location::current()) {
    std::vector<T> buffer;
    reserve_checked(buffer, count, where);
    advise_huge_pages(buffer.data(), count * sizeof(T));
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
}

// Room for `count` elements, as reserve_checked, whose pages may be huge.
template <class T>
void reserve_large(std::vector<T>& buffer, std::uint64_t count,
                   std::source_location where = std::source_location::current()) {
    reserve_checked(buffer, count, where);
    advise_huge_pages(buffer.data(), buffer.capacity() * sizeof(T));
}

}  // namespace vantrel
