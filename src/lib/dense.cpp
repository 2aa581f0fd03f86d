// Placeholder until the dense driver lands.
#include "lib/dense.hpp"
#include "lib/errors.hpp"
namespace vantrel {
std::vector<float> sample_dense(std::uint64_t, std::uint64_t, std::uint64_t, std::span<const float>,
                                std::span<const std::uint64_t>, std::uint64_t, float, bool,
                                std::optional<std::uint64_t>) {
    raise_fault("the dense sampler is not built yet");
}
}  // namespace vantrel
