#pragma once
// The parts' side of a call over rows held in parts: a part's column bounds, its rows
// prepared and searched, its identity hashes, its rows read back, and the merge of answers.

#include "python/python.hpp"

namespace vantrel::shard {

// The part functions, for the module's method table (ends with the sentinel).
PyMethodDef* part_methods() noexcept;

}  // namespace vantrel::shard
