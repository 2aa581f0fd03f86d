#pragma once
// The projection engine: moves start points, iteration by iteration, onto the perpendicular
// bisector of their nearest row and nearest other-class row until the pair stops changing
// or a move is within tolerance.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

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
};

// Moves the d values of x onto the bisector of rows b and s of the row-major data;
// returns the squared displacement, or +inf (x unchanged) when the rows coincide.
float project_onto_bisector(float* x, const float* data, std::uint64_t d, std::uint64_t b,
                            std::uint64_t s);

// points: m x d start points (moved in, updated in place, moved out in the result).
// data: n x d; half_norms: n; classes: n.
ProjectionResult project_to_boundary(std::vector<float> points, std::uint64_t n, std::uint64_t d,
                                     std::span<const float> data,
                                     std::span<const float> half_norms,
                                     std::span<const std::uint64_t> classes,
                                     std::uint64_t max_iter, float tolerance, bool parallel,
                                     bool track_iterations);

struct SearchPlan;

// project_to_boundary with the search partition fixed by the caller for every iteration
// (direct: one product over all unconverged points and all rows; blocked: at most
// queries_per_block unconverged points against rows_per_block rows per product), instead of
// planning each iteration over the unconverged count. Lets the two modes be compared.
ProjectionResult project_to_boundary_planned(std::vector<float> points, std::uint64_t n,
                                             std::uint64_t d, std::span<const float> data,
                                             std::span<const float> half_norms,
                                             std::span<const std::uint64_t> classes,
                                             std::uint64_t max_iter, float tolerance,
                                             bool parallel, bool track_iterations,
                                             const SearchPlan& plan);

}  // namespace vantrel
