#include "search/scan_search.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/per_thread.hpp"
#include "core/thread_pool.hpp"
#include "search/fused_scan.hpp"
#include "search/kernel_variant.hpp"
#include "search/rounded_values.hpp"
#include "search/row_store.hpp"

namespace vantrel {

namespace {

// Transposed query values a thread holds at most beyond the rows' own size (4 MiB).
constexpr std::uint64_t SCRATCH_VALUES = std::uint64_t{1} << 20;
// Row values of a class that a block's scan goes over between two interruption checks
// (4 MiB): a few milliseconds for a full block, so that a block over many rows of many
// columns still stops promptly. Each query sees the rows in the same order however the scan
// is cut.
constexpr std::uint64_t CHECK_VALUES = std::uint64_t{1} << 20;

// Row values per cut of a spread search at least (256 KiB): enough work for a task, and a
// cut the size of a core's cache.
constexpr std::uint64_t CUT_VALUES = std::uint64_t{1} << 16;
// Cuts per thread at most in one wave of a spread search.
constexpr std::uint64_t WAVE_CUTS = 4;

// The half norms of the `count` rows listed in `rows`, in list order, into half: eight rows at
// a time, each added from column 0 up, as half_squared_norms.
void listed_half_norms(const float* data, std::uint64_t d, const std::uint32_t* rows,
                       std::uint64_t count, float* half) {
    constexpr std::uint64_t G = 8;
    std::uint64_t i = 0;
    for (; i + G <= count; i += G) {
        const float* x[G];
        for (std::uint64_t r = 0; r < G; ++r) x[r] = data + std::uint64_t{rows[i + r]} * d;
        float sum[G] = {};
        for (std::uint64_t k = 0; k < d; ++k)
#pragma GCC unroll 8
            for (std::uint64_t r = 0; r < G; ++r) sum[r] = sum[r] + x[r][k] * x[r][k];
        for (std::uint64_t r = 0; r < G; ++r) half[i + r] = sum[r] * 0.5f;
    }
    for (; i < count; ++i) half[i] = half_squared_norm(data + std::uint64_t{rows[i]} * d, d);
}

// One thread's working space for a scan.
struct FusedScratch {
    // The transposed queries, d x width from a cache line's start (see lanes()); grown on
    // use. The kernel loads whole vectors of them for every column: a vector that straddles
    // two cache lines costs two loads, a large share of the wide copy's time.
    std::vector<float> queries;
    std::vector<float> half;  // a stretch's half norms, where none is kept; grown on use
    RoundedLanes rounded;     // the block's queries rounded, for a variant that prescreens
    alignas(64) float bounds[NearestSearch::MAX_QUERIES];
    ClassNearest nearest[NearestSearch::MAX_QUERIES];

    // Room for d x width transposed values from a cache line's start, which it returns.
    float* lanes(std::uint64_t d, std::uint64_t width) {
        const std::uint64_t spare = CACHE_LINE / sizeof(float) - 1;
        const std::uint64_t needed = checked_add(checked_mul(d, width), spare);
        if (queries.size() < needed) queries = make_buffer<float>(needed);
        return first_on_line(queries.data());
    }
};

// What the fused scan and the spread scan share: a block of queries laid out in the kernel's
// lanes, and a class's rows at some grouped positions scanned for it.
class ScanCore {
public:
    ScanCore(const RowStore& store, const KernelVariant& kernels, const SearchOptions& options)
        : store_(store), kernels_(kernels), interruption_(options.interruption),
          rounded_(store, kernels, rounded_rows(store, kernels, options), options.parallel),
          scratch_([] { return FusedScratch{}; }) {}

    const RowStore& store() const { return store_; }
    const Interruption* interruption() const { return interruption_; }
    FusedScratch& scratch() const { return scratch_.local(); }

    // Queries whose transposed copy fits the larger of SCRATCH_VALUES and the rows' own size,
    // in whole register groups.
    std::uint64_t fit() const {
        const std::uint64_t budget = std::max(SCRATCH_VALUES, store_.data().points.size());
        return budget / store_.d() / kernels_.group * kernels_.group;
    }

    // The lanes of a block of `count` queries: whole register groups.
    std::uint64_t width(std::uint64_t count) const {
        return (count + kernels_.group - 1) / kernels_.group * kernels_.group;
    }

    // The block's queries transposed into the scratch's lanes, width (a whole number of
    // register groups) lanes per column, pad lanes 0, and rounded where the variant
    // prescreens: the block without bounds and candidates yet.
    FusedBlock lay_out(FusedScratch& s, std::span<const PairKeeper> block,
                       std::uint64_t width) const {
        const std::uint64_t d = store_.d();
        float* const lanes = s.lanes(d, width);
        for (std::uint64_t k = 0; k < d; ++k) {
            float* lane = lanes + k * width;
            for (std::uint64_t t = 0; t < block.size(); ++t) lane[t] = block[t].query()[k];
            std::fill(lane + block.size(), lane + width, 0.0f);
        }
        const RoundedQueries* rounded =
            rounded_.empty() ? nullptr : &s.rounded.round(kernels_, lanes, d, width);
        return FusedBlock{.queries = lanes, .width = width, .bounds = nullptr, .nearest = nullptr,
                          .rounded_queries = rounded};
    }

    // The start of class c's search for the lanes: each query's start (its record as it is
    // now), pad lanes taking nothing.
    void start_class(std::uint32_t c, std::span<const PairKeeper> block,
                     const FusedBlock& lanes) const {
        for (std::uint64_t t = 0; t < lanes.width; ++t) {
            // Rows that cannot change the pair stay below the bar.
            lanes.nearest[t] = t < block.size() ? block[t].start(c) : ClassNearest{};
            lanes.bounds[t] =
                t < block.size() ? lanes.nearest[t].bar() : std::numeric_limits<float>::quiet_NaN();
        }
    }

    void scan(std::uint64_t begin, std::uint64_t end, const FusedBlock& lanes,
              std::vector<float>& half) const;

private:
    // The rows to round where the variant prescreens at the rows' width: as many as fit the
    // budget beside what the store keeps (its row list and half norms, and its rows' copy in
    // class order); the rest are scanned as they are.
    static std::uint64_t rounded_rows(const RowStore& store, const KernelVariant& kernels,
                                      const SearchOptions& options) {
        const std::uint64_t n = store.data().n, d = store.d();
        std::uint64_t kept = checked_mul(n, 8);
        if (store.in_order())
            kept = checked_add(kept, std::min(checked_mul(checked_mul(n, d), sizeof(float)),
                                              options.in_order_copy_bytes));
        return RoundedRows::fitting(n, d, kernels, options.side_bytes, kept);
    }

    const RowStore& store_;
    const KernelVariant& kernels_;
    const Interruption* interruption_;  // none: never stops
    RoundedRows rounded_;               // the rows' bytes, where the variant prescreens
    // Each call uses its thread's scratch, made on first use.
    mutable PerThread<FusedScratch> scratch_;
};

// Scans the grouped rows at positions begin .. end (of one class) for the lanes, a stretch at
// a time between interruption checks; half: room for a stretch's half norms.
void ScanCore::scan(std::uint64_t begin, std::uint64_t end, const FusedBlock& lanes,
                    std::vector<float>& half) const {
    const SearchData& data = store_.data();
    const std::uint64_t d = data.d;
    const std::uint64_t stretch = std::max<std::uint64_t>(1, CHECK_VALUES / d);
    const RoundedRowsView rounded = rounded_.view();
    FusedBlock call = lanes;
    for (std::uint64_t first = begin, length = 0; first < end; first += length) {
        if (first != begin) check_interruption(interruption_);
        call.rounded_rows = rounded.from(first, (d + 3) / 4);
        const std::uint32_t* rows = store_.grouped().order.data() + first;
        // A stretch lies wholly within the rounded rows, or past them.
        length = call.rounded_rows.within(std::min(stretch, end - first));
        if (store_.in_order()) {
            fused_scan(kernels_, data.points.data() + first * d, d, data.half_norms.data() + first,
                       rows, length, call, RowLayout::in_order);
            continue;
        }
        if (!data.half_norms.empty()) {
            fused_scan(kernels_, data.points.data(), d, data.half_norms.data(), rows, length,
                       call);
            continue;
        }
        // No half norm kept: the stretch's, in its order.
        if (half.size() < length) half = make_buffer<float>(stretch);
        listed_half_norms(data.points.data(), d, rows, length, half.data());
        fused_scan(kernels_, data.points.data(), d, half.data(), rows, length, call,
                   RowLayout::listed_half);
    }
}

// One class's rows at grouped positions begin .. end, a cut of a spread search.
struct Cut {
    std::uint32_t cls;
    std::uint64_t begin;
    std::uint64_t end;
};

// The fused scan's records with the cuts of the classes searched at once on the pool, a wave
// of whole classes at a time (at most WAVE_CUTS cuts per thread: the cuts' candidates take
// room for every lane of the block). Each cut starts from the records as they are before its
// wave: a lower floor than the fused scan's (which rises with every class kept), letting
// through only rows that cannot change the pair. A class's cuts then reduce to its nearest
// row by the exact key (ties to the lower index), whatever the cut, and the classes are kept
// in order.
class SpreadScan final : public SearchStrategy {
public:
    explicit SpreadScan(const ScanCore& core) : core_(core) {}

    SearchPath path() const override { return SearchPath::fused; }

    void find(std::span<PairKeeper> block) const override {
        const std::uint64_t width = core_.width(block.size());
        const FusedBlock lanes = core_.lay_out(core_.scratch(), block, width);
        const std::uint64_t most = checked_mul(WAVE_CUTS, pool_threads());
        const std::uint64_t states = checked_mul(most, width);
        Candidates cuts{.nearest = make_buffer<ClassNearest>(states),
                        .bounds = make_buffer<float>(states)};
        std::vector<Cut> wave;
        for (std::uint32_t c = 0; c < store().classes();) {
            c = next_wave(c, most, wave);
            run_wave(wave, block, lanes, cuts);
            keep_wave(wave, block, lanes.queries, width, cuts);
        }
    }

    void find_spread(std::span<PairKeeper> block) const override { find(block); }

    // The cuts worth a task of their own: classes with fewer rows than a cut count for none.
    std::uint64_t spread_tasks() const override {
        const std::uint64_t threads = pool_threads();
        std::uint64_t total = 0;
        for (std::uint32_t c = 0; c < store().classes(); ++c)
            total += std::min(class_rows(c) / least_rows(), threads);
        return total;
    }

private:
    // Each cut's candidates and bounds for every lane of the block: cut p's at p * width.
    struct Candidates {
        std::vector<ClassNearest> nearest;
        std::vector<float> bounds;
    };

    const RowStore& store() const { return core_.store(); }

    // Rows per cut at least.
    std::uint64_t least_rows() const {
        return std::max<std::uint64_t>(1, CUT_VALUES / store().d());
    }

    std::uint64_t class_rows(std::uint32_t c) const { return store().end(c) - store().begin(c); }

    // The cuts class c's rows are cut into: up to `threads` of at least least_rows() rows,
    // and one for a class with fewer rows (none for a class without).
    std::uint64_t cut_count(std::uint32_t c, std::uint64_t threads) const {
        const std::uint64_t rows = class_rows(c);
        return rows == 0 ? 0 : std::clamp<std::uint64_t>(rows / least_rows(), 1, threads);
    }

    // The wave of whole classes from class c that takes at most `most` cuts; returns the
    // class after its last.
    std::uint32_t next_wave(std::uint32_t c, std::uint64_t most, std::vector<Cut>& wave) const {
        const std::uint64_t threads = pool_threads();
        wave.clear();
        for (; c < store().classes(); ++c) {
            const std::uint64_t cut = cut_count(c, threads);
            if (wave.size() + cut > most) break;
            const std::uint64_t begin = store().begin(c), rows = class_rows(c);
            for (std::uint64_t p = 0; p < cut; ++p)
                wave.push_back(Cut{.cls = c, .begin = begin + rows * p / cut,
                                   .end = begin + rows * (p + 1) / cut});
        }
        return c;
    }

    // Every cut of the wave scanned on the pool into its own candidates.
    void run_wave(const std::vector<Cut>& wave, std::span<const PairKeeper> block,
                  const FusedBlock& lanes, Candidates& cuts) const {
        for_each_range(wave.size(), true, 1, [&](std::uint64_t first, std::uint64_t last) {
            std::vector<float>& half = core_.scratch().half;
            for (std::uint64_t p = first; p < last; ++p) {
                const std::uint64_t at = p * lanes.width;
                const FusedBlock cut{.queries = lanes.queries, .width = lanes.width,
                                     .bounds = cuts.bounds.data() + at,
                                     .nearest = cuts.nearest.data() + at,
                                     .rounded_queries = lanes.rounded_queries};
                core_.start_class(wave[p].cls, block, cut);
                core_.scan(wave[p].begin, wave[p].end, cut, half);
            }
        });
    }

    // The wave's classes kept in order, each from all its cuts.
    void keep_wave(const std::vector<Cut>& wave, std::span<PairKeeper> block, const float* lanes,
                   std::uint64_t width, Candidates& cuts) const {
        for (std::uint64_t p = 0; p < wave.size();) {
            std::uint64_t q = p + 1;
            while (q < wave.size() && wave[q].cls == wave[p].cls) ++q;
            for (std::uint64_t t = 0; t < block.size(); ++t)
                block[t].keep_cuts(wave[p].cls, cuts.nearest.data() + p * width + t, q - p, width,
                                   lanes + t, width);
            p = q;
        }
    }

    const ScanCore& core_;
};

// Every row of every class against the block, on this thread: queries go through the kernel
// in slices that the scratch allows; where not even one register group fits (few rows of
// very many columns), one by one through row_score, which gives the same scores.
class FusedScan final : public SearchStrategy {
public:
    FusedScan(const RowStore& store, const KernelVariant& kernels, const SearchOptions& options)
        : core_(store, kernels, options), spread_(core_) {}
    FusedScan(const FusedScan&) = delete;
    FusedScan& operator=(const FusedScan&) = delete;

    SearchPath path() const override { return SearchPath::fused; }

    void find(std::span<PairKeeper> block) const override {
        const std::uint64_t fit = core_.fit();
        if (fit == 0) {
            for (PairKeeper& keeper : block) find_scalar(keeper);
            return;
        }
        for (std::uint64_t first = 0; first < block.size(); first += fit)
            find_slice(block.subspan(first, std::min(fit, block.size() - first)));
    }

    // The spread scan, for a block whose transposed copy fits.
    void find_spread(std::span<PairKeeper> block) const override {
        if (block.size() <= core_.fit())
            spread_.find(block);
        else
            find(block);
    }

    std::uint64_t spread_tasks() const override { return spread_.spread_tasks(); }

private:
    void find_scalar(PairKeeper& keeper) const;

    void find_slice(std::span<PairKeeper> block) const {
        FusedScratch& s = core_.scratch();
        const std::uint64_t width = core_.width(block.size());
        FusedBlock fused = core_.lay_out(s, block, width);
        fused.bounds = s.bounds;
        fused.nearest = s.nearest;
        const float* const lanes = fused.queries;
        const RowStore& store = core_.store();
        for (std::uint32_t c = 0; c < store.classes(); ++c) {
            if (store.begin(c) == store.end(c)) continue;
            core_.start_class(c, block, fused);
            core_.scan(store.begin(c), store.end(c), fused, s.half);
            for (std::uint64_t t = 0; t < block.size(); ++t)
                block[t].keep(c, s.nearest[t], lanes + t, width);
        }
    }

    ScanCore core_;
    SpreadScan spread_;
};

void FusedScan::find_scalar(PairKeeper& keeper) const {
    const RowStore& store = core_.store();
    const SearchData& data = store.data();
    const std::uint64_t d = data.d;
    const float* const query = keeper.query();
    check_interruption(core_.interruption());
    for (std::uint32_t c = 0; c < store.classes(); ++c) {
        ClassNearest nearest = keeper.start(c);
        float bar = nearest.bar();
        for (std::uint32_t i = store.begin(c); i < store.end(c); ++i) {
            const std::uint32_t j = store.grouped().order[i];
            const std::uint64_t at = store.in_order() ? i : j;  // the row's place
            const float* row = data.points.data() + at * d;
            const float half =
                data.half_norms.empty() ? half_squared_norm(row, d) : data.half_norms[at];
            const float score = row_score(query, row, d, half);
            if (score >= bar) bar = nearest.offer(score, query, 1, row, d, j);
        }
        keeper.keep(c, nearest);
    }
}

}  // namespace

std::unique_ptr<SearchStrategy> make_fused_scan(const RowStore& store, const KernelVariant& kernels,
                                                const SearchOptions& options) {
    return std::make_unique<FusedScan>(store, kernels, options);
}

}  // namespace vantrel
