#pragma once
// The projection engine: moves start points, iteration by iteration, onto the perpendicular
// bisector of their nearest row and nearest other-class row until the pair stops changing
// or a move is within tolerance.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/interruption.hpp"
#include "projection/round_search.hpp"
#include "search/search.hpp"

namespace vantrel {

// Two data-row indices, lo < hi. The no-pair marker has both set to 2^64 - 1.
struct BoundaryPair {
    std::uint64_t lo;
    std::uint64_t hi;
    friend bool operator==(const BoundaryPair&, const BoundaryPair&) = default;
};

inline constexpr BoundaryPair NO_PAIR{std::numeric_limits<std::uint64_t>::max(),
                                      std::numeric_limits<std::uint64_t>::max()};

struct ProjectionResult {
    std::vector<float> points;                       // m x d, row-major, start order
    std::vector<BoundaryPair> pairs;                 // m
    std::vector<std::uint8_t> converged;             // m flags, 0 or 1
    std::vector<std::uint64_t> convergence_iteration;  // m when tracked, else empty
    std::vector<double> distances;  // m when asked for (EngineOptions::pair_distances), else
                                    // empty: from each final point to the nearer row of its
                                    // pair, NaN for a point without a pair
};

struct EngineOptions {
    std::uint64_t max_iter = 1;   // at least 1
    float scaled_tol = 0.0f;      // bound on the squared displacement of a converging move,
                                  // in the normalised units of the points
    bool parallel = false;        // spread per-point work over the thread pool
    bool track_iterations = false;  // fill ProjectionResult::convergence_iteration
    // Checked before every iteration and every block; when it stops the run,
    // project_to_boundary throws Interrupted. None: the run goes to its end.
    const Interruption* interruption = nullptr;
    // Reports the converged points of m to the interruption before the first iteration and
    // after every one.
    bool report_progress = false;
    // Fill ProjectionResult::distances, from the rows of each point's last pair (a local
    // search only). For a point that converged with its pair unchanged it is the distance to
    // its nearest row, which its last search found where it lies.
    bool pair_distances = false;
    // One flag per column, 1 where a point may move: each step then moves the point onto the
    // bisector within the subspace of those columns (see project_within). A pair whose
    // bisector has no movable component cannot be crossed: its point stops there,
    // unconverged. Empty: every column moves, by the engine's own step.
    std::span<const std::uint8_t> movable = {};
};

// Moves the d values of x onto the bisector of rows b and s of the row-major data;
// returns the squared displacement, or +inf (x unchanged) when the rows coincide.
float project_onto_bisector(float* x, const float* data, std::uint64_t d, std::uint64_t b,
                            std::uint64_t s);

// The same move between rows u and v (d values each), wherever they are held.
float project_between(float* x, const float* u, const float* v, std::uint64_t d);

// The move between rows u and v along the columns whose flag in `movable` (d flags) is set:
// with w = v - u and b = w . (u + v) / 2, x <- x - ((w . x - b) / (w_M . w_M)) w_M, where w_M
// is w with the other columns zeroed, so those keep their values. Returns false (x
// unchanged) when w_M is zero: no move along those columns reaches the bisector. Else
// `moved` is the squared displacement.
bool project_within(float* x, const float* u, const float* v, std::uint64_t d,
                    const std::uint8_t* movable, float& moved);

// Where an engine run's searches go: exactly one of a search over rows in this process and a
// search answered a round at a time elsewhere.
struct SearchSource {
    const NearestSearch* local = nullptr;
    RoundSearch* round = nullptr;
};

// points: m x d start points (moved in, updated in place, moved out in the result), moved
// towards the rows of `search`, which a caller builds once and may use for many runs.
// Bit-identical results for parallel true or false and any thread count.
ProjectionResult project_to_boundary(std::vector<float> points, const NearestSearch& search,
                                     const EngineOptions& options);

// The same run with either kind of search; a round search gives the same result as a local
// search over the same rows.
ProjectionResult project_to_boundary(std::vector<float> points, SearchSource source,
                                     const EngineOptions& options);

}  // namespace vantrel
