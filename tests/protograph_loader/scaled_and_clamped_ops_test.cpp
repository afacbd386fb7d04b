// ONNX operators that become a layer of another operator with constants
// scaled or bounds recognised: Upsample as the Resize of its operator set,
// Gemm's alpha and beta folded into its constants, and Clip, Max and Min
// with the bounds of a relu or relu6 or as layers of relu and arithmetic.

#include <string>
#include <vector>

#include "activation_ops_fixture.h"

namespace bryndal::onnx_test {
namespace activation_ops_test {

// --- Upsample ---------------------------------------------------------------

TEST(OnnxActivationOps, UpsampleResamplesLikeTheResizeOfItsOperatorSet) {
  // Operator set 7 takes the scales as an attribute and set 9 as a second input, so each mode is
  // tried in both forms. The first two scales, batch and channels, stay 1.
  const struct {
    const char* label;
    std::int64_t opset;
    const char* mode;
    std::vector<float> scales;
  } cases[] = {
      {"nearest, scales attribute", 7, "nearest", {1, 1, 2, 2}},
      {"nearest, scales input", 9, "nearest", {1, 1, 2, 3}},
      {"linear, scales attribute", 7, "linear", {1, 1, 2, 2}},
      {"linear, scales input", 9, "linear", {1, 1, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Values x = ramp(kCount, -2.3, 0.2);
    // The source image has 3 rows and 4 columns, so scales 2 and 3 give 6 by 12.
    const std::int64_t h = 3 * static_cast<std::int64_t>(c.scales[2]);
    const std::int64_t w = 4 * static_cast<std::int64_t>(c.scales[3]);
    // Output index i samples input i / scale: its floor for nearest, the
    // two around it (clamped to the last) weighted for linear.
    const bool linear = std::string(c.mode) == "linear";
    // Reads the source by channel, row and column, with row and column held to the last ones, 2
    // and 3. The linear branch can therefore ask for y0 + 1 or x0 + 1 at the border and get the
    // edge value again.
    const auto at = [&](std::int64_t ch, std::int64_t y, std::int64_t xx) {
      return x[static_cast<std::size_t>((ch * 3 + std::min<std::int64_t>(y, 2)) * 4 +
                                        std::min<std::int64_t>(xx, 3))];
    };
    Values want;
    for (std::int64_t ch = 0; ch < 2; ++ch)
      for (std::int64_t i = 0; i < h; ++i)
        for (std::int64_t j = 0; j < w; ++j) {
          const double sy = static_cast<double>(i) / c.scales[2];
          const double sx = static_cast<double>(j) / c.scales[3];
          // The positions are never negative, so the cast, which truncates, gives the floor.
          const auto y0 = static_cast<std::int64_t>(sy), x0 = static_cast<std::int64_t>(sx);
          if (!linear) {
            want.push_back(at(ch, y0, x0));
            continue;
          }
          // Capping the position makes the weight 0 past the last source row. With scale 2, output
          // row 3 has sy = 1.5 and fy = 0.5, halfway between rows 1 and 2; row 5 has sy = 2.5,
          // capped to 2.0, so fy = 0 and row 2 is taken alone.
          const double fy = std::min(sy, 2.0) - static_cast<double>(std::min<std::int64_t>(y0, 2));
          const double fx = std::min(sx, 3.0) - static_cast<double>(std::min<std::int64_t>(x0, 3));
          want.push_back((1 - fy) * ((1 - fx) * at(ch, y0, x0) + fx * at(ch, y0, x0 + 1)) +
                         fy * ((1 - fx) * at(ch, y0 + 1, x0) + fx * at(ch, y0 + 1, x0 + 1)));
        }
    // The nodes under test read 'c', which the fixture's convolution makes, while the expected
    // values are computed from x. The comparison therefore relies on 'c' carrying the same numbers
    // as x.
    OnnxBuilder b = image_through_convolution(c.opset);
    onnx::NodeProto* node = nullptr;
    if (c.opset < 9) {
      node = &b.node("Upsample", {"c"}, {"y"});
      auto* scales = node->add_attribute();
      scales->set_name("scales");
      scales->set_type(onnx::AttributeProto::FLOATS);
      for (const float s : c.scales) scales->add_floats(s);
    } else {
      b.initializer(float_tensor("s", {4}, c.scales));
      node = &b.node("Upsample", {"c", "s"}, {"y"});
    }
    set_attribute(*node, "mode", c.mode);
    const testkit::Converted converted = convert_and_check(b, x, want, {1, 2, h, w});
    // The converted layer records the mode as a number, 1 for linear and 0 for nearest. Checking
    // it as well as the values shows that the mode itself was carried over.
    EXPECT_EQ(testkit::numbers_of(*testkit::VynFile::param(converted.file.layer("y"), "mode")),
              (Values{linear ? 1.0 : 0.0}));
  }

  // A scale of 0.5 on the height would shrink the image, which is refused. The check looks for
  // part of the message, so text around that part may change freely.
  OnnxBuilder shrink = image_through_convolution(9);
  shrink.initializer(float_tensor("s", {4}, {1, 1, 0.5f, 1}));
  shrink.node("Upsample", {"c", "s"}, {"y"});
  shrink.output("y");
  EXPECT_NE(refusal_of(shrink).find("Upsample node 'y': an Upsample scale is below 1"),
            std::string::npos);
}

// --- Gemm alpha and beta -------------------------------------------------------

TEST(OnnxActivationOps, GemmScalesItsConstantOperandsByAlphaAndBeta) {
  const Values a = ramp(8, -1.5, 0.4);       // [2, 4]
  const Values weights = ramp(12, 1.0, -0.2);  // [4, 3], or [3, 4] transposed
  const Values bias = {0.5, -1.0, 2.0};
  // The factors are exact in binary floating point, so widening them to double for the expected
  // values adds no rounding.
  const struct {
    const char* label;
    float alpha;
    float beta;
    bool trans_b;
    // Shapes [3] and [1, 3] hold the same three numbers and broadcast alike over the two result
    // rows.
    Ints bias_shape;
  } cases[] = {
      {"alpha", 0.5f, 1.0f, false, {3}},
      {"beta", 1.0f, 2.5f, false, {3}},
      {"both, bias a row", 3.0f, 0.25f, false, {1, 3}},
      {"both, B transposed", -2.0f, 4.0f, true, {3}},
      {"beta 0", 1.0f, 0.0f, false, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Values want;
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t col = 0; col < 3; ++col) {
        double sum = 0;
        // Weight of input j for output col: at col * 4 + j when B is [3, 4] and to be transposed,
        // at j * 3 + col when it is [4, 3].
        for (std::size_t j = 0; j < 4; ++j)
          sum += a[r * 4 + j] * weights[c.trans_b ? col * 4 + j : j * 3 + col];
        // Alpha scales the product and beta the bias, so with beta 0 the bias drops out of the
        // expected values.
        want.push_back(c.alpha * sum + c.beta * bias[col]);
      }
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({2, 4}));
    // The twelve numbers are not rearranged for the transposed case, just read under another
    // shape, so the two cases multiply by different matrices.
    const std::vector<std::int64_t> b_shape =
        c.trans_b ? std::vector<std::int64_t>{3, 4} : std::vector<std::int64_t>{4, 3};
    b.initializer(floats("B", b_shape, weights));
    b.initializer(floats("C", c.bias_shape, bias));
    onnx::NodeProto& gemm = b.node("Gemm", {"x", "B", "C"}, {"y"});
    set_attribute(gemm, "alpha", c.alpha);
    set_attribute(gemm, "beta", c.beta);
    if (c.trans_b) set_attribute(gemm, "transB", std::int64_t{1});
    const testkit::Converted converted = convert_and_check(b, a, want, {2, 3}, {2, 4});
    // The weights the layer reads are B times alpha, [in, out] for a dense
    // layer (a pass turns a linear one dense), [out, in] for a linear one.
    const vynx::LayerT& layer = converted.file.layer("y");
    // The index arithmetic below knows just these two layouts, so another layer type has to stop
    // the test here.
    ASSERT_TRUE(layer.type == vynx::Op::dense || layer.type == vynx::Op::linear);
    // A dense layer wants [4, 3], which is B as given without transB; a linear one wants [3, 4],
    // which is B as given with it. The stored copy is thus a transpose when exactly one of "transB
    // is set" and "the layer is linear" holds.
    const bool stored_transposed = c.trans_b != (layer.type == vynx::Op::linear);
    const vynx::LayerT& weights_layer = converted.file.layer(layer.inputs.at(1));
    const Values stored = testkit::numbers_of(*weights_layer.params.at(0));
    // The loop indexes the given weights by stored position, so the sizes must agree first.
    ASSERT_EQ(stored.size(), weights.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // Stored [rows, columns], given as its transpose.
      const std::size_t columns = layer.type == vynx::Op::dense ? 3 : 4;
      const std::size_t rows = 12 / columns;
      // Maps a stored position to the one it came from. For a dense layer with transB, columns is
      // 3 and rows is 4; i = 5 is stored row 1, column 2, and comes from 2 * 4 + 1 = 9, which is
      // row 2, column 1 of the given [3, 4].
      const std::size_t given = stored_transposed ? i % columns * rows + i / columns : i;
      // Alpha has to be in the stored weights themselves, not applied by a later layer. Beta is
      // checked through the outputs alone.
      EXPECT_NEAR(stored[i], c.alpha * weights[given], 1e-6) << i;
    }
  }

  // Beta 0 removes a bias whose rows differ, which no row bias could hold.
  {
    SCOPED_TRACE("beta 0, a bias whose rows differ");
    Values want;
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t col = 0; col < 3; ++col) {
        double sum = 0;
        // No bias term is added, as beta 0 cancels it, and alpha keeps its default of 1.
        for (std::size_t j = 0; j < 4; ++j) sum += a[r * 4 + j] * weights[j * 3 + col];
        want.push_back(sum);
      }
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({2, 4}));
    b.initializer(floats("B", {4, 3}, weights));
    b.initializer(floats("C", {2, 3}, ramp(6, -3.0, 1.0)));
    set_attribute(b.node("Gemm", {"x", "B", "C"}, {"y"}), "beta", 0.0f);
    convert_and_check(b, a, want, {2, 3}, {2, 4});
  }

  // A computed B or C takes no scale.
  for (const char* computed : {"B", "C"}) {
    SCOPED_TRACE(computed);
    OnnxBuilder b;
    b.input("x", dims_of({2, 4}));
    // The operand under test becomes a graph input while the other stays constant, so the refusal
    // can be traced to the one that has no value at conversion.
    if (std::string(computed) == "B") b.input("B", dims_of({4, 3}));
    else b.initializer(floats("B", {4, 3}, weights));
    if (std::string(computed) == "C") b.input("C", dims_of({3}));
    else b.initializer(floats("C", {3}, bias));
    // The factor is set on the operand it scales, alpha for B and beta for C. It must differ from
    // 1, since the refusal is about having something to scale.
    set_attribute(b.node("Gemm", {"x", "B", "C"}, {"y"}),
                  std::string(computed) == "B" ? "alpha" : "beta", 2.0f);
    b.output("y");
    EXPECT_NE(refusal_of(b).find(std::string("Gemm node 'y': Gemm with ") +
                                 (std::string(computed) == "B" ? "alpha" : "beta") +
                                 " other than 1 needs a constant float " + computed +
                                 " to scale, and '" + computed + "' is not one"),
              std::string::npos);
  }
}

// --- Clip, Max and Min -----------------------------------------------------------

TEST(OnnxActivationOps, ClipMaxAndMinWithTheBoundsOfAReluOrRelu6ConvertToThem) {
  const Values zeros(2, 0.0);
  const struct {
    const char* label;
    std::int64_t opset;
    std::function<void(OnnxBuilder&)> build;
    // A plain function pointer, so these lambdas cannot capture. Null marks the case whose factor
    // depends on the channel; the loop works out its values itself.
    double (*definition)(double);
    const char* layer;  // what the layer of y computes last, where one layer makes it
  } cases[] = {
      {"Clip [0, inf) by input", 13,
       [](OnnxBuilder& b) {
         // Empty dimensions make a scalar. From the input form of Clip the upper bound is simply
         // left off, which means no limit.
         b.initializer(float_tensor("lo", {}, {0.0f}));
         b.node("Clip", {"c", "lo"}, {"y"});
       },
       [](double v) { return std::max(v, 0.0); }, "relu"},
      {"Clip [0, inf) by attribute", 6,
       [](OnnxBuilder& b) { set_attribute(b.node("Clip", {"c"}, {"y"}), "min", 0.0f); },
       [](double v) { return std::max(v, 0.0); }, "relu"},
      {"Clip without bounds", 13, [](OnnxBuilder& b) { b.node("Clip", {"c", "", ""}, {"y"}); },
       [](double v) { return v; }, nullptr},
      {"Clip without attributes", 6, [](OnnxBuilder& b) { b.node("Clip", {"c"}, {"y"}); },
       [](double v) { return v; }, nullptr},
      {"Clip [0, 6]", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("lo", {}, {0.0f})).initializer(float_tensor("hi", {}, {6.0f}));
         b.node("Clip", {"c", "lo", "hi"}, {"y"});
       },
       [](double v) { return std::clamp(v, 0.0, 6.0); }, "relu6"},
      {"Max with zeros per channel", 13,
       [&](OnnxBuilder& b) {
         // One zero per channel broadcasts to the same bound as a scalar 0, so it must be
         // recognised as a relu too.
         b.initializer(floats("z", {2, 1, 1}, zeros));
         b.node("Max", {"c", "z"}, {"y"});
       },
       [](double v) { return std::max(v, 0.0); }, "relu"},
      {"Max with a zero first", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {}, {0.0f}));
         b.node("Max", {"z", "c"}, {"y"});
       },
       [](double v) { return std::max(v, 0.0); }, "relu"},
      {"Min(Max(x, 0), 6)", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {}, {0.0f})).initializer(float_tensor("six", {}, {6.0f}));
         b.node("Max", {"c", "z"}, {"m"});
         b.node("Min", {"m", "six"}, {"y"});
       },
       [](double v) { return std::clamp(v, 0.0, 6.0); }, "relu6"},
      {"Min(6, Max(0, x))", 13,
       [](OnnxBuilder& b) {
         // Both nodes take the constant first and the 6 has shape [1] instead of being a scalar;
         // neither may hide the relu6.
         b.initializer(float_tensor("z", {}, {0.0f})).initializer(float_tensor("six", {1}, {6.0f}));
         b.node("Max", {"z", "c"}, {"m"});
         b.node("Min", {"six", "m"}, {"y"});
       },
       [](double v) { return std::clamp(v, 0.0, 6.0); }, "relu6"},
      {"Min of a Relu and 6, the Relu read as well", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("six", {}, {6.0f}));
         b.node("Relu", {"c"}, {"r"});
         b.node("Min", {"r", "six"}, {"m"});
         // The second reader of 'r' needs the relu without the upper bound, so making a relu6 of
         // the Min must not change 'r'. For v = 6.5 the sum is 6 + 6.5 = 12.5, not 12.
         b.node("Add", {"m", "r"}, {"y"});
       },
       [](double v) { return std::clamp(v, 0.0, 6.0) + std::max(v, 0.0); }, "add"},
      {"Max of constants folds", 13,
       [](OnnxBuilder& b) {
         // The larger of {1, -1} and 0.5 is {1, 0.5}, so the first channel is kept and the second
         // is halved.
         b.initializer(float_tensor("k1", {2, 1, 1}, {1.0f, -1.0f}))
             .initializer(float_tensor("k2", {1}, {0.5f}));
         b.node("Max", {"k1", "k2"}, {"k"});
         b.node("Mul", {"c", "k"}, {"y"});
       },
       nullptr, "multiply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Values x = ramp(kCount, -7.1, 0.6);
    Values want;
    // Elements 0 to 11 are the first channel of 3 by 4, which is where the factor in the fallback
    // changes from 1.0 to 0.5.
    for (std::size_t k = 0; k < kCount; ++k)
      want.push_back(c.definition ? c.definition(x[k]) : x[k] * (k < 12 ? 1.0 : 0.5));
    OnnxBuilder b = image_through_convolution(c.opset);
    c.build(b);
    const testkit::Converted converted = convert_and_check(b, x, want);
    // Without a layer name the values alone are checked, as for a Clip without bounds, which
    // passes its input through.
    if (c.layer) {
      EXPECT_EQ(computes(converted.file.layer("y")), c.layer);
    }
  }
}

// Max and Min of computed values, and against constants that are no relu
// or relu6 bound, are layers of relu and arithmetic, in the NHWC region the
// layout pass makes.
TEST(OnnxActivationOps, MaxAndMinOfOtherValuesComputeTheirDefinition) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    // The element index is passed along because a constant per channel makes the result depend on
    // position as well as value.
    std::function<double(double x, std::size_t k)> definition;
  } cases[] = {
      {"Max of two computed values", [](OnnxBuilder& b) { b.node("Max", {"c", "x"}, {"y"}); },
       [](double v, std::size_t) { return v; }},
      {"Max with a constant other than 0",
       [](OnnxBuilder& b) {
         // A relu would be wrong here: for v = 0.2 the result is 0.5.
         b.initializer(float_tensor("z", {}, {0.5f}));
         b.node("Max", {"c", "z"}, {"y"});
       },
       [](double v, std::size_t) { return std::max(v, 0.5); }},
      {"Max of three",
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {}, {0.0f}));
         b.node("Neg", {"c"}, {"n"});
         // The larger of v, 0 and -v is the absolute value: -1.5 gives the larger of -1.5, 0 and
         // 1.5. Dropping any operand but the zero would show in the result.
         b.node("Max", {"c", "z", "n"}, {"y"});
       },
       [](double v, std::size_t) { return std::abs(v); }},
      {"Min with 6 of what is no relu",
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("six", {}, {6.0f}));
         // Nothing bounds 'c' from below, so a relu6 would be wrong: -2 must stay -2, not become
         // 0.
         b.node("Min", {"c", "six"}, {"y"});
       },
       [](double v, std::size_t) { return std::min(v, 6.0); }},
      {"Min of a relu with 5",
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("five", {}, {5.0f}));
         b.node("Relu", {"c"}, {"r"});
         // The upper bound is 5, so 5.5 must give 5, where a relu6 would let it through.
         b.node("Min", {"r", "five"}, {"y"});
       },
       [](double v, std::size_t) { return std::clamp(v, 0.0, 5.0); }},
      {"Min with a constant per channel",
       [](OnnxBuilder& b) {
         // Channel 0 is capped at -1.5 and channel 1 at 2.25, which the definition picks by k <
         // 12.
         b.initializer(float_tensor("k", {2, 1, 1}, {-1.5f, 2.25f}));
         b.node("Min", {"k", "c"}, {"y"});
       },
       [](double v, std::size_t k) { return std::min(v, k < 12 ? -1.5 : 2.25); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Values x = ramp(kCount, -7.1, 0.6);
    Values want;
    for (std::size_t k = 0; k < kCount; ++k) want.push_back(c.definition(x[k], k));
    OnnxBuilder b = image_through_convolution();
    c.build(b);
    // The values alone are compared, so the choice of layers that compute them stays open.
    convert_and_check(b, x, want);
  }
}

}  // namespace activation_ops_test
}  // namespace bryndal::onnx_test
