/*
 * Turns an engine run's result into a Sampled that keeps unconverged points too, moving the
 * buffers across once their lengths agree.
 */
#include "sampling/sampled.hpp"

#include <utility>

#include "core/checked.hpp"

namespace vantrel {

Sampled every_point(ProjectionResult result) {
    const std::uint64_t m = result.pairs.size();
    check_length(result.converged.size(), m, "converged flags");
    check_length(result.convergence_iteration.size(), m, "convergence iterations");
    // Empty distances mean none were asked for, so they pass unchecked.
    if (!result.distances.empty()) check_length(result.distances.size(), m, "distances");
    // The engine counts an unconverged point's iterations as the run's; here it has none.
    std::vector<std::uint64_t> iterations = std::move(result.convergence_iteration);
    // Flags {1, 0} with iterations {4, 100} give {4, 0}: zero marks a point that did not converge.
    for (std::uint64_t k = 0; k < m; ++k)
        if (result.converged[k] == 0) iterations[k] = 0;
    return Sampled{.points = std::move(result.points),
                   .pairs = std::move(result.pairs),
                   .converged = std::move(result.converged),
                   .iterations = std::move(iterations),
                   .distances = std::move(result.distances),
                   .batches = 0};
}

}  // namespace vantrel
