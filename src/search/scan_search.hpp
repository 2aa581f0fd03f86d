#pragma once
// The scan strategies: every row of every class scored against a block of queries by the
// fused kernel (fused_scan.hpp), on one thread, or, for a call whose blocks are too few to
// give every thread one, each class's rows cut into cuts searched on every core at once
// (the spread scan), whose candidates reduce to the class's nearest row.

#include <memory>

#include "core/interruption.hpp"
#include "search/search_strategy.hpp"

namespace vantrel {

// The fused scan over the store's rows (kept with their half norms, or not: compact); its
// find_spread is the spread scan. Where the variant prescreens and the budget allows, it keeps
// the rows' bytes (rounded_values.hpp). options: the interruption, the build's threads, the
// side budget.
std::unique_ptr<SearchStrategy> make_fused_scan(const RowStore& store, const KernelVariant& kernels,
                                                const SearchOptions& options);

}  // namespace vantrel
