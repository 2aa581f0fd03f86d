#include "search/forest_search.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/large_buffer.hpp"
#include "core/thread_pool.hpp"
#include "search/kd_tree.hpp"
#include "search/row_store.hpp"

namespace vantrel {

namespace {

// Rows per task of a pass that does little for each row.
constexpr std::uint64_t PASS_ROWS = std::uint64_t{1} << 16;

// The one place the forests are built: over the store's rows, class c's at grouped positions
// offsets[c] .. offsets[c + 1], as the store's layout has them copied or placed.
void plant(std::optional<KdForest>& forest, RowStore& store, std::span<const std::uint32_t> offsets,
           const SearchOptions& options, const KernelVariant& kernels) {
    RowStore::ForestRows rows = store.forest_rows();
    const KdForestBuild build{.kernels = kernels, .parallel = options.parallel,
                              .interruption = options.interruption, .leaf_rows = store.leaf_rows()};
    if (rows.place.points.empty())
        forest.emplace(KdForest::copying(rows.data, rows.order, offsets, build, rows.copy));
    else
        forest.emplace(KdForest::in_place(rows.data, rows.order, offsets, build, std::move(rows.place)));
    store.rows_copied_to(forest->points());
}

// A tree per class; each class's candidate goes down its own tree.
class ClassForest final : public SearchStrategy {
public:
    ClassForest(RowStore& store, const SearchOptions& options, const KernelVariant& kernels) {
        plant(forest_, store, store.grouped().offsets, options, kernels);
        classes_ = store.classes();
    }

    SearchPath path() const override { return SearchPath::tree; }

    void find(std::span<PairKeeper> block) const override {
        for (PairKeeper& keeper : block) {
            for (std::uint32_t c = 0; c < classes_; ++c) {
                ClassNearest nearest = keeper.start(c);
                forest_->search(c, keeper.query(), nearest);
                keeper.keep(c, nearest);
            }
        }
    }

private:
    std::optional<KdForest> forest_;
    std::uint32_t classes_ = 0;
};

// The class of each row, by index (n values), from the store's grouping.
std::vector<std::uint8_t> classes_of_rows(const RowStore& store, bool parallel) {
    const std::uint64_t n = store.data().n;
    const ClassRows& grouped = store.grouped();
    const std::vector<std::uint32_t>& offsets = grouped.offsets;
    std::vector<std::uint8_t> class_of_row = make_buffer<std::uint8_t>(n);
    for_each_range(n, parallel, PASS_ROWS, [&](std::uint64_t first, std::uint64_t last) {
        // Position p of the grouped order holds a row of the class whose range holds p.
        auto c = static_cast<std::uint32_t>(
            std::upper_bound(offsets.begin(), offsets.end(), first) - offsets.begin() - 1);
        for (std::uint64_t p = first; p < last; ++p) {
            while (p >= offsets[c + 1]) ++c;
            class_of_row[grouped.order[p]] = static_cast<std::uint8_t>(c);
        }
    });
    return class_of_row;
}

// One tree over the rows of all classes: near the boundary, where a query's two nearest
// classes meet, a bar from both prunes almost as well as each class's own tree.
class SharedForest final : public SearchStrategy {
public:
    SharedForest(RowStore& store, const SearchOptions& options, const KernelVariant& kernels)
        : classes_(store.classes()) {
        const std::uint64_t n = store.data().n;
        const std::vector<std::uint8_t> class_of_row = classes_of_rows(store, options.parallel);
        const std::uint32_t whole[2] = {0, static_cast<std::uint32_t>(n)};
        plant(forest_, store, std::span<const std::uint32_t>(whole), options, kernels);
        // The class of each row in the tree's order.
        classes_by_position_ = make_buffer<std::uint8_t>(n);
        const std::vector<std::uint32_t>& order = store.grouped().order;
        for_each_range(n, options.parallel, PASS_ROWS,
                       [&](std::uint64_t first, std::uint64_t last) {
                           for (std::uint64_t i = first; i < last; ++i)
                               classes_by_position_[i] = class_of_row[order[i]];
                       });
        forest_->mark_classes(classes_by_position_, options.parallel);
    }

    SearchPath path() const override { return SearchPath::tree; }

    void find(std::span<PairKeeper> block) const override {
        ClassNearest nearest[MIXED_MAX_CLASSES];
        const std::span<ClassNearest> all(nearest, classes_);
        for (PairKeeper& keeper : block) {
            for (std::uint32_t c = 0; c < classes_; ++c) nearest[c] = keeper.start(c);
            forest_->search_mixed(keeper.query(), all);
            for (std::uint32_t c = 0; c < classes_; ++c) keeper.keep(c, nearest[c]);
        }
    }

private:
    std::uint32_t classes_;
    std::optional<KdForest> forest_;
    std::vector<std::uint8_t> classes_by_position_;  // n
};

}  // namespace

std::unique_ptr<SearchStrategy> make_class_forest(RowStore& store, const SearchOptions& options,
                                                  const KernelVariant& kernels) {
    return std::make_unique<ClassForest>(store, options, kernels);
}

std::unique_ptr<SearchStrategy> make_shared_forest(RowStore& store, const SearchOptions& options,
                                                   const KernelVariant& kernels) {
    return std::make_unique<SharedForest>(store, options, kernels);
}

}  // namespace vantrel
