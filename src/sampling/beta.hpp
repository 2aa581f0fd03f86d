#pragma once
// Beta variates by Cheng's algorithms BB (both shapes > 1) and BC (otherwise), with all
// uniform variates drawn from the given source.

#include "core/random_source.hpp"

namespace vantrel {

// alpha, beta > 0; anything else is a Fault ("positive beta parameters").
double sample_beta(RandomSource& source, double alpha, double beta);

}  // namespace vantrel
