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

// `count` value-initialised elements, with the byte size checked first.
template <class T>
std::vector<T> make_large_buffer(std::uint64_t count,
                                 std::source_location where = std::source_location::current()) {
    std::vector<T> buffer;
    reserve_checked(buffer, count, where);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + count * sizeof(T)) & ~(HUGE_PAGE - 1);
    if (last > first) static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#endif
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
}

}  // namespace vantrel
