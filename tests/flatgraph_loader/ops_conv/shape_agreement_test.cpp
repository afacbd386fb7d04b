// TensorFlow Lite models whose shapes disagree with what their operators
// compute are refused with one line naming the operator and the shapes:
// extents an operator relates, and output shapes the model declares.

#include <functional>

#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;
using tflite::BuiltinOperator;

// Checks that a model whose shapes contradict its operator is refused with one exact line, and
// that an extent left open is accepted. A case's build function fills an empty builder with a
// one-operator model, either through the helpers below or by hand when a helper would make the
// shapes agree. refusal then converts the model and returns the error text, which must equal the
// case's message in full. Rewording a message in the converter therefore means changing it here as
// well.
struct Case {
  const char* label;
  std::function<void(TfliteBuilder&)> build;  // marks its own output
  const char* message;                        // the whole line
};

// Runs the whole conversion, not the import alone. The kind and single-line checks are
// expectations and not assertions, so the text is still returned and compared when one of them
// fails.
std::string refusal(const TfliteBuilder& b) {
  const Error error = testkit::error_of([&] { convert(b); });
  const std::string message = error.what();
  EXPECT_EQ(error.kind(), ErrorKind::value) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

// data -> FULLY_CONNECTED(weights, bias) -> y, y's shape left undeclared.
void fully_connected(TfliteBuilder& b, const Dims& data, const Shape& weights,
                     std::optional<Shape> bias, bool keep_num_dims) {
  const int x = b.add_input("x", data);
  const int w = float_constant(b, "w", weights);
  // An index of -1 marks an optional input as absent while keeping its place in the operator's
  // list.
  const int c = bias ? float_constant(b, "c", *bias) : -1;
  // The [1] is a placeholder that omit_shape drops. With nothing declared for y, a refusal must
  // come from the inputs and not from a declared output shape.
  const int y = b.add_tensor("y", {1});
  b.omit_shape(y);
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, c}, {y},
                 testkit::fully_connected_options(ActivationFunctionType::NONE, keep_num_dims));
  b.mark_output(y);
}

// x -> CONV_2D or DEPTHWISE_CONV_2D(filter, bias) -> y.
void conv(TfliteBuilder& b, BuiltinOperator op, const Dims& data, const Shape& filter,
          const Shape& bias) {
  // The number of outputs, which the bias must match, sits in a different place for each operator:
  // first in a CONV_2D filter, so [4, 3, 3, 2] has 4, and last in a DEPTHWISE_CONV_2D filter, so
  // [1, 3, 3, 4] has 4.
  const int x = b.add_input("x", data);
  const int w = float_constant(b, "w", filter);
  const int c = float_constant(b, "c", bias);
  const int y = b.add_tensor("y", {1});
  b.omit_shape(y);
  b.add_operator(op, {x, w, c}, {y},
                 op == BuiltinOperator::CONV_2D
                     ? testkit::conv2d_options(Padding::SAME, 1, 1)
                     : testkit::depthwise_conv2d_options(Padding::SAME, 1, 1, 1));
  b.mark_output(y);
}

// (output shape, filter [O, H, W, I], x [, bias]) -> TRANSPOSE_CONV -> y.
void transpose_conv(TfliteBuilder& b, const Dims& data, const Shape& filter,
                    std::optional<Shape> bias) {
  // The requested channels are copied from the filter, so they agree with it whatever the case
  // passes. A 4x4 input at stride 2 with SAME padding fits the 8x8 requested here.
  const int shape = int32_constant(b, "out_shape", {1, 8, 8, static_cast<std::int32_t>(filter[0])}, {4});
  const int w = float_constant(b, "w", filter);
  // x must stay the third tensor added, because one case below drops its shape by the index 2.
  const int x = b.add_input("x", data);
  // The operator takes the requested shape first, then the filter, then the data. A missing bias
  // shortens the list to three entries instead of leaving a -1.
  std::vector<std::int32_t> inputs{shape, w, x};
  if (bias) inputs.push_back(float_constant(b, "c", *bias));
  const int y = b.add_tensor("y", {1});
  b.omit_shape(y);
  b.add_operator(BuiltinOperator::TRANSPOSE_CONV, inputs, {y},
                 transpose_conv_options(Padding::SAME, 2, 2));
  b.mark_output(y);
}

// The cases aim to break one relation each and keep the other extents in agreement, so that the
// expected line is the one reached. In the first, rows of 6 meet weights [4, 5] that take 5, while
// the bias of 4 fits the 4 outputs.
TEST(TfliteShapeAgreement, OperatorsWhoseExtentsDisagreeAreRefusedNamingTheOperator) {
  const Case cases[] = {
      {"FULLY_CONNECTED rows against the weights",
       [](TfliteBuilder& b) { fully_connected(b, {2, 6}, {4, 5}, Shape{4}, false); },
       "operator 0 (FULLY_CONNECTED): rows of 6 features do not fit the weights [4, 5], which "
       "take 5"},
      {"FULLY_CONNECTED keeping its dimensions",
       [](TfliteBuilder& b) { fully_connected(b, {1, 3, 6}, {4, 5}, Shape{4}, true); },
       "operator 0 (FULLY_CONNECTED): rows of 6 features do not fit the weights [4, 5], which "
       "take 5"},
      {"FULLY_CONNECTED bias",
       [](TfliteBuilder& b) { fully_connected(b, {2, 5}, {4, 5}, Shape{3}, false); },
       "operator 0 (FULLY_CONNECTED): the bias [3] does not hold one value for each of the 4 "
       "outputs"},
      {"CONV_2D bias",
       [](TfliteBuilder& b) { conv(b, BuiltinOperator::CONV_2D, {1, 8, 8, 2}, {4, 3, 3, 2}, {3}); },
       "operator 0 (CONV_2D): the bias [3] does not hold one value for each of the 4 outputs"},
      {"DEPTHWISE_CONV_2D bias",
       [](TfliteBuilder& b) {
         // The filter's last extent gives 4 outputs and the input has 4 channels, so the 8 bias
         // values are the one mismatch.
         conv(b, BuiltinOperator::DEPTHWISE_CONV_2D, {1, 8, 8, 4}, {1, 3, 3, 4}, {8});
       },
       "operator 0 (DEPTHWISE_CONV_2D): the bias [8] does not hold one value for each of the 4 "
       "outputs"},
      {"CONV_2D input of five dimensions",
       [](TfliteBuilder& b) { conv(b, BuiltinOperator::CONV_2D, {1, 4, 1, 4, 2}, {3, 1, 1, 2}, {3}); },
       "operator 0 (CONV_2D): its data input 'x' has shape [1, 4, 1, 4, 2]; exactly 4 dimensions "
       "are needed"},
      {"DEPTHWISE_CONV_2D filter of five dimensions",
       [](TfliteBuilder& b) {
         // The trailing 1 leaves the filter with the same 36 values as [1, 3, 3, 4], so the rank
         // alone is wrong.
         conv(b, BuiltinOperator::DEPTHWISE_CONV_2D, {1, 8, 8, 4}, {1, 3, 3, 4, 1}, {4});
       },
       "operator 0 (DEPTHWISE_CONV_2D): its filter 'w' has shape [1, 3, 3, 4, 1]; exactly 4 "
       "dimensions are needed"},
      {"TRANSPOSE_CONV input channels",
       [](TfliteBuilder& b) { transpose_conv(b, {1, 4, 4, 3}, {6, 3, 3, 2}, std::nullopt); },
       "operator 0 (TRANSPOSE_CONV): the input's 3 channels are not the filter's 2 input "
       "channels"},
      {"TRANSPOSE_CONV output channels",
       [](TfliteBuilder& b) {
         // Written out because transpose_conv would request the filter's 6 channels; here 5 are
         // requested.
         const int shape = int32_constant(b, "out_shape", {1, 8, 8, 5}, {4});
         const int w = float_constant(b, "w", {6, 3, 3, 2});
         const int x = b.add_input("x", {1, 4, 4, 2});
         const int y = b.add_tensor("y", {1});
         b.omit_shape(y);
         b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x}, {y},
                        transpose_conv_options(Padding::SAME, 2, 2));
         b.mark_output(y);
       },
       "operator 0 (TRANSPOSE_CONV): the requested output [1, 8, 8, 5] has other channels than "
       "the 6 outputs of the filter [6, 3, 3, 2]"},
      {"TRANSPOSE_CONV input of three dimensions",
       [](TfliteBuilder& b) { transpose_conv(b, {4, 4, 2}, {6, 3, 3, 2}, std::nullopt); },
       "operator 0 (TRANSPOSE_CONV): the input [4, 4, 2], the filter [6, 3, 3, 2] and the "
       "output [1, 8, 8, 6] are not all four-dimensional"},
      {"TRANSPOSE_CONV input without a shape",
       [](TfliteBuilder& b) {
         transpose_conv(b, {1, 4, 4, 2}, {6, 3, 3, 2}, std::nullopt);
         // Done after the helper has built a valid model. A tensor without a shape is reported as
         // [], which has no dimensions and so fails the test for four.
         b.omit_shape(2);  // x
       },
       "operator 0 (TRANSPOSE_CONV): the input [], the filter [6, 3, 3, 2] and the output "
       "[1, 8, 8, 6] are not all four-dimensional"},
      {"TRANSPOSE_CONV output of three dimensions",
       [](TfliteBuilder& b) {
         // The batch extent is left out, while the 6 channels still match the filter.
         const int shape = int32_constant(b, "out_shape", {8, 8, 6}, {3});
         const int w = float_constant(b, "w", {6, 3, 3, 2});
         const int x = b.add_input("x", {1, 4, 4, 2});
         const int y = b.add_tensor("y", {1});
         b.omit_shape(y);
         b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x}, {y},
                        transpose_conv_options(Padding::SAME, 2, 2));
         b.mark_output(y);
       },
       "operator 0 (TRANSPOSE_CONV): the input [1, 4, 4, 2], the filter [6, 3, 3, 2] and the "
       "output [8, 8, 6] are not all four-dimensional"},
      {"TRANSPOSE_CONV batch",
       [](TfliteBuilder& b) { transpose_conv(b, {2, 4, 4, 2}, {6, 3, 3, 2}, std::nullopt); },
       "operator 0 (TRANSPOSE_CONV): the input [2, 4, 4, 2] and the output [1, 8, 8, 6] differ "
       "in batch (2 against 1)"},
      {"TRANSPOSE_CONV batch of a requested shape read from the output tensor",
       [](TfliteBuilder& b) {
         // As a graph input the requested shape has no values at conversion time, so the shape
         // declared for y stands in for it. That is why y keeps its shape here: its batch of 3 is
         // what disagrees with the 1 of x.
         const int shape = b.add_input("out_shape", {4}, TensorType::INT32);
         const int w = float_constant(b, "w", {6, 3, 3, 2});
         const int x = b.add_input("x", {1, 4, 4, 2});
         const int y = b.add_tensor("y", {3, 8, 8, 6});
         b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x}, {y},
                        transpose_conv_options(Padding::SAME, 2, 2));
         b.mark_output(y);
       },
       "operator 0 (TRANSPOSE_CONV): the input [1, 4, 4, 2] and the output [3, 8, 8, 6] differ "
       "in batch (1 against 3)"},
      {"TRANSPOSE_CONV bias",
       [](TfliteBuilder& b) { transpose_conv(b, {1, 4, 4, 2}, {6, 3, 3, 2}, Shape{5}); },
       "operator 0 (TRANSPOSE_CONV): the bias [5] does not hold one value for each of the 6 "
       "outputs"},
      {"a VALID convolution window wider than its input",
       [](TfliteBuilder& b) {
         // Built by hand because conv uses SAME padding, which would pad the 2x2 input until the
         // 3x3 window fits.
         const int x = b.add_input("x", {1, 2, 2, 1});
         const int w = float_constant(b, "w", {1, 3, 3, 1});
         const int y = b.add_tensor("y", {1});
         b.omit_shape(y);
         b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                        testkit::conv2d_options(Padding::VALID, 2, 2));
         b.mark_output(y);
       },
       "operator 0 (CONV_2D): the window [3] is larger than the padded input [2]"},
      {"an output declared with another shape",
       [](TfliteBuilder& b) {
         const int x = b.add_input("x", {1, 8, 8, 2});
         const int w = float_constant(b, "w", {4, 3, 3, 2});
         // SAME padding at stride 1 keeps the 8x8 extents and the filter has 4 outputs, so the
         // operator makes [1, 8, 8, 4] and the declared 5 channels are wrong.
         const int y = b.add_tensor("y", {1, 8, 8, 5});
         b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                        testkit::conv2d_options(Padding::SAME, 1, 1));
         b.mark_output(y);
       },
       "operator 0 (CONV_2D): the model declares tensor 'y' with the shape [1, 8, 8, 5], but the "
       "operator makes [1, 8, 8, 4]"},
      {"an output declared with another rank",
       [](TfliteBuilder& b) {
         const int x = b.add_input("x", {2, 5});
         const int w = float_constant(b, "w", {4, 5});
         // Two rows of 5 through weights [4, 5] make [2, 4]. The declared [2, 1, 4] holds the same
         // 8 values, but an equal count does not excuse another rank.
         const int y = b.add_tensor("y", {2, 1, 4});
         b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y},
                        testkit::fully_connected_options());
         b.mark_output(y);
       },
       "operator 0 (FULLY_CONNECTED): the model declares tensor 'y' with the shape [2, 1, 4], "
       "but the operator makes [2, 4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new builder for each case starts the numbering again, which is why the messages all say
    // operator 0.
    TfliteBuilder b;
    c.build(b);
    EXPECT_EQ(refusal(b), c.message);
  }
}

// Extents the signature leaves open (-1) are no disagreement.
TEST(TfliteShapeAgreement, AnOpenSignatureExtentIsNoDisagreement) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8, 8, 2});
  const int w = float_constant(b, "w", {4, 3, 3, 2});
  // The stored shape holds 1 where the signature leaves an extent open. Compared by itself it
  // would contradict the 8x8 that the operator makes.
  const int y = b.add_tensor("y", {1, 1, 1, 4});
  // The signature settles the comparison: batch 1 and channels 4 must match and do, while the two
  // -1 extents accept any size.
  b.set_shape_signature(y, {1, -1, -1, 4});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                 testkit::conv2d_options(Padding::SAME, 1, 1));
  b.mark_output(y);
  const Converted converted = convert(b);
  // Asserted, so the test stops here with the file's own problem instead of looking for a layer in
  // a file that failed to load.
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  // The open extents are filled with what the operator computes, so neither the stored 1 nor the
  // -1 reaches the converted file.
  EXPECT_EQ(converted.file.layer("y").shape, (I32s{1, 8, 8, 4}));
}

}  // namespace
}  // namespace bryndal
