#include "sampling/remote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/errors.hpp"
#include "sampling/pipeline.hpp"
#include "search/pair_answer.hpp"

namespace vantrel {
namespace {

// Labelled rows in the unit box (normalised units), some rows repeated, `classes` classes
// in bands with noise.
struct Data {
    std::uint64_t n;
    std::uint64_t d;
    std::vector<float> points;
    std::vector<std::uint32_t> classes;

    Data(std::uint64_t rows, std::uint64_t width, std::uint32_t count, unsigned seed)
        : n(rows), d(width), points(rows * width), classes(rows) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
        std::uniform_int_distribution<std::uint32_t> noise(0, 9);
        for (std::uint64_t i = 0; i < n; ++i) {
            for (std::uint64_t k = 0; k < d; ++k) points[i * d + k] = coord(rng);
            // Rows 6, 13, 20 and so on repeat the row before them, which creates equal distances
            // that every merge order must settle alike. The noise is drawn per row, so such twins
            // can carry different classes.
            if (i % 7 == 6) std::copy_n(&points[(i - 1) * d], d, &points[i * d]);
            // Bands follow the first coordinate: with 4 classes, 0.1 gives 0.6 x 4 = 2.4, so band
            // 2.
            const auto band = static_cast<std::uint32_t>((points[i * d] + 0.5f) * static_cast<float>(count));
            // One row in ten on average moves to the next class, the last wrapping to 0. The min
            // covers a coordinate just below 0.5 whose sum rounds up to 1, which would give a band
            // equal to count.
            classes[i] = noise(rng) == 0 ? (band + 1) % count : std::min(band, count - 1);
        }
    }

    static constexpr float SCALED_TOL = 1e-9f;

    // The in-process call over the same rows.
    std::vector<float> sample_here(const SamplingOptions& options) const {
        return sample_local(SearchRows{.n = n, .d = d, .points = points, .classes = classes},
                            SCALED_TOL, options, nullptr)
            .value()
            .points;
    }
};

// A round search over the rows cut into parts, as processes holding the parts would answer
// it: each part searched alone (its classes numbered from 0), the answers merged in the
// order of `order`.
class PartedSearch final : public RoundSearch {
public:
    // Neighbouring cuts bound half-open parts: {0, 1, 100, 200} gives rows 0, 1 to 99 and 100 to
    // 199. The cuts must run from 0 to n and the order must name each part, or rows go unsearched.
    PartedSearch(const Data& data, const std::vector<std::uint64_t>& cuts,
                 std::vector<std::size_t> order)
        : data_(data), order_(std::move(order)) {
        for (std::size_t p = 0; p + 1 < cuts.size(); ++p) parts_.push_back(make_part(cuts[p], cuts[p + 1]));
    }

    std::uint64_t rows() const override { return data_.n; }
    std::uint64_t columns() const override { return data_.d; }

    void find_round(const float* points, const std::uint64_t* active, std::uint64_t count,
                    NearestPair* records) override {
        const std::uint64_t d = data_.d;
        std::vector<float> queries(count * d);
        // Packs the active points together, so from here on t counts queries: with d = 2 and
        // active {4, 7}, values 8, 9, 14 and 15 become the four query values.
        for (std::uint64_t t = 0; t < count; ++t)
            std::copy_n(points + active[t] * d, d, &queries[t * d]);
        std::vector<PairAnswer> merged(count), answers(count);
        for (const std::size_t p : order_) {
            const Part& part = *parts_[p];
            // The offset and the names turn a part's own row and class numbers into those of the
            // whole data; without them, answers from different parts could not be merged.
            answer_queries(*part.search, queries.data(), count,
                           PartPlace{.offset = part.begin, .classes = part.names.data()},
                           answers.data(), true);
            for (std::uint64_t t = 0; t < count; ++t) merged[t] = merge_answers(merged[t], answers[t]);
        }
        ++rounds;
        for (std::uint64_t t = 0; t < count; ++t) {
            const PairAnswer& a = merged[t];
            // Clears what an earlier round may have left, so a record without a second row keeps
            // the default second fields.
            records[t] = NearestPair{};
            records[t].best_index = a.best_index;
            records[t].best_class = a.best_class;
            records[t].best_row = &data_.points[a.best_index * d];
            // No row of another class was found, and NO_ROW must not be used as an index into the
            // points.
            if (a.second_index == NO_ROW) continue;
            records[t].second_index = a.second_index;
            records[t].second_row = &data_.points[a.second_index * d];
        }
    }

    std::uint64_t rounds = 0;

private:
    // The search is built from the vectors above it, so they are filled first; being declared
    // last, it is also destroyed before them.
    struct Part {
        std::uint64_t begin;
        std::vector<std::uint32_t> classes;  // numbered from 0 within the part
        std::vector<std::uint32_t> names;    // the class among all rows of each
        std::vector<float> half_norms;
        std::unique_ptr<NearestSearch> search;
    };

    std::unique_ptr<Part> make_part(std::uint64_t begin, std::uint64_t end) {
        auto part = std::make_unique<Part>();
        part->begin = begin;
        const std::uint64_t d = data_.d;
        const std::span<const float> rows(data_.points.data() + begin * d, (end - begin) * d);
        for (std::uint64_t i = begin; i < end; ++i) {
            const auto found = std::find(part->names.begin(), part->names.end(), data_.classes[i]);
            // Classes are numbered by first appearance: 3, 1, 3 becomes 0, 1, 0 with names {3, 1}.
            // The position is taken before the push below, which may invalidate the iterator.
            part->classes.push_back(static_cast<std::uint32_t>(found - part->names.begin()));
            if (found == part->names.end()) part->names.push_back(data_.classes[i]);
        }
        part->half_norms = half_squared_norms(rows, end - begin, d);
        part->search = std::make_unique<NearestSearch>(
            SearchData{.n = end - begin, .d = d, .points = rows, .classes = part->classes,
                       .half_norms = part->half_norms},
            SearchOptions{});
        return part;
    }

    const Data& data_;
    std::vector<std::size_t> order_;
    std::vector<std::unique_ptr<Part>> parts_;
};

RemoteData remote_of(const Data& data, RoundSearch& search) {
    std::vector<std::uint64_t> sizes;
    for (const std::uint32_t c : data.classes) {
        if (c >= sizes.size()) sizes.resize(c + 1);
        ++sizes[c];
    }
    return RemoteData{.n = data.n,
                      .d = data.d,
                      .box = bounding_box(data.d, data.points),
                      .class_sizes = sizes,
                      .search = &search,
                      .scaled_tol = Data::SCALED_TOL,
                      .observer = {}};
}

struct RemoteCase {
    std::uint64_t n;
    std::uint64_t d;
    std::uint32_t classes;
    std::vector<std::uint64_t> cuts;
    std::vector<std::size_t> order;
};

// Both samplers over rows split into parts give the in-process result bit for bit, for any
// cut (a part of one row, parts of one class) and any merge order.
TEST(SampleRemote, EqualsTheLocalCallBitForBit) {
    const RemoteCase cases[] = {
        {.n = 200, .d = 1, .classes = 2, .cuts = {0, 1, 100, 200}, .order = {2, 0, 1}},
        {.n = 500, .d = 2, .classes = 3, .cuts = {0, 120, 121, 400, 500}, .order = {3, 1, 0, 2}},
        {.n = 300, .d = 8, .classes = 4, .cuts = {0, 300}, .order = {0}},
        {.n = 400, .d = 33, .classes = 5, .cuts = {0, 50, 390, 400}, .order = {1, 2, 0}},
    };
    for (const RemoteCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " d " << c.d);
        const Data data(c.n, c.d, c.classes, static_cast<unsigned>(c.n + c.d));
        for (const bool sparse : {false, true}) {
            const SamplingOptions options{.n_points = 300, .max_iter = 50, .tol = 0.0,
                                          .sparse = sparse, .parallel = true, .seed = 9,
                                          .batch_size = 64, .max_batches = 8};
            const std::vector<float> local = data.sample_here(options);
            PartedSearch search(data, c.cuts, c.order);
            const std::vector<float> remote =
                std::move(sample_remote(remote_of(data, search), options)).value();
            EXPECT_GT(search.rounds, 0u);
            ASSERT_EQ(remote.size(), local.size()) << "sparse " << sparse;
            for (std::size_t k = 0; k < local.size(); ++k)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(remote[k]), std::bit_cast<std::uint32_t>(local[k]))
                    << "sparse " << sparse << " value " << k;
        }
    }
}

// The distributed call's progress observes the sparse batches: it sees each one, in order,
// their new pairs adding up to the points found, and changes no bit of the result.
TEST(SampleRemote, AnObserverSeesEveryBatchAndChangesNothing) {
    const Data data(300, 3, 3, 8);
    const SamplingOptions options{.n_points = 200, .max_iter = 50, .tol = 0.0, .sparse = true,
                                  .parallel = true, .seed = 5, .batch_size = 32, .max_batches = 6};
    PartedSearch plain_search(data, {0, 120, 300}, {1, 0});
    const std::vector<float> plain =
        std::move(sample_remote(remote_of(data, plain_search), options)).value();
    PartedSearch search(data, {0, 120, 300}, {1, 0});
    RemoteData observed = remote_of(data, search);
    std::vector<BatchReport> reports;
    observed.observer = [&](const BatchReport& report) { reports.push_back(report); };
    const std::vector<float> seen = std::move(sample_remote(std::move(observed), options)).value();
    EXPECT_EQ(seen, plain);
    ASSERT_FALSE(reports.empty());
    std::uint64_t found = 0;
    for (std::size_t b = 0; b < reports.size(); ++b) {
        EXPECT_EQ(reports[b].batch, b);
        found += reports[b].new_pairs;
    }
    EXPECT_EQ(found, plain.size() / data.d);
}

// The options reach the sampler checked (the driver's stages check them, the per-part row
// limit among them): an iteration limit of zero, which only a failed check lets through, is
// a fault. The set-up's own check, the sparse
// buffer sizes, comes back as a result, as in the local call.
TEST(SampleRemote, TrustsCheckedOptionsAndChecksItsBuffers) {
    const Data data(50, 2, 2, 3);
    PartedSearch search(data, {0, 50}, {0});
    SamplingOptions options{.n_points = 4, .max_iter = 0, .tol = 0.0, .sparse = false,
                            .parallel = false, .seed = 1, .batch_size = 8, .max_batches = 2};
    EXPECT_THROW(sample_remote(remote_of(data, search), options), Fault);
    options.max_iter = 10;
    EXPECT_TRUE(sample_remote(remote_of(data, search), options));
    options.sparse = true;
    options.n_points = std::uint64_t{1} << 63;
    const Expected<std::vector<float>> failed = sample_remote(remote_of(data, search), options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "batch dimensions are too large");
}

}  // namespace
}  // namespace vantrel
