#pragma once
// The message of data that is no two-dimensional float32 or float64 array, for every binding
// that converts data: ridgewalk's and the distributed call's.

namespace vantrel::python {

inline constexpr const char* DATA_TYPE_ERROR =
    "data must be a two-dimensional NumPy array with dtype float32 or float64";

}  // namespace vantrel::python
