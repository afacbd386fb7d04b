// Convolution filters re-quantised per tensor and per channel: the stored
// values the cases give, the bias rescaled with its filter, and the real
// output of the convolution kept within one step of its scale.

#include <cmath>
#include <optional>

#include "quant_fixtures.h"

namespace bryndal::quant_test::filter_quant {
namespace {

// A 1x1 conv c over x [1, 1, 1, I] with int8 filter w [1, 1, I, C] (or a
// depthwise [1, 1, C, 1]) and an optional int32 bias b.
struct ConvSpec {
  // The layout is height, width, input channels, output channels. The driver sizes x from
  // shape()[2], so a filter of another rank does not fit here.
  Tensor filter;
  // Either one entry for the whole filter or one per channel. The number of entries here and in
  // filter_zero is what many cases turn on, because the passes treat the two forms differently.
  Tensor filter_scale;
  Tensor filter_zero;
  // With nullopt the graph gets no node b at all, and bias_scale and bias_zero are then ignored.
  std::optional<Tensor> bias;
  Tensor bias_scale = scales({1.0f});
  Tensor bias_zero = vec<std::int64_t>({0});
  std::int64_t groups = 1;
  std::string op = "conv";
};

// Builds the one-conv graph and returns its driver with no pass run yet. The quantisation records
// are set on the driver's own graph after it is built, so a test can still change node w or drop
// its value before it runs a pass.
std::unique_ptr<BryndalOptimizer> conv_driver(const ConvSpec& spec, OptimizerOptions options) {
  GraphFixture f;
  f.input("x", {1, 1, 1, spec.filter.shape()[2]}).constant("w", spec.filter);
  NodeAttributes conv = op(spec.op, {{"input", operand("x")}, {"filter", operand("w")}});
  if (spec.bias) {
    f.constant("b", *spec.bias);
    conv.set("bias", operand("b"));
  }
  conv.set("groups", spec.groups);
  conv.set("datatype", DType::int8);
  f.node("c", conv).output("c");
  auto d = f.driver(std::move(options));
  quantise(d->qz_nx_graph.node("w"), DType::int8, spec.filter_scale, spec.filter_zero, 3);
  if (spec.bias) quantise(d->qz_nx_graph.node("b"), DType::int32, spec.bias_scale, spec.bias_zero);
  return d;
}

// Without force, grouped convolutions are left alone and irregular channels are only reported.
// With it, grouped filters are taken and irregular channels are pruned to 0.
OptimizerOptions tensor_quant(bool force = false) {
  OptimizerOptions options;
  options.quant_tensor = true;
  options.force_quant_tensor = force;
  return options;
}

OptimizerOptions channel_quant() {
  OptimizerOptions options;
  options.quant_channel = true;
  return options;
}

// Values run row by row, one row per input channel, so element (i, c) is values[i * out + c]. With
// out = 2, {10, 3, -20, 5} puts 10 and -20 in channel 0, and 3 and 5 in channel 1.
Tensor filter_of(std::vector<std::int8_t> values, std::int64_t in, std::int64_t out) {
  return Tensor::from_vector<std::int8_t>(std::move(values), {1, 1, in, out});
}

// A list of one entry applies to every channel. This lets conv_output read a filter before and
// after a pass, though the number of scales changes between the two.
double entry_of(const std::vector<double>& values, std::int64_t c) {
  return values.size() == 1 ? values[0] : values[static_cast<std::size_t>(c)];
}
double entry_of(const std::vector<std::int64_t>& values, std::int64_t c) {
  return static_cast<double>(values.size() == 1 ? values[0] : values[static_cast<std::size_t>(c)]);
}

// The real output of the 1x1 conv for input values `x`:
// sum_i x_i (w_ic - z_c) s_c + (b_c - zb_c) bs_c.
std::vector<double> conv_output(const BryndalOptimizer& d, const std::vector<double>& x) {
  // Everything is read from the driver's present state, so the same call before and after a pass
  // compares the two quantisations in real numbers. It sums over all inputs for each output, which
  // fits groups 1 only, and x must hold at least as many values as the filter has input channels.
  const NodeAttributes& w = rec(d, "w");
  const Tensor& stored = d.tensor_dict.at("w");
  const std::int64_t in = stored.shape()[2];
  const std::int64_t out = stored.shape()[3];
  const std::vector<double> values = stored.as_doubles();
  std::vector<double> result(static_cast<std::size_t>(out), 0.0);
  for (std::int64_t c = 0; c < out; ++c) {
    for (std::int64_t i = 0; i < in; ++i)
      result[c] += x[i] * (values[i * out + c] - entry_of(zero_points_of(w), c)) *
                   entry_of(scales_of(w), c);
    // The bias has its own scale and zero point and is added as a real value. A pass that rescaled
    // the filter but not its bias record would therefore show up as a shifted output.
    if (passes_test::has(d, "b")) {
      const NodeAttributes& b = rec(d, "b");
      result[c] += (d.tensor_dict.at("b").as_doubles()[c] - entry_of(zero_points_of(b), c)) *
                   entry_of(scales_of(b), c);
    }
  }
  return result;
}

// One step of an output scale that spans the outputs' range in int8.
void expect_same_output(const std::vector<double>& before, const std::vector<double>& after) {
  // The tolerance is shared by all channels and comes from the largest output. In the first
  // per-tensor case the outputs are -44.0 and -1.925, so the step is 44 / 127, about 0.346, and
  // channel 1 may move to -2.0. If every output were 0 the step would be 0 too and nothing could
  // move.
  double largest = 0;
  for (double value : before) largest = std::max(largest, std::abs(value));
  const double step = largest / 127.0;
  // The sizes must agree before the loop, which indexes both vectors with one counter.
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t c = 0; c < before.size(); ++c)
    EXPECT_NEAR(after[c], before[c], step) << "channel " << c;
}

// Four values, so the filters passed to conv_output need four input channels. The mixed signs let
// rounding errors of different inputs partly cancel or add up, as in a real sum.
const std::vector<double> kInput = {0.9, -0.4, 0.7, -1.0};

// ---- per tensor -------------------------------------------------------------

TEST(TensorQuant, ChannelsAreRescaledAgainstTheLargestScaleWithTheirBias) {
  // The largest scale is 0.5, so channel 0 keeps its values and channel 1 is multiplied by 0.25 /
  // 0.5. Its 3, 5, -3, 7 become 1.5, 2.5, -1.5, 3.5 and round half to even, giving 2, 2, -2, 4.
  // The bias entry 7 goes the same way through 3.5 to 4.
  ConvSpec spec{filter_of({10, 3, -20, 5, 30, -3, 127, 7}, 4, 2), scales({0.5f, 0.25f}),
                vec<std::int8_t>({0, 0}), vec<std::int32_t>({10, 7}),
                scales({0.05f, 0.025f}), vec<std::int64_t>({0, 0})};
  auto d = conv_driver(spec, tensor_quant());
  const std::vector<double> before = conv_output(*d, kInput);
  // An empty string means the pass printed no warning, so these filters count as regular.
  EXPECT_EQ(run_quietly(*d, "to_tensor_quant"), "");
  const NodeAttributes& w = rec(*d, "w");
  EXPECT_EQ(scales_of(w), std::vector<double>{0.5});
  EXPECT_EQ(zero_points_of(w), std::vector<std::int64_t>{0});
  // The type recorded for the filter's zero point is uint8 although the filter itself stays int8,
  // while the bias below gets int64. Both are fixed here as part of the pass's result.
  EXPECT_EQ(zero_point_type(w), DType::uint8);
  EXPECT_EQ(w.integer("quant_axis"), 3);
  EXPECT_EQ(d->tensor_dict.at("w").as_int64s(),
            (std::vector<std::int64_t>{10, 2, -20, 2, 30, -2, 127, 4}));
  const NodeAttributes& b = rec(*d, "b");
  // The scale was stored as a float, so the expected value must be the float widened to double.
  // The double literal 0.05 is a different number and would not compare equal.
  EXPECT_EQ(scales_of(b), std::vector<double>{static_cast<double>(0.05f)});
  EXPECT_EQ(zero_points_of(b), std::vector<std::int64_t>{0});
  EXPECT_EQ(zero_point_type(b), DType::int64);
  EXPECT_EQ(d->tensor_dict.at("b").as_int64s(), (std::vector<std::int64_t>{10, 4}));
  EXPECT_EQ(d->tensor_dict.at("b").dtype(), DType::int32);
  expect_same_output(before, conv_output(*d, kInput));
}

// A channel's own zero point is taken out, so its real values survive the
// move to the common zero point 0.
TEST(TensorQuant, NonZeroZeroPointsKeepTheirRealValues) {
  ConvSpec spec{filter_of({10, 3, -20, 5, 30, -3, 127, 7}, 4, 2), scales({0.5f, 0.25f}),
                vec<std::int8_t>({0, 3}), vec<std::int32_t>({10, 7}),
                scales({0.05f, 0.025f}), vec<std::int64_t>({0, 0})};
  auto d = conv_driver(spec, tensor_quant());
  const std::vector<double> before = conv_output(*d, kInput);
  EXPECT_EQ(run_quietly(*d, "to_tensor_quant"), "");
  // Channel 1: (3 - 3, 5 - 3, -3 - 3, 7 - 3) x 0.5.
  EXPECT_EQ(d->tensor_dict.at("w").as_int64s(),
            (std::vector<std::int64_t>{10, 0, -20, 1, 30, -3, 127, 2}));
  expect_same_output(before, conv_output(*d, kInput));
}

TEST(TensorQuant, ForcedRatiosAboveOneSaturateInsteadOfWrapping) {
  // One non-zero zero point is not pruned; with force, scale_max comes from
  // channel 0 only, so channel 1's ratio is 2.
  ConvSpec spec{filter_of({10, 127, -20, -128, 30, 40, 1, 7}, 4, 2), scales({0.5f, 1.0f}),
                vec<std::int8_t>({0, 3}), std::nullopt};
  // Forcing is what limits the choice of the largest scale to channels whose zero point is 0.
  // Channel 1's scale of 1.0 is passed over, which is the only way a ratio above 1 can arise in
  // this case.
  auto d = conv_driver(spec, tensor_quant(true));
  EXPECT_EQ(run_quietly(*d, "to_tensor_quant"), "");
  EXPECT_EQ(scales_of(rec(*d, "w")), std::vector<double>{0.5});
  // Channel 1 is (value - 3) x 2. From 127 comes 248, held at 127, and from -128 comes -262, held
  // at -128. Cut to eight bits instead, they would wrap to -8 and -6. The values 40 and 7 fit and
  // give 74 and 8.
  EXPECT_EQ(d->tensor_dict.at("w").as_int64s(),
            (std::vector<std::int64_t>{10, 127, -20, -128, 30, 74, 1, 8}));
}

// Two of the four zero points are not 0, which is enough for the warning, whereas a single one
// passes silently in the cases above. The text is the same with and without force; only the
// treatment of the filter differs.
TEST(TensorQuant, IrregularFiltersAreReportedAndPrunedOnlyWhenForced) {
  const Tensor filter = filter_of({1, 2, 3, 4, 5, 6, 7, 8}, 2, 4);
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    ConvSpec spec{filter, scales({0.5f, 0.8f, 0.25f, 0.9f}), vec<std::int8_t>({0, 3, 0, 5}),
                  std::nullopt};
    auto d = conv_driver(spec, tensor_quant(force));
    EXPECT_EQ(run_quietly(*d, "to_tensor_quant"),
              "[warning] irregular per-channel weights observed, might due to insufficient "
              "training for QAT\nTrying to convert (pruning) ill-conditioned weights w\n");
    const std::vector<std::int64_t> stored = d->tensor_dict.at("w").as_int64s();
    // When forced, channels 1 and 3 become 0 and the scale comes from channels 0 and 2, so it is
    // 0.5. Channel 2 holds 3 and 7, which halve to 1.5 and 3.5 and round to 2 and 4.
    if (force) {
      EXPECT_EQ(scales_of(rec(*d, "w")), std::vector<double>{0.5});
      EXPECT_EQ(stored, (std::vector<std::int64_t>{1, 0, 2, 0, 5, 0, 4, 0}));
    } else {
      // Without force all channels count, so the largest scale is 0.9. The element at index 1 is
      // (2 - 3) x 0.8 / 0.9, about -0.89, and rounds to -1, which shows that channel 1 was kept.
      EXPECT_EQ(scales_of(rec(*d, "w")), std::vector<double>{static_cast<double>(0.9f)});
      EXPECT_NE(stored[1], 0);
    }
  }
}

// Both channels match the largest scale, yet the bias must end with one scale entry and not one
// for each match. The ratio is 1 for both, so 9 and 11 stay as they are.
TEST(TensorQuant, TiedLargestScalesGiveTheBiasOneScale) {
  ConvSpec spec{filter_of({10, 20, 30, 40}, 2, 2), scales({0.5f, 0.5f}),
                vec<std::int8_t>({0, 0}), vec<std::int32_t>({9, 11}), scales({0.1f, 0.1f}),
                vec<std::int64_t>({0, 0})};
  auto d = conv_driver(spec, tensor_quant());
  d->run_pass("to_tensor_quant");
  EXPECT_EQ(scales_of(rec(*d, "b")), std::vector<double>{static_cast<double>(0.1f)});
  EXPECT_EQ(d->tensor_dict.at("b").as_int64s(), (std::vector<std::int64_t>{9, 11}));
}

// The scale check comes before the pass skips filters that are per tensor already, since the
// single scale 0 is refused too. The NaN/Inf test goes first: the case with both -0.5 and infinity
// expects that message and not the one on negative scales.
TEST(TensorQuant, BadScalesAreValueErrorsEvenOnPerTensorFilters) {
  struct Case {
    Tensor scale;
    Tensor zero;
    const char* message;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {scales({0.5f, nan}), vec<std::int8_t>({0, 0}), "Model contains NaN/Inf scale values"},
      {scales({-0.5f, INFINITY}), vec<std::int8_t>({0, 0}), "Model contains NaN/Inf scale values"},
      {scales({0.0f}), vec<std::int8_t>({0}), "Model contains Negative/Zero scale values"},
      {scales({0.5f, -1.0f}), vec<std::int8_t>({0, 0}),
       "Model contains Negative/Zero scale values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto d = conv_driver({filter_of({1, 2, 3, 4}, 2, 2), c.scale, c.zero, std::nullopt},
                         tensor_quant());
    try {
      d->run_pass("to_tensor_quant");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value);
      // The line names the filter whose scales are bad.
      EXPECT_FALSE(e.subject().empty());
      // The full text is the message followed by the node named in subject(), so the expected
      // string is built from the error's own subject.
      EXPECT_EQ(e.what(), std::string(c.message) + " (node '" + e.subject() + "')");
    }
  }
}

// The NaN scale in the groups 2 case must not raise an error, so the group check has to precede
// the scale check. With zero points 1 and 3 and force on, no channel is left to supply the common
// scale, and the filter stays untouched.
TEST(TensorQuant, FiltersItCannotTakeAreLeftAlone) {
  struct Case {
    const char* what;
    ConvSpec spec;
    bool force = false;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {"groups 2 without force, NaN scale",
       {filter_of({1, 2, 3, 4}, 2, 2), scales({nan, 0.5f}), vec<std::int8_t>({0, 0}),
        std::nullopt, scales({1.0f}), vec<std::int64_t>({0}), 2}},
      {"transpose_conv",
       {filter_of({1, 2, 3, 4}, 2, 2), scales({0.25f, 0.5f}), vec<std::int8_t>({0, 0}),
        std::nullopt, scales({1.0f}), vec<std::int64_t>({0}), 1, "transpose_conv"}},
      {"per tensor already",
       {filter_of({1, 2, 3, 4}, 2, 2), scales({0.5f}), vec<std::int8_t>({3}), std::nullopt}},
      {"no channel with zero point 0, forced",
       {filter_of({1, 2, 3, 4}, 2, 2), scales({0.25f, 0.5f}), vec<std::int8_t>({1, 3}),
        std::nullopt},
       true},
      {"three scales for two channels",
       {filter_of({1, 2, 3, 4}, 2, 2), scales({0.25f, 0.5f, 1.0f}), vec<std::int8_t>({0}),
        std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = conv_driver(c.spec, tensor_quant(c.force));
    const Tensor before = d->tensor_dict.at("w");
    // The printed text is not compared, because this test is only about the filter and its scales
    // being unchanged.
    run_quietly(*d, "to_tensor_quant");
    EXPECT_TRUE(d->tensor_dict.at("w").equal(before));
    EXPECT_TRUE(rec(*d, "w").tensor("quant_scale").equal(c.spec.filter_scale));
  }
  // A float filter is not even checked.
  ConvSpec float_spec{filter_of({1, 2, 3, 4}, 2, 2), scales({nan, 0.5f}),
                      vec<std::int8_t>({0, 0}), std::nullopt};
  auto d = conv_driver(float_spec, tensor_quant());
  // The record keeps its NaN scale and only the element type changes. The pass must return false
  // here and not throw, so the type is looked at before the scales.
  d->qz_nx_graph.node("w").set("datatype", DType::float32);
  EXPECT_FALSE(d->run_pass("to_tensor_quant"));
}

TEST(TensorQuant, ForcedDepthwiseFiltersRescaleAlongTheThirdAxis) {
  // With groups 4 the channels lie along the third axis, as the last one has size 1. Against the
  // largest scale 1.0 the ratios equal the scales: 100 becomes 50, 25, 100 and 12.5, which rounds
  // to the even 12. The bias entries of 8 become 4, 2, 8 and 1.
  ConvSpec spec{Tensor::from_vector<std::int8_t>({100, 100, 100, 100}, {1, 1, 4, 1}),
                scales({0.5f, 0.25f, 1.0f, 0.125f}), vec<std::int8_t>({0, 0, 0, 0}),
                vec<std::int32_t>({8, 8, 8, 8}), scales({0.5f, 0.25f, 1.0f, 0.125f}),
                vec<std::int64_t>({0, 0, 0, 0}), 4};
  auto d = conv_driver(spec, tensor_quant(true));
  EXPECT_TRUE(d->run_pass("to_tensor_quant"));
  EXPECT_EQ(d->tensor_dict.at("w").shape(), (Shape{1, 1, 4, 1}));
  EXPECT_EQ(d->tensor_dict.at("w").as_int64s(), (std::vector<std::int64_t>{50, 25, 100, 12}));
  EXPECT_EQ(d->tensor_dict.at("b").as_int64s(), (std::vector<std::int64_t>{4, 2, 8, 1}));
}

// ---- per channel -------------------------------------------------------------

TEST(ChannelQuant, EachChannelIsStretchedOverTheInt8RangeWithoutLeavingIt) {
  // The expected numbers come from stretching each channel by 127 / its largest magnitude and
  // dividing its scale by the same factor. For a largest magnitude of 64 the factor is 1.984375,
  // so 64 becomes 127 and 32 becomes 63.5, rounded to 64. A channel that already reaches 127 has
  // factor 1 and keeps the scale 0.5.
  struct Case {
    const char* what;
    std::vector<std::int8_t> filter;  // [1, 1, 2, 2]: (i0 c0, i0 c1, i1 c0, i1 c1)
    std::vector<std::int64_t> stored;
    std::vector<double> scale;
  };
  const std::vector<Case> cases = {
      {"negative channels", {-64, -127, -32, -1}, {-127, -127, -64, -1}, {0.5 / 1.984375, 0.5}},
      // A positive maximum reaches 127, never 128.
      {"positive channels", {64, 127, 32, -127}, {127, 127, 64, -127}, {0.5 / 1.984375, 0.5}},
      {"both signs", {64, 0, -32, 0}, {127, 0, -64, 0}, {0.5 / 1.984375, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = conv_driver({filter_of(c.filter, 2, 2), scales({0.5f}), vec<std::int8_t>({0}),
                          std::nullopt},
                         channel_quant());
    EXPECT_TRUE(d->run_pass("to_channel_quant"));
    const NodeAttributes& w = rec(*d, "w");
    EXPECT_EQ(d->tensor_dict.at("w").as_int64s(), c.stored);
    // The filter went in with one zero point and comes out with one per channel, matching the new
    // scales in number.
    EXPECT_EQ(zero_points_of(w), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(zero_point_type(w), DType::int16);
    // This must stop the case on a wrong count, because the loop below indexes two scales.
    ASSERT_EQ(scales_of(w).size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_FLOAT_EQ(scales_of(w)[i], c.scale[i]);
    EXPECT_EQ(w.integer("quant_axis"), 3);
  }
}

TEST(ChannelQuant, ZeroChannelsAndNonZeroZeroPointsKeepTheirScale) {
  // Channel 1 is all 0; the zero point 3 leaves every channel as it is.
  auto zero_channel = conv_driver(
      {filter_of({64, 0, 32, 0}, 2, 2), scales({0.5f}), vec<std::int8_t>({0}), std::nullopt},
      channel_quant());
  zero_channel->run_pass("to_channel_quant");
  // The largest magnitude of this channel is 0, so 127 / 0 gives no usable factor and the old
  // scale has to stay.
  EXPECT_EQ(scales_of(rec(*zero_channel, "w"))[1], 0.5);
  EXPECT_EQ(zero_channel->tensor_dict.at("w").as_int64s(),
            (std::vector<std::int64_t>{127, 0, 64, 0}));

  auto shifted = conv_driver(
      {filter_of({64, 10, 32, -5}, 2, 2), scales({0.5f}), vec<std::int8_t>({3}), std::nullopt},
      channel_quant());
  shifted->run_pass("to_channel_quant");
  // The single entries are still spread to one per channel, both for the zero point and for the
  // scale, though no stored value moves.
  EXPECT_EQ(zero_points_of(rec(*shifted, "w")), (std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(scales_of(rec(*shifted, "w")), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(shifted->tensor_dict.at("w").as_int64s(), (std::vector<std::int64_t>{64, 10, 32, -5}));

  // Scales per channel beside one zero point: entry c is divided.
  auto mixed = conv_driver({filter_of({64, 127, 32, -1}, 2, 2), scales({0.5f, 0.25f}),
                            vec<std::int8_t>({0}), std::nullopt},
                           channel_quant());
  // Two scales beside one zero point are still taken, unlike two scales beside two zero points,
  // which count as per channel already. Channel 0 peaks at 64 and its 0.5 is divided by 1.984375;
  // channel 1 peaks at 127 and keeps 0.25.
  mixed->run_pass("to_channel_quant");
  EXPECT_FLOAT_EQ(scales_of(rec(*mixed, "w"))[0], 0.5 / 1.984375);
  EXPECT_FLOAT_EQ(scales_of(rec(*mixed, "w"))[1], 0.25);
}

TEST(ChannelQuant, TheBiasFollowsItsFilterAndTheOutputStays) {
  ConvSpec spec{filter_of({10, -3, -20, 5, 30, -3, 40, 7}, 4, 2), scales({0.02f}),
                vec<std::int8_t>({0}), vec<std::int32_t>({100, -7}), scales({0.01f}),
                vec<std::int64_t>({0})};
  auto d = conv_driver(spec, channel_quant());
  const std::vector<double> before = conv_output(*d, kInput);
  EXPECT_TRUE(d->run_pass("to_channel_quant"));
  const NodeAttributes& b = rec(*d, "b");
  // Factors 127/40 and 127/7: bias scale = input scale x new filter scale.
  ASSERT_EQ(scales_of(b).size(), 2u);
  EXPECT_FLOAT_EQ(scales_of(b)[0], 0.01 * 40 / 127);
  EXPECT_FLOAT_EQ(scales_of(b)[1], 0.01 * 7 / 127);
  EXPECT_EQ(zero_points_of(b), (std::vector<std::int64_t>{0, 0}));
  // The bias is multiplied by its channel's factor: 100 x 127 / 40 is 317.5, rounded to the even
  // 318, and -7 x 127 / 7 is -127. As its scale shrinks by the same factor, the real bias stays
  // the same up to rounding.
  EXPECT_EQ(d->tensor_dict.at("b").as_int64s(), (std::vector<std::int64_t>{318, -127}));
  expect_same_output(before, conv_output(*d, kInput));
  // The stretched range is symmetric, so -128 must not appear even though int8 could hold it.
  for (std::int64_t value : d->tensor_dict.at("w").as_int64s()) {
    EXPECT_LE(value, 127);
    EXPECT_GE(value, -127);
  }
}

// A rescaled bias past the int32 range keeps int64, which the writer names,
// instead of wrapping or saturating into wrong values.
TEST(ChannelQuant, ABiasPastTheInt32RangeKeepsInt64) {
  // Both biases start as int64. Channel 0 peaks at 40, so 1000 becomes 3175 and is narrowed to
  // int32, while 2000000000 becomes 6350000000, beyond the int32 maximum of 2147483647, and must
  // stay int64.
  for (const std::int64_t value : {std::int64_t{1000}, std::int64_t{2000000000}}) {
    ConvSpec spec{filter_of({40, 40, 20, -7}, 2, 2), scales({0.02f}), vec<std::int8_t>({0}),
                  vec<std::int64_t>({value, 5}), scales({0.01f}), vec<std::int64_t>({0})};
    auto d = conv_driver(spec, channel_quant());
    d->run_pass("to_channel_quant");
    const Tensor& bias = d->tensor_dict.at("b");
    EXPECT_EQ(bias.dtype(), value > 1000 ? DType::int64 : DType::int32);
    // 127 / 40 stretches channel 0.
    EXPECT_EQ(bias.as_int64s()[0], static_cast<std::int64_t>(std::nearbyint(value * 127.0 / 40)));
  }
}

TEST(ChannelQuant, FiltersItCannotTakeAreLeftAlone) {
  struct Case {
    const char* what;
    ConvSpec spec;
    DType datatype = DType::int8;
  };
  const Tensor filter = filter_of({10, 20, 30, 40}, 2, 2);
  const std::vector<Case> cases = {
      {"groups 2", {filter, scales({0.5f}), vec<std::int8_t>({0}), std::nullopt, scales({1.0f}),
                    vec<std::int64_t>({0}), 2}},
      {"transpose_conv", {filter, scales({0.5f}), vec<std::int8_t>({0}), std::nullopt,
                          scales({1.0f}), vec<std::int64_t>({0}), 1, "transpose_conv"}},
      {"one output channel",
       {filter_of({10, 20}, 2, 1), scales({0.5f}), vec<std::int8_t>({0}), std::nullopt}},
      {"per channel already",
       {filter, scales({0.5f, 0.25f}), vec<std::int8_t>({0, 0}), std::nullopt}},
      {"zero-dimensional", {filter, Tensor::scalar(0.5f), Tensor::scalar(std::int8_t{0}),
                            std::nullopt}},
      {"float filter", {filter, scales({0.5f}), vec<std::int8_t>({0}), std::nullopt},
       DType::float32},
      {"uint8 filter", {filter, scales({0.5f}), vec<std::int8_t>({0}), std::nullopt},
       DType::uint8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = conv_driver(c.spec, channel_quant());
    // The driver always records the filter as int8, so the case's own type is put in place
    // afterwards, before the pass runs.
    d->qz_nx_graph.node("w").set("datatype", c.datatype);
    const Tensor before = d->tensor_dict.at("w");
    // A false result says that nothing changed, and the comparison below confirms it for the
    // stored values.
    EXPECT_FALSE(d->run_pass("to_channel_quant"));
    EXPECT_TRUE(d->tensor_dict.at("w").equal(before));
  }
  // A filter computed by another node has no value to rescale.
  auto computed = conv_driver({filter, scales({0.5f}), vec<std::int8_t>({0}), std::nullopt},
                              channel_quant());
  // The node w stays in the graph with its quantisation record; only its stored value is gone.
  computed->tensor_dict.erase("w");
  EXPECT_FALSE(computed->run_pass("to_channel_quant"));
}

TEST(ChannelQuant, TakesAgainWhatThePerTensorPassLeft) {
  ConvSpec spec{filter_of({10, 3, -20, 5, 30, -3, 127, 7}, 4, 2), scales({0.5f, 0.25f}),
                vec<std::int8_t>({0, 0}), vec<std::int32_t>({10, 7}),
                scales({0.05f, 0.025f}), vec<std::int64_t>({0, 0})};
  // The order of the two runs matters. The filter starts with two scales and two zero points,
  // which the per-channel pass would skip; the per-tensor pass reduces both to one entry and so
  // makes it eligible.
  OptimizerOptions both = tensor_quant();
  both.quant_channel = true;
  auto d = conv_driver(spec, both);
  const std::vector<double> before = conv_output(*d, kInput);
  EXPECT_TRUE(d->run_pass("to_tensor_quant"));
  EXPECT_TRUE(d->run_pass("to_channel_quant"));
  // Channel 1 holds 2, 2, -2, 4 after the first pass and is then stretched by 127 / 4. The
  // rounding of the first pass is not undone, so the outputs are compared within a step and not
  // exactly.
  EXPECT_EQ(scales_of(rec(*d, "w")).size(), 2u);
  expect_same_output(before, conv_output(*d, kInput));
}

}  // namespace
}  // namespace bryndal::quant_test::filter_quant
