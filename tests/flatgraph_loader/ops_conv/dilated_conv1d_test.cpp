// The one-dimensional dilated convolution as TensorFlow writes a Conv1D:
// SPACE_TO_BATCH_ND of [N, W, C], EXPAND_DIMS to [N', 1, W', C], CONV_2D,
// a RESHAPE back to three dimensions and BATCH_TO_SPACE_ND. It converts to
// one dilated conv layer, and the file computes the dilated convolution.
// Where two Conv1D layers read one input (a gate, tanh(a(x)) * sigmoid(b(x))),
// TensorFlow writes a RESHAPE in place of the EXPAND_DIMS, which both read.

#include <cstring>

#include "kit/float_layers.h"
#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

struct Conv1dPattern {
  const char* label;
  std::int32_t width;
  std::int32_t dilation;
  // Before and after the width: what TensorFlow's space-to-batch pads and
  // what the closing batch-to-space crops.
  std::vector<std::int32_t> paddings;
  std::vector<std::int32_t> crops;
  // A SQUEEZE of every extent of 1 in place of the RESHAPE.
  bool squeeze = false;
  // A RESHAPE in place of the EXPAND_DIMS, read by two convolutions whose
  // closed results are multiplied.
  bool gate = false;
};

constexpr std::int32_t kConv1dChannels = 5;
constexpr std::int32_t kConv1dFilters = 4;
constexpr std::int32_t kConv1dKernel = 3;

testkit::Values conv1d_ramp(std::size_t count, double step) {
  testkit::Values values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = step * static_cast<double>(i % 11) - 0.3 + 0.02 * static_cast<double>(i % 5);
  return values;
}

// The second convolution of a gate has its own filter.
double gate_factor(int convolution) { return convolution == 0 ? 1.0 : -0.6; }

// The model, with the batched tensors' shapes as TensorFlow declares them,
// which the importer's shape check compares.
TfliteBuilder conv1d_model(const Conv1dPattern& c, const testkit::Values& weights) {
  TfliteBuilder b;
  const std::int32_t d = c.dilation;
  const std::int32_t padded = c.width + c.paddings[0] + c.paddings[1];
  const std::int32_t batched = padded / d;
  const std::int32_t convolved = batched - kConv1dKernel + 1;
  const std::int32_t closed = convolved * d - c.crops[0] - c.crops[1];
  const int x = b.add_input("x", {1, c.width, kConv1dChannels});
  const int block = int32_constant(b, "block", {d}, {1});
  const int s = b.add_tensor("s", {d, batched, kConv1dChannels});
  b.add_operator(BuiltinOperator::SPACE_TO_BATCH_ND,
                 {x, block, int32_constant(b, "paddings", c.paddings, {1, 2})}, {s},
                 space_batch_options(BuiltinOperator::SPACE_TO_BATCH_ND));
  const int e = b.add_tensor("e", {d, 1, batched, kConv1dChannels});
  if (c.gate)
    b.add_operator(BuiltinOperator::RESHAPE,
                   {s, int32_constant(b, "e_shape", {d, 1, batched, kConv1dChannels}, {4})}, {e});
  else
    b.add_operator(BuiltinOperator::EXPAND_DIMS, {s, int32_constant(b, "axis", {-3}, {})}, {e});
  std::vector<int> closed_results;
  for (int k = 0; k < (c.gate ? 2 : 1); ++k) {
    const std::string tag = k == 0 ? "" : std::to_string(k);
    std::vector<float> own(weights.begin(), weights.end());
    for (float& v : own) v *= static_cast<float>(gate_factor(k));
    const int w = b.add_constant(
        "w" + tag,
        Tensor::from_vector<float>(own, {kConv1dFilters, 1, kConv1dKernel, kConv1dChannels}));
    const int bias = float_constant(b, "bias" + tag, {kConv1dFilters});
    const int c2 = b.add_tensor("c" + tag, {d, 1, convolved, kConv1dFilters});
    b.add_operator(BuiltinOperator::CONV_2D, {e, w, bias}, {c2},
                   testkit::conv2d_options(Padding::VALID, 1, 1));
    const int squeezed = b.add_tensor("q" + tag, {d, convolved, kConv1dFilters});
    if (c.squeeze)
      b.add_operator(BuiltinOperator::SQUEEZE, {c2}, {squeezed},
                     testkit::options_of<tflite::SqueezeOptionsT>([](auto&) {}));
    else
      b.add_operator(BuiltinOperator::RESHAPE,
                     {c2, int32_constant(b, "q_shape" + tag, {-1, convolved, kConv1dFilters}, {3})},
                     {squeezed});
    const int r = b.add_tensor("r" + tag, {1, closed, kConv1dFilters});
    b.add_operator(BuiltinOperator::BATCH_TO_SPACE_ND,
                   {squeezed, int32_constant(b, "block2" + tag, {d}, {1}),
                    int32_constant(b, "crops" + tag, c.crops, {1, 2})},
                   {r}, space_batch_options(BuiltinOperator::BATCH_TO_SPACE_ND));
    closed_results.push_back(r);
  }
  int r = closed_results[0];
  if (c.gate) {
    r = b.add_tensor("gated", {1, closed, kConv1dFilters});
    b.add_operator(BuiltinOperator::MUL, closed_results, {r});
  }
  const int y = b.add_tensor("y", {1, closed, kConv1dFilters});
  b.add_operator(BuiltinOperator::RELU, {r}, {y});
  b.mark_output(y);
  return b;
}

TEST(DilatedConv1d, ConvertsToOneDilatedConvolutionThatComputesIt) {
  // The paddings and crops TensorFlow writes for a kernel of 3 on 20 steps.
  const Conv1dPattern cases[] = {
      {"dilation 2, same", 20, 2, {2, 2}, {0, 0}},
      {"dilation 2, valid", 20, 2, {0, 0}, {0, 0}},
      {"dilation 3, same: padded to a multiple of 3, then cropped", 20, 3, {3, 4}, {0, 1}},
      {"dilation 3, valid", 20, 3, {0, 1}, {0, 1}},
      {"dilation 2, causal (its padding is a PAD before; none here)", 21, 2, {0, 1}, {0, 1}},
      {"dilation 2, closed by a SQUEEZE", 20, 2, {2, 2}, {0, 0}, true},
      {"dilation 2, same, a gate of two", 20, 2, {2, 2}, {0, 0}, false, true},
      {"dilation 3, same, a gate of two, cropped", 20, 3, {3, 4}, {0, 1}, false, true},
      {"dilation 4, causal, a gate of two", 24, 4, {0, 0}, {0, 0}, false, true},
  };
  const testkit::Values weights = conv1d_ramp(kConv1dFilters * kConv1dKernel * kConv1dChannels, 0.07);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Converted converted = convert(conv1d_model(c, weights));
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    std::size_t convolutions = 0;
    for (std::size_t i = 0; i < file.layer_count(); ++i)
      convolutions += file.layer(i).type == vynx::Op::conv2d;
    EXPECT_EQ(convolutions, c.gate ? 2u : 1u);
    EXPECT_EQ(param_shape(file.layer("c"), "dilations"), (I32s{1, 1, c.dilation, 1}));

    const testkit::Values input = conv1d_ramp(static_cast<std::size_t>(c.width * kConv1dChannels), 0.13);
    const testkit::Array out = testkit::compute_float_layers(file, {{"x", input}}, "y");
    const std::int32_t head = c.paddings[0] - c.crops[0];
    const std::int32_t tail = c.paddings[1] - c.crops[1];
    const std::int32_t length = c.width + head + tail - (kConv1dKernel - 1) * c.dilation;
    ASSERT_EQ(out.shape, (I32s{1, length, kConv1dFilters}));
    const auto convolved = [&](std::int32_t t, std::int32_t o, int convolution) {
      double sum = 0.5;  // the bias
      for (std::int32_t k = 0; k < kConv1dKernel; ++k) {
        const std::int32_t at = t + k * c.dilation - head;
        if (at < 0 || at >= c.width) continue;
        for (std::int32_t ch = 0; ch < kConv1dChannels; ++ch)
          sum += input[static_cast<std::size_t>(at * kConv1dChannels + ch)] *
                 static_cast<float>(
                     weights[static_cast<std::size_t>((o * kConv1dKernel + k) * kConv1dChannels + ch)] *
                     gate_factor(convolution));
      }
      return sum;
    };
    for (std::int32_t t = 0; t < length; ++t)
      for (std::int32_t o = 0; o < kConv1dFilters; ++o) {
        const double value = c.gate ? convolved(t, o, 0) * convolved(t, o, 1) : convolved(t, o, 0);
        EXPECT_NEAR(out.v[static_cast<std::size_t>(t * kConv1dFilters + o)], std::max(value, 0.0), 1e-5)
            << "t " << t << ", filter " << o;
      }
  }
}

TEST(DilatedConv1d, AConvolutionWhoseSqueezeIsReadByAnotherOperatorIsRefused) {
  const Conv1dPattern c{"", 20, 2, {2, 2}, {0, 0}};
  TfliteBuilder b = conv1d_model(c, conv1d_ramp(kConv1dFilters * kConv1dKernel * kConv1dChannels, 0.07));
  // A RELU of the batched result beside the BATCH_TO_SPACE_ND.
  int squeezed = -1;
  const auto& tensors = b.model().subgraphs[0]->tensors;
  for (std::size_t i = 0; i < tensors.size(); ++i)
    if (tensors[i]->name == "q") squeezed = static_cast<int>(i);
  const int other = b.add_tensor("other", {2, 10, kConv1dFilters});
  b.add_operator(BuiltinOperator::RELU, {squeezed}, {other});
  b.mark_output(other);
  try {
    run_import(b);
    ADD_FAILURE() << "the pattern was not refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::unsupported);
    EXPECT_EQ(std::string(e.what()),
              "operator 2 (CONV_2D) reads a SPACE_TO_BATCH_ND output: its output is read by "
              "operator 6 (RELU); it cannot be imported as one dilated convolution");
  }
}

TEST(DilatedConv1d, AnExpansionOfTheMarkerOnAnotherAxisIsRefused) {
  const Conv1dPattern c{"", 20, 2, {2, 2}, {0, 0}};
  TfliteBuilder b = conv1d_model(c, conv1d_ramp(kConv1dFilters * kConv1dKernel * kConv1dChannels, 0.07));
  // EXPAND_DIMS at the channel axis makes no spatial axis of a convolution.
  for (const auto& tensor : b.model().subgraphs[0]->tensors) {
    if (tensor->name != "axis") continue;
    const std::int32_t last = 3;
    std::memcpy(b.model().buffers[tensor->buffer]->data.data(), &last, sizeof last);
  }
  try {
    run_import(b);
    ADD_FAILURE() << "the expansion was not refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::unsupported);
    EXPECT_NE(std::string(e.what()).find(
                  "operator 1 (EXPAND_DIMS) expands a SPACE_TO_BATCH_ND output otherwise than a "
                  "one-dimensional convolution does"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace bryndal
