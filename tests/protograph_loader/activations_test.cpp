// The ONNX activations that several layers compute: HardSigmoid, HardSwish
// (and the Mul of HardSigmoid that exporters write for it before operator
// set 14), Softplus, Softsign and LogSoftmax. Each is converted from a small
// model and the written file computed on inputs that reach every branch of
// the definition, far values included.

#include <cmath>
#include <functional>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace onnx_activations_test {

using testkit::Array;
using testkit::I32s;
using testkit::Values;
using Op = vynx::Op;

std::vector<Op> computing_types(const testkit::VynFile& file) {
  std::vector<Op> types;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const Op type = file.layer(i).type;
    if (type != Op::input && type != Op::constant && type != Op::reshape) types.push_back(type);
  }
  return types;
}

void expect_close(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << "at " << i;
}

// The values the file's exponential layers take: each must be at most 0,
// where float32's exp cannot overflow.
void expect_no_exponent_above_zero(const testkit::VynFile& file, const Values& x) {
  bool found = false;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::LayerT& layer = file.layer(i);
    if (layer.type != Op::exp) continue;
    found = true;
    const std::string& operand = file.layer(layer.inputs.at(0)).name;
    for (const double v : testkit::compute_float_layers(file, {{"x", x}}, operand).v)
      EXPECT_LE(v, 0.0) << operand;
  }
  EXPECT_TRUE(found);
}

// Values through the clamps and bends, and far out on both sides.
const Values kSpread{-120.0, -20.0, -6.0, -3.0, -2.5, -1.0, -0.25, 0.0,
                     0.3,    1.0,   2.5,  3.0,  4.0,  9.0,  30.0,  120.0};

struct ActivationCase {
  const char* label;
  std::int64_t opset;
  // Adds the nodes from "x" to "y".
  std::function<void(OnnxBuilder&)> nodes;
  std::vector<Op> layers;
  std::function<double(double)> definition;
};

double hard_sigmoid(double x, double alpha, double beta) {
  return std::max(0.0, std::min(1.0, alpha * x + beta));
}

TEST(OnnxActivations, EachConvertsToLayersThatComputeItsDefinition) {
  const std::vector<Op> hard_swish{Op::add, Op::relu6, Op::divide, Op::multiply};
  const ActivationCase cases[] = {
      {"HardSigmoid alpha 0.3 beta 0.4", 13,
       [](OnnxBuilder& b) {
         auto& node = b.node("HardSigmoid", {"x"}, {"y"});
         set_attribute(node, "alpha", 0.3f);
         set_attribute(node, "beta", 0.4f);
       },
       {Op::multiply, Op::add, Op::relu6, Op::divide},
       [](double x) { return hard_sigmoid(x, 0.3, 0.4); }},
      {"HardSigmoid defaults", 13, [](OnnxBuilder& b) { b.node("HardSigmoid", {"x"}, {"y"}); },
       {Op::multiply, Op::add, Op::relu6, Op::divide},
       [](double x) { return hard_sigmoid(x, 0.2, 0.5); }},
      {"HardSigmoid beta 0", 13,
       [](OnnxBuilder& b) {
         set_attribute(b.node("HardSigmoid", {"x"}, {"y"}), "beta", 0.0f);
       },
       {Op::multiply, Op::relu6, Op::divide}, [](double x) { return hard_sigmoid(x, 0.2, 0.0); }},
      {"x * HardSigmoid(x), hard swish before opset 14", 13,
       [](OnnxBuilder& b) {
         auto& node = b.node("HardSigmoid", {"x"}, {"s"});
         set_attribute(node, "alpha", 1.0f / 6.0f);
         set_attribute(node, "beta", 0.5f);
         b.node("Mul", {"x", "s"}, {"y"});
       },
       hard_swish, [](double x) { return x * hard_sigmoid(x, 1.0 / 6.0, 0.5); }},
      {"HardSwish", 14, [](OnnxBuilder& b) { b.node("HardSwish", {"x"}, {"y"}); }, hard_swish,
       [](double x) { return x * hard_sigmoid(x, 1.0 / 6.0, 0.5); }},
      {"Softplus", 13, [](OnnxBuilder& b) { b.node("Softplus", {"x"}, {"y"}); },
       {Op::abs, Op::relu, Op::neg, Op::exp, Op::add, Op::log, Op::add},
       [](double x) { return x > 30 ? x : std::log1p(std::exp(x)); }},
      {"Softsign", 13, [](OnnxBuilder& b) { b.node("Softsign", {"x"}, {"y"}); },
       {Op::abs, Op::add, Op::divide}, [](double x) { return x / (1 + std::abs(x)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of({2, 8}));
    c.nodes(b);
    b.output("y");
    set_opset(b.model(), c.opset);
    const testkit::Converted converted = testkit::convert(b.bytes());
    EXPECT_EQ(computing_types(converted.file), c.layers);
    Values want;
    for (const double v : kSpread) want.push_back(c.definition(v));
    const Array y = testkit::compute_float_layers(converted.file, {{"x", kSpread}}, "y");
    EXPECT_EQ(y.shape, (I32s{2, 8}));
    expect_close(y.v, want);
    if (std::string(c.label) == "Softplus") expect_no_exponent_above_zero(converted.file, kSpread);
  }
}

// A value of rank 0 keeps rank 0 through every lowering: its one-element
// constants are [] beside it, so each step, and the result, is one value
// of shape [] (a constant read beside a value of rank one or more is [1]).
// Elu and Selu, whose elu layer this evaluator has not, are tested beside
// the other activations of one layer.
TEST(OnnxActivations, AValueOfRankZeroKeepsRankZero) {
  const double x = -1.5;
  const auto add_constant = [](OnnxBuilder& b, const char* op, float value) {
    b.initializer(float_tensor("k", {}, {value}));
    b.node(op, {"k"}, {"c"});
    b.node("Add", {"x", "c"}, {"y"});
  };
  const struct {
    const char* op;
    std::int64_t opset;
    std::function<void(OnnxBuilder&)> build;  // the node when empty
    double want;
  } cases[] = {
      {"HardSigmoid", 13, {}, hard_sigmoid(x, 0.2, 0.5)},
      {"HardSwish", 14, {}, x * hard_sigmoid(x, 1.0 / 6.0, 0.5)},
      {"Softplus", 13, {}, std::log1p(std::exp(x))},
      {"Softsign", 13, {}, x / 2.5},
      {"Erf", 13, {}, std::erf(x)},
      {"Gelu", 20, {}, 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)))},
      {"Sum", 13,
       [](OnnxBuilder& b) {
         b.input("z", {});
         b.node("Sum", {"x", "z"}, {"y"});
       },
       x + 2.0},
      {"Mean", 13,
       [](OnnxBuilder& b) {
         b.input("z", {});
         b.node("Mean", {"x", "z"}, {"y"});
       },
       (x + 2.0) / 2},
      {"Relu", 13, [&](OnnxBuilder& b) { add_constant(b, "Relu", -2.5f); }, x},
      {"Clip", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("k", {}, {7.5f}));
         b.initializer(float_tensor("lo", {}, {0.0f})).initializer(float_tensor("hi", {}, {6.0f}));
         b.node("Clip", {"k", "lo", "hi"}, {"c"});
         b.node("Add", {"x", "c"}, {"y"});
       },
       x + 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    OnnxBuilder b;
    b.input("x", {});
    if (c.build) c.build(b);
    else b.node(c.op, {"x"}, {"y"});
    b.output("y");
    set_opset(b.model(), c.opset);
    const testkit::Converted converted = testkit::convert(b.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    std::map<std::string, Values> inputs{{"x", {x}}};
    if (std::string(c.op) == "Sum" || std::string(c.op) == "Mean") inputs["z"] = {2.0};
    const Array y = testkit::compute_float_layers(converted.file, inputs, "y");
    EXPECT_EQ(y.shape, I32s{});
    expect_close(y.v, {c.want});
  }
}

// log(softmax) over one axis (operator set 13) or over every axis from
// `axis` on (before), computed in double from the definition.
Values log_softmax(const Values& x, const Ints& shape, std::int64_t first, std::int64_t last) {
  std::size_t inner = 1;
  for (std::int64_t d = last + 1; d < static_cast<std::int64_t>(shape.size()); ++d)
    inner *= static_cast<std::size_t>(shape[static_cast<std::size_t>(d)]);
  std::size_t span = 1;
  for (std::int64_t d = first; d <= last; ++d)
    span *= static_cast<std::size_t>(shape[static_cast<std::size_t>(d)]);
  Values out(x.size());
  for (std::size_t outer = 0; outer < x.size() / (span * inner); ++outer)
    for (std::size_t i = 0; i < inner; ++i) {
      const auto at = [&](std::size_t k) { return (outer * span + k) * inner + i; };
      double largest = -INFINITY;
      for (std::size_t k = 0; k < span; ++k) largest = std::max(largest, x[at(k)]);
      double sum = 0;
      for (std::size_t k = 0; k < span; ++k) sum += std::exp(x[at(k)] - largest);
      for (std::size_t k = 0; k < span; ++k) out[at(k)] = x[at(k)] - largest - std::log(sum);
    }
  return out;
}

TEST(OnnxActivations, LogSoftmaxOfEitherOperatorSetOverAnyAxis) {
  const Ints shape{2, 3, 4};
  const struct {
    std::int64_t opset;
    std::optional<std::int64_t> axis;
    std::int64_t first;
    std::int64_t last;
    I32s layer_axes;
  } cases[] = {
      {13, std::nullopt, 2, 2, {2}}, {13, 1, 1, 1, {1}},        {13, -3, 0, 0, {0}},
      {11, std::nullopt, 1, 2, {1, 2}}, {11, 0, 0, 2, {0, 1, 2}}, {11, -1, 2, 2, {2}},
  };
  Values x;
  for (std::size_t i = 0; i < 24; ++i) x.push_back(std::fmod(i * 3.7, 11.0) - 5.0);
  // Far values, whose exponentials would overflow float32 unshifted.
  x[5] = 400.0;
  x[17] = -400.0;
  for (const auto& c : cases) {
    SCOPED_TRACE("opset " + std::to_string(c.opset) + " axis " +
                 (c.axis ? std::to_string(*c.axis) : "default"));
    OnnxBuilder b;
    b.input("x", dims_of(shape));
    auto& node = b.node("LogSoftmax", {"x"}, {"y"});
    if (c.axis) set_attribute(node, "axis", *c.axis);
    b.output("y");
    set_opset(b.model(), c.opset);
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    EXPECT_EQ(computing_types(file), (std::vector<Op>{Op::reduce_max, Op::subtract, Op::exp,
                                                      Op::reduce_sum, Op::log, Op::subtract}));
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      if (layer.type == Op::reduce_max || layer.type == Op::reduce_sum) {
        EXPECT_EQ(testkit::param_shape(layer, "axes"), c.layer_axes) << layer.name;
      }
    }
    expect_no_exponent_above_zero(file, x);
    const Array y = testkit::compute_float_layers(file, {{"x", x}}, "y");
    EXPECT_EQ(y.shape, (I32s{2, 3, 4}));
    expect_close(y.v, log_softmax(x, shape, c.first, c.last));
  }
}

// Over the channels of an NCHW region, the reductions of the log-softmax
// compute in NHWC along the last axis, with no layout layer around them.
TEST(OnnxActivations, LogSoftmaxOverChannelsFollowsTheLayout) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 2, 2, 3}));
  b.initializer(float_tensor("w", {2, 2, 1, 1}, {1.0f, 0.5f, -0.25f, 2.0f}));
  b.node("Conv", {"x", "w"}, {"c"});
  set_attribute(b.node("LogSoftmax", {"c"}, {"y"}), "axis", std::int64_t{1});
  b.output("y");
  set_opset(b.model(), 13);
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::LayerT& layer = file.layer(i);
    EXPECT_NE(layer.type, Op::shuffle) << layer.name;
    if (layer.type == Op::reduce_max || layer.type == Op::reduce_sum) {
      EXPECT_EQ(testkit::param_shape(layer, "axes"), (I32s{3})) << layer.name;
    }
  }
  // NHWC: pixel p holds channels 2p and 2p + 1.
  const Values nhwc{0.5, -1.0, 2.0, 0.25, -3.0, 1.5, 0.0, 4.0, 1.0, 1.0, -2.0, 0.75};
  Values want;
  for (std::size_t p = 0; p < 6; ++p) {
    const double a = 1.0 * nhwc[2 * p] + 0.5 * nhwc[2 * p + 1];
    const double c = -0.25 * nhwc[2 * p] + 2.0 * nhwc[2 * p + 1];
    const double m = std::max(a, c);
    const double log_sum = m + std::log(std::exp(a - m) + std::exp(c - m));
    want.push_back(a - log_sum);
    want.push_back(c - log_sum);
  }
  expect_close(testkit::compute_float_layers(file, {{"x", nhwc}}, "y").v, want);
}

}  // namespace onnx_activations_test
}  // namespace bryndal::onnx_test
