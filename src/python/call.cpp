/*
 * Takes a call from its raw Python arguments to prepared data, and supplies the polls that let
 * long work notice signals. Arguments are parsed first, then the counts are checked, the data is
 * viewed and the preparation runs; each step starts only if the one before succeeded. Failures
 * reported as values become ValueErrors here.
 */
#include "python/call.hpp"

#include <type_traits>
#include <variant>

#include "core/errors.hpp"
#include "python/data_message.hpp"

namespace vantrel::python {

// PyErr_CheckSignals runs the pending Python handlers; true means that one raised, and its
// exception stays pending for the caller.
bool signal_handler_raised_now(void* /*context*/) { return PyErr_CheckSignals() != 0; }

PyObject* set_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

// convert_array reports a mismatch as success with an empty view, which becomes the TypeError
// here.
bool convert_data_argument(PyObject* data, ArrayView& out) {
    if (!convert_array(data, out)) return false;
    if (out.matched()) return true;
    PyErr_SetString(PyExc_TypeError, DATA_TYPE_ERROR);
    return false;
}

std::pair<std::uint64_t, std::uint64_t> view_shape(const ArrayView& array) {
    return std::visit(
        [](const auto& view) -> std::pair<std::uint64_t, std::uint64_t> {
            if constexpr (std::is_same_v<std::decay_t<decltype(view)>, std::monostate>) {
                // Reached only if the caller skipped the matched() test.
                raise_fault("the shape of data that did not match an array type");
            } else {
                return {view.n, view.d};
            }
        },
        array.view);
}

// Owning `array` by value keeps the viewed memory alive until prepare_data returns.
Expected<PreparedData> prepare(ArrayView array, std::vector<std::uint32_t> classes,
                               const SamplingOptions& options) {
    const Interruption interruption(&signal_handler_raised_now, nullptr);
    return std::visit(
        [&](const auto& view) -> Expected<PreparedData> {
            if constexpr (std::is_same_v<std::decay_t<decltype(view)>, std::monostate>) {
                raise_fault("preparing data that did not match an array type");
            } else {
                return prepare_data(view, std::move(classes), options, &interruption);
            }
        },
        array.view);
}

std::optional<PreparedCall> prepare_call(PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    CallArguments call;
    if (!parse_arguments(args, nargs, kwnames, call)) return std::nullopt;
    // The counts come before any complaint about the data.
    if (Outcome counts = check_counts(call.options); !counts) {
        set_value_error(counts.error().message);
        return std::nullopt;
    }
    ArrayView array;
    if (!convert_data_argument(call.data, array)) return std::nullopt;
    Expected<PreparedData> prepared = prepare(std::move(array), std::move(call.classes), call.options);
    if (!prepared) {
        set_value_error(prepared.error().message);
        return std::nullopt;
    }
    return PreparedCall{.options = call.options, .prepared = std::move(prepared).value()};
}

// True asks the work to stop: either a signal handler raised, or the sink returned false. Signals
// come first, so the sink is not called with a handler's exception pending. Without a sink or a
// token only signals are polled.
bool ReleasedPoll::poll(void* self) {
    auto& state = *static_cast<ReleasedPoll*>(self);
    return state.released->with_lock([&] {
        if (PyErr_CheckSignals() != 0) return true;
        return state.sink != nullptr && state.token != nullptr &&
               !state.sink(state.context, state.token->progress());
    });
}

}  // namespace vantrel::python
