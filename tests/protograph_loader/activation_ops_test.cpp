// ONNX operators that the file computes with one layer or a short chain of
// layers: each converts a few-node model (an image behind a convolution,
// so the layout pass moves the operator to NHWC), and the written file,
// computed with the meanings its writers give the layers, gives the values
// of the operator's definition. What no layer computes is refused with one
// line.

#include <limits>
#include <string>
#include <vector>

#include "activation_ops_fixture.h"

namespace bryndal::onnx_test {
namespace activation_ops_test {

// --- one layer each -----------------------------------------------------------

TEST(OnnxActivationOps, OneLayerFunctionsComputeTheirDefinitions) {
  const struct {
    const char* op;
    vynx::Op layer;
    // The operator's formula on one real value. Sqrt starts at 0.05 because it needs operands that
    // are not negative.
    double (*definition)(double);
    double start;
  } cases[] = {
      {"Abs", vynx::Op::abs, [](double v) { return std::abs(v); }, -2.3},
      {"Neg", vynx::Op::neg, [](double v) { return -v; }, -2.3},
      {"Sqrt", vynx::Op::sqrt, [](double v) { return std::sqrt(v); }, 0.05},
      {"Sin", vynx::Op::sin, [](double v) { return std::sin(v); }, -2.3},
      {"Cos", vynx::Op::cos, [](double v) { return std::cos(v); }, -2.3},
      {"Elu", vynx::Op::elu, [](double v) { return v >= 0 ? v : std::exp(v) - 1.0; }, -2.3},
      // A division of 1 by x: the rsqrt layer's epsilon would bound x from
      // below, which negative values must not be.
      {"Reciprocal", vynx::Op::divide, [](double v) { return 1.0 / v; }, -2.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // From -2.3 the 24 values run to 2.3 and step from -0.1 to 0.1, so they take both signs
    // without meeting 0, where Reciprocal has no finite value.
    const Values x = ramp(kCount, c.start, 0.2);
    Values want;
    for (const double v : x) want.push_back(c.definition(v));
    OnnxBuilder b = image_through_convolution();
    b.node(c.op, {"c"}, {"y"});
    // convert_and_check declares y as the model output itself, so the builder must arrive here
    // without that output.
    const testkit::Converted converted = convert_and_check(b, x, want);
    // The value check would also accept a longer chain that computes the same numbers; this pins
    // the layer type the operator is meant to become.
    EXPECT_TRUE(holds(types_of(converted.file), c.layer));
  }
}

TEST(OnnxActivationOps, EluOfOtherAlphasAndSeluAreReluPlusTheScaledEluPart) {
  const struct {
    const char* op;
    // An empty alpha or gamma leaves the attribute off the node, so the converter has to supply
    // the operator's default; want_alpha and want_gamma hold the numbers expected in either case.
    std::optional<float> alpha;
    std::optional<float> gamma;
    double want_alpha;
    double want_gamma;
  } cases[] = {
      {"Elu", 0.5f, std::nullopt, 0.5, 1.0},
      {"Elu", 2.0f, std::nullopt, 2.0, 1.0},
      {"Selu", std::nullopt, std::nullopt, 1.67326319217681884765625, 1.05070102214813232421875},
      {"Selu", 2.0f, 0.7f, 2.0, 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.want_alpha));
    const Values x = ramp(kCount, -2.3, 0.2);
    Values want;
    // Gamma scales both branches, alpha the negative one alone. For Elu with alpha 0.5, -2.3 gives
    // 0.5 * (0.1003 - 1), about -0.45, while 2.3 stays 2.3.
    for (const double v : x)
      want.push_back(c.want_gamma * (v > 0 ? v : c.want_alpha * (std::exp(v) - 1.0)));
    OnnxBuilder b = image_through_convolution();
    onnx::NodeProto& node = b.node(c.op, {"c"}, {"y"});
    if (c.alpha) set_attribute(node, "alpha", *c.alpha);
    if (c.gamma) set_attribute(node, "gamma", *c.gamma);
    const testkit::Converted converted = convert_and_check(b, x, want);
    const auto types = types_of(converted.file);
    // Each of the five types must be present. A lone elu layer, which computes alpha 1, would fail
    // here as well as in the values. Elu has gamma 1 and still needs a multiply for its alpha.
    for (const vynx::Op layer : {vynx::Op::elu, vynx::Op::relu, vynx::Op::neg,
                                 vynx::Op::multiply, vynx::Op::add})
      EXPECT_TRUE(holds(types, layer)) << vynx::EnumNameOp(layer);
  }
}

// The elu part is taken of min(x, 0), so +inf keeps its value through the
// chain: elu(x) - relu(x) would make inf - inf there.
TEST(OnnxActivationOps, EluOfOtherAlphasAndSeluKeepAnInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const char* op : {"Elu", "Selu"}) {
    SCOPED_TRACE(op);
    // x feeds the operator directly: the identity convolution of the other tests would multiply an
    // infinity by its 0 weights and make a NaN before the operator is reached.
    OnnxBuilder b;
    b.input("x", dims_of({1, 4}));
    set_attribute(b.node(op, {"x"}, {"y"}), "alpha", 0.5f);
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const Values y = computed(converted.file, {inf, -inf, 2.0, -1.0}, {1, 4}, "y", {1, 4});
    // The node sets alpha but no gamma, so Selu keeps its default gamma here.
    const double gamma = std::string(op) == "Selu" ? 1.05070102214813232421875 : 1.0;
    ASSERT_EQ(y.size(), 4u);
    // Compared exactly, because expect_close scales its tolerance by the wanted value and an
    // infinite one would let finite results pass.
    EXPECT_EQ(y[0], inf);
    // exp(-inf) is 0, so the elu part ends at -alpha: -0.5 for Elu and about -0.525 for Selu.
    EXPECT_NEAR(y[1], gamma * -0.5, 1e-6);
    EXPECT_NEAR(y[2], gamma * 2.0, 1e-6);
    EXPECT_NEAR(y[3], gamma * 0.5 * (std::exp(-1.0) - 1.0), 1e-6);
  }
}

// Of a value of rank 0 the chain keeps rank 0: its constants are [].
TEST(OnnxActivationOps, EluOfOtherAlphasAndSeluOfRankZeroKeepRankZero) {
  for (const char* op : {"Elu", "Selu"}) {
    SCOPED_TRACE(op);
    OnnxBuilder b;
    // An empty dimension list declares a scalar, which is one value and not an empty tensor.
    b.input("x", {});
    set_attribute(b.node(op, {"x"}, {"y"}), "alpha", 0.5f);
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    // A constant of shape [1] anywhere in the chain would broadcast the result to [1]. The values
    // alone would not show that, since both shapes hold one element.
    EXPECT_EQ(converted.file.layer("y").shape, I32s{});
    const double gamma = std::string(op) == "Selu" ? 1.05070102214813232421875 : 1.0;
    // With shapes that are not of rank 4, computed() reorders nothing. The wanted value is 0.5 *
    // (0.2231 - 1), about -0.388, for Elu and about -0.408 for Selu.
    expect_close(computed(converted.file, {-1.5}, {}, "y", {}),
                 {gamma * 0.5 * (std::exp(-1.5) - 1.0)});
  }
}

// --- PRelu ------------------------------------------------------------------

TEST(OnnxActivationOps, PreluTakesASlopeOfEveryShapeThatBroadcasts) {
  const struct {
    const char* label;
    // The shape stored in the model. It differs from as_broadcast in the opset 6 case, where a
    // slope of [2] means one per channel; ordinary trailing broadcasting would set it against the
    // width of 4.
    Ints slope_shape;
    std::int64_t opset;
    // The shape the slope broadcasts as against NCHW.
    Ints as_broadcast;
  } cases[] = {
      {"per channel", {2, 1, 1}, 13, {2, 1, 1}},
      {"one slope", {1}, 13, {1}},
      {"along the width", {4}, 13, {4}},
      {"over the plane", {3, 4}, 13, {3, 4}},
      {"one per element", {1, 2, 3, 4}, 13, {1, 2, 3, 4}},
      {"per channel before broadcasting", {2}, 6, {2, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::int64_t size = 1;
    // The element count is the product of the dimensions, so [3, 4] needs 12 slopes and [1, 2, 3,
    // 4] needs 24.
    for (const auto d : c.slope_shape) size *= d;
    const Values slope = ramp(static_cast<std::size_t>(size), -0.5, 0.3);
    const Values x = ramp(kCount, -2.3, 0.2);
    Values want;
    // k walks the image in NCHW order. At k = 5, x is -1.3 at row 1, column 1: the [3, 4] slope
    // gives element 5, which is 1.0, so -1.3 is wanted; the [4] slope gives element 1, which is
    // -0.2, so 0.26 is wanted.
    for (std::size_t k = 0; k < kCount; ++k)
      want.push_back(x[k] >= 0 ? x[k] : x[k] * broadcast_in_image(slope, c.as_broadcast, k));
    OnnxBuilder b = image_through_convolution(c.opset);
    b.initializer(floats("s", c.slope_shape, slope));
    b.node("PRelu", {"c", "s"}, {"y"});
    const testkit::Converted converted = convert_and_check(b, x, want);
    // The layer type is checked apart from the values, as a slope could also be applied by a chain
    // of simpler layers.
    EXPECT_TRUE(holds(types_of(converted.file), vynx::Op::prelu));
  }
}

// --- Sum and Mean -------------------------------------------------------------

TEST(OnnxActivationOps, SumAndMeanAddAnyNumberOfBroadcastInputs) {
  // One value per channel, given shape [2, 1, 1] below, and then one per column of the width,
  // given shape [4]; they broadcast along different axes.
  const Values bias = {0.5, -1.0};
  const Values row = {1.0, 2.0, -3.0, 0.25};
  const struct {
    const char* op;
    // Names of values in the model built below: c is the convolution's output, r its relu, b and w
    // the two constants.
    Names inputs;
    std::size_t terms;  // the add_n layer's inputs; 0 for none
  } cases[] = {
      {"Sum", {"c", "r", "b"}, 3},
      {"Sum", {"c", "c", "w"}, 3},
      {"Sum", {"c"}, 0},
      {"Mean", {"c", "r"}, 2},
      {"Mean", {"c", "r", "w"}, 3},
      {"Mean", {"c"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " of " + std::to_string(c.inputs.size()));
    const Values x = ramp(kCount, -2.3, 0.2);
    Values want(kCount, 0.0);
    for (std::size_t k = 0; k < kCount; ++k) {
      // Going through the input names counts a repeated input each time it is listed, so Sum of c,
      // c and w wants 2x + w.
      for (const std::string& input : c.inputs) {
        if (input == "c") want[k] += x[k];
        if (input == "r") want[k] += std::max(x[k], 0.0);
        if (input == "b") want[k] += broadcast_in_image(bias, {2, 1, 1}, k);
        if (input == "w") want[k] += broadcast_in_image(row, {4}, k);
      }
      // The division comes after the whole sum and counts the inputs, not their elements. For Mean
      // of c, r and w at k = 0 it is (-2.3 + 0 + 1) / 3, about -0.433.
      if (std::string(c.op) == "Mean") want[k] /= static_cast<double>(c.inputs.size());
    }
    OnnxBuilder b = image_through_convolution();
    b.initializer(floats("b", {2, 1, 1}, bias)).initializer(floats("w", {4}, row));
    // r, b and w are added in each case, even where the operator reads just c.
    b.node("Relu", {"c"}, {"r"});
    b.node(c.op, c.inputs, {"y"});
    const testkit::Converted converted = convert_and_check(b, x, want);
    // Stays 0 when the file has no add_n layer, which is what a Sum or Mean of one input must
    // give. For c, c and w it must be 3, so the repeated input keeps its own place.
    std::size_t terms = 0;
    for (std::size_t i = 0; i < converted.file.layer_count(); ++i)
      if (converted.file.layer(i).type == vynx::Op::add_n)
        terms = converted.file.layer(i).inputs.size();
    EXPECT_EQ(terms, c.terms);
  }
}

// --- GlobalMaxPool -----------------------------------------------------------

TEST(OnnxActivationOps, GlobalMaxPoolTakesTheLargestValueOfEachChannel) {
  // A falling ramp puts each channel's largest value first: 2.3 for channel 0 and -0.1 for channel
  // 1. The second is negative, so a maximum that started from 0 would be caught.
  const Values x = ramp(kCount, 2.3, -0.2);
  Values want = {x[0], x[12]};
  // In NCHW order a channel is 3 * 4 = 12 consecutive values, so k / 12 is the channel.
  for (std::size_t k = 0; k < kCount; ++k) want[k / 12] = std::max(want[k / 12], x[k]);
  OnnxBuilder b = image_through_convolution();
  b.node("GlobalMaxPool", {"c"}, {"y"});
  const testkit::Converted converted = convert_and_check(b, x, want, {1, 2, 1, 1});
  const vynx::TensorT* pooling = testkit::VynFile::param(converted.file.layer("y"), "pooling");
  ASSERT_NE(pooling, nullptr);
  // compute_layer takes the maximum for a pool2d layer whatever its parameters say, so the pooling
  // kind written to the file has to be checked here.
  EXPECT_EQ(pooling->data_str, (std::vector<std::string>{"MAXIMUM"}));
}

// --- Dropout -----------------------------------------------------------------

TEST(OnnxActivationOps, DropoutPassesItsInputThroughAndRefusesANeededMask) {
  const auto boolean = [](const std::string& name, bool value) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(P::BOOL);
    // ONNX keeps the elements of a BOOL tensor in int32_data, one entry per element.
    t.add_int32_data(value ? 1 : 0);
    return t;
  };
  const struct {
    const char* label;
    // Decides the operator's form: ratio is an attribute up to opset 11, and ratio and
    // training_mode are inputs from opset 12.
    std::int64_t opset;
    std::function<void(OnnxBuilder&)> build;
    const char* refusal;  // null: converts
  } cases[] = {
      {"ratio attribute", 7,
       [](OnnxBuilder& b) { set_attribute(b.node("Dropout", {"c"}, {"y"}), "ratio", 0.3f); },
       nullptr},
      {"a mask nothing reads", 10, [](OnnxBuilder& b) { b.node("Dropout", {"c"}, {"y", "m"}); },
       nullptr},
      {"ratio input", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("r", {}, {0.3f}));
         b.node("Dropout", {"c", "r"}, {"y"});
       },
       nullptr},
      {"not training", 13,
       [&](OnnxBuilder& b) {
         b.initializer(float_tensor("r", {}, {0.3f})).initializer(boolean("t", false));
         b.node("Dropout", {"c", "r", "t"}, {"y"});
       },
       nullptr},
      {"training with ratio 0", 13,
       [&](OnnxBuilder& b) {
         // Training mode with ratio 0 drops nothing and scales by 1, so the node is still an
         // identity and must convert.
         b.initializer(float_tensor("r", {}, {0.0f})).initializer(boolean("t", true));
         b.node("Dropout", {"c", "r", "t"}, {"y"});
       },
       nullptr},
      {"the mask an output", 10,
       [](OnnxBuilder& b) {
         b.node("Dropout", {"c"}, {"y", "m"});
         b.output("m");
       },
       "Dropout node 'y': its mask 'm' is read or is a model output"},
      {"the mask read", 10,
       [](OnnxBuilder& b) {
         b.node("Dropout", {"c"}, {"y", "m"});
         // Making n an output keeps the Identity, and so the read of the mask, part of what the
         // model computes.
         b.node("Identity", {"m"}, {"n"});
         b.output("n");
       },
       "Dropout node 'y': its mask 'm' is read or is a model output"},
      {"training", 13,
       [&](OnnxBuilder& b) {
         b.initializer(float_tensor("r", {}, {0.3f})).initializer(boolean("t", true));
         b.node("Dropout", {"c", "r", "t"}, {"y"});
       },
       "Dropout node 'y': training_mode Dropout is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Values x = ramp(kCount, -2.3, 0.2);
    OnnxBuilder b = image_through_convolution(c.opset);
    c.build(b);
    if (c.refusal) {
      // Here the test declares y itself; on the other branch convert_and_check does, and declaring
      // it before the branch would add it twice.
      b.output("y");
      EXPECT_NE(refusal_of(b).find(c.refusal), std::string::npos) << refusal_of(b);
    } else {
      // The wanted values are x itself: outside training, Dropout neither zeroes values nor scales
      // them by 1 / (1 - ratio).
      convert_and_check(b, x, x);
    }
  }
}

// --- integer and quantised data -----------------------------------------------------

// ONNX computes these operators on stored integers, the layers on the real
// values they stand for; a float computation between a dequantise and a
// quantise node converts.
TEST(OnnxActivationOps, ArithmeticOfIntegersIsRefusedAndOfDequantisedValuesConverts) {
  const auto quantised_input = [](OnnxBuilder& b) {
    b.input("q", dims_of({1, 4}), P::INT8)
        .initializer(float_tensor("s", {}, {0.5f}))
        .initializer(int8_tensor("z", {}, {0}));
  };
  const auto int8_bounds = [](OnnxBuilder& b) {
    // These bounds are stored integers, not real values: at scale 0.5 and zero point 0, the 6
    // stands for 3.0.
    b.initializer(int8_tensor("lo", {}, {0})).initializer(int8_tensor("hi", {}, {6}));
  };
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    const char* refusal;  // null: converts
    // Read just for cases that convert. The default serves the last case, whose file must hold an
    // abs layer.
    vynx::Op made = vynx::Op::abs;  // a layer the converted file holds
  } cases[] = {
      {"Abs of int8", [&](OnnxBuilder& b) { quantised_input(b); b.node("Abs", {"q"}, {"y"}); },
       "Abs node 'y': Abs of int8 values (input 'q') is not supported"},
      {"Neg of int8", [&](OnnxBuilder& b) { quantised_input(b); b.node("Neg", {"q"}, {"y"}); },
       "Neg node 'y': Neg of int8 values (input 'q') is not supported"},
      {"Min of an int8 relu and 6",
       [&](OnnxBuilder& b) {
         quantised_input(b);
         b.initializer(int8_tensor("six", {}, {6}));
         // The expected message names Min and its input r, so int8 has to be carried through the
         // Relu as the type of its result.
         b.node("Relu", {"q"}, {"r"});
         b.node("Min", {"r", "six"}, {"y"});
       },
       "Min node 'y': Min of int8 values (input 'r') is not supported"},
      {"Clip of an int8 input to [0, 6]",
       [&](OnnxBuilder& b) {
         quantised_input(b);
         int8_bounds(b);
         b.node("Clip", {"q", "lo", "hi"}, {"c"});
         b.node("DequantizeLinear", {"c", "s", "z"}, {"y"});
       },
       "Clip node 'c': Clip of int8 values (input 'q') is not supported"},
      {"Clip of an int8 input of zero point 3",
       [&](OnnxBuilder& b) {
         // With scale 0.1 and zero point 3, the stored bounds 0 and 6 stand for -0.3 and 0.3, so
         // taking them as real bounds would give a different clip.
         b.input("q", dims_of({1, 4}), P::INT8)
             .initializer(float_tensor("s", {}, {0.1f}))
             .initializer(int8_tensor("z", {}, {3}));
         int8_bounds(b);
         b.node("Clip", {"q", "lo", "hi"}, {"c"});
         b.node("DequantizeLinear", {"c", "s", "z"}, {"y"});
       },
       "Clip node 'c': Clip of int8 values (input 'q') is not supported"},
      {"Clip of an int8 input to stored bounds beyond its real values",
       [&](OnnxBuilder& b) {
         // The largest real value of q is 12.7, so a bound of 100 read as a real number would seem
         // to clip nothing. As a stored integer it clips at 10.0.
         b.input("q", dims_of({1, 4}), P::INT8)
             .initializer(float_tensor("s", {}, {0.1f}))
             .initializer(int8_tensor("z", {}, {0}))
             .initializer(int8_tensor("lo", {}, {0}))
             .initializer(int8_tensor("hi", {}, {100}));
         b.node("Clip", {"q", "lo", "hi"}, {"c"});
         b.node("DequantizeLinear", {"c", "s", "z"}, {"y"});
       },
       "Clip node 'c': Clip of int8 values (input 'q') is not supported"},
      {"Clip between quantise and dequantise",
       [&](OnnxBuilder& b) {
         b.input("f", dims_of({1, 4}))
             .initializer(float_tensor("s", {}, {0.1f}))
             .initializer(int8_tensor("z", {}, {0}));
         int8_bounds(b);
         // Here q is made inside the model, so its int8 type comes from the QuantizeLinear node
         // and its zero point, not from a declared input.
         b.node("QuantizeLinear", {"f", "s", "z"}, {"q"});
         b.node("Clip", {"q", "lo", "hi"}, {"c"});
         b.node("DequantizeLinear", {"c", "s", "z"}, {"y"});
       },
       "Clip node 'c': Clip of int8 values (input 'q') is not supported"},
      {"Clip to [0, 6] between dequantise and quantise",
       [&](OnnxBuilder& b) {
         quantised_input(b);
         // Float bounds on a dequantised value are real numbers, so this is a true clip to [0, 6]
         // and can become relu6.
         b.initializer(float_tensor("lo", {}, {0.0f})).initializer(float_tensor("hi", {}, {6.0f}));
         b.node("DequantizeLinear", {"q", "s", "z"}, {"d"});
         b.node("Clip", {"d", "lo", "hi"}, {"c"});
         b.node("QuantizeLinear", {"c", "s", "z"}, {"y"});
       },
       nullptr, vynx::Op::relu6},
      {"Abs between dequantise and quantise",
       [&](OnnxBuilder& b) {
         quantised_input(b);
         b.node("DequantizeLinear", {"q", "s", "z"}, {"d"});
         b.node("Abs", {"d"}, {"a"});
         b.node("QuantizeLinear", {"a", "s", "z"}, {"y"});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    // These models do not start from image_through_convolution, which sets the opset elsewhere, so
    // it is set here; Clip takes its bounds as inputs from opset 11.
    set_opset(b.model(), 13);
    c.build(b);
    b.output("y");
    if (c.refusal) {
      const std::string message = refusal_of(b);
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      // The refused cases share this reason, whichever operator the first part of the message
      // names.
      EXPECT_NE(message.find("ONNX computes on the stored integers"), std::string::npos);
      continue;
    }
    const testkit::Converted converted = testkit::convert(b.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    // Just the kind of layer is checked for these two models; their values are not computed.
    EXPECT_TRUE(holds(types_of(converted.file), c.made));
  }
}


// A quantised Clip whose bound lies beyond every value its input holds clips
// nothing on that side: Clip(0, 1e30) of int8 values of scale 0.05 and zero
// point 3 (largest value 6.2) is a relu, as Clip(0, inf) is. A bound inside
// the range still needs a clip layer.
TEST(OnnxActivationOps, QuantisedClipBoundsBeyondTheInputsValuesAreOpen) {
  const float infinity = std::numeric_limits<float>::infinity();
  const struct {
    float lo, hi;
    // The real values of q run from (-128 - 3) * 0.05 = -6.55 to 6.2. Bounds of -7 and 6.25
    // therefore lie outside and count as open, while -6 and 6.1 cut into the range and are
    // refused.
    bool converts;
  } cases[] = {{0.0f, 1e30f, true},       {0.0f, infinity, true}, {0.0f, 6.25f, true},
               {-1e30f, 1e30f, true},     {-7.0f, 6.3f, true},    {0.0f, 6.1f, false},
               {-6.0f, 1e30f, false}};
  Values stored;
  // Covers the 256 int8 values, matching the input's width of 256. The counter is an int because
  // an int8 one could not pass 127 to end the loop.
  for (int q = -128; q <= 127; ++q) stored.push_back(q);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ", " + std::to_string(c.hi));
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("q", dims_of({1, 256}), P::INT8)
        .initializer(float_tensor("s", {}, {0.05f}))
        .initializer(int8_tensor("z", {}, {3}))
        .initializer(float_tensor("s2", {}, {0.03f}))
        .initializer(int8_tensor("z2", {}, {-128}))
        .initializer(float_tensor("lo", {}, {c.lo}))
        .initializer(float_tensor("hi", {}, {c.hi}));
    b.node("DequantizeLinear", {"q", "s", "z"}, {"d"});
    b.node("Clip", {"d", "lo", "hi"}, {"c"});
    // The output has its own scale and zero point: 0 maps to -128 and 6.2 to round(206.67) - 128 =
    // 79, so the upper end is not saturated, while negative reals saturate at -128.
    b.node("QuantizeLinear", {"c", "s2", "z2"}, {"y"});
    b.output("y");
    if (!c.converts) {
      EXPECT_NE(refusal_of(b).find("only Clip(0, 6) becomes relu6"), std::string::npos);
      continue;
    }
    const testkit::Converted converted = testkit::convert(b.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    // The input is given as stored integers, and y comes back as stored integers too, in y's own
    // quantisation.
    const std::optional<Array> y = testkit::computed_layer(converted.file, {{"q", stored}}, "y");
    ASSERT_TRUE(y);
    ASSERT_EQ(y->v.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // Dequantised in float32 with zero point 3, then clipped to the bounds as the model states
      // them, open or not.
      const float real = std::clamp(0.05f * static_cast<float>(stored[i] - 3), c.lo, c.hi);
      // nearbyint rounds halves to even in the default rounding mode, as QuantizeLinear does; the
      // clamp is its saturation to int8.
      const double expected = std::clamp(std::nearbyint(real / 0.03f) - 128.0, -128.0, 127.0);
      // Both sides are whole numbers, so they must match exactly; a difference of one step is an
      // error.
      EXPECT_EQ(y->v[i], expected) << "at stored " << stored[i];
    }
  }
}

}  // namespace activation_ops_test
}  // namespace bryndal::onnx_test
