#pragma once

// A small evaluator of quantised model files for the pad tests: input, pad
// and pooling layers, computed as the file says. Every layer reads its
// inputs' real values ((stored - zero) x scale, with the producer's own
// parameters) and stores its result with its own parameters (round half
// away from zero, clamped to its type). A pad's "value" is a stored value of
// the pad layer itself. Header-only: only the conversion test binaries use
// it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kit/vyn_reader.h"

namespace bryndal::testkit {

struct StoredLayer {
  std::vector<std::int32_t> shape;
  std::vector<double> stored;
};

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

// Real values of a pad layer: the fill everywhere, the input's values
// shifted by `head`.
inline std::vector<double> padded_reals(const vynx::LayerT& layer, const StoredLayer& input,
                                        const LayerQuant& input_quant) {
  const LayerQuant own = quant_of(layer);
  const vynx::TensorT* value = VynFile::param(layer, "value");
  const double fill = value ? real_of(own, first_number(*value)) : 0.0;
  std::vector<double> out(element_count(layer.shape), fill);
  const std::vector<std::int32_t> head = list_param(layer, "head");
  const std::vector<std::size_t> in_strides = strides_of(input.shape);
  const std::vector<std::size_t> out_strides = strides_of(layer.shape);
  for (std::size_t flat = 0; flat < input.stored.size(); ++flat) {
    std::size_t target = 0;
    for (std::size_t d = 0; d < input.shape.size(); ++d) {
      const std::size_t coordinate =
          flat / in_strides[d] % static_cast<std::size_t>(input.shape[d]);
      target += (coordinate + static_cast<std::size_t>(head.at(d))) * out_strides[d];
    }
    out.at(target) = real_of(input_quant, input.stored[flat]);
  }
  return out;
}

// Real values of an NHWC pooling layer: a maximum ignores its padding, an
// average leaves it out of its count.
inline std::vector<double> pooled_reals(const vynx::LayerT& layer, const StoredLayer& input,
                                        const LayerQuant& input_quant) {
  const vynx::TensorT* kind = VynFile::param(layer, "pooling");
  const bool maximum = kind && !kind->data_str.empty() && kind->data_str.front() == "MAXIMUM";
  const std::vector<std::int32_t> size = list_param(layer, "ksize");
  const std::vector<std::int32_t> step = list_param(layer, "strides");
  const std::vector<std::int32_t> head = list_param(layer, "head");
  const auto& in = input.shape;
  const auto& out_shape = layer.shape;
  std::vector<double> out;
  for (std::int32_t n = 0; n < out_shape[0]; ++n)
    for (std::int32_t y = 0; y < out_shape[1]; ++y)
      for (std::int32_t x = 0; x < out_shape[2]; ++x)
        for (std::int32_t c = 0; c < out_shape[3]; ++c) {
          double best = -std::numeric_limits<double>::infinity();
          double sum = 0;
          int cells = 0;
          for (std::int32_t i = 0; i < size[1]; ++i)
            for (std::int32_t j = 0; j < size[2]; ++j) {
              const std::int32_t sy = y * step[1] + i - head[1];
              const std::int32_t sx = x * step[2] + j - head[2];
              if (sy < 0 || sx < 0 || sy >= in[1] || sx >= in[2]) continue;
              const auto at = static_cast<std::size_t>(((n * in[1] + sy) * in[2] + sx) * in[3] + c);
              const double real = real_of(input_quant, input.stored[at]);
              best = std::max(best, real);
              sum += real;
              ++cells;
            }
          out.push_back(maximum ? best : sum / cells);
        }
  return out;
}

// Computes the file on the stored input values of its first layer and
// returns every layer's stored result, in file order.
inline std::vector<StoredLayer> compute_stored(const VynFile& file,
                                               const std::vector<double>& input) {
  std::vector<StoredLayer> done;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::LayerT& layer = file.layer(i);
    const LayerQuant own = quant_of(layer);
    std::vector<double> reals;
    if (layer.type == vynx::Op::input) {
      done.push_back({layer.shape, input});
      continue;
    }
    const StoredLayer& source = done.at(layer.inputs.at(0));
    const LayerQuant source_quant = quant_of(file.layer(layer.inputs.at(0)));
    if (layer.type == vynx::Op::pad) {
      reals = padded_reals(layer, source, source_quant);
    } else if (layer.type == vynx::Op::pool2d) {
      reals = pooled_reals(layer, source, source_quant);
    } else {
      ADD_FAILURE() << "layer " << layer.name << " is not computed here";
      reals.assign(element_count(layer.shape), 0.0);
    }
    StoredLayer result{layer.shape, {}};
    for (const double real : reals) result.stored.push_back(stored_of(own, real));
    done.push_back(std::move(result));
  }
  return done;
}

// The real values of the named layer when the file is computed.
inline std::vector<double> computed_reals(const VynFile& file, const std::vector<double>& input,
                                          const std::string& name) {
  const std::vector<StoredLayer> layers = compute_stored(file, input);
  const auto index = file.layer_index(name);
  if (!index) {
    ADD_FAILURE() << "no layer " << name;
    return {};
  }
  const LayerQuant quant = quant_of(file.layer(*index));
  std::vector<double> reals;
  for (const double stored : layers.at(*index).stored) reals.push_back(real_of(quant, stored));
  return reals;
}

}  // namespace bryndal::testkit
