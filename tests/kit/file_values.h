#pragma once

// Values read back from a written model file, for tests that compute the
// file's layers themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/vyn_reader.h"

namespace bryndal::testkit {

using I32s = std::vector<std::int32_t>;
using Values = std::vector<double>;

// An activation of the file: its shape and its values in row-major order.
struct Array {
  I32s shape;
  Values v;
};

inline std::size_t count_of(const I32s& shape) {
  std::size_t n = 1;
  for (const auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// A parameter tensor's data, whichever of the data fields holds it.
inline Values numbers_of(const vynx::TensorT& tensor) {
  if (!tensor.data_f32.empty()) return Values(tensor.data_f32.begin(), tensor.data_f32.end());
  if (!tensor.data_i32.empty()) return Values(tensor.data_i32.begin(), tensor.data_i32.end());
  if (!tensor.data_i16.empty()) return Values(tensor.data_i16.begin(), tensor.data_i16.end());
  return Values(tensor.data_i8.begin(), tensor.data_i8.end());
}

// The real value a layer's stored form gives `real`: rounded to its first
// scale and clamped to its 8-bit element type. TFLite rounds halves away
// from zero, ONNX to even (`halves_to_even`). A layer without scale holds
// the value as it is.
inline double stored_real(const vynx::LayerT& layer, double real, bool halves_to_even = false) {
  if (layer.scale.empty()) return real;
  const double scale = layer.scale.at(0);
  const double zero = layer.zero.at(0);
  const bool unsigned_type = layer.datatype == vynx::Datatype::U8;
  const double low = unsigned_type ? 0 : -128;
  const double high = unsigned_type ? 255 : 127;
  const double steps = halves_to_even ? std::nearbyint(real / scale) : std::round(real / scale);
  return (std::clamp(steps + zero, low, high) - zero) * scale;
}

// Computes every layer of the file in file order and returns the values of
// the layer `wanted`. Inputs take `input_of(layer)`, constants their stored
// data and reshapes their input's values; every other layer goes to
// `compute_layer(layer, in, out)`, with `in(k)` the values of its k-th input
// and `out` zeros of its shape, which returns false for a type it does not
// compute.
template <class InputOf, class ComputeLayer>
Array compute_layers(const VynFile& file, const std::string& wanted, InputOf input_of,
                     ComputeLayer compute_layer) {
  std::vector<Array> done;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::LayerT& layer = file.layer(i);
    auto in = [&](std::size_t k) -> const Array& { return done.at(layer.inputs.at(k)); };
    Array out{layer.shape, Values(count_of(layer.shape), 0.0)};
    if (layer.type == vynx::Op::input) {
      out.v = input_of(layer);
    } else if (layer.type == vynx::Op::constant) {
      out.v = numbers_of(*layer.params.at(0));
    } else if (layer.type == vynx::Op::reshape) {
      out.v = in(0).v;
    } else if (!compute_layer(layer, in, out)) {
      ADD_FAILURE() << "layer " << layer.name << " of type " << vynx::EnumNameOp(layer.type)
                    << " is not computed here";
    }
    EXPECT_EQ(out.v.size(), count_of(layer.shape)) << layer.name;
    if (layer.name == wanted) return out;
    done.push_back(std::move(out));
  }
  ADD_FAILURE() << "no layer " << wanted;
  return {};
}

}  // namespace bryndal::testkit
