// The k-d forest's build: whatever the thread count, the same trees; each tree well formed
// (nodes depth first, children that share out their parent's rows, leaves no larger than
// asked, boxes the exact bounds of their rows, children apart in a column) with the rows'
// values in its order; and a stop during a build on the pool ends it with Interrupted.

#include "search/kd_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/interruption.hpp"
#include "core/thread_pool.hpp"
#include "search/kernel_variant.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// How a class's values are drawn.
enum class Spread : std::uint8_t {
    normal,  // a Gaussian around a centre of its own
    equal,   // every row the same
    levels,  // each value one of -0.5, 0, 0.5: many equal keys in every column
};

// Labelled rows grouped by class (in index order, as the search hands them to the trees).
struct Rows {
    std::uint64_t n = 0, d = 0;
    std::vector<float> points, half;
    std::vector<std::uint32_t> classes, order, offsets;

    SearchData data() const {
        return SearchData{.n = n, .d = d, .points = points, .classes = classes, .half_norms = half};
    }
};

// Rows of classes of the given sizes, interleaved, class c drawn as spreads[c].
Rows make_rows(std::uint64_t d, const std::vector<std::uint32_t>& sizes,
               const std::vector<Spread>& spreads, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    Rows r;
    r.d = d;
    std::vector<std::uint32_t> left = sizes;
    std::vector<std::vector<float>> centre(sizes.size(), std::vector<float>(d));
    for (auto& c : centre)
        for (float& v : c) v = normal(rng);
    for (bool any = true; any;) {
        any = false;
        for (std::uint32_t c = 0; c < sizes.size(); ++c) {
            if (left[c] == 0) continue;
            --left[c];
            any = true;
            for (std::uint64_t k = 0; k < d; ++k) {
                const float v = spreads[c] == Spread::normal ? centre[c][k] + normal(rng)
                                : spreads[c] == Spread::equal ? 0.25f
                                                              : 0.5f * static_cast<float>(rng() % 3) - 0.5f;
                r.points.push_back(v);
            }
            r.classes.push_back(c);
        }
    }
    r.n = r.classes.size();
    r.half = half_squared_norms(r.points, r.n, r.d);
    r.offsets.assign(sizes.size() + 1, 0);
    for (std::uint32_t c = 0; c < sizes.size(); ++c) r.offsets[c + 1] = r.offsets[c] + sizes[c];
    for (std::uint32_t c = 0; c < sizes.size(); ++c)
        for (std::uint32_t j = 0; j < r.n; ++j)
            if (r.classes[j] == c) r.order.push_back(j);
    return r;
}

// A forest with the row order it put in place, and its points when built in place.
struct Built {
    std::vector<std::uint32_t> order;
    std::vector<float> points;  // the rows' values, which an in-place build reorders
    std::optional<KdForest> forest;
};

struct Build {
    bool parallel = false;
    unsigned threads = 0;  // a thread limit, or 0: none
    bool in_place = false;
    bool in_streams = false;  // in place: put into order in streams, not cycle by cycle
    bool worked_out = false;  // copying, given no half norms: the build works them out
    std::uint32_t leaf_rows = LEAF_ROWS;
    const Interruption* interruption = nullptr;
};

std::unique_ptr<Built> build(const Rows& r, const Build& how) {
    auto b = std::make_unique<Built>();
    b->order = r.order;
    b->points = r.points;
    std::optional<ThreadLimit> limit;
    if (how.threads != 0) limit.emplace(how.threads);
    const KdForestBuild with{.kernels = resolve_kernel_variant(nullptr), .parallel = how.parallel,
                             .interruption = how.interruption, .leaf_rows = how.leaf_rows};
    if (how.in_place) {
        const SearchData data{.n = r.n, .d = r.d, .points = b->points, .classes = r.classes, .half_norms = {}};
        b->forest.emplace(KdForest::in_place(
            data, b->order, r.offsets, with,
            {.points = b->points, .half = r.half, .placing = how.in_streams ? Placing::streams : Placing::cycles}));
    } else if (how.worked_out) {
        SearchData bare = r.data();
        bare.half_norms = {};
        b->forest.emplace(KdForest::copying(bare, b->order, r.offsets, with,
                                            {.half = CopiedHalfNorms::worked_out}));
    } else {
        b->forest.emplace(KdForest::copying(r.data(), b->order, r.offsets, with));
    }
    return b;
}

// Equal bytes; empty spans, whose data may be null (which memcmp may not be given), are equal.
template <class Span>
bool same_bytes(const Span& a, const Span& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// Two builds give the same trees, row order and values in that order, bit for bit.
void expect_same(const Rows& r, const Built& a, const Built& b) {
    EXPECT_EQ(a.order, b.order);
    for (std::uint32_t c = 0; c + 1 < r.offsets.size(); ++c) {
        const auto na = a.forest->nodes(c), nb = b.forest->nodes(c);
        ASSERT_EQ(na.size(), nb.size()) << "class " << c;
        EXPECT_TRUE(same_bytes(na, nb)) << "class " << c;
        const auto ba = a.forest->boxes(c), bb = b.forest->boxes(c);
        ASSERT_EQ(ba.size(), bb.size());
        EXPECT_TRUE(same_bytes(ba, bb)) << "class " << c;
    }
    EXPECT_EQ(std::memcmp(a.forest->points(), b.forest->points(), r.n * r.d * sizeof(float)), 0);
}

// Class c's tree: the checks of the header comment on every node.
void expect_well_formed_tree(const Rows& r, const Built& b, std::uint32_t c, std::uint32_t leaf_rows) {
    const auto nodes = b.forest->nodes(c);
    const std::vector<float> boxes = b.forest->node_boxes(c);
    const std::uint32_t first = r.offsets[c], last = r.offsets[c + 1];
    if (first == last) {
        EXPECT_TRUE(nodes.empty());
        return;
    }
    ASSERT_FALSE(nodes.empty());
    ASSERT_EQ(boxes.size(), nodes.size() * 2 * r.d);
    EXPECT_EQ(nodes[0].begin, first);
    EXPECT_EQ(nodes[0].end, last);
    EXPECT_EQ(nodes[0].next, nodes.size());
    const std::uint64_t d = r.d;
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "class " << c << ", node " << i);
        const KdNode& node = nodes[i];
        ASSERT_LT(node.begin, node.end);
        ASSERT_GT(node.next, i);
        ASSERT_LE(node.next, nodes.size());
        const float* lo = boxes.data() + std::uint64_t{i} * 2 * d;
        for (std::uint64_t k = 0; k < d; ++k) {
            float low = r.points[std::uint64_t{b.order[node.begin]} * d + k], high = low;
            for (std::uint32_t p = node.begin; p < node.end; ++p) {
                const float v = r.points[std::uint64_t{b.order[p]} * d + k];
                low = std::min(low, v);
                high = std::max(high, v);
            }
            EXPECT_EQ(lo[k], low) << "column " << k;
            EXPECT_EQ(lo[d + k], high) << "column " << k;
        }
        if (node.next == i + 1) {
            EXPECT_LE(node.end - node.begin, leaf_rows);
            continue;
        }
        const std::uint32_t right = nodes[i + 1].next;
        ASSERT_LT(right, node.next);
        EXPECT_EQ(nodes[i + 1].begin, node.begin);
        EXPECT_EQ(nodes[i + 1].end, nodes[right].begin);
        EXPECT_EQ(nodes[right].end, node.end);
        EXPECT_EQ(nodes[right].next, node.next);
        // No split leaves a side with less than an eighth of the rows.
        const std::uint32_t count = node.end - node.begin;
        EXPECT_GE(std::min(nodes[i + 1].end - nodes[i + 1].begin, nodes[right].end - nodes[right].begin),
                  count / 8);
        // A split moves its left rows below its right rows in some column.
        const float* left_box = boxes.data() + std::uint64_t{i + 1} * 2 * d;
        const float* right_box = boxes.data() + std::uint64_t{right} * 2 * d;
        bool apart = false;
        for (std::uint64_t k = 0; k < d; ++k) apart = apart || left_box[d + k] <= right_box[k];
        EXPECT_TRUE(apart) << "children overlap in every column";
    }
}

// Every tree well formed; each class's range holds that class's rows; the values (and half
// norms) in the trees' order are the rows'.
void expect_well_formed(const Rows& r, const Built& b, std::uint32_t leaf_rows) {
    for (std::uint32_t c = 0; c + 1 < r.offsets.size(); ++c) {
        expect_well_formed_tree(r, b, c, leaf_rows);
        std::vector<std::uint32_t> got(b.order.begin() + r.offsets[c], b.order.begin() + r.offsets[c + 1]);
        std::sort(got.begin(), got.end());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), r.order.begin() + r.offsets[c])) << "class " << c;
    }
    const float* points = b.forest->points();
    const auto half = b.forest->half_norms();
    ASSERT_EQ(half.size(), r.n);
    for (std::uint64_t i = 0; i < r.n; ++i) {
        const std::uint32_t j = b.order[i];
        ASSERT_EQ(std::memcmp(points + i * r.d, r.points.data() + std::uint64_t{j} * r.d, r.d * sizeof(float)), 0)
            << "position " << i;
        ASSERT_EQ(half[i], r.half[j]) << "position " << i;
    }
}

struct Case {
    const char* what;
    std::uint64_t d;
    std::vector<std::uint32_t> sizes;
    std::vector<Spread> spreads;
};

// Classes beyond the rows of a subtree built on its own (16384) have tops split through the
// whole data, whose subtrees are then spliced in.
const Case CASES[] = {
    {"three overlapping classes", 2, {20000, 26000, 33000}, {Spread::normal, Spread::normal, Spread::normal}},
    {"one class far larger than the others", 3, {70000, 7, 300},
     {Spread::normal, Spread::normal, Spread::normal}},
    {"tiny classes and empty ones", 1, {1, 0, 2, 13, 0, 40}, std::vector<Spread>(6, Spread::normal)},
    {"a large class of equal rows", 2, {20000, 40}, {Spread::equal, Spread::normal}},
    {"few distinct values", 3, {30000, 17000}, {Spread::levels, Spread::levels}},
    {"eight columns", 8, {17000, 5000}, {Spread::normal, Spread::levels}},
};

TEST(KdForest, SameTreesOnAnyThreadCountEachWellFormed) {
    for (const Case& c : CASES) {
        const Rows r = make_rows(c.d, c.sizes, c.spreads, 3);
        for (const std::uint32_t leaf : {LEAF_ROWS, LEAN_LEAF_ROWS, 1u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", leaves of " << leaf);
            const auto serial = build(r, {.leaf_rows = leaf});
            expect_well_formed(r, *serial, leaf);
            for (const unsigned threads : {1u, 2u, 7u, 0u}) {
                SCOPED_TRACE(testing::Message() << "threads " << threads);
                expect_same(r, *serial, *build(r, {.parallel = true, .threads = threads, .leaf_rows = leaf}));
            }
        }
    }
}

// In place, the trees are those of a copying build, and the rows' values and half norms end
// up where the copy puts them, whichever way they are put into order.
TEST(KdForest, InPlaceBuildMatchesTheCopy) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        const Rows r = make_rows(c.d, c.sizes, c.spreads, 5);
        const auto copied = build(r, {.parallel = true, .leaf_rows = LEAN_LEAF_ROWS});
        for (const auto& [parallel, streams] : {std::pair{false, false}, {true, false}, {true, true}}) {
            SCOPED_TRACE(streams ? "in streams" : "cycle by cycle");
            const auto placed = build(r, {.parallel = parallel, .in_place = true, .in_streams = streams,
                                          .leaf_rows = LEAN_LEAF_ROWS});
            expect_same(r, *copied, *placed);
            EXPECT_EQ(placed->forest->points(), placed->points.data());
            const auto a = copied->forest->half_norms(), b = placed->forest->half_norms();
            EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
        }
    }
}

// Given no half norms, a copying build that keeps them works out the values that
// half_squared_norms gives, each at its row's place, and builds the same trees.
TEST(KdForest, HalfNormsWorkedOutWhereNoneAreGiven) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        const Rows r = make_rows(c.d, c.sizes, c.spreads, 9);
        const auto given = build(r, {.parallel = true});
        for (const bool parallel : {false, true}) {
            const auto worked = build(r, {.parallel = parallel, .worked_out = true});
            expect_same(r, *given, *worked);
            expect_well_formed(r, *worked, LEAF_ROWS);
        }
    }
}

// A poll that asks to stop from its call `stop_at` on (0: never).
struct StopAt {
    int stop_at = 0;
    std::atomic<int> calls{0};

    static bool poll(void* self) {
        auto& p = *static_cast<StopAt*>(self);
        const int call = ++p.calls;
        return p.stop_at != 0 && call >= p.stop_at;
    }
};

// The build checks at every top node and before every subtree: a stop at the first poll, at
// the second (once the build is under way) or asked for from elsewhere ends a build on the
// pool with Interrupted; a token that never stops changes nothing.
TEST(KdForest, StopDuringAParallelBuildThrowsInterrupted) {
    const Case& c = CASES[0];
    const Rows r = make_rows(c.d, c.sizes, c.spreads, 9);
    const auto plain = build(r, {});
    for (const unsigned threads : {2u, 7u}) {
        SCOPED_TRACE(threads);
        StopAt never;
        const Interruption quiet(&StopAt::poll, &never, 0s);
        expect_same(r, *plain, *build(r, {.parallel = true, .threads = threads, .interruption = &quiet}));
        EXPECT_GT(never.calls, 0);
        for (const int stop_at : {1, 2}) {
            SCOPED_TRACE(stop_at);
            StopAt stop{.stop_at = stop_at};
            const Interruption token(&StopAt::poll, &stop, 0s);
            EXPECT_THROW(build(r, {.parallel = true, .threads = threads, .interruption = &token}), Interrupted);
        }
        Interruption requested(nullptr, nullptr);
        requested.request_stop();
        EXPECT_THROW(build(r, {.parallel = true, .threads = threads, .interruption = &requested}), Interrupted);
    }
}

}  // namespace
}  // namespace vantrel
