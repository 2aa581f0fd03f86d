#pragma once
// The driver's side of a call over rows held in parts: the call's arguments and checks, its
// scale, and the samplers run with a search whose rounds a Python function answers.

#include "python/python.hpp"

namespace vantrel::shard {

// The driver functions, for the module's method table (ends with the sentinel).
PyMethodDef* driver_methods() noexcept;

}  // namespace vantrel::shard
