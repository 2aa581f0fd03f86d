/*
 * Turns a finished sample into the pieces of a Python result in two stages. The first checks that
 * the parallel buffers agree in length, converts indices and iteration counts to signed types, and
 * moves the remaining buffers along uncopied. The second creates Python objects, so it needs the
 * interpreter lock, and hands each column over to its own array before packing them into a tuple.
 * Progress is read from the counts gathered in the first stage.
 */
#include "explore/record.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/checked.hpp"
#include "python/arrays.hpp"
#include "python/owned_ref.hpp"

namespace vantrel::explore {
namespace {

std::int64_t row_index(std::uint64_t index) {
    // Tested before the range check, so the no-pair marker becomes -1 instead of being judged as a
    // row number.
    if (index == NO_PAIR.lo) return -1;
    if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        raise_fault("row index beyond the signed 64-bit range");
    return static_cast<std::int64_t>(index);
}

}  // namespace

BoundaryColumns boundary_columns(MappedSample mapped, std::uint64_t d) {
    Sampled& sampled = mapped.sampled;
    const std::uint64_t k = sampled.pairs.size();
    // The loop below indexes these buffers without bounds checks, so a mismatch must raise a fault
    // here.
    check_length(mapped.points.size(), checked_mul(k, d), "mapped points");
    check_length(mapped.distances.size(), k, "distances");
    check_length(sampled.converged.size(), k, "converged flags");
    check_length(sampled.iterations.size(), k, "iterations");
    std::vector<std::int64_t> pairs = make_buffer<std::int64_t>(checked_mul(k, 2));
    std::vector<std::int32_t> iterations = make_buffer<std::int32_t>(k);
    constexpr std::uint64_t most = std::numeric_limits<std::int32_t>::max();
    std::uint64_t converged = 0;
    for (std::uint64_t i = 0; i < k; ++i) {
        // Pair i fills slots 2i and 2i + 1; pair 3 lands in 6 and 7.
        pairs[2 * i] = row_index(sampled.pairs[i].lo);
        pairs[2 * i + 1] = row_index(sampled.pairs[i].hi);
        // Clamped before narrowing: a count of 2147483648 is stored as 2147483647 rather than
        // wrapping negative.
        iterations[i] = static_cast<std::int32_t>(std::min(sampled.iterations[i], most));
        converged += sampled.converged[i] != 0;
    }
    return BoundaryColumns{.k = k,
                           .d = d,
                           .points = std::move(mapped.points),
                           .pairs = std::move(pairs),
                           .converged = std::move(sampled.converged),
                           .iterations = std::move(iterations),
                           .distances = std::move(mapped.distances),
                           .batches = sampled.batches,
                           .converged_count = converged};
}

Interruption::Progress final_progress(const BoundaryColumns& columns, bool sparse,
                                      std::uint64_t n_points) {
    return Interruption::Progress{.done = sparse ? columns.k : columns.converged_count,
                                  .total = n_points};
}

PyObject* boundary_tuple(BoundaryColumns columns, bool sparse) {
    using python::OwnedRef;
    const std::uint64_t k = columns.k;
    OwnedRef points(python::array_of(std::move(columns.points), k, columns.d));
    if (!points) return nullptr;
    OwnedRef pairs(python::array_of(std::move(columns.pairs), k, 2));
    if (!pairs) return nullptr;
    OwnedRef converged(python::flag_array(std::move(columns.converged)));
    if (!converged) return nullptr;
    OwnedRef iterations(python::array_of(std::move(columns.iterations), k, 0));
    if (!iterations) return nullptr;
    OwnedRef distances(python::array_of(std::move(columns.distances), k, 0));
    if (!distances) return nullptr;
    // None gets a new reference so that both branches give OwnedRef one it may release.
    OwnedRef batches(sparse ? PyLong_FromUnsignedLongLong(columns.batches) : Py_NewRef(Py_None));
    if (!batches) return nullptr;
    // PyTuple_Pack takes its own references, so the tuple keeps the arrays alive after these
    // locals go.
    return PyTuple_Pack(6, points.get(), pairs.get(), converged.get(), iterations.get(),
                        distances.get(), batches.get());
}

}  // namespace vantrel::explore
