/*
 * Fills a buffer with random bytes from the operating system, looping until every byte is written
 * and raising a fault if the source fails.
 */
#include "core/entropy.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.hpp"

#if defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__)
#include <sys/random.h>
#endif

namespace vantrel {

void fill_entropy(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
#if defined(__linux__)
    while (length > 0) {
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            // A signal interrupted the call before it wrote anything, so the same request is
            // repeated.
            if (errno == EINTR) continue;
            raise_fault(std::string("operating-system entropy is unavailable: ") + std::strerror(errno));
        }
        // getrandom may deliver fewer bytes than asked.
        out += got;
        length -= static_cast<std::size_t>(got);
    }
#elif defined(__APPLE__)
    while (length > 0) {
        // getentropy rejects requests above 256 bytes, so 600 bytes go as 256, 256 and 88.
        const std::size_t chunk = length < 256 ? length : 256;
        if (getentropy(out, chunk) != 0)
            raise_fault(std::string("operating-system entropy is unavailable: ") + std::strerror(errno));
        out += chunk;
        length -= chunk;
    }
#else
#error "no entropy source for this platform"
#endif
}

}  // namespace vantrel
