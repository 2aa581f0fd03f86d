/*
 * Chooses, from a store's path, layout, class count and width, the one strategy that will search
 * it, and supplies the default spreading of a block.
 */
#include "search/search_strategy.hpp"

#include "core/thread_pool.hpp"
#include "search/forest_search.hpp"
#include "search/kd_tree.hpp"
#include "search/row_store.hpp"
#include "search/scan_search.hpp"

namespace vantrel {

void SearchStrategy::find_spread(std::span<PairKeeper> block) const {
    // Work divides only between queries, so a block of one query runs as a single find.
    for_each_range(block.size(), true, 1, [&](std::uint64_t first, std::uint64_t last) {
        find(block.subspan(first, last - first));
    });
}

std::uint64_t SearchStrategy::spread_tasks() const { return pool_threads(); }

// A compact shared tree would save little: the trees of a compact store are per class.
std::unique_ptr<SearchStrategy> make_strategy(RowStore& store, const SearchOptions& options,
                                              const KernelVariant& kernels) {
    if (store.path() == SearchPath::fused)
        return make_fused_scan(store, kernels, options);
    // Given few enough columns, 8 classes share one tree; a ninth moves the store to a tree per
    // class.
    if (store.layout() != SearchLayout::compact && store.classes() <= MIXED_MAX_CLASSES &&
        store.d() <= MIXED_MAX_D)
        return make_shared_forest(store, options, kernels);
    return make_class_forest(store, options, kernels);
}

}  // namespace vantrel
