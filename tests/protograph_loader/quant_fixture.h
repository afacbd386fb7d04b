#pragma once

// Quantised ONNX graphs for the handler tests: initialisers of scales and
// zero points, and the parameters a node ends with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "onnx_fixtures.h"

namespace bryndal::onnx_test {

using Floats = std::vector<float>;
using Longs = std::vector<std::int64_t>;

template <class T>
onnx::TensorProto raw_tensor(const std::string& name, std::int32_t type, Ints dims,
                             std::vector<T> values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(type);
  for (const auto d : dims) t.add_dims(d);
  set_raw(t, values);
  return t;
}

// Fixtures of quantised graphs: scales are float32 and zero points of the
// stated type, scalars unless dims are given.
struct QuantFixture {
  OnnxBuilder b;

  QuantFixture& scale(const std::string& name, Floats values, Ints dims = {}) {
    b.initializer(float_tensor(name, dims, values));
    return *this;
  }
  QuantFixture& u8(const std::string& name, std::vector<std::uint8_t> values, Ints dims = {}) {
    b.initializer(raw_tensor(name, P::UINT8, dims, values));
    return *this;
  }
  QuantFixture& i8(const std::string& name, std::vector<std::int8_t> values, Ints dims = {}) {
    b.initializer(raw_tensor(name, P::INT8, dims, values));
    return *this;
  }
  QuantFixture& i32(const std::string& name, std::vector<std::int32_t> values, Ints dims = {}) {
    b.initializer(raw_tensor(name, P::INT32, dims, values));
    return *this;
  }
  // Weights of the given shape, int8 values 1, 2, 3, ...
  QuantFixture& weights(const std::string& name, Ints dims) {
    std::int64_t count = 1;
    for (const auto d : dims) count *= d;
    std::vector<std::int8_t> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i % 100);
    return i8(name, values, dims);
  }
};

// One node of a chain that only moves bytes: Reshape's shape or the axes
// to squeeze or unsqueeze as an int64 operand, a Transpose's perm, a
// Flatten's axis.
struct MoverStep {
  const char* op;
  Longs operand;
  Ints perm = {};
  std::optional<std::int64_t> axis = std::nullopt;
};

// Adds the chain `in` -> m1 -> m2 ... -> `out`, each step reading the one
// before it; no steps leave `in` as it is.
inline void add_mover_chain(OnnxBuilder& b, const std::vector<MoverStep>& steps,
                            const std::string& in, const std::string& out) {
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const MoverStep& step = steps[k];
    const std::string from = k == 0 ? in : "m" + std::to_string(k);
    const std::string to = k + 1 == steps.size() ? out : "m" + std::to_string(k + 1);
    std::vector<std::string> inputs{from};
    if (!step.operand.empty()) {
      const std::string operand = to + "_operand";
      b.initializer(int64_tensor(operand, {std::int64_t(step.operand.size())}, step.operand));
      inputs.push_back(operand);
    }
    onnx::NodeProto& node = b.node(step.op, inputs, {to});
    if (!step.perm.empty()) set_attribute(node, "perm", step.perm);
    if (step.axis) set_attribute(node, "axis", *step.axis);
  }
}

inline Floats scales_of(const NodeAttributes& record) {
  const std::vector<double> values = record.tensor("quant_scale").as_doubles();
  return Floats(values.begin(), values.end());
}

inline Longs zeros_of(const NodeAttributes& record) {
  return record.tensor("zero_point").as_int64s();
}

// x [1, 2, 7, 7] uint8 -> QLinearConv with four 2x2 int8 filters, scales
// per output channel, and the int32 bias b; y int8.
inline QuantFixture qlinear_conv() {
  QuantFixture f;
  f.b.input("x", dims_of({1, 2, 7, 7}), P::UINT8);
  f.scale("xs", {0.5f}).u8("xz", {128});
  f.weights("w", {4, 2, 2, 2}).scale("ws", {0.1f, 0.2f, 0.3f, 0.4f}, {4});
  f.i8("wz", {0, 0, 0, 0}, {4});
  f.scale("ys", {0.75f}).i8("yz", {-3});
  f.i32("b", {10, 20, 30, 40}, {4});
  return f;
}

}  // namespace bryndal::onnx_test
