#pragma once
// The module's one function.

#include "python/python.hpp"

#include <cstdint>

#include "preparation/sampling_options.hpp"

namespace vantrel::python {

// The definition of ridgewalk, for the module's execution slot; lives for the process.
PyMethodDef* ridgewalk_definition() noexcept;

// Warns that a sparse call found `found` of its n_points pairs. Returns false with the
// warning's exception set when a filter turned it into an error.
bool warn_shortfall(std::uint64_t found, const SamplingOptions& options);

}  // namespace vantrel::python
