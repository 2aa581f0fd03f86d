/*
 * Finds each row's nearest neighbours in its own class and in another, and returns them as five
 * arrays with one entry per row. call_neighbours converts the arguments and prepares the data
 * under the interpreter lock, then neighbour_columns searches and converts the results with the
 * lock released, so it must not touch Python objects. neighbour_tuple turns the finished columns
 * into arrays once the lock is back.
 */
#include "explore/neighbours.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "explore/progress.hpp"
#include "preparation/prepare.hpp"
#include "python/arguments.hpp"
#include "python/arrays.hpp"
#include "python/call.hpp"
#include "python/entry.hpp"
#include "python/fault.hpp"
#include "python/owned_ref.hpp"
#include "search/leave_one_out.hpp"

namespace vantrel::explore {
namespace {

// Positions in the argument array, in the order the package passes them; COUNT must stay last, as
// it is the arity that is checked.
enum Argument : Py_ssize_t { PROGRESS, DATA, Y, PARALLEL, COUNT };

// The neighbours as the package's columns, made without the lock.
struct NeighbourColumns {
    std::vector<std::int64_t> same;
    std::vector<std::int64_t> other;
    std::vector<double> same_distance;   // the data's units, NaN for none
    std::vector<double> other_distance;  // the data's units, NaN for none
    std::vector<std::uint8_t> other_first;
};

// Row indices as the package gives them (-1 for none); the search's own are freed.
std::vector<std::int64_t> row_indices(std::vector<std::uint64_t>&& rows) {
    // Moved into a local so that the storage is freed on return; an rvalue reference alone would
    // leave it with the caller's vector.
    const std::vector<std::uint64_t> held = std::move(rows);
    std::vector<std::int64_t> out = make_buffer<std::int64_t>(held.size());
    for (std::size_t i = 0; i < held.size(); ++i)
        out[i] = held[i] == NO_ROW ? -1 : static_cast<std::int64_t>(held[i]);
    return out;
}

// Squared keys in normalised units as distances in the data's.
std::vector<double> distances(std::vector<double>&& keys, const Scale& scale) {
    std::vector<double> held = std::move(keys);
    // An infinite key means that no row was found; its root would still be infinite, so it becomes
    // NaN here. A key of 9 becomes 3, which the scale then turns into the data's units.
    for (double& key : held)
        key = std::isinf(key) ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(key);
    return denormalize_lengths(held, scale);
}

NeighbourColumns neighbour_columns(PreparedData prepared, bool parallel,
                                   const Interruption* interruption) {
    // The search takes the rows over, and frees them once searched.
    LeaveOneOut found = leave_one_out(std::move(prepared.rows),
                                      SearchOptions{.parallel = parallel, .interruption = interruption});
    // Only prepared.rows was moved from, so the normalisation is still whole; the reference is
    // good while prepared lives, to the end of this function.
    const Scale& scale = prepared.normalisation.scale;
    NeighbourColumns columns;
    columns.same = row_indices(std::move(found.same));
    columns.other = row_indices(std::move(found.other));
    columns.same_distance = distances(std::move(found.same_key), scale);
    columns.other_distance = distances(std::move(found.other_key), scale);
    columns.other_first = std::move(found.other_first);
    return columns;
}

PyObject* neighbour_tuple(NeighbourColumns columns) {
    using python::OwnedRef;
    // Taken before the first move empties columns.same; all the columns have this length.
    const std::uint64_t n = columns.same.size();
    OwnedRef same(python::array_of(std::move(columns.same), n, 0));
    if (!same) return nullptr;
    OwnedRef other(python::array_of(std::move(columns.other), n, 0));
    if (!other) return nullptr;
    OwnedRef same_distance(python::array_of(std::move(columns.same_distance), n, 0));
    if (!same_distance) return nullptr;
    OwnedRef other_distance(python::array_of(std::move(columns.other_distance), n, 0));
    if (!other_distance) return nullptr;
    OwnedRef other_first(python::flag_array(std::move(columns.other_first)));
    if (!other_first) return nullptr;
    // PyTuple_Pack takes references of its own, so the OwnedRefs keep theirs and drop them on
    // return, also when packing fails.
    return PyTuple_Pack(5, same.get(), other.get(), same_distance.get(), other_distance.get(),
                        other_first.get());
}

PyObject* call_neighbours(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (!python::arity("neighbours", nargs, COUNT)) return nullptr;
    ProgressCallback progress(args[PROGRESS]);
    std::vector<std::uint32_t> classes;
    SamplingOptions options;
    // The search needs every row's neighbours, and no points are sampled: of the options, only
    // parallel comes from the caller.
    options.sparse = false;
    if (!python::convert_parameter(args[Y], "y", classes) ||
        !python::convert_parameter(args[PARALLEL], "parallel", options.parallel))
        return nullptr;
    python::ArrayView data;
    if (!python::convert_data_argument(args[DATA], data)) return nullptr;
    // The row count is needed for the last progress call, after data has been moved into the
    // preparation.
    const std::uint64_t n = python::view_shape(data).first;
    Expected<PreparedData> prepared = python::prepare(std::move(data), std::move(classes), options);
    if (!prepared) return python::set_value_error(prepared.error().message);

    NeighbourColumns columns = python::run_released(
        [&](const Interruption* interruption) {
            // Moves out of the captured prepared, so this body can run only once.
            return neighbour_columns(std::move(prepared).value(), options.parallel, interruption);
        },
        progress.sink(), progress.context());
    if (!progress.finish(Interruption::Progress{.done = n, .total = n})) return nullptr;
    return neighbour_tuple(std::move(columns));
}

}  // namespace

PyMethodDef neighbours_method() { return python::fast_method<call_neighbours>("neighbours"); }

}  // namespace vantrel::explore
