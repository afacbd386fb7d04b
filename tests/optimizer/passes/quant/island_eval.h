#pragma once

// A small evaluator of the graphs these tests build, so that a rewrite can
// be checked by its numbers: a graph and its rewritten form must deliver the
// same outputs. It computes what the runtime computes for a layer: the real
// values of the inputs (stored values read with their producer's scale and
// zero point), the operation on them, and for a quantised node the result
// requantised with its own parameters (round half away from zero, clamped
// to the element type). A float32 node computes in float32, so that an
// overflow shows as it would on the device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bryndal/optimizer.h"

namespace bryndal::island_eval {

struct Result {
  Ints shape;
  std::vector<double> real;
  std::vector<std::int64_t> stored;  // empty for a float node
};

using Results = std::map<std::string, Result>;

struct Affine {
  double scale;
  std::int64_t zero;
  double low;
  double high;
};

inline bool quantised(const NodeAttributes& record) {
  const Value* type = record.find("datatype");
  return type && std::holds_alternative<DType>(*type) && is_integer(std::get<DType>(*type)) &&
         record.has_value("quant_scale") && record.has_value("zero_point");
}

inline Affine affine_of(const NodeAttributes& record) {
  const Tensor& scale = record.tensor("quant_scale");
  const Tensor& zero = record.tensor("zero_point");
  EXPECT_EQ(scale.size(), 1) << "the evaluator takes one scale per tensor";
  double low = 0;
  double high = 0;
  switch (record.datatype()) {
    case DType::int8: low = -128; high = 127; break;
    case DType::uint8: low = 0; high = 255; break;
    case DType::int16: low = -32768; high = 32767; break;
    default: low = -2147483648.0; high = 2147483647.0;
  }
  return {scale.item_double(0), zero.as_int64s().at(0), low, high};
}

inline double element(const Result& r, std::size_t i) {
  return r.real.size() == 1 ? r.real[0] : r.real.at(i);
}

inline std::size_t count_of(const Ints& shape) {
  std::size_t n = 1;
  for (std::int64_t d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// NHWC windows; `head` rows and columns of padding before the data, which a
// max ignores and an average leaves out of its count.
inline std::vector<double> pool(const NodeAttributes& record, const Result& in, bool average) {
  const Ints& size = record.ints("size");
  const Ints& stride = record.ints("stride");
  const Ints head = record.has("head") ? record.ints("head") : Ints{0, 0, 0, 0};
  const Ints& out = record.output_shape();
  const std::int64_t h = in.shape[1], w = in.shape[2], c = in.shape[3];
  std::vector<double> result;
  for (std::int64_t n = 0; n < out[0]; ++n)
    for (std::int64_t y = 0; y < out[1]; ++y)
      for (std::int64_t x = 0; x < out[2]; ++x)
        for (std::int64_t k = 0; k < c; ++k) {
          double acc = average ? 0.0 : -INFINITY;
          int counted = 0;
          for (std::int64_t dy = 0; dy < size[1]; ++dy)
            for (std::int64_t dx = 0; dx < size[2]; ++dx) {
              const std::int64_t iy = y * stride[1] + dy - head[1];
              const std::int64_t ix = x * stride[2] + dx - head[2];
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              const double v = in.real.at(static_cast<std::size_t>(((n * h + iy) * w + ix) * c + k));
              acc = average ? acc + v : std::max(acc, v);
              ++counted;
            }
          result.push_back(average ? acc / counted : acc);
        }
  return result;
}

// `inputs` gives the stored values of each quantised graph input (the real
// values of a float one).
inline Results evaluate(const BryndalOptimizer& driver,
                        const std::map<std::string, std::vector<double>>& inputs) {
  const ModelGraph& graph = driver.qz_nx_graph;
  Results results;
  for (const std::string& name : topological_sort(graph)) {
    const NodeAttributes& record = graph.node(name);
    const std::string& op = record.op();
    const bool as_float = record.has("datatype") && record.datatype() == DType::float32;
    const auto f = [as_float](double v) { return as_float ? double(float(v)) : v; };
    const auto operand = [&](const char* key) -> const Result& {
      return results.at(record.ref(key));
    };
    Result r;
    r.shape = record.output_shape();
    const std::size_t n = count_of(r.shape);

    if (op == "external" || op == "constant") {
      const std::vector<double> given = op == "external" ? inputs.at(name)
                                                         : driver.tensor_dict.at(name).as_doubles();
      if (quantised(record)) {
        const Affine q = affine_of(record);
        for (double s : given) {
          r.stored.push_back(static_cast<std::int64_t>(s));
          r.real.push_back((s - q.zero) * q.scale);
        }
      } else {
        r.real = given;
      }
      results[name] = r;
      continue;
    }
    if (op == "dequant" || op == "quant" || op == "reshape") {
      r.real = results.at(record.ref(op == "reshape" ? "input" : "x")).real;
    } else if (op == "max_pool" || op == "avg_pool") {
      r.real = pool(record, operand("input"), op == "avg_pool");
    } else if (op == "exp" || op == "sigmoid") {
      for (std::size_t i = 0; i < n; ++i) {
        const double v = f(element(operand("x"), i));
        if (as_float) {
          const float e = std::exp(float(op == "exp" ? v : -v));
          r.real.push_back(op == "exp" ? e : 1.0f / (1.0f + e));
        } else {
          r.real.push_back(op == "exp" ? std::exp(v) : 1.0 / (1.0 + std::exp(-v)));
        }
      }
    } else if (op == "add" || op == "mul" || op == "div") {
      for (std::size_t i = 0; i < n; ++i) {
        const double a = f(element(operand("x"), i));
        const double b = f(element(operand("y"), i));
        if (as_float) {
          const float x = float(a), y = float(b);
          r.real.push_back(op == "add" ? x + y : op == "mul" ? x * y : x / y);
        } else {
          r.real.push_back(op == "add" ? a + b : op == "mul" ? a * b : a / b);
        }
      }
    } else {
      ADD_FAILURE() << "the evaluator has no operation " << op << " (node " << name << ")";
      return results;
    }
    if (quantised(record)) {
      const Affine q = affine_of(record);
      for (double& v : r.real) {
        const double stored = std::clamp(std::round(v / q.scale) + double(q.zero), q.low, q.high);
        r.stored.push_back(static_cast<std::int64_t>(stored));
        v = (stored - double(q.zero)) * q.scale;
      }
    } else {
      for (double& v : r.real) v = f(v);
    }
    results[name] = r;
  }
  return results;
}

// The stored values of every model output, in the order of orig_outputs.
inline std::vector<std::vector<std::int64_t>> stored_outputs(
    const BryndalOptimizer& driver, const std::map<std::string, std::vector<double>>& inputs) {
  const Results results = evaluate(driver, inputs);
  std::vector<std::vector<std::int64_t>> outputs;
  for (const std::string& name : driver.orig_outputs) outputs.push_back(results.at(name).stored);
  return outputs;
}

}  // namespace bryndal::island_eval
