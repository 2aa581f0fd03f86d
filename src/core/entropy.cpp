/*
 * Fills a caller's buffer with random bytes from the operating system, through one implementation
 * chosen per platform at compile time. Each version loops, moving the write position on and the
 * remaining length down together, until nothing is left. A request the system refuses ends in a
 * fault, so a normal return means the whole buffer was written. A zero length asks the system for
 * nothing.
 */
#include "core/entropy.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.hpp"

#if defined(__linux__)
#include <sys/random.h>
#elif defined(_WIN32)
#include <windows.h>
// After windows.h, which ntsecapi.h needs.
#include <bcrypt.h>
#include <ntsecapi.h>

#include <atomic>
#include <cstdio>
#elif defined(__APPLE__)
#include <sys/random.h>
#elif defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__) || defined(__DragonFly__)
#include <unistd.h>
#else
#error "no entropy source for this platform"
#endif

namespace vantrel {

#if defined(__linux__)

void fill_entropy(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // May deliver fewer bytes than asked, so the loop advances by what came back, not by
        // length.
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            // A signal came before any byte was written: ask again with out and length unchanged.
            if (errno == EINTR) continue;
            raise_fault(std::string("operating-system entropy is unavailable: ") + std::strerror(errno));
        }
        out += got;
        length -= static_cast<std::size_t>(got);
    }
}

#elif defined(_WIN32)

namespace {

// The sources a test put in; null: the system's.
std::atomic<decltype(WindowsEntropy::preferred)> preferred_source{nullptr};
std::atomic<decltype(WindowsEntropy::fallback)> fallback_source{nullptr};

// Both sources take at most a ULONG of bytes per call.
constexpr std::size_t MOST_PER_CALL = 1u << 30;

}  // namespace

// Returns the previous pair, so a caller can put it back later; a null member selects the system's
// source again.
WindowsEntropy replace_windows_entropy(WindowsEntropy sources) {
    return WindowsEntropy{.preferred = preferred_source.exchange(sources.preferred),
                          .fallback = fallback_source.exchange(sources.fallback)};
}

void fill_entropy(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    // Read once per call: a replacement made meanwhile affects later calls only.
    auto* preferred = preferred_source.load();
    auto* fallback = fallback_source.load();
    if (preferred == nullptr) preferred = &BCryptGenRandom;
    if (fallback == nullptr) fallback = &RtlGenRandom;
    while (length > 0) {
        const std::size_t chunk = length < MOST_PER_CALL ? length : MOST_PER_CALL;
        const auto size = static_cast<unsigned long>(chunk);
        // The null algorithm handle is valid only together with this flag.
        const long status = preferred(nullptr, out, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // The fallback runs only when the preferred source fails, and refills the same chunk; the
        // next chunk tries the preferred one first again.
        if (status != 0 && !fallback(out, size)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
            raise_fault(std::string("operating-system entropy is unavailable: BCryptGenRandom "
                                    "failed with status ") +
                        code + " and RtlGenRandom failed");
        }
        out += chunk;
        length -= chunk;
    }
}

#else  // getentropy: macOS and the BSDs

void fill_entropy(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // 600 bytes go as 256, 256 and 88.
        const std::size_t chunk = length < 256 ? length : 256;  // getentropy's most per call
        if (getentropy(out, chunk) != 0)
            raise_fault(std::string("operating-system entropy is unavailable: ") + std::strerror(errno));
        out += chunk;
        length -= chunk;
    }
}

#endif

}  // namespace vantrel
