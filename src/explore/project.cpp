/*
 * Runs the engine from start points given by the caller and returns one record per start.
 * call_project converts and checks the arguments, prepares the data, and normalises the starts
 * with the scaling that preparation produced, so that order is fixed. The projection then runs
 * with the interpreter lock released, consuming both the prepared data and the starts, and the
 * tuple is built once the lock is held again.
 */
#include "explore/project.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "explore/progress.hpp"
#include "explore/record.hpp"
#include "preparation/starts.hpp"
#include "python/arguments.hpp"
#include "python/call.hpp"
#include "python/entry.hpp"
#include "python/fault.hpp"
#include "sampling/pipeline.hpp"

namespace vantrel::explore {
namespace {

// Indexes into the positional arguments; the order is the package's calling order, and COUNT,
// last, is the number required.
enum Argument : Py_ssize_t { PROGRESS, DATA, Y, STARTS, MAX_ITER, TOL, PARALLEL, MOVABLE, COUNT };

// The converted arguments but the arrays.
bool convert_scalars(PyObject* const* args, std::vector<std::uint32_t>& classes,
                     SamplingOptions& options) {
    // Stops at the first argument that fails to convert, leaving that one's exception set.
    return python::convert_parameter(args[Y], "y", classes) &&
           python::convert_parameter(args[MAX_ITER], "max_iter", options.max_iter) &&
           python::convert_parameter(args[TOL], "tol", options.tol) &&
           python::convert_parameter(args[PARALLEL], "parallel", options.parallel);
}

// The mask as the package hands it over: None (every column moves) or bytes of 0/1 flags.
bool convert_movable(PyObject* value, std::vector<std::uint8_t>& movable) {
    // Leaves movable empty, which stands for every column moving.
    if (value == Py_None) return true;
    char* bytes = nullptr;
    Py_ssize_t length = 0;
    // Asking for the length as well lets the bytes hold zeros: a flag of 0 is a null byte, which
    // would otherwise be refused as the end of a string.
    if (PyBytes_AsStringAndSize(value, &bytes, &length) < 0) return false;
    movable.assign(bytes, bytes + length);
    return true;
}

// The starts normalised as the data was, with the lock held (they are read from the array).
Expected<Starts> normalize(const python::ArrayView& starts, const Normalisation& normalisation,
                           std::vector<std::uint8_t> movable) {
    return std::visit(
        [&](const auto& view) -> Expected<Starts> {
            // Both branches must compile for every alternative of the variant, so the empty one is
            // split off at compile time. The caller has already rejected unmatched starts, so
            // reaching it is a fault in the program.
            if constexpr (std::is_same_v<std::decay_t<decltype(view)>, std::monostate>) {
                raise_fault("normalising starts that did not match an array type");
            } else {
                return normalize_starts(view, normalisation, std::move(movable));
            }
        },
        starts.view);
}

PyObject* call_project(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (!python::arity("project", nargs, COUNT)) return nullptr;
    ProgressCallback progress(args[PROGRESS]);
    std::vector<std::uint32_t> classes;
    SamplingOptions options;
    options.sparse = false;
    if (!convert_scalars(args, classes, options)) return nullptr;
    python::ArrayView data;
    if (!python::convert_data_argument(args[DATA], data)) return nullptr;
    python::ArrayView starts;
    if (!python::convert_array(args[STARTS], starts)) return nullptr;
    if (!starts.matched()) {
        PyErr_SetString(PyExc_TypeError,
                        "starts must be a two-dimensional NumPy array with dtype float32 or float64");
        return nullptr;
    }
    // Taken before data is moved into the preparation; the starts must match this column count,
    // and the result's columns are built with it.
    const std::uint64_t d = python::view_shape(data).second;
    const auto [m, columns] = python::view_shape(starts);
    if (Outcome shape = check_starts_shape(m, columns, d); !shape)
        return python::set_value_error(shape.error().message);
    std::vector<std::uint8_t> movable;
    if (!convert_movable(args[MOVABLE], movable)) return nullptr;
    // None skips the check because its empty mask has no flag per column; empty bytes also give an
    // empty mask but do go through it.
    if (args[MOVABLE] != Py_None) {
        if (Outcome mask = check_movable(movable, d); !mask)
            return python::set_value_error(mask.error().message);
    }

    // One point per start, set before the preparation reads the options: 50 starts make n_points
    // 50.
    options.n_points = m;
    Expected<PreparedData> prepared = python::prepare(std::move(data), std::move(classes), options);
    if (!prepared) return python::set_value_error(prepared.error().message);
    // The starts need the data's normalisation, so this comes before prepared is moved into the
    // released stage.
    Expected<Starts> normalised =
        normalize(starts, prepared.value().normalisation, std::move(movable));
    if (!normalised) return python::set_value_error(normalised.error().message);

    BoundaryColumns result = python::run_released(
        [&](const Interruption* interruption) {
            // Moves both captured values out, so it must run only once; d was copied out
            // beforehand.
            return boundary_columns(project_prepared(std::move(prepared).value(),
                                                     std::move(normalised).value(), options,
                                                     interruption),
                                    d);
        },
        progress.sink(), progress.context());
    // The final count is read from result, which the next line moves away. A callback that raises
    // here discards the finished result.
    if (!progress.finish(final_progress(result, false, m))) return nullptr;
    return boundary_tuple(std::move(result), false);
}

}  // namespace

PyMethodDef project_method() { return python::fast_method<call_project>("project"); }

}  // namespace vantrel::explore
