#pragma once
// Operating-system entropy. Throws Fault with the system's error text on failure.

#include <cstddef>

namespace vantrel {

void fill_entropy(void* buffer, std::size_t length);

}  // namespace vantrel
