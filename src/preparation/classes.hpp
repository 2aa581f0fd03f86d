#pragma once
// Class encoding: labels replaced by dense class indices in order of first appearance.

#include <cstdint>
#include <span>
#include <vector>

namespace vantrel {

// One class index per label (0 .. K-1, label of row 0 first). The count of labels must be
// below 2^31 (the size limit of limits.hpp), so every index fits 32 bits.
std::vector<std::uint32_t> encode_classes(std::span<const std::int64_t> labels);

}  // namespace vantrel
