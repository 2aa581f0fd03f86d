#pragma once
// The options of one ridgewalk call, under the names and with the defaults of its
// parameters. The entry fills them once; the samplers read them from here. Free of Python
// headers, so that the hand-off to the samplers can use it without the interpreter.

#include <cstdint>
#include <optional>

namespace vantrel {

struct SamplingOptions {
    std::uint64_t n_points = 1000;  // dense: points returned; sparse: distinct pairs wanted
    std::uint64_t max_iter = 100;   // iteration limit of each engine run
    double tol = 1e-6;              // convergence threshold, in input units (squared)
    bool sparse = true;
    bool parallel = true;           // per-point work on the thread pool
    std::optional<std::uint64_t> seed;
    std::uint64_t batch_size = 256;  // sparse only: start points per batch at most
    std::uint64_t max_batches = 20;  // sparse only: batches at most
};

}  // namespace vantrel
