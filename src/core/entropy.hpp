#pragma once
// Operating-system entropy. Throws Fault with the system's error text on failure.
//
// The sources: getrandom on Linux; getentropy on macOS and the BSDs; on Windows the
// system-preferred generator (BCryptGenRandom), and RtlGenRandom where that one fails.

#include <cstddef>

namespace vantrel {

void fill_entropy(void* buffer, std::size_t length);

#if defined(_WIN32)
// The two Windows sources, in the shapes of BCryptGenRandom (status 0: success) and of
// RtlGenRandom (nonzero: success). fill_entropy calls the system's unless a test has put in
// others, so that the fallback and the failure of both can be reached.
struct WindowsEntropy {
    long(__stdcall* preferred)(void* algorithm, unsigned char* buffer, unsigned long length,
                               unsigned long flags);
    unsigned char(__stdcall* fallback)(void* buffer, unsigned long length);
};

// Puts in the sources that fill_entropy calls from now on (a null member: the system's own)
// and gives back the ones it replaces.
WindowsEntropy replace_windows_entropy(WindowsEntropy sources);
#endif

}  // namespace vantrel
