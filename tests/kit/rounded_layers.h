#pragma once

// The layers of a written file computed as a runtime of float32 layers
// computes them, so that a test can tell an exact lowering from one that is
// merely close: the evaluator of model files computes every input,
// constant and intermediate value as a float32 number.

#include <map>
#include <string>

#include "kit/computed_layers.h"
#include "kit/file_values.h"

namespace bryndal::testkit {

// Computes `wanted` of the file from inputs given by name.
inline Values rounded_values(const VynFile& file, const std::map<std::string, Values>& inputs,
                             const std::string& wanted) {
  return computed_layer(file, inputs, wanted).value_or(Array{}).v;
}

}  // namespace bryndal::testkit
