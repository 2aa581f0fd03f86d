#pragma once
// The stages of a call after its data is prepared: set up, sample (or project the caller's
// own start points), map back. Free of Python headers: they run while the interpreter lock is
// released.

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "preparation/prepare.hpp"
#include "preparation/sampling_options.hpp"
#include "preparation/starts.hpp"
#include "sampling/sampled.hpp"
#include "sampling/sampler_setup.hpp"
#include "sampling/sparse.hpp"
#include "search/search.hpp"

namespace vantrel {

// The sample stage: the sampler that options.sparse selects, over a set-up whose data and
// options passed their checks; it trusts them (an iteration limit of zero, which only a
// failed check lets through, is the engine's fault). `hooks` reach the sparse sampler (a
// local call runs with the defaults; the distributed call's progress observes the batches).
Expected<Sampled> sample_points(const SamplerSetup& setup, const SamplingOptions& options,
                                const SparseHooks& hooks = {});

// The project stage: the engine from the given start points (m x d, normalised, moved in)
// over the set-up's search, moving along the `movable` columns (d flags; empty: all), with
// options.max_iter and options.parallel; every start's record, in start order. Reports the
// converged points of m to the set-up's interruption as the run goes.
Sampled project_points(const SamplerSetup& setup, std::vector<float> starts,
                       std::span<const std::uint8_t> movable, const SamplingOptions& options);

// The set-up's check, then the set-up over rows in this process and the sample stage; with
// `distances`, also each point's distance to its pair (Sampled::distances). The rows move
// into the search and are freed before it returns, on every path.
Expected<Sampled> sample_local(SearchRows rows, float scaled_tol, const SamplingOptions& options,
                               const Interruption* interruption, bool distances = false);

// A local call's outcome in the data's coordinates.
struct MappedSample {
    std::vector<double> points;     // k x d, row-major, the data's coordinates
    std::vector<double> distances;  // k when asked for: to the nearer row of the pair, the
                                    // data's units
    Sampled sampled;                // the rest of the record; its points and distances
                                    // moved out
};

// The mapping-back stage: the points and distances in the data's coordinates and units; ranges
// of rows on the pool when parallel. The interruption is checked between stretches of rows.
MappedSample map_back(Sampled sampled, const Normalisation& normalisation, bool parallel,
                      const Interruption* interruption);

// A local call's stages after preparation: sample_local over the prepared rows, then
// map_back. The interruption stops any stage (Interrupted).
Expected<MappedSample> sample_prepared(PreparedData prepared, const SamplingOptions& options,
                                       const Interruption* interruption, bool distances = false);

// A call from the caller's own start points, after preparation: the set-up over the
// prepared rows, the project stage with each point's distance to its pair, then map_back,
// with the columns not movable given back as they were. options: dense, n_points the
// starts' count. The interruption stops any stage (Interrupted).
MappedSample project_prepared(PreparedData prepared, Starts starts, const SamplingOptions& options,
                              const Interruption* interruption);

}  // namespace vantrel
