#pragma once

// Stored and real values of quantised layers, for the tests' expectations,
// and the file computed on stored input values by the evaluator of model
// files (kit/computed_layers.h). A layer reads its inputs' real values
// ((stored - zero) x scale) and stores its result with its own parameters
// (round half away from zero, clamped to its type).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kit/computed_layers.h"
#include "kit/vyn_reader.h"

namespace bryndal::testkit {

struct LayerQuant {
  double scale = 1.0;
  double zero = 0.0;
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  bool quantised = false;
};

inline LayerQuant quant_of(const vynx::LayerT& layer) {
  LayerQuant quant;
  if (layer.scale.empty() || layer.zero.empty()) return quant;
  quant.quantised = true;
  quant.scale = layer.scale.front();
  quant.zero = layer.zero.front();
  const vynx::Datatype type = layer.datatype.has_value() ? *layer.datatype : vynx::Datatype::I8;
  switch (type) {
    case vynx::Datatype::U8: quant.low = 0, quant.high = 255; break;
    case vynx::Datatype::I16: quant.low = -32768, quant.high = 32767; break;
    default: quant.low = -128, quant.high = 127; break;
  }
  return quant;
}

inline double real_of(const LayerQuant& quant, double stored) {
  return quant.quantised ? (stored - quant.zero) * quant.scale : stored;
}

inline double stored_of(const LayerQuant& quant, double real) {
  if (!quant.quantised) return real;
  return std::clamp(std::round(real / quant.scale) + quant.zero, quant.low, quant.high);
}

// The first number of a parameter, whichever data vector holds it.
inline double first_number(const vynx::TensorT& tensor) {
  if (!tensor.data_i16.empty()) return tensor.data_i16.front();
  if (!tensor.data_f32.empty()) return tensor.data_f32.front();
  if (!tensor.data_i32.empty()) return tensor.data_i32.front();
  if (!tensor.data_i8.empty()) return tensor.data_i8.front();
  ADD_FAILURE() << "parameter " << tensor.name << " holds no number";
  return 0;
}

inline std::vector<std::int32_t> list_param(const vynx::LayerT& layer, const char* name) {
  const vynx::TensorT* param = VynFile::param(layer, name);
  if (!param) ADD_FAILURE() << "layer " << layer.name << " has no parameter " << name;
  return param ? param->shape : std::vector<std::int32_t>{};
}

inline std::size_t element_count(const std::vector<std::int32_t>& shape) {
  std::size_t count = 1;
  for (const std::int32_t extent : shape) count *= static_cast<std::size_t>(extent);
  return count;
}

// Row-major strides of a shape.
inline std::vector<std::size_t> strides_of(const std::vector<std::int32_t>& shape) {
  std::vector<std::size_t> strides(shape.size(), 1);
  for (std::size_t d = shape.size(); d-- > 1;)
    strides[d - 1] = strides[d] * static_cast<std::size_t>(shape[d]);
  return strides;
}

// The real values of the named layer when the file is computed.
// The file is computed on the stored values of its first layer, an input,
// by the evaluator of model files.
inline std::vector<double> computed_reals(const VynFile& file, const std::vector<double>& input,
                                          const std::string& name) {
  const std::optional<Array> values = computed_from_stored(file, input, name);
  return values ? values->v : std::vector<double>{};
}

}  // namespace bryndal::testkit
