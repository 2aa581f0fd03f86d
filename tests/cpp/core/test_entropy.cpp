/*
 * Checks fill_entropy through properties of its output, since random bytes have no expected value:
 * two draws must differ, within a thread and between two, and a long zeroed buffer must have no
 * zero word left. On Windows the tests also swap the generators behind it for stubs that fail or
 * count their calls, which shows the order they are tried in. The counters and the replaced
 * generators are shared by the whole process, so a Sources object resets the former and restores
 * the latter.
 */
#include "core/entropy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace vantrel {
namespace {

std::uint64_t entropy_word() {
    std::uint64_t word = 0;
    fill_entropy(&word, sizeof word);
    return word;
}

// Two draws of 64 bits agree by chance once in 2^64.
void expect_fresh_words() {
    EXPECT_NE(entropy_word(), entropy_word());
    std::uint64_t theirs = 0;
    std::thread other([&] { theirs = entropy_word(); });
    const std::uint64_t mine = entropy_word();
    other.join();
    EXPECT_NE(mine, theirs);
}

TEST(Entropy, WordsDifferBetweenCallsAndThreads) { expect_fresh_words(); }

// Longer than one call of some sources takes (getentropy: 256 bytes), at an odd length: every
// word is written.
TEST(Entropy, FillsALongBufferToTheEnd) {
    std::vector<unsigned char> buffer(1003, 0);
    fill_entropy(buffer.data(), buffer.size());
    // Words start at 0, 8, ..., 992, 125 in all. The buffer began as zeros, so a skipped word
    // still reads 0, which random bytes give once in 2^64.
    for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, buffer.data() + at, sizeof word);
        EXPECT_NE(word, 0u) << "bytes " << at << " to " << at + 8;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, buffer.data() + buffer.size() - 8, sizeof tail);
    EXPECT_NE(tail, 0u);
}

#if defined(_WIN32)

std::atomic<int> preferred_calls{0}, fallback_calls{0};

long __stdcall failing_preferred(void*, unsigned char*, unsigned long, unsigned long) {
    ++preferred_calls;
    return static_cast<long>(0xC0000001L);  // STATUS_UNSUCCESSFUL
}

unsigned char __stdcall failing_fallback(void*, unsigned long) {
    ++fallback_calls;
    return 0;
}

unsigned char __stdcall counted_fallback(void* buffer, unsigned long length) {
    ++fallback_calls;
    // The constant fill makes two words equal, so expect_fresh_words would fail as well if this
    // stub served.
    std::memset(buffer, 0xab, length);
    return 1;
}

// Puts in the given sources for one test, and the system's back afterwards.
class Sources {
public:
    // The replacing call returns the sources it displaces; they are held here for the destructor
    // to put back.
    explicit Sources(WindowsEntropy sources) : previous_(replace_windows_entropy(sources)) {
        preferred_calls = 0;
        fallback_calls = 0;
    }
    ~Sources() { replace_windows_entropy(previous_); }
    Sources(const Sources&) = delete;
    Sources& operator=(const Sources&) = delete;

private:
    WindowsEntropy previous_;
};

TEST(WindowsEntropy, ThePreferredGeneratorServesWithoutTheFallback) {
    const Sources sources({.preferred = nullptr, .fallback = &counted_fallback});
    expect_fresh_words();
    EXPECT_EQ(fallback_calls, 0);
}

TEST(WindowsEntropy, RtlGenRandomServesWhenThePreferredGeneratorFails) {
    const Sources sources({.preferred = &failing_preferred, .fallback = nullptr});
    expect_fresh_words();
    // expect_fresh_words makes four draws, one on the other thread, and each must try the
    // preferred generator anew: an earlier failure is not remembered.
    EXPECT_EQ(preferred_calls, 4);
}

TEST(WindowsEntropy, BothFailingIsAFault) {
    const Sources sources({.preferred = &failing_preferred, .fallback = &failing_fallback});
    std::uint64_t word = 0;
    try {
        fill_entropy(&word, sizeof word);
        ADD_FAILURE() << "no fault";
    } catch (const Fault& fault) {
        EXPECT_EQ(std::string(fault.what()),
                  "operating-system entropy is unavailable: BCryptGenRandom failed with status "
                  "0xc0000001 and RtlGenRandom failed");
    }
    EXPECT_EQ(preferred_calls, 1);
    EXPECT_EQ(fallback_calls, 1);
}

#endif

}  // namespace
}  // namespace vantrel
