#pragma once
// Adaptive start points: four random sign projections cut the bounding box into coarse
// (4 levels each, 256 cells) and fine (8 levels each, 4096 cells) cells; per-cell outcome
// statistics drive Thompson sampling over a candidate pool of 4 R points.

#include <cstdint>
#include <span>
#include <vector>

#include "lib/errors.hpp"
#include "lib/hashing.hpp"
#include "lib/random_source.hpp"

namespace vantrel {

struct CellStats {
    std::uint64_t iteration_sum = 0;  // saturating
    std::uint32_t successes = 0;      // saturating
    std::uint32_t failures = 0;       // saturating
    std::uint32_t attempts = 0;       // saturating
};

struct StartCells {
    std::uint64_t coarse;
    std::uint64_t fine;
    friend bool operator==(const StartCells&, const StartCells&) = default;
};

struct AdaptiveState {
    std::vector<float> projections;     // 4 x d signs (+1 / -1); projection k at k*d .. k*d+d-1
    std::vector<float> success_starts;  // start points that found a new pair, d values each
    U64Map<CellStats> coarse_stats;
    U64Map<CellStats> fine_stats;
    std::uint64_t d = 0;
    float proj_min[4] = {0, 0, 0, 0};
    float proj_max[4] = {0, 0, 0, 0};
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
