#pragma once

// Steps shared by the layout, padding, resize and reduction handlers. Each
// handler reads and checks everything first and only then adds its nodes, so
// a refused operator leaves the graph and tensor_map as they were.

#include <cstdint>
#include <string>
#include <string_view>

#include "loader_support.h"

namespace bryndal::flatgraph::layout {

// A size not known when importing (a dynamic batch, say); it takes no part in
// volume checks.
inline constexpr std::int64_t kUnknownDim = -1;

// What a handler takes from the operator's output 0: the node it makes bears
// the tensor's name, its element type and its quantisation.
struct OutputTensor {
  std::int32_t index = -1;
  std::string name;
  DType datatype = DType::float32;
};

// Output `position` of the operator. A value error when the tensor already
// has a node.
OutputTensor output_of(const FlatgraphLoader& loader, const tflite::Operator& op,
                       std::size_t position = 0);

// "operator 3 (RESHAPE) 'y'": what every refusal names.
std::string node_label(const FlatgraphLoader& loader, const tflite::Operator& op,
                       const std::string& name);

// A value error naming the operator and the node it would have made.
[[noreturn]] void refuse(const FlatgraphLoader& loader, const tflite::Operator& op,
                         const std::string& name, const std::string& problem);

// The record of the node that holds input `position`.
const NodeAttributes& input_record(const FlatgraphLoader& loader, const tflite::Operator& op,
                                   std::size_t position);

// The value of a parameter operand (paddings, sizes, axes) that must be known
// while importing; a value error naming the operand when its node holds none.
const Tensor& constant_operand(const FlatgraphLoader& loader, const tflite::Operator& op,
                               const std::string& name, std::size_t position,
                               std::string_view role);

// The same for an operand of integers (a shape, permutation, axes, paddings
// or size), flattened in row-major order.
Ints integer_operand(const FlatgraphLoader& loader, const tflite::Operator& op,
                     const std::string& name, std::size_t position, std::string_view role);

// A dimension index counted from the end when negative; a value error when it
// names no dimension of a rank-`rank` operand.
std::int64_t checked_axis(const FlatgraphLoader& loader, const tflite::Operator& op,
                          const std::string& name, std::int64_t axis, std::int64_t rank,
                          std::string_view what);

// The operator's options table, or null when it has none, in which case the
// handler uses the schema's defaults as the runtime does. Options of another
// kind are a value error naming the operator.
template <class Options>
const Options* optional_options(const FlatgraphLoader& loader, const tflite::Operator& op) {
  if (op.builtin_options_type() == tflite::BuiltinOptions::NONE) return nullptr;
  return &required_options<Options>(loader, op);
}

// Scales and zero points in one line of a message.
std::string quant_text(const QuantParams& quant);

// Both records carry the same scales and zero points, or neither has any.
bool same_quantization(const NodeAttributes& a, const NodeAttributes& b);

// The output's record with its quantisation copied from the output tensor.
void add_output_quantization(const FlatgraphLoader& loader, const OutputTensor& output,
                             NodeAttributes& record);

}  // namespace bryndal::flatgraph::layout
