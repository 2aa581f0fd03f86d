#include "sampling/adaptive.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "sampling/beta.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t COARSE_LEVELS = 4;
constexpr std::uint64_t FINE_LEVELS = 8;
// A candidate's score mixes its coarse and its fine cell's score; the fine cell weighs more.
constexpr double COARSE_WEIGHT = 0.35;
constexpr double FINE_WEIGHT = 0.65;
// Half-width of the jitter around a successful start, as a share of each column's range,
// before the division by sqrt(d) that keeps the jitter's length alike whatever d.
constexpr float JITTER_WIDTH = 0.2f;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    std::uint32_t out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint32_t>::max() : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Level of t in [0, 1] (or NaN) among `levels` equal slices; t = 1 belongs to the top slice
// and NaN to the bottom one.
std::uint64_t level_of(float t, std::uint64_t levels) {
    const float scaled = std::floor(static_cast<float>(levels) * t);
    // The comparison also screens out NaN, whose integer conversion would be undefined.
    const std::uint64_t level = scaled >= 1.0f ? static_cast<std::uint64_t>(scaled) : 0;
    return std::min(level, levels - 1);
}

// Position of the point along projection k, as a share of the projection's range over the box.
float projection_share(const AdaptiveState& state, std::uint64_t k, const float* x) {
    const float* w = state.directions.data() + k * state.d;
    float p = -0.0f;
    for (std::uint64_t j = 0; j < state.d; ++j) p += x[j] * w[j];
    const float span = state.direction_max[k] - state.direction_min[k];
    if (!(span > 0.0f)) return 0.5f;
    float t = (p - state.direction_min[k]) / span;
    if (t < 0.0f) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    return t;
}

void add_outcome(CellStats& stats, bool is_new, std::uint64_t iterations) {
    if (is_new) {
        stats.successes = saturating_add(stats.successes, std::uint32_t{1});
    } else {
        stats.failures = saturating_add(stats.failures, std::uint32_t{1});
    }
    stats.iteration_sum = saturating_add(stats.iteration_sum, iterations);
    stats.attempts = saturating_add(stats.attempts, std::uint32_t{1});
}

// Maps a double to a signed integer whose order is the IEEE total order of the doubles.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool ranks_before(const Candidate& a, const Candidate& b) {
    const std::int64_t sa = total_order_key(a.score);
    const std::int64_t sb = total_order_key(b.score);
    if (sa != sb) return sa > sb;
    return total_order_key(a.tie_break) > total_order_key(b.tie_break);
}

// Overwrites the last r pool slots with copies of earlier successful starts, each coordinate
// jittered by up to JITTER_WIDTH / sqrt(d) of its column's range and held inside the box.
void jitter_success_starts(const AdaptiveState& state, std::uint64_t r, std::vector<float>& pool,
                           std::span<const float> mins, std::span<const float> maxs,
                           RandomSource& source) {
    const std::uint64_t d = state.d;
    const std::uint64_t m = state.success_starts.size() / d;
    if (m == 0) return;
    const float half_width = JITTER_WIDTH / std::sqrt(static_cast<float>(d));
    const std::uint64_t pool_count = CANDIDATE_POOL_FACTOR * r;
    for (std::uint64_t slot = pool_count - r; slot < pool_count; ++slot) {
        const float* origin = state.success_starts.data() + uniform_below(source, m) * d;
        float* out = pool.data() + slot * d;
        for (std::uint64_t j = 0; j < d; ++j) {
            const float e = uniform_f32_inclusive(source, -half_width, half_width);
            float v = origin[j] + (maxs[j] - mins[j]) * e;
            if (v < mins[j]) v = mins[j];
            if (v > maxs[j]) v = maxs[j];
            out[j] = v;
        }
    }
}

// Scores every pool point; each cell's Thompson draw is made once and shared by its points.
std::vector<Candidate> score_pool(const AdaptiveState& state, const std::vector<float>& pool,
                                  std::uint64_t count, RandomSource& source) {
    const double overall_mean =
        state.total_attempts == 0 ? 1.0
                                  : static_cast<double>(state.total_iterations) /
                                        static_cast<double>(state.total_attempts);
    U64Map<double> coarse_cache;
    U64Map<double> fine_cache;
    auto cached_score = [&](U64Map<double>& cache, const U64Map<CellStats>& stats,
                            std::uint64_t key) {
        const auto found = cache.find(key);
        if (found != cache.end()) return found->second;
        const double score = cell_score(stats, key, overall_mean, source);
        cache.emplace(key, score);
        return score;
    };
    std::vector<Candidate> candidates;
    reserve_checked(candidates, count);
    for (std::uint64_t c = 0; c < count; ++c) {
        const StartCells cells = cell_keys(state, pool.data() + c * state.d);
        const double sc = cached_score(coarse_cache, state.coarse_stats, cells.coarse);
        const double sf = cached_score(fine_cache, state.fine_stats, cells.fine);
        const double tie_break = unit_f64(source);
        candidates.push_back(Candidate{.score = COARSE_WEIGHT * sc + FINE_WEIGHT * sf,
                                       .tie_break = tie_break,
                                       .index = c,
                                       .coarse = cells.coarse,
                                       .fine = cells.fine});
    }
    return candidates;
}

// Best candidates over distinct fine cells first; when the pool covers fewer than r fine
// cells, the best of the passed-over candidates fill the rest. `ranked` is sorted.
std::vector<const Candidate*> select_spread(const std::vector<Candidate>& ranked, std::uint64_t r) {
    std::vector<const Candidate*> selected;
    std::vector<const Candidate*> deferred;
    reserve_checked(selected, r);
    U64Set taken;
    for (const Candidate& candidate : ranked) {
        if (selected.size() == r) break;
        if (taken.insert(candidate.fine).second) {
            selected.push_back(&candidate);
        } else {
            deferred.push_back(&candidate);
        }
    }
    for (std::size_t i = 0; selected.size() < r; ++i) {
        check_index(i, deferred.size(), "deferred candidates");
        selected.push_back(deferred[i]);
    }
    return selected;
}

}  // namespace

AdaptiveState create_adaptive_state(std::uint64_t d, std::span<const float> mins,
                                    std::span<const float> maxs, RandomSource& signs) {
    check_length(mins.size(), d, "box minima");
    check_length(maxs.size(), d, "box maxima");
    AdaptiveState state;
    state.d = d;
    state.directions = make_buffer<float>(checked_mul(DIRECTION_COUNT, d));
    for (std::uint64_t k = 0; k < DIRECTION_COUNT; ++k) {
        for (std::uint64_t j = 0; j < d; ++j) {
            const bool positive = coin(signs);
            state.directions[k * d + j] = positive ? 1.0f : -1.0f;
            if (positive) {
                state.direction_min[k] += mins[j];
                state.direction_max[k] += maxs[j];
            } else {
                state.direction_min[k] -= maxs[j];
                state.direction_max[k] -= mins[j];
            }
        }
    }
    return state;
}

StartCells cell_keys(const AdaptiveState& state, const float* point) {
    std::uint64_t coarse = 0;
    std::uint64_t fine = 0;
    for (std::uint64_t k = 0; k < DIRECTION_COUNT; ++k) {
        const float t = projection_share(state, k, point);
        coarse = coarse * COARSE_LEVELS + level_of(t, COARSE_LEVELS);
        fine = fine * FINE_LEVELS + level_of(t, FINE_LEVELS);
    }
    return StartCells{.coarse = coarse, .fine = fine};
}

void record_outcome(AdaptiveState& state, StartCells cells, bool is_new, std::uint64_t iterations,
                    const float* start) {
    add_outcome(state.coarse_stats[cells.coarse], is_new, iterations);
    add_outcome(state.fine_stats[cells.fine], is_new, iterations);
    if (is_new) {
        // Grown by the vector's own policy; only the size itself needs guarding.
        static_cast<void>(checked_add(state.success_starts.size(), state.d));
        state.success_starts.insert(state.success_starts.end(), start, start + state.d);
    }
    state.total_iterations = saturating_add(state.total_iterations, iterations);
    state.total_attempts = saturating_add(state.total_attempts, std::uint64_t{1});
}

double cell_score(const U64Map<CellStats>& stats, std::uint64_t key, double overall_mean,
                  RandomSource& source) {
    double alpha = 1.0;
    double beta = 1.0;
    double mean = overall_mean;
    const auto found = stats.find(key);
    if (found != stats.end()) {
        const CellStats& cell = found->second;
        alpha = static_cast<double>(cell.successes) + 1.0;
        beta = static_cast<double>(cell.failures) + 1.0;
        if (cell.attempts != 0) {
            mean = static_cast<double>(cell.iteration_sum) / static_cast<double>(cell.attempts);
        }
    }
    const double theta = sample_beta(source, alpha, beta);
    return theta / std::max(mean, 1.0);
}

Expected<AdaptiveStarts> draw_adaptive_starts(const AdaptiveState& state, std::uint64_t r,
                                              std::span<const float> mins,
                                              std::span<const float> maxs, RandomSource& source) {
    if (mul_overflows(CANDIDATE_POOL_FACTOR, r)) return SampleError{"batch_size is too large"};
    const std::uint64_t pool_count = CANDIDATE_POOL_FACTOR * r;
    if (mul_overflows(pool_count, state.d)) return SampleError{"candidate pool is too large"};
    if (r == 0) raise_fault("adaptive batch without start points");
    const std::uint64_t d = state.d;
    check_length(mins.size(), d, "box minima");
    check_length(maxs.size(), d, "box maxima");
    if (d == 0 || state.success_starts.size() % d != 0) {
        raise_fault("successful starts do not hold whole points");
    }

    std::vector<float> pool = uniform_in_box(source, pool_count, d, mins.data(), maxs.data());
    jitter_success_starts(state, r, pool, mins, maxs, source);

    std::vector<Candidate> candidates = score_pool(state, pool, pool_count, source);
    std::sort(candidates.begin(), candidates.end(), ranks_before);
    const std::vector<const Candidate*> selected = select_spread(candidates, r);

    AdaptiveStarts starts;
    starts.points = make_buffer<float>(checked_mul(r, d));
    reserve_checked(starts.cells, r);
    for (std::uint64_t i = 0; i < r; ++i) {
        const Candidate& chosen = *selected[i];
        const float* from = pool.data() + chosen.index * d;
        std::copy(from, from + d, starts.points.data() + i * d);
        starts.cells.push_back(StartCells{.coarse = chosen.coarse, .fine = chosen.fine});
    }
    return starts;
}

}  // namespace vantrel
