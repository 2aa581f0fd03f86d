#pragma once
// Freed large buffers kept, process-wide, for the next buffers of their element type: a call's
// buffers then reuse memory that an earlier call (or an earlier stage of the same call) has
// already had the kernel back, instead of fresh pages that fault one by one on first touch,
// as they would whenever the heap has given its free memory back to the system. What is kept
// is bounded (KEPT_BUFFER_BYTES in all); it is the only memory the module holds between
// calls. Buffers are given back where a later stage of the call or the next call reuses them,
// mostly where the call ends: one kept in the middle of a call and reused neither there nor by
// the next call would only add to the call's peak.
// Safe from many threads at once and across fork.

#include <cstdint>
#include <type_traits>
#include <vector>

namespace vantrel {

// Buffers of fewer bytes than this are not kept: the heap serves them well.
inline constexpr std::uint64_t KEPT_BUFFER_MIN_BYTES = std::uint64_t{64} << 10;
// The most bytes kept at once (capacities, not sizes); a buffer larger than this is not kept.
inline constexpr std::uint64_t KEPT_BUFFER_BYTES = std::uint64_t{8} << 20;

// The element types whose buffers are kept.
template <class T>
inline constexpr bool KEEPABLE = std::is_same_v<T, float> || std::is_same_v<T, std::uint32_t> ||
                                 std::is_same_v<T, std::uint64_t>;

// A kept buffer with room for at least `count` elements and not much more (half as many bytes
// again plus KEPT_BUFFER_MIN_BYTES at most, so that a small buffer does not tie up a large
// one), emptied (size 0) and taken out of the keeping; or, when none fits, an empty vector
// with no capacity. T is float, std::uint32_t or std::uint64_t.
template <class T>
std::vector<T> take_kept_buffer(std::uint64_t count) noexcept;

// Keeps `buffer`'s memory for a later take_kept_buffer and leaves `buffer` empty, or frees it
// when it is too small or too large to keep. The oldest kept buffers are freed to stay within
// KEPT_BUFFER_BYTES. Never throws: a buffer that cannot be kept is freed.
template <class T>
void keep_buffer(std::vector<T>& buffer) noexcept;

// Gives a buffer back with keep_buffer when the scope it is declared in is left, however it
// is left; declared after the buffer.
template <class T>
class KeepOnExit {
public:
    explicit KeepOnExit(std::vector<T>& buffer) : buffer_(buffer) {}
    ~KeepOnExit() { keep_buffer(buffer_); }
    KeepOnExit(const KeepOnExit&) = delete;
    KeepOnExit& operator=(const KeepOnExit&) = delete;

private:
    std::vector<T>& buffer_;
};

// The bytes kept now, for tests and for reports.
std::uint64_t kept_buffer_bytes() noexcept;

// Frees every kept buffer.
void free_kept_buffers() noexcept;

extern template std::vector<float> take_kept_buffer<float>(std::uint64_t) noexcept;
extern template std::vector<std::uint32_t> take_kept_buffer<std::uint32_t>(std::uint64_t) noexcept;
extern template std::vector<std::uint64_t> take_kept_buffer<std::uint64_t>(std::uint64_t) noexcept;
extern template void keep_buffer<float>(std::vector<float>&) noexcept;
extern template void keep_buffer<std::uint32_t>(std::vector<std::uint32_t>&) noexcept;
extern template void keep_buffer<std::uint64_t>(std::vector<std::uint64_t>&) noexcept;

}  // namespace vantrel
