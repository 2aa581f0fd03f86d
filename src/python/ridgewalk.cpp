/*
 * Runs one ridgewalk call from Python arguments to a list of rows, and supplies the method table
 * entry through which the interpreter reaches it. Arguments are bound and the data prepared with
 * the interpreter lock held, sampling runs with it released, and the warning and the result list
 * are made once it is back. A failure in between ends the call with null and a Python exception
 * set, while C++ exceptions travel up to the boundary in the entry function.
 */
#include "python/ridgewalk.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "preparation/prepare.hpp"
#include "python/call.hpp"
#include "python/fault.hpp"
#include "python/result.hpp"
#include "sampling/pipeline.hpp"

namespace vantrel::python {
namespace {

// The first block is CPython's signature line: it becomes __text_signature__, the rest
// after the blank line becomes __doc__.
constexpr const char* DOC =
    "ridgewalk(data, y, n_points=1000, max_iter=100, tol=1e-6, sparse=True, parallel=True, "
    "seed=None, *, batch_size=256, max_batches=20)\n"
    "--\n"
    "\n"
    "Decision Boundary Sampling.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : np.ndarray, shape (n, d)\n"
    "    The dataset, float32 or float64. Computed internally in float32.\n"
    "y : list[int] or np.ndarray\n"
    "    Class labels per data point, length n.\n"
    "n_points : int, default 1000\n"
    "    Number of boundary points to request.\n"
    "max_iter : int, default 100\n"
    "    Maximum number of iterations.\n"
    "tol : float, default 1e-6\n"
    "    Per-point convergence threshold on squared displacement.\n"
    "sparse : bool, default True\n"
    "    If True, sample in batches until n_points distinct neighboring data\n"
    "    pairs are found or max_batches is reached.\n"
    "parallel : bool, default True\n"
    "    If True, run the per-point projection on the data-parallel thread pool.\n"
    "seed : int or None, default None\n"
    "    Random seed for reproducibility. If None, uses entropy.\n"
    "batch_size : int, default 256\n"
    "    Maximum number of query points in each sparse batch.\n"
    "max_batches : int, default 20\n"
    "    Hard limit on sparse batches.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "list[list[float]]\n"
    "    Sampled boundary points, each of length d. With sparse=True, the\n"
    "    result can be shorter than n_points when max_batches is reached.";

PyObject* call_ridgewalk(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::optional<PreparedCall> call = prepare_call(args, nargs, kwnames);
    if (!call) return nullptr;
    const SamplingOptions& options = call->options;
    // Read before sampling, which moves the prepared data away; the row width is still needed to
    // split the flat buffer.
    const std::uint64_t d = call->prepared.rows.d;

    // Set up, sample and map back with the lock released: the points in input coordinates
    // (rows of d values).
    Expected<MappedSample> sampled = run_released([&](const Interruption* interruption) {
        // Runs without the interpreter lock, so nothing here may touch a Python object. The move
        // gives up call->prepared, which must not be read afterwards; options stays valid because
        // call outlives the stage.
        return sample_prepared(std::move(call->prepared), options, interruption);
    });
    if (!sampled) return set_value_error(sampled.error().message);
    const std::vector<double> values = std::move(sampled.value().points);

    const std::uint64_t found = values.size() / d;
    // Only a sparse call can warn: 1500 values with d = 3 make 500 points, short of a requested
    // 1000. If a warning filter raises, its exception is the outcome and no list is built.
    if (options.sparse && found < options.n_points && !warn_shortfall(found, options)) {
        return nullptr;
    }
    // The lock is held again here, so this poll checks signals directly instead of taking the lock
    // back first.
    const Interruption interruption(&signal_handler_raised_now, nullptr);
    return build_result(values, d, &interruption);
}

PyObject* ridgewalk(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames) noexcept {
    // The interpreter's C code cannot unwind C++ exceptions, so none may leave this function.
    return guard_boundary<PyObject*>(nullptr, [&] {
        return call_ridgewalk(args, PyVectorcall_NARGS(nargsf), kwnames);
    });
}

// The flags tell CPython the function's real signature, which the cast hides; they must change
// together.
PyMethodDef ridgewalk_def = {
    .ml_name = "ridgewalk",
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ridgewalk)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = DOC,
};

}  // namespace

PyMethodDef* ridgewalk_definition() noexcept { return &ridgewalk_def; }

bool warn_shortfall(std::uint64_t found, const SamplingOptions& options) {
    const std::string message = "requested " + std::to_string(options.n_points) +
                                " distinct boundary points, but found " +
                                std::to_string(found) + " before reaching max_batches=" +
                                std::to_string(options.max_batches);
    // Stack level 1 attributes the warning to the Python line that called ridgewalk, since a C
    // function has no Python frame.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0;
}

}  // namespace vantrel::python
