#pragma once

// Test-side writer of TensorFlow Lite models, so a fixture takes a few lines
// instead of a hand-built flatbuffer:
//
//   TfliteBuilder b;
//   int x = b.add_input("x", {1, 8, 8, 3});
//   int w = b.add_constant("w", Tensor::from_vector<float>(weights, {4, 3, 3, 3}));
//   int y = b.add_tensor("y", {1, 8, 8, 4});
//   b.add_operator(tflite::BuiltinOperator::CONV_2D, {x, w, -1}, {y},
//                  conv2d_options(tflite::Padding::SAME, 1, 1));
//   b.mark_output(y);
//   std::vector<std::uint8_t> bytes = b.finish();
//
// The builder checks nothing about the graph it writes: tests of the loaders
// need dangling indices and mismatched shapes as much as sound models. For
// damage the API cannot express, edit model() before finish().

#include <bit>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bryndal/dtype.h"
#include "bryndal/tensor.h"
#include "schema/tflite_generated.h"

namespace bryndal::testkit {

// Affine quantisation of one tensor; a single scale/zero point applies to
// the whole tensor, several apply per slice along `axis`.
struct Quant {
  std::vector<float> scale;
  std::vector<std::int64_t> zero_point;
  std::int32_t axis = 0;
};

class TfliteBuilder {
 public:
  // Starts a version-3 model with buffer 0 as the empty sentinel and one
  // empty main subgraph, which is the current one.
  TfliteBuilder();

  // Tensors go into the current subgraph; each call returns the new
  // tensor's index there.
  int add_tensor(const std::string& name, std::vector<std::int32_t> shape,
                 tflite::TensorType type = tflite::TensorType::FLOAT32,
                 std::optional<Quant> quant = std::nullopt);
  // add_tensor plus mark_input.
  int add_input(const std::string& name, std::vector<std::int32_t> shape,
                tflite::TensorType type = tflite::TensorType::FLOAT32,
                std::optional<Quant> quant = std::nullopt);
  // A tensor whose data is `raw` (row-major, little-endian) in a buffer of
  // its own. The byte count is not checked against shape and type, so a
  // fixture can carry a short or overlong buffer on purpose.
  int add_constant(const std::string& name, std::span<const std::uint8_t> raw,
                   std::vector<std::int32_t> shape, tflite::TensorType type,
                   std::optional<Quant> quant = std::nullopt);

  // The same from a Tensor: its shape, element type and bytes. String
  // tensors raise a value error (the file's string encoding is not written).
  int add_constant(const std::string& name, const Tensor& value,
                   std::optional<Quant> quant = std::nullopt);

  void mark_input(int tensor);
  void mark_output(int tensor);
  // Leaves the tensor's shape field out of the file. Without this every
  // shape is written, a scalar's as a present, empty vector, as converters
  // do; an empty name is always left out.
  void omit_shape(int tensor);
  // Gives the tensor a shape signature (-1 for an extent known only when
  // running).
  void set_shape_signature(int tensor, std::vector<std::int32_t> signature);

  // Appends an operator to the current subgraph and returns its index there.
  // Use -1 in `inputs` for an omitted optional input. Operator codes are
  // shared: one entry per (operator, version).
  int add_operator(tflite::BuiltinOperator op, std::vector<std::int32_t> inputs,
                   std::vector<std::int32_t> outputs,
                   tflite::BuiltinOptionsUnion options = {}, int version = 1);
  int add_custom_operator(const std::string& custom_code,
                          std::vector<std::int32_t> inputs,
                          std::vector<std::int32_t> outputs,
                          std::vector<std::uint8_t> custom_options = {});
  // An operator that refers to `opcode_index` as it stands, which need not
  // exist.
  int add_operator_with_opcode(std::uint32_t opcode_index,
                               std::vector<std::int32_t> inputs,
                               std::vector<std::int32_t> outputs,
                               tflite::BuiltinOptionsUnion options = {});

  // The index of the shared operator code for (op, version), added on first
  // use. Both code fields are written the way current converters do:
  // deprecated_builtin_code = min(code, 127), builtin_code = code.
  int opcode(tflite::BuiltinOperator op, int version = 1);
  // A new, unshared operator code with both fields exactly as given, for
  // files written by old converters (builtin_code left at 0) or odd ones.
  int add_raw_opcode(std::int8_t deprecated_builtin_code,
                     tflite::BuiltinOperator builtin_code, int version = 1);

  // Appends an empty subgraph, makes it current and returns its index.
  int add_subgraph(const std::string& name = {});
  void select_subgraph(int index);
  int current_subgraph() const { return current_; }

  // The model as it will be written, for fixtures the calls above cannot
  // make. finish() writes it as the generated object API would, except that
  // tensor shapes, operator inputs/outputs and the subgraph vectors are
  // written even when empty.
  tflite::ModelT& model() { return model_; }
  const tflite::ModelT& model() const { return model_; }

  // Serialises the model with the "TFL3" file identifier.
  std::vector<std::uint8_t> finish() const;

 private:
  tflite::SubGraphT& subgraph();
  int append_operator(std::uint32_t opcode_index, std::vector<std::int32_t> inputs,
                      std::vector<std::int32_t> outputs,
                      tflite::BuiltinOptionsUnion options);

  tflite::ModelT model_;
  int current_ = 0;
  // (subgraph, tensor) pairs whose shape field finish() leaves out.
  std::set<std::pair<int, int>> omitted_shapes_;
};

// The file's element type for `type`; raises a value error for string.
tflite::TensorType tflite_type_of(DType type);

// Option unions in one expression. The generated option structs have a base
// class, so designated initialisers do not work on them; fill a default one
// instead:
//   options_of<tflite::SoftmaxOptionsT>([](auto& o) { o.beta = 1.0f; })
template <class OptionsT, class Fill>
tflite::BuiltinOptionsUnion options_of(Fill&& fill) {
  OptionsT table;
  std::forward<Fill>(fill)(table);
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(table));
  return options;
}

template <class OptionsT>
tflite::BuiltinOptionsUnion options_of() {
  return options_of<OptionsT>([](OptionsT&) {});
}

// The option tables fixtures use most.
tflite::BuiltinOptionsUnion conv2d_options(
    tflite::Padding padding, int stride_w, int stride_h,
    tflite::ActivationFunctionType activation = tflite::ActivationFunctionType::NONE,
    int dilation_w = 1, int dilation_h = 1);
tflite::BuiltinOptionsUnion depthwise_conv2d_options(
    tflite::Padding padding, int stride_w, int stride_h, int depth_multiplier,
    tflite::ActivationFunctionType activation = tflite::ActivationFunctionType::NONE,
    int dilation_w = 1, int dilation_h = 1);
tflite::BuiltinOptionsUnion pool2d_options(
    tflite::Padding padding, int stride_w, int stride_h, int filter_w, int filter_h,
    tflite::ActivationFunctionType activation = tflite::ActivationFunctionType::NONE);
tflite::BuiltinOptionsUnion fully_connected_options(
    tflite::ActivationFunctionType activation = tflite::ActivationFunctionType::NONE,
    bool keep_num_dims = false);

// Raw little-endian bytes of `values`, for add_constant.
template <class T>
std::vector<std::uint8_t> raw_bytes(const std::vector<T>& values) {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(std::endian::native == std::endian::little,
                "model data is little-endian; a copy would need byte swaps");
  const auto* first = reinterpret_cast<const std::uint8_t*>(values.data());
  return {first, first + values.size() * sizeof(T)};
}

}  // namespace bryndal::testkit
