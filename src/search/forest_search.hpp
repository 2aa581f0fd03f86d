#pragma once
// The tree strategies (kd_tree.hpp), for rows of few columns: a k-d tree per class, or, for
// few classes at fewer columns still, one tree over the rows of all classes, down which a
// query goes once instead of once per class. Both take the store's rows into their order
// (copied, or placed where they are: see SearchLayout).

#include <memory>

#include "search/search_strategy.hpp"

namespace vantrel {

std::unique_ptr<SearchStrategy> make_class_forest(RowStore& store, const SearchOptions& options,
                                                  const KernelVariant& kernels);

// For at most MIXED_MAX_CLASSES classes at MIXED_MAX_D columns or fewer.
std::unique_ptr<SearchStrategy> make_shared_forest(RowStore& store, const SearchOptions& options,
                                                   const KernelVariant& kernels);

}  // namespace vantrel
