#pragma once
// Large zero-filled buffers whose pages the kernel may back with huge pages. A fresh
// mapping is faulted in page by page on first touch, and at 4 KiB a page that costs more than
// filling the buffer does; advising huge pages on the buffer's own (still untouched) range
// before it is filled cuts the faults some 500-fold. The advice concerns only this memory and
// is ignored where the kernel does not support it. A buffer that is filled whole right away
// also has its pages made present in one request, which costs less than a fault per page
// where the kernel allows it (Linux 5.14 and later); pages already present are left as they are.

#include <cstdint>
#include <source_location>
#include <vector>

#include "core/checked.hpp"
#include "core/kept_buffers.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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

// Makes the pages of `bytes` bytes from `data` present for writing, all in one request: for
// memory about to be written whole. Contents do not change. Memory whose first and last pages
// are present already (the heap's, reused) is left alone: the request would walk every page
// for nothing.
inline void populate_pages(const void* data, std::uint64_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (bytes == 0 || page == 0 || (page & (page - 1)) != 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = begin & ~(page - 1);  // the same mapping holds the whole page
    const std::uintptr_t last = (begin + bytes - 1) & ~(page - 1);
    const auto present = [](std::uintptr_t at) {
        unsigned char resident = 0;
        return mincore(reinterpret_cast<void*>(at), 1, &resident) == 0 && (resident & 1) != 0;
    };
    if (present(first) && present(last)) return;
    static_cast<void>(madvise(reinterpret_cast<void*>(first), begin + bytes - first,
                              MADV_POPULATE_WRITE));
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

// Advice for memory not yet touched that is about to be written whole: huge pages, then
// every page made present.
inline void prepare_pages(const void* data, std::uint64_t bytes) {
    advise_huge_pages(data, bytes);
    populate_pages(data, bytes);
}

// `count` value-initialised elements, with the byte size checked first: in a kept buffer's
// memory where one fits (kept_buffers.hpp; give it back with keep_buffer when done), else in
// fresh memory.
template <class T>
std::vector<T> make_large_buffer(std::uint64_t count,
                                 std::source_location where = std::source_location::current()) {
    if constexpr (KEEPABLE<T>) {
        std::vector<T> kept = take_kept_buffer<T>(count);
        if (kept.capacity() != 0) {
            kept.resize(static_cast<std::size_t>(count));
            return kept;
        }
    }
    std::vector<T> buffer;
    reserve_checked(buffer, count, where);
    prepare_pages(buffer.data(), count * sizeof(T));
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
