// Placeholder until the sparse sampler lands.
#include "batching/sparse.hpp"
namespace vantrel {
Expected<std::vector<float>> sample_sparse(std::uint64_t, std::uint64_t, std::span<const float>,
                                           std::span<const std::uint64_t>, const BatchConfig&) {
    raise_fault("the sparse sampler is not built yet");
}
}  // namespace vantrel
