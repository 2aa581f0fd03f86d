#pragma once
// How a search goes over its row store for a block of queries: the fused scan, a k-d tree per
// class, one tree shared by a few classes, or the scan spread over every core. Each strategy
// reads the one RowStore it was made for, and hands each query's classes to that query's
// PairKeeper, so every strategy gives the same records.

#include <cstdint>
#include <memory>
#include <span>

#include "search/pair_keeper.hpp"
#include "search/search.hpp"

namespace vantrel {

class RowStore;
struct KernelVariant;

class SearchStrategy {
public:
    virtual ~SearchStrategy() = default;

    virtual SearchPath path() const = 0;

    // Searches every keeper's query (at most NearestSearch::MAX_QUERIES), on this thread.
    virtual void find(std::span<PairKeeper> block) const = 0;

    // The same, the one block's work spread over the thread pool; by default its queries.
    virtual void find_spread(std::span<PairKeeper> block) const;

    // The tasks of a find_spread call that hold work each; by default the pool's threads.
    virtual std::uint64_t spread_tasks() const;
};

// The strategy for the store's path, built over it (the trees take its rows into their order;
// the store must outlive the strategy).
std::unique_ptr<SearchStrategy> make_strategy(RowStore& store, const SearchOptions& options,
                                              const KernelVariant& kernels);

}  // namespace vantrel
