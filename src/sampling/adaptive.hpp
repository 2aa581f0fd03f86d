#pragma once
// Adaptive start points: four random sign directions cut the bounding box into coarse
// (4 levels each, 256 cells) and fine (8 levels each, 4096 cells) cells; per-cell outcome
// statistics drive Thompson sampling over a candidate pool of CANDIDATE_POOL_FACTOR x R points.

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "core/hashing.hpp"
#include "core/random_source.hpp"

namespace vantrel {

// Sign directions that cut the box into cells.
inline constexpr std::uint64_t DIRECTION_COUNT = 4;
// The candidate pool of an adaptive batch of R start points holds this many times R points;
// once a start has succeeded, the last R of them are jittered copies of successful starts.
inline constexpr std::uint64_t CANDIDATE_POOL_FACTOR = 4;

struct CellStats {
    std::uint64_t iteration_sum = 0;  // saturating
    std::uint32_t successes = 0;      // saturating
    std::uint32_t failures = 0;       // saturating
    std::uint32_t attempts = 0;       // saturating
    friend bool operator==(const CellStats&, const CellStats&) = default;
};

struct StartCells {
    std::uint64_t coarse;
    std::uint64_t fine;
    friend bool operator==(const StartCells&, const StartCells&) = default;
};

struct AdaptiveState {
    // DIRECTION_COUNT x d signs (+1 / -1), row-major: projection k at k*d .. k*d+d-1.
    std::vector<float> directions;
    // Start points that found a new pair, d values each, in order of discovery.
    std::vector<float> success_starts;
    U64Map<CellStats> coarse_stats;
    U64Map<CellStats> fine_stats;
    std::uint64_t d = 0;
    float direction_min[DIRECTION_COUNT] = {};  // per projection, its smallest value over the box
    float direction_max[DIRECTION_COUNT] = {};  // per projection, its largest value over the box
    std::uint64_t total_iterations = 0;  // saturating
    std::uint64_t total_attempts = 0;    // saturating
};

struct Candidate {
    double score;
    double tie_break;
    std::uint64_t index;
    std::uint64_t coarse;
    std::uint64_t fine;
};

struct AdaptiveStarts {
    std::vector<float> points;      // R x d, row-major
    std::vector<StartCells> cells;  // R
};

AdaptiveState create_adaptive_state(std::uint64_t d, std::span<const float> mins,
                                    std::span<const float> maxs, RandomSource& signs);

StartCells cell_keys(const AdaptiveState& state, const float* point);

void record_outcome(AdaptiveState& state, StartCells cells, bool is_new, std::uint64_t iterations,
                    const float* start);

// Thompson score of one cell: Beta(successes + 1, failures + 1) / max(mean iterations, 1).
double cell_score(const U64Map<CellStats>& stats, std::uint64_t key, double overall_mean,
                  RandomSource& source);

Expected<AdaptiveStarts> draw_adaptive_starts(const AdaptiveState& state, std::uint64_t r,
                                              std::span<const float> mins,
                                              std::span<const float> maxs, RandomSource& source);

}  // namespace vantrel
