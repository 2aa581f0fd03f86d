/*
 * Runs the sampling pipeline for one Python call and returns the found points' columns as a tuple.
 * The C entry passes its arguments through an exception guard to call_boundary, which binds them,
 * computes the columns with the interpreter lock released, then takes the closing steps that need
 * the lock: last progress call, shortfall warning, tuple. A null result at any step ends the call.
 */
#include "explore/boundary.hpp"

#include <optional>
#include <utility>

#include "explore/progress.hpp"
#include "explore/record.hpp"
#include "python/call.hpp"
#include "python/fault.hpp"
#include "python/ridgewalk.hpp"
#include "sampling/pipeline.hpp"

namespace vantrel::explore {
namespace {

PyObject* call_boundary(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "boundary() takes its progress callback first");
        return nullptr;
    }
    ProgressCallback progress(args[0]);
    // Keyword values follow the positional ones in args, and (args + 1) + (nargs - 1) still points
    // at them.
    std::optional<python::PreparedCall> call = python::prepare_call(args + 1, nargs - 1, kwnames);
    if (!call) return nullptr;
    const SamplingOptions& options = call->options;
    // Read now, because the released stage moves call->prepared away and still needs d afterwards.
    const std::uint64_t d = call->prepared.rows.d;

    // Everything up to the record's columns with the lock released.
    Expected<BoundaryColumns> columns = python::run_released(
        [&](const Interruption* interruption) -> Expected<BoundaryColumns> {
            Expected<MappedSample> mapped =
                sample_prepared(std::move(call->prepared), options, interruption, true);
            if (!mapped) return mapped.error();
            return boundary_columns(std::move(mapped).value(), d);
        },
        progress.sink(), progress.context());
    if (!columns) return python::set_value_error(columns.error().message);

    if (!progress.finish(final_progress(columns.value(), options.sparse, options.n_points)))
        return nullptr;
    const std::uint64_t found = columns.value().k;
    if (options.sparse && found < options.n_points && !python::warn_shortfall(found, options))
        return nullptr;
    return boundary_tuple(std::move(columns).value(), options.sparse);
}

PyObject* boundary(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames) noexcept {
    return python::guard_boundary<PyObject*>(nullptr, [&] {
        return call_boundary(args, PyVectorcall_NARGS(nargsf), kwnames);
    });
}

// The function takes four arguments, unlike a PyCFunction; the flags make Python call it by its
// real signature, so they must match it.
PyMethodDef boundary_def = {
    .ml_name = "boundary",
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(boundary)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = nullptr,
};

}  // namespace

PyMethodDef* boundary_definition() noexcept { return &boundary_def; }

}  // namespace vantrel::explore
