// The refusals the README quotes of a model's values, of options and of
// model names, each the line a conversion of a small model with that
// construct prints.

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "host/readme_refusals.h"

namespace bryndal::host_test {
namespace readme_refusals {

// Both a and s are marked as outputs, so a head that reads a single model output cannot tell which
// one to take. The directory is written first because the options returned here only name it.
RefusedModel svm_of_two_outputs(const fs::path& directory) {
  write_svm_directory(directory);
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"a"});
  b.node("Sigmoid", {"x"}, {"s"});
  b.output("a").output("s");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

// A model of one ONNX layer, converted with `options`.
RefusedModel one_relu(const std::string& options) {
  // The model has one input, one layer and one output, so what gets refused is `options` and not
  // the graph.
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"a"});
  b.output("a");
  return onnx_model(b, options);
}

// A model whose output b is copied into its input s of another shape.
RefusedModel copy_of_other_shape() {
  OnnxBuilder b;
  // Adding s broadcasts its one value over the four of a, so b is [1, 4]. Copying b into s would
  // put 4 values where 1 fits.
  b.input("x", {1, 4}).input("s", {1, 1});
  b.node("Relu", {"x"}, {"a"});
  b.node("Add", {"a", "s"}, {"b"});
  b.output("b");
  return onnx_model(b, "--copy-layers b,s");
}

// A quantised relu whose input scale is `scale`.
RefusedModel relu_of_scale(float scale) {
  TfliteBuilder b;
  // Input and output share `scale`, so a NaN, infinite, negative or zero value sits on both
  // tensors.
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{scale}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{scale}, {0}});
  b.add_operator(BuiltinOperator::RELU, {x}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// A convolution of a dequantised filter whose second channel's scale is 0.
RefusedModel dequantised_filter_of_scale_0() {
  OnnxBuilder b;
  // Per-axis DequantizeLinear, with its `axis` attribute, came with opset 13.
  onnx_test::set_opset(b.model(), 13);
  b.input("x", {1, 2, 4, 4})
      .initializer(onnx_test::int8_tensor("wq", {2, 2, 1, 1}, {1, 2, 3, 4}))
      .initializer(onnx_test::float_tensor("ws", {2}, {0.5f, 0.0f}))
      .initializer(onnx_test::int8_tensor("wz", {2}, {0, 0}));
  // Axis 0 of the [2, 2, 1, 1] filter is its output channels, so 1 and 2 are scaled by 0.5 while 3
  // and 4 are scaled by 0.
  onnx_test::set_attribute(b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"}), "axis",
                           std::int64_t{0});
  b.node("Conv", {"x", "w"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// A TensorFlow Lite slice of size 0 on an axis.
// A FILL of no values, folded into an empty constant that is an output.
RefusedModel empty_constant_output() {
  TfliteBuilder b;
  b.add_input("x", {1, 4});
  // The shape is held as values: dims is a tensor of two elements, 1 and 0, so y is [1, 0] and
  // holds 1 * 0 = 0 elements. Both operands of the FILL are constants, which is what lets it be
  // folded; x feeds no operator.
  const int dims = b.add_constant("dims", Tensor::from_vector<std::int32_t>({1, 0}, {2}));
  const int value = b.add_constant("value", Tensor::from_vector<float>({2.0f}, {1}));
  const int y = b.add_tensor("y", {1, 0});
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// Takes 1 row and 0 columns from x, so s is [1, 0] and the RELU after it has nothing to read.
// `options` lets the same model be converted with and without --no-mem-map.
RefusedModel empty_slice(const std::string& options = "") {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, 0}, {2}));
  const int size = b.add_constant("size", Tensor::from_vector<std::int32_t>({1, 0}, {2}));
  const int s = b.add_tensor("s", {1, 0});
  b.add_operator(BuiltinOperator::SLICE, {x, begin, size}, {s});
  const int y = b.add_tensor("y", {1, 0});
  b.add_operator(BuiltinOperator::RELU, {s}, {y});
  b.mark_output(y);
  return tflite_model(b, options);
}

// Replaces kld.json with `counts` after the rest of the directory is written; the other order
// could lose the counts under test. The stream is a temporary that closes at the end of its
// statement, so the text is in the file before the model is returned.
RefusedModel svm_with_counts(const fs::path& directory, const std::string& counts) {
  write_svm_directory(directory);
  std::ofstream(directory / "kld.json", std::ios::trunc) << counts;
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

// The Relu's output is called svm_kernel, the name that clashes, and the Sigmoid after it keeps
// that an inner layer. The size 4 matches the four values of y, so the size is not what is
// refused.
RefusedModel svm_name_taken(const fs::path& directory) {
  write_svm_directory(directory, 4);
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"svm_kernel"});
  b.node("Sigmoid", {"svm_kernel"}, {"y"});
  b.output("y");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

// A TensorFlow Lite model under a name that selects no importer.
RefusedModel named(const std::string& extension) {
  int w = 0;
  // The bytes are the same for every extension, so only the file name differs between the cases.
  return {add_of_constant(w).finish(), extension, ""};
}

// A channels-first input converted as if it were channels last.
RefusedModel channels_first_under_nhwc() {
  OnnxBuilder b;
  // The filter is [4, 3, 3, 3], hence 4 * 3 * 3 * 3 = 108 values, and expects 3 input channels.
  // Those are on axis 1 of x, while nhwc takes the last extent, 8, as the channels.
  b.input("x", {1, 3, 8, 8})
      .initializer(onnx_test::float_tensor("W", {4, 3, 3, 3}, std::vector<float>(108, 1.0f)));
  b.node("Conv", {"x", "W"}, {"y"});
  b.output("y");
  return onnx_model(b, "--onnx-input-format nhwc");
}

// The same input normalised by per-channel constants, with no convolution.
RefusedModel channels_first_normalisation_under_nhwc() {
  OnnxBuilder b;
  // The [1, 3, 1, 1] shape of mean is the only sign that the channels are on axis 1: 3 constants
  // against a last extent of 8.
  b.input("x", {1, 3, 8, 8})
      .initializer(onnx_test::float_tensor("mean", {1, 3, 1, 1}, {0.5f, 0.25f, 0.125f}));
  b.node("Sub", {"x", "mean"}, {"y"});
  b.output("y");
  return onnx_model(b, "--onnx-input-format nhwc");
}

// The head is written for D = 3 while y holds 4 values per row, so the two sizes disagree.
RefusedModel svm_of_other_size(const fs::path& directory) {
  write_svm_directory(directory, 3);
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

// Each row pairs a fragment of a quoted line with the functions that build models refused with it.
// The functions are passed uncalled, so a model and its files come into being only when its case
// runs.
TEST_F(ReadmeLines, ModelOptionAndNameRefusalsQuotedAreTheLinesTheirConversionsPrint) {
  const auto at = [this](const std::string& name) { return path(name); };
  // The call is qualified because inside this initialiser a plain `run` would name the lambda
  // being declared.
  const auto run = [this](const std::string& arguments) { return HostTest::run(arguments); };
  const float infinity = std::numeric_limits<float>::infinity();
  // empty_slice needs a lambda because a default argument is lost when a function is passed as a
  // value; empty_constant_output takes no arguments and goes in directly.
  expect_refusals(
      "model",
      {
          {"so the node makes no values: a crop before it",
           {[] { return empty_slice(); }, [] { return empty_slice("--no-mem-map"); },
            empty_constant_output}},
          {"Model contains NaN/Inf scale values",
           {[] { return relu_of_scale(std::nanf("")); }, [=] { return relu_of_scale(infinity); }}},
          {"Model contains negative scale values", {[] { return relu_of_scale(-0.5f); }}},
          {"which the file cannot read: a scale must be positive",
           {[] { return relu_of_scale(0.0f); }, dequantised_filter_of_scale_0}},
      },
      at, run);
  // The SVM cases share one directory and each rewrites it, so a model must be converted before
  // the next one is built. In the count cases a single value is out of range: K = 1 is below 2,
  // then L = 0 and D = 0 are below 1 with K at its minimum of 2.
  expect_refusals(
      "options",
      {
          {"needs a model with exactly one output",
           {[&] { return svm_of_two_outputs(path("svm")); }}},
          {"it must be between 2 and",
           {[&] { return svm_with_counts(path("svm"), R"({"K": 1, "L": 1, "D": 1})"); }}},
          {"it must be between 1 and",
           {[&] { return svm_with_counts(path("svm"), R"({"K": 2, "L": 0, "D": 1})"); },
            [&] { return svm_with_counts(path("svm"), R"({"K": 2, "L": 1, "D": 0})"); }}},
          {"the SVM classifier head reads D = 3 values from model output",
           {[&] { return svm_of_other_size(path("svm")); }}},
          {"a layer of the model already bears that name",
           {[&] { return svm_name_taken(path("svm")); }}},
          {"while --onnx-input-format nhwc reads the last extent",
           {channels_first_under_nhwc, channels_first_normalisation_under_nhwc}},
          {"applies to Keras, SavedModel and TensorFlow graph models only",
           {[] { return one_relu("--quantize"); }}},
          {"inputs are read only by --quantize and --verify, neither of which is given",
           {[] { return one_relu("--samples s.npy"); }}},
          {"Unable to add copy for b, shape mistmatch (the copy of 'b' into 's'): the source is "
           "[1, 4] and the target [1, 1]",
           {copy_of_other_shape}},
      },
      at, run);
  // The name selects the importer; the models are written as model.SUFFIX.
  expect_refusals(
      "names",
      {
          {"Incorrect model format or file not found (If using SavedModel, please specify "
           "directory)",
           {[] { return named(".json"); }, [] { return named(".prototxt"); },
            [] { return named(".TFLITE"); }}},
          {"name the model as", {[&] {
             // Written when the case runs, so model.npy exists before the conversion starts. Both
             // files are a single zero byte, which is neither a NumPy array nor a usable graph.
             write_bytes(path("model.npy"), {0});
             return RefusedModel{{0}, ".pb", ""};
           }}},
      },
      at, run);
}

}  // namespace readme_refusals
}  // namespace bryndal::host_test
