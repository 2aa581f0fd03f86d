#pragma once
// The binding's stages of a call, for every entry that takes ridgewalk's arguments or part of
// them: the data argument's conversion, the preparation with the lock held, and the stages
// after it with the lock released, under an interruption whose poll looks at signals and,
// when asked, shows how far the call has come.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "preparation/prepare.hpp"
#include "preparation/sampling_options.hpp"
#include "python/arguments.hpp"
#include "python/arrays.hpp"
#include "python/gil.hpp"
#include "python/python.hpp"

namespace vantrel::python {

// Sets a ValueError with the text; returns null.
PyObject* set_value_error(const std::string& message);

// Converts the data argument. Returns false with a Python exception set: the TypeError of
// an object that is no two-dimensional float32 or float64 array among them.
bool convert_data_argument(PyObject* data, ArrayView& out);

// Rows and columns of a matched view.
std::pair<std::uint64_t, std::uint64_t> view_shape(const ArrayView& array);

// The poll of stages that run with the lock held: true when a signal handler raised.
bool signal_handler_raised_now(void* context);

// Validates and prepares the data with the lock held; the array reference ends with this
// function, and the classes move into the prepared data. A signal handler that raises stops
// it (Interrupted).
Expected<PreparedData> prepare(ArrayView array, std::vector<std::uint32_t> classes,
                               const SamplingOptions& options);

// A call of ridgewalk's arguments up to its preparation: the arguments bound and converted,
// the counts checked, the data converted and prepared. Returns nullopt with a Python
// exception set.
struct PreparedCall {
    SamplingOptions options;
    PreparedData prepared;
};
std::optional<PreparedCall> prepare_call(PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);

// Shown how far a released call has come, with the lock held, on the calling thread, at the
// interruption's polls. Returns false with a Python exception set to stop the call.
using ProgressSink = bool (*)(void* context, Interruption::Progress progress);

// The context of the released stages' poll.
struct ReleasedPoll {
    ReleasedGil* released;
    ProgressSink sink;  // or null
    void* context;
    const Interruption* token = nullptr;

    // Takes the lock back for the check alone: true when a signal handler or the sink raised.
    static bool poll(void* self);
};

// Runs stage(interruption) with the lock released and returns its result, which must hold no
// Python object. A signal handler (or the sink) that raises stops the stage (Interrupted),
// its exception pending. No Python object is touched until the lock is back, but by the
// signal handlers and the sink that the polls run on this thread.
template <class Stage>
auto run_released(Stage&& stage, ProgressSink sink = nullptr, void* context = nullptr) {
    ReleasedGil released;
    ReleasedPoll state{.released = &released, .sink = sink, .context = context};
    const Interruption interruption(&ReleasedPoll::poll, &state);
    state.token = &interruption;
    return stage(&interruption);
}

}  // namespace vantrel::python
