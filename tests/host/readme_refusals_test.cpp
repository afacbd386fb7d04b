// Each refusal the README quotes is the line a conversion of a small model
// with that construct prints: the README's "What it does not do" names, per
// kind of model or option, the words of the line, and each quote is checked
// against a conversion through the host (exit 1, no file, one line).

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/host_run.h"
#include "host/readme_text.h"
#include "ir/ir_graph.pb.h"
#include "kit/onnx_fixtures.h"
#include "kit/tflite_builder.h"
#include "schema/tflite_generated.h"

namespace bryndal::host_test {
namespace readme_refusals {

// A model written for one refusal: its bytes, the file name's extension
// and the options beyond the output.
struct RefusedModel {
  std::vector<std::uint8_t> bytes;
  std::string extension;
  std::string options;
};

using onnx_test::Dim;
using onnx_test::Names;
using onnx_test::OnnxBuilder;
using testkit::Quant;
using testkit::TfliteBuilder;
using tflite::BuiltinOperator;
using tflite::TensorType;

onnx::TensorProto int8_tensor(const std::string& name, std::vector<std::int64_t> dims,
                              const std::vector<std::int8_t>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx_test::P::INT8);
  for (const auto d : dims) t.add_dims(d);
  onnx_test::set_raw(t, values);
  return t;
}

RefusedModel onnx_model(const OnnxBuilder& b, const std::string& options = "") {
  return {b.bytes(), ".onnx", options};
}

RefusedModel tflite_model(const TfliteBuilder& b, const std::string& options = "") {
  return {b.finish(), ".tflite", options};
}

// x [1, 2, 4, 4] and a filter W [2, 2, 3, 3].
OnnxBuilder convolution_input() {
  OnnxBuilder b;
  b.input("x", {1, 2, 4, 4}).weights("W", {2, 2, 3, 3});
  return b;
}

RefusedModel cast_read() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  onnx_test::set_attribute(b.node("Cast", {"x"}, {"c"}), "to", std::int64_t{onnx_test::P::INT32});
  b.output("c");
  return onnx_model(b);
}

RefusedModel clip_to_one() {
  OnnxBuilder b;
  b.input("x", {1, 4})
      .initializer(onnx_test::float_tensor("lo", {}, {0.0f}))
      .initializer(onnx_test::float_tensor("hi", {}, {1.0f}));
  b.node("Clip", {"x", "lo", "hi"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

TfliteBuilder padded(const Quant& quant, std::optional<std::pair<std::int8_t, Quant>> fill) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant);
  const int p =
      b.add_constant("p", Tensor::from_vector<std::int32_t>({0, 0, 1, 1, 1, 1, 0, 0}, {4, 2}));
  const int y = b.add_tensor("y", {1, 6, 6, 2}, TensorType::INT8, quant);
  if (fill) {
    const int v =
        b.add_constant("v", Tensor::from_vector<std::int8_t>({fill->first}, {1}), fill->second);
    b.add_operator(BuiltinOperator::PADV2, {x, p, v}, {y});
  } else {
    b.add_operator(BuiltinOperator::PAD, {x, p}, {y});
  }
  b.mark_output(y);
  return b;
}

RefusedModel pad_of_channel_zero_points() {
  return tflite_model(padded(Quant{{0.1f, 0.1f}, {-128, -40}, 3}, std::nullopt));
}

RefusedModel padv2_fill_quantised_otherwise() {
  return tflite_model(padded(Quant{{0.1f}, {-128}}, std::pair{std::int8_t{0}, Quant{{0.1f}, {0}}}));
}

RefusedModel float_fill_of_quantised_output() {
  TfliteBuilder b;
  b.add_input("x", {1, 4});
  const int dims = b.add_constant("dims", Tensor::from_vector<std::int32_t>({1, 4}, {2}));
  const int value = b.add_constant("value", Tensor::from_vector<float>({2.0f}, {1}));
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{0.5f}, {-40}});
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel grouped_transposed_convolution() {
  OnnxBuilder b;
  b.input("x", {1, 4, 4, 4}).weights("W", {4, 1, 3, 3});
  onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {"y"}), "group", std::int64_t{4});
  b.output("y");
  return onnx_model(b);
}

RefusedModel dilated_shared_filter() {
  OnnxBuilder b = convolution_input();
  for (const char* y : {"y1", "y2"}) {
    onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {y}), "dilations",
                             std::vector<std::int64_t>{2, 2});
    b.output(y);
  }
  return onnx_model(b);
}

RefusedModel dilated_filter_with_zero_point() {
  OnnxBuilder b;
  b.input("x", {1, 2, 4, 4})
      .initializer(int8_tensor("Wq", {2, 2, 3, 3}, std::vector<std::int8_t>(36, 3)))
      .initializer(onnx_test::float_tensor("s", {}, {0.5f}))
      .initializer(int8_tensor("z", {}, {1}));
  b.node("DequantizeLinear", {"Wq", "s", "z"}, {"W"});
  onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {"y"}), "dilations",
                           std::vector<std::int64_t>{2, 2});
  b.output("y");
  return onnx_model(b);
}

RefusedModel filter_from_graph_input() {
  OnnxBuilder b;
  b.input("x", {1, 2, 4, 4}).input("W", {2, 2, 3, 3});
  b.node("Conv", {"x", "W"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

RefusedModel one_filter_in_two_layouts() {
  OnnxBuilder b = convolution_input();
  b.node("Conv", {"x", "W"}, {"a"});
  b.node("ConvTranspose", {"x", "W"}, {"t"});
  b.output("a").output("t");
  return onnx_model(b);
}

RefusedModel svm_of_two_outputs(const fs::path& directory) {
  write_svm_directory(directory);
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"a"});
  b.node("Sigmoid", {"x"}, {"s"});
  b.output("a").output("s");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

RefusedModel sparse_constant() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 8});
  // The stored values only: fewer than the shape has elements.
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<float>(5, 1.0f)), {2, 1, 1, 8},
                               TensorType::FLOAT32);
  b.model().subgraphs[0]->tensors[static_cast<std::size_t>(w)]->sparsity =
      std::make_unique<tflite::SparsityParametersT>();
  const int y = b.add_tensor("y", {1, 4, 4, 2});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel gru_past_the_bound() {
  OnnxBuilder b;
  b.input("X", {3000, 1, 2}).weights("W", {1, 3, 2}).weights("R", {1, 3, 1});
  onnx_test::set_attribute(b.node("GRU", {"X", "W", "R"}, {"Y", "Y_h"}), "hidden_size",
                           std::int64_t{1});
  b.output("Y_h");
  return onnx_model(b);
}

// x [1, 4] + w, a float32 constant [1, 4] -> y.
TfliteBuilder add_of_constant(int& w) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  w = b.add_constant("w", Tensor::from_vector<float>({1, 2, 3, 4}, {1, 4}));
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(BuiltinOperator::ADD, {x, w}, {y});
  b.mark_output(y);
  return b;
}

// The data is said to lie after the flatbuffer, at an offset past the end
// of the file.
RefusedModel buffer_past_the_end() {
  int w = 0;
  TfliteBuilder b = add_of_constant(w);
  tflite::ModelT& model = b.model();
  tflite::BufferT& buffer =
      *model.buffers[model.subgraphs[0]->tensors[static_cast<std::size_t>(w)]->buffer];
  buffer.data.clear();
  buffer.offset = 4096;
  buffer.size = 16;
  return tflite_model(b);
}

// Scales of blocks of two elements, which no layer can store.
RefusedModel blockwise_quantised_constant() {
  int w = 0;
  TfliteBuilder b = add_of_constant(w);
  tflite::BlockwiseQuantizationT blocks;
  blocks.scales = 0;
  blocks.zero_points = -1;
  blocks.block_size = 2;
  auto quant = std::make_unique<tflite::QuantizationParametersT>();
  quant->details.Set(std::move(blocks));
  b.model().subgraphs[0]->tensors[static_cast<std::size_t>(w)]->quantization = std::move(quant);
  return tflite_model(b);
}

// x [1, 4, 4] sliced with the strides given and the ellipsis mask.
RefusedModel strided_slice(std::vector<std::int32_t> strides, int ellipsis_mask) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, 0, 0}, {3}));
  const int end = b.add_constant("end", Tensor::from_vector<std::int32_t>({1, 4, 4}, {3}));
  const int stride = b.add_constant("strides", Tensor::from_vector<std::int32_t>(strides, {3}));
  const int y = b.add_tensor("y", {1, 4, 4});
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, stride}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>(
                     [&](auto& o) { o.ellipsis_mask = ellipsis_mask; }));
  b.mark_output(y);
  return tflite_model(b);
}

// An input open in its height and width is taken at its stored extents, 1,
// where the pool's window does not fit.
RefusedModel open_extents_taken_as_stored() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 1, 1, 2});
  b.set_shape_signature(x, {1, -1, -1, 2});
  const int y = b.add_tensor("y", {1, 1, 1, 2});
  b.set_shape_signature(y, {1, -1, -1, 2});
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {y},
                 testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 2, 2));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel unwritten_output(BuiltinOperator op) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(op, {x}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel cast_to_int32() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT32);
  b.add_operator(BuiltinOperator::CAST, {x}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// x + x with the fused activation `code`.
RefusedModel add_with_activation(tflite::ActivationFunctionType code) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(BuiltinOperator::ADD, {x, x}, {y},
                 testkit::options_of<tflite::AddOptionsT>(
                     [&](auto& o) { o.fused_activation_function = code; }));
  b.mark_output(y);
  return tflite_model(b);
}

// An int8 AVERAGE_POOL_2D or RESHAPE whose output has twice its input's scale.
RefusedModel requantising(BuiltinOperator op) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, Quant{{0.1f}, {0}});
  const Quant doubled{{0.2f}, {0}};
  int y;
  if (op == BuiltinOperator::AVERAGE_POOL_2D) {
    y = b.add_tensor("y", {1, 2, 2, 2}, TensorType::INT8, doubled);
    b.add_operator(op, {x}, {y}, testkit::pool2d_options(tflite::Padding::VALID, 2, 2, 2, 2));
  } else {
    const int shape = b.add_constant("shape", Tensor::from_vector<std::int32_t>({1, 32}, {2}));
    y = b.add_tensor("y", {1, 32}, TensorType::INT8, doubled);
    b.add_operator(op, {x, shape}, {y});
  }
  b.mark_output(y);
  return tflite_model(b);
}

// An int8 CONV_2D whose bias scale is twice input scale times filter scale.
RefusedModel conv_bias_of_another_scale() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3}), {1, 1, 1, 1},
                               TensorType::INT8, Quant{{0.5f}, {0}});
  const int bias = b.add_constant("b", testkit::raw_bytes(std::vector<std::int32_t>{8}), {1},
                                  TensorType::INT32, Quant{{0.5f}, {0}});
  const int y = b.add_tensor("y", {1, 4, 4, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// A quantised relu whose input scale is `scale`.
RefusedModel relu_of_scale(float scale) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{scale}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{scale}, {0}});
  b.add_operator(BuiltinOperator::RELU, {x}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// One ONNX node reading x [1, 2, 4, 4] (or `shape`) and the constants
// given, its output the model's.
struct OneNode {
  std::string op_type;
  std::vector<Dim> shape = {1, 2, 4, 4};
  Names inputs = {"x"};
  std::vector<onnx::TensorProto> constants = {};
  std::function<void(onnx::NodeProto&)> attributes = [](onnx::NodeProto&) {};
  std::string options = "";
};

RefusedModel one_node(const OneNode& n) {
  OnnxBuilder b;
  b.input("x", n.shape);
  for (const onnx::TensorProto& constant : n.constants) b.initializer(constant);
  n.attributes(b.node(n.op_type, n.inputs, {"y"}));
  b.output("y");
  return onnx_model(b, n.options);
}

std::function<RefusedModel()> node_of(OneNode n) {
  return [n] { return one_node(n); };
}

template <class T>
std::function<void(onnx::NodeProto&)> with(const char* key, T value) {
  return [key, value](onnx::NodeProto& node) { onnx_test::set_attribute(node, key, value); };
}

onnx::TensorProto scales(const std::vector<float>& values) {
  return onnx_test::float_tensor("s", {static_cast<std::int64_t>(values.size())}, values);
}

std::function<RefusedModel()> resize(const std::vector<float>& factors, const char* mode,
                                     const char* coordinates, const char* nearest = "floor",
                                     std::vector<Dim> shape = {1, 2, 4, 4}) {
  return node_of({"Resize", shape, {"x", "", "s"}, {scales(factors)}, [=](onnx::NodeProto& node) {
                    onnx_test::set_attribute(node, "mode", mode);
                    onnx_test::set_attribute(node, "coordinate_transformation_mode", coordinates);
                    onnx_test::set_attribute(node, "nearest_mode", nearest);
                  }});
}

// A node whose operand `computed` is a graph input, not a constant.
std::function<RefusedModel()> computed_operand(const std::string& op_type, Names inputs,
                                               std::vector<std::int64_t> operand_dims,
                                               std::vector<onnx::TensorProto> constants = {}) {
  return [=] {
    OnnxBuilder b;
    b.input("x", {1, 4})
        .input("a", std::vector<Dim>(operand_dims.begin(), operand_dims.end()),
               onnx_test::P::INT64);
    for (const onnx::TensorProto& constant : constants) b.initializer(constant);
    b.node(op_type, inputs, op_type == "Split" ? Names{"y", "z"} : Names{"y"});
    b.output("y");
    if (op_type == "Split") b.output("z");
    return onnx_model(b);
  };
}

RefusedModel constant_of_computed_shape() {
  OnnxBuilder b;
  b.input("x", {1, 4}).input("a", {2}, onnx_test::P::INT64);
  b.node("ConstantOfShape", {"a"}, {"c"});
  b.node("Add", {"x", "c"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// An initialiser of element type `code` (int4 is 22), or a graph input of a
// sequence, an optional or a bfloat16 tensor.
RefusedModel int4_weights() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  onnx::TensorProto w;
  w.set_name("W");
  w.set_data_type(22);
  w.add_dims(4);
  w.add_dims(3);
  w.set_raw_data(std::string(6, '\0'));
  b.initializer(w);
  b.node("MatMul", {"x", "W"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

RefusedModel input_of_type(const std::function<void(onnx::TypeProto&)>& make) {
  OnnxBuilder b;
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  onnx::ValueInfoProto& x = *b.model().mutable_graph()->add_input();
  x.set_name("x");
  make(*x.mutable_type());
  return onnx_model(b);
}

void tensor_of(onnx::TypeProto_Tensor& tensor, std::int32_t type) {
  tensor.set_elem_type(type);
  tensor.mutable_shape()->add_dim()->set_dim_value(1);
  tensor.mutable_shape()->add_dim()->set_dim_value(4);
}

// A TensorFlow Lite slice of size 0 on an axis.
RefusedModel empty_slice() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, 0}, {2}));
  const int size = b.add_constant("size", Tensor::from_vector<std::int32_t>({1, 0}, {2}));
  const int s = b.add_tensor("s", {1, 0});
  b.add_operator(BuiltinOperator::SLICE, {x, begin, size}, {s});
  const int y = b.add_tensor("y", {1, 0});
  b.add_operator(BuiltinOperator::RELU, {s}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel svm_with_counts(const fs::path& directory, const std::string& counts) {
  write_svm_directory(directory);
  std::ofstream(directory / "kld.json", std::ios::trunc) << counts;
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

RefusedModel svm_name_taken(const fs::path& directory) {
  write_svm_directory(directory, 4);
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"svm_kernel"});
  b.node("Sigmoid", {"svm_kernel"}, {"y"});
  b.output("y");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

RefusedModel fill_quantised_otherwise() {
  TfliteBuilder b;
  b.add_input("x", {1, 4});
  const int dims = b.add_constant("dims", Tensor::from_vector<std::int32_t>({1, 4}, {2}));
  const int value =
      b.add_constant("value", Tensor::from_vector<std::int8_t>({10}, {1}), Quant{{0.5f}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{0.5f}, {-40}});
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// Two nodes of one graph writing the name 'y'.
RefusedModel second_writer() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"y"});
  b.node("Sigmoid", {"y"}, {"r"});
  b.node("Relu", {"x"}, {"y"});
  b.output("r");
  return onnx_model(b);
}

RefusedModel split_off_its_num_outputs() {
  OnnxBuilder b;
  onnx_test::set_opset(b.model(), 18);
  b.input("x", {2, 4});
  auto& split = b.node("Split", {"x"}, {"a", "b"});
  onnx_test::set_attribute(split, "axis", std::int64_t{1});
  onnx_test::set_attribute(split, "num_outputs", std::int64_t{4});
  b.output("a").output("b");
  return onnx_model(b);
}

// The transpose moves the open batch to axis 1, which the index reads.
RefusedModel index_past_the_filled_batch() {
  OnnxBuilder b;
  b.input("x", {std::string("N"), 2, 4, 5});
  onnx_test::set_attribute(b.node("Transpose", {"x"}, {"t"}), "perm",
                           std::vector<std::int64_t>{1, 0, 2, 3});
  b.initializer(onnx_test::int64_tensor("index", {}, {1}));
  onnx_test::set_attribute(b.node("Gather", {"t", "index"}, {"y"}), "axis", std::int64_t{1});
  b.output("y");
  return onnx_model(b);
}

// A TensorFlow Lite model under a name that selects no importer.
RefusedModel named(const std::string& extension) {
  int w = 0;
  return {add_of_constant(w).finish(), extension, ""};
}

// y = Relu(a) listed before a = Relu(x), which makes its input.
RefusedModel nodes_out_of_order() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"a"}, {"y"});
  b.node("Relu", {"x"}, {"a"});
  b.output("y");
  return onnx_model(b);
}

// A channels-first input converted as if it were channels last.
RefusedModel channels_first_under_nhwc() {
  OnnxBuilder b;
  b.input("x", {1, 3, 8, 8})
      .initializer(onnx_test::float_tensor("W", {4, 3, 3, 3}, std::vector<float>(108, 1.0f)));
  b.node("Conv", {"x", "W"}, {"y"});
  b.output("y");
  return onnx_model(b, "--onnx-input-format nhwc");
}

// The same input normalised by per-channel constants, with no convolution.
RefusedModel channels_first_normalisation_under_nhwc() {
  OnnxBuilder b;
  b.input("x", {1, 3, 8, 8})
      .initializer(onnx_test::float_tensor("mean", {1, 3, 1, 1}, {0.5f, 0.25f, 0.125f}));
  b.node("Sub", {"x", "mean"}, {"y"});
  b.output("y");
  return onnx_model(b, "--onnx-input-format nhwc");
}

RefusedModel svm_of_other_size(const fs::path& directory) {
  write_svm_directory(directory, 3);
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

// A quote and the models whose conversions print it.
struct Refusal {
  std::string quote;
  std::vector<std::function<RefusedModel()>> models;
};

// Converts each model through the host and checks the one line it prints;
// the README block `lines:refusals-KEY` quotes the same texts in order.
void expect_refusals(const std::string& key, const std::vector<Refusal>& refusals,
                     const std::function<fs::path(const std::string&)>& path,
                     const std::function<HostRun(const std::string&)>& run) {
  SCOPED_TRACE(key);
  std::vector<std::string> expected;
  for (const Refusal& refusal : refusals) {
    expected.push_back(refusal.quote);
    for (std::size_t i = 0; i < refusal.models.size(); ++i) {
      SCOPED_TRACE(refusal.quote + " #" + std::to_string(i));
      const RefusedModel model = refusal.models[i]();
      const fs::path source = path("model" + model.extension);
      const fs::path output = path("out.vynx");
      write_bytes(source, model.bytes);
      const HostRun result =
          run(quoted(source.string()) + " -o " + quoted(output.string()) + " " + model.options);
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_NE(result.err.find(refusal.quote), std::string::npos) << result.err;
    }
  }
  EXPECT_EQ(quoted_texts(readme_block("lines", "refusals-" + key)), expected);
}

// Each text the README quotes for a refusal is part of the one line that
// the conversion of a model with that construct prints, in README order.
TEST_F(ReadmeLines, RefusalsQuotedAreTheLinesTheirConversionsPrint) {
  const auto at = [this](const std::string& name) { return path(name); };
  const auto run = [this](const std::string& arguments) { return HostTest::run(arguments); };
  const float infinity = std::numeric_limits<float>::infinity();
  expect_refusals(
      "tflite",
      {
          {"differ between channels", {pad_of_channel_zero_points}},
          {"the fill must be quantised like the output",
           {padv2_fill_quantised_otherwise, fill_quantised_otherwise}},
          {"its fill value is float32 but its quantised output", {float_fill_of_quantised_output}},
          {"sparse tensors are not supported", {sparse_constant}},
          {"blockwise quantisation is not supported", {blockwise_quantised_constant}},
          {"past the end of the model", {buffer_past_the_end}},
          {"a negative stride", {[] { return strided_slice({1, -1, 1}, 0); }}},
          {"an ellipsis mask is not supported", {[] { return strided_slice({1, 1, 1}, 2); }}},
          {"is larger than the padded input", {open_extents_taken_as_stored}},
          {"has no layer writer",
           {[] { return unwritten_output(BuiltinOperator::FLOOR); },
            [] { return unwritten_output(BuiltinOperator::L2_NORMALIZATION); }}},
          {"cast has no layer", {cast_to_int32}},
          {"TensorFlow Lite does not apply the fused activation",
           {[] { return add_with_activation(tflite::ActivationFunctionType::TANH); }}},
          {"only a convolution layer clamps to [-1, 1]",
           {[] { return add_with_activation(tflite::ActivationFunctionType::RELU_N1_TO_1); }}},
          {"computes on the stored values, so the output must be quantised like the input",
           {[] { return requantising(BuiltinOperator::AVERAGE_POOL_2D); },
            [] { return requantising(BuiltinOperator::RESHAPE); }}},
          {"adds the bias in those units, so its scale must be theirs",
           {conv_bias_of_another_scale}},
      },
      at, run);
  expect_refusals(
      "onnx",
      {
          {"each value of an ONNX graph has one producer", {second_writer}},
          {"the nodes are not in topological order", {nodes_out_of_order}},
          {"cast has no layer", {cast_read}},
          {"clip has no layer, and only Clip(0, 6) becomes relu6", {clip_to_one}},
          {"only inputs with two spatial dimensions",
           {node_of({"Conv",
                     {1, 2, 8},
                     {"x", "W"},
                     {onnx_test::float_tensor("W", {2, 2, 3}, std::vector<float>(12, 1.0f))}}),
            node_of({"MaxPool",
                     {1, 2, 4, 4, 4},
                     {"x"},
                     {},
                     with("kernel_shape", std::vector<std::int64_t>{2, 2, 2})})}},
          {"dilated pooling windows are not supported",
           {node_of(
               {"MaxPool",
                {1, 2, 8, 8},
                {"x"},
                {},
                [](onnx::NodeProto& node) {
                  onnx_test::set_attribute(node, "kernel_shape", std::vector<std::int64_t>{2, 2});
                  onnx_test::set_attribute(node, "dilations", std::vector<std::int64_t>{2, 2});
                }})}},
          {"a grouped transposed convolution", {grouped_transposed_convolution}},
          {"other nodes read too", {dilated_shared_filter}},
          {"zero point is not 0", {dilated_filter_with_zero_point}},
          {"exceeds the end padding, which cannot be written",
           {node_of(
               {"ConvTranspose",
                {1, 2, 4, 4},
                {"x", "W"},
                {onnx_test::float_tensor("W", {2, 2, 3, 3}, std::vector<float>(36, 1.0f))},
                [](onnx::NodeProto& node) {
                  onnx_test::set_attribute(node, "strides", std::vector<std::int64_t>{2, 2});
                  onnx_test::set_attribute(node, "output_padding", std::vector<std::int64_t>{1, 1});
                }})}},
          {"from a graph input or a computed value", {filter_from_graph_input}},
          {"need it in different layouts", {one_filter_in_two_layouts}},
          {"to an extent of 0",
           {node_of({"Pad",
                     {1, 2, 4, 4},
                     {"x", "p"},
                     {onnx_test::int64_tensor("p", {8}, {-1, 0, 0, 0, 0, 0, 0, 0})}})}},
          {"Unable to support pad type",
           {node_of({"Pad",
                     {1, 2, 4, 4},
                     {"x", "p"},
                     {onnx_test::int64_tensor("p", {8}, {0, 0, 1, 1, 0, 0, 1, 1})},
                     with("mode", "reflect")}),
            node_of({"Pad",
                     {1, 2, 4, 4},
                     {"x", "p"},
                     {onnx_test::int64_tensor("p", {8}, {0, 0, 1, 1, 0, 0, 1, 1})},
                     with("mode", "edge")})}},
          {"is not supported (nearest and linear are)",
           {resize({1, 1, 2, 2}, "cubic", "asymmetric")}},
          {"We do not currently support crop and resize.",
           {resize({1, 1, 2, 2}, "nearest", "tf_crop_and_resize")}},
          {"is not supported (half_pixel, pytorch_half_pixel, align_corners and asymmetric are)",
           {resize({1, 1, 2, 2}, "linear", "tf_half_pixel_for_nn")}},
          {"cannot be computed by the resize layer",
           {resize({1, 1, 2, 2}, "nearest", "asymmetric", "ceil")}},
          {"the layer cannot express this resize",
           {resize({1, 1, 1.7f, 1.7f}, "nearest", "asymmetric")}},
          {"changes a dimension other than the two spatial ones of an image",
           {resize({1, 2, 2, 1}, "nearest", "asymmetric", "floor", {1, 4, 4, 3})}},
          {"other than 1 is not supported",
           {node_of({"Gemm",
                     {1, 4},
                     {"x", "W"},
                     {onnx_test::float_tensor("W", {4, 3}, std::vector<float>(12, 1.0f))},
                     with("alpha", 2.0f)}),
            node_of({"Gemm",
                     {1, 4},
                     {"x", "W", "C"},
                     {onnx_test::float_tensor("W", {4, 3}, std::vector<float>(12, 1.0f)),
                      onnx_test::float_tensor("C", {3}, {1, 1, 1})},
                     with("beta", 2.0f)})}},
          {"Gemm with transA is not supported",
           {node_of({"Gemm",
                     {4, 1},
                     {"x", "W"},
                     {onnx_test::float_tensor("W", {4, 3}, std::vector<float>(12, 1.0f))},
                     with("transA", std::int64_t{1})})}},
          {"differs between rows",
           {node_of({"Gemm",
                     {2, 4},
                     {"x", "W", "C"},
                     {onnx_test::float_tensor("W", {4, 3}, std::vector<float>(12, 1.0f)),
                      onnx_test::float_tensor("C", {2, 3}, {1, 1, 1, 2, 2, 2})}})}},
          {"training_mode batch normalisation is not supported",
           {node_of({"BatchNormalization",
                     {1, 2, 4, 4},
                     {"x", "g", "b", "m", "v"},
                     {onnx_test::float_tensor("g", {2}, {1, 1}),
                      onnx_test::float_tensor("b", {2}, {0, 0}),
                      onnx_test::float_tensor("m", {2}, {0, 0}),
                      onnx_test::float_tensor("v", {2}, {1, 1})},
                     with("training_mode", std::int64_t{1})})}},
          {"a backward slice of values computed at run time is not supported",
           {node_of({"Slice",
                     {1, 4},
                     {"x", "s", "e", "a", "t"},
                     {onnx_test::int64_tensor("s", {1}, {-1}),
                      onnx_test::int64_tensor("e", {1}, {std::numeric_limits<std::int64_t>::min()}),
                      onnx_test::int64_tensor("a", {1}, {1}),
                      onnx_test::int64_tensor("t", {1}, {-1})}})}},
          {"Gather of computed data with more than one index is not supported",
           {node_of({"Gather",
                     {1, 4},
                     {"x", "i"},
                     {onnx_test::int64_tensor("i", {2}, {0, 2})},
                     with("axis", std::int64_t{1})})}},
          {"Unable to determine Gather op output: its indices",
           {computed_operand("Gather", {"x", "a"}, {1})}},
          {"Mod of values computed at run time is not supported",
           {node_of({"Mod", {1, 4}, {"x", "x"}, {}, with("fmod", std::int64_t{1})})}},
          {"is computed at run time; it must be known at import",
           {computed_operand("Slice", {"x", "a", "e"}, {1},
                             {onnx_test::int64_tensor("e", {1}, {2})}),
            computed_operand("Reshape", {"x", "a"}, {2}),
            computed_operand("Squeeze", {"x", "a"}, {1}),
            computed_operand("Unsqueeze", {"x", "a"}, {1}),
            computed_operand("Split", {"x", "a"}, {2})}},
          {"the scales are computed at run time", {[] {
             OnnxBuilder b;
             b.input("x", {1, 2, 4, 4}).input("s", {4});
             b.node("Resize", {"x", "", "s"}, {"y"});
             b.output("y");
             return onnx_model(b);
           }}},
          {"the target shape is not a constant", {computed_operand("Expand", {"x", "a"}, {2})}},
          {"Unable to import ConstantOfShape, cannot determine shape",
           {constant_of_computed_shape}},
          {"Cannot get pad shapes for node", {computed_operand("Pad", {"x", "a"}, {4})}},
          {"has an extent of 0, to which the input",
           {node_of({"Expand", {3, 1}, {"x", "s"}, {onnx_test::int64_tensor("s", {2}, {0, 4})}})}},
          {", but the node has 2 outputs", {split_off_its_num_outputs}},
          {"(an open extent, which the batch fills)", {index_past_the_filled_batch}},
          {"which the importer has no element type for",
           {int4_weights,
            [] {
              return input_of_type([](onnx::TypeProto& t) {
                tensor_of(*t.mutable_tensor_type(), onnx_test::P::BFLOAT16);
              });
            },
            [] {
              return input_of_type([](onnx::TypeProto& t) {
                tensor_of(*t.mutable_sequence_type()->mutable_elem_type()->mutable_tensor_type(),
                          onnx_test::P::FLOAT);
              });
            },
            [] {
              return input_of_type([](onnx::TypeProto& t) {
                tensor_of(*t.mutable_optional_type()->mutable_elem_type()->mutable_tensor_type(),
                          onnx_test::P::FLOAT);
              });
            }}},
          {"has no model-file datatype", {[] {
             return input_of_type([](onnx::TypeProto& t) {
               tensor_of(*t.mutable_tensor_type(), onnx_test::P::FLOAT16);
             });
           }}},
          {"2849 steps the importer unrolls", {gru_past_the_bound}},
      },
      at, run);
  expect_refusals(
      "model",
      {
          {"so the node makes no values: a crop before it", {empty_slice}},
          {"Model contains NaN/Inf scale values",
           {[] { return relu_of_scale(std::nanf("")); }, [=] { return relu_of_scale(infinity); }}},
          {"Model contains negative scale values", {[] { return relu_of_scale(-0.5f); }}},
      },
      at, run);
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
             write_bytes(path("model.npy"), {0});
             return RefusedModel{{0}, ".pb", ""};
           }}},
      },
      at, run);
}

}  // namespace readme_refusals
}  // namespace bryndal::host_test
