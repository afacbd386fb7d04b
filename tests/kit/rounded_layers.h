#pragma once

// An evaluator of the element-wise layers of a written file that rounds
// every result to float32, as a runtime of float32 layers computes it, so
// that a test can tell an exact lowering from one that is merely close.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "kit/file_values.h"
#include "kit/float_layers.h"

namespace bryndal::testkit {

// Computes `wanted` of the file from float32 inputs given by name; every
// input, constant and intermediate value is a float32 number.
inline Values rounded_values(const VynFile& file, const std::map<std::string, Values>& inputs,
                             const std::string& wanted) {
  const auto compute_layer = [](const vynx::LayerT& layer, const auto& in, Array& out) {
    const auto f = [](double v) { return static_cast<float>(v); };
    const I32s& shape = layer.shape;
    const auto unary = [&](auto g) {
      for (std::size_t k = 0; k < out.v.size(); ++k)
        out.v[k] = g(f(broadcast_at(in(0), coordinates(k, shape))));
      return true;
    };
    const auto binary = [&](auto g) {
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        const auto at = coordinates(k, shape);
        out.v[k] = g(f(broadcast_at(in(0), at)), f(broadcast_at(in(1), at)));
      }
      return true;
    };
    switch (layer.type) {
      case vynx::Op::relu:
        return unary([](float v) { return v > 0.0f ? v : 0.0f; });
      case vynx::Op::relu6:
        return unary([](float v) { return std::min(v > 0.0f ? v : 0.0f, 6.0f); });
      case vynx::Op::neg:
        return unary([](float v) { return -v; });
      case vynx::Op::add:
        return binary([](float a, float b) { return a + b; });
      case vynx::Op::subtract:
        return binary([](float a, float b) { return a - b; });
      case vynx::Op::multiply:
        return binary([](float a, float b) { return a * b; });
      case vynx::Op::divide:
        return binary([](float a, float b) { return a / b; });
      default:
        return false;
    }
  };
  const auto input_of = [&](const vynx::LayerT& layer) {
    Values v = inputs.at(layer.name);
    for (double& x : v) x = static_cast<float>(x);
    return v;
  };
  return compute_layers(file, wanted, input_of, compute_layer).v;
}

}  // namespace bryndal::testkit
