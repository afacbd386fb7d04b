/*
 * Collects a TFLite model in the generated object-API structs and writes it out as flatbuffer
 * bytes. Tensors, operators, inputs and outputs go into the subgraph that current_ selects, while
 * buffers and operator codes belong to the whole model. The add methods return indices that later
 * calls take, and these are written as given, so keeping them meaningful is up to the test. finish
 * changes nothing in the builder, so a test can write the model, add to it and write it again. The
 * free functions at the end translate element types and fill the option tables that add_operator
 * takes.
 */
#include "kit/tflite_builder.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "bryndal/error.h"

namespace bryndal::testkit {
namespace {

constexpr std::uint32_t kSchemaVersion = 3;
// Codes above this do not fit the old byte field, which then holds this
// placeholder value.
constexpr std::int32_t kLargestByteCode =
    static_cast<std::int32_t>(tflite::BuiltinOperator::PLACEHOLDER_FOR_GREATER_OP_CODES);

// With several scales, entry i applies to slice i along dimension `axis`; with a single one the
// whole tensor shares it.
std::unique_ptr<tflite::QuantizationParametersT> make_quantization(const Quant& quant) {
  auto params = std::make_unique<tflite::QuantizationParametersT>();
  params->scale = quant.scale;
  params->zero_point = quant.zero_point;
  params->quantized_dimension = quant.axis;
  return params;
}

}  // namespace

TfliteBuilder::TfliteBuilder() {
  model_.version = kSchemaVersion;
  // By TFLite convention buffer 0 is empty and stands for "no data". It has to be the first one
  // added, since add_tensor points every new tensor at it; constants therefore start at buffer 1.
  model_.buffers.push_back(std::make_unique<tflite::BufferT>());
  model_.subgraphs.push_back(std::make_unique<tflite::SubGraphT>());
}

// Looks up current_ on each call, so the same builder call lands elsewhere after add_subgraph or
// select_subgraph. The subgraphs are held by pointer, so the reference stays good when more are
// added.
tflite::SubGraphT& TfliteBuilder::subgraph() { return *model_.subgraphs.at(current_); }

int TfliteBuilder::add_tensor(const std::string& name, std::vector<std::int32_t> shape,
                              tflite::TensorType type, std::optional<Quant> quant) {
  auto tensor = std::make_unique<tflite::TensorT>();
  tensor->name = name;
  tensor->shape = std::move(shape);
  tensor->type = type;
  // Marks the tensor as having no stored data; add_constant replaces this with the index of its
  // own buffer.
  tensor->buffer = 0;
  if (quant) tensor->quantization = make_quantization(*quant);
  auto& tensors = subgraph().tensors;
  tensors.push_back(std::move(tensor));
  // The index counts within the current subgraph only, so it must not be used after switching to
  // another one.
  return static_cast<int>(tensors.size() - 1);
}

int TfliteBuilder::add_input(const std::string& name, std::vector<std::int32_t> shape,
                             tflite::TensorType type, std::optional<Quant> quant) {
  const int index = add_tensor(name, std::move(shape), type, std::move(quant));
  mark_input(index);
  return index;
}

// Every constant gets a buffer of its own, even when two hold equal bytes. The bytes are copied,
// and their number is not compared with the shape and type.
int TfliteBuilder::add_constant(const std::string& name, std::span<const std::uint8_t> raw,
                                std::vector<std::int32_t> shape, tflite::TensorType type,
                                std::optional<Quant> quant) {
  auto buffer = std::make_unique<tflite::BufferT>();
  buffer->data.assign(raw.begin(), raw.end());
  model_.buffers.push_back(std::move(buffer));
  const int index = add_tensor(name, std::move(shape), type, std::move(quant));
  // add_tensor has just appended the tensor and the buffer was pushed before it, so the last of
  // each belong together. The index is into the model's buffers, not the subgraph's.
  subgraph().tensors.back()->buffer = static_cast<std::uint32_t>(model_.buffers.size() - 1);
  return index;
}

int TfliteBuilder::add_constant(const std::string& name, const Tensor& value,
                                std::optional<Quant> quant) {
  // An element type without a TFLite encoding raises here, and a dimension out of range raises
  // below, both before anything is added, so a failed call leaves the model as it was.
  const tflite::TensorType type = tflite_type_of(value.dtype());
  std::vector<std::int32_t> shape;
  for (const std::int64_t dim : value.shape()) {
    // Shapes are int64 in Tensor but int32 in the file: a dimension of 2147483648 is refused here,
    // where a bare cast would turn it negative.
    if (dim < 0 || dim > std::numeric_limits<std::int32_t>::max()) {
      raise_value_error("TfliteBuilder: constant '" + name + "' has dimension " +
                            std::to_string(dim) + ", outside the file's int32 range",
                        name);
    }
    shape.push_back(static_cast<std::int32_t>(dim));
  }
  return add_constant(name, value.bytes(), std::move(shape), type, std::move(quant));
}

// Inputs are listed in the order of the calls, and a tensor marked twice is listed twice. The same
// holds for mark_output.
void TfliteBuilder::mark_input(int tensor) { subgraph().inputs.push_back(tensor); }

void TfliteBuilder::mark_output(int tensor) { subgraph().outputs.push_back(tensor); }

// Returns the index of an entry that matches in every respect, or appends one, so two operators of
// the same kind and version share an entry while another version gets its own.
int TfliteBuilder::opcode(tflite::BuiltinOperator op, int version) {
  // The smaller value is taken before the cast to a byte. The limit is 127 in the TFLite schema,
  // so code 150 is written as 127 here and in full in builtin_code; cast directly it would wrap to
  // -106.
  const auto byte_code = static_cast<std::int8_t>(
      std::min(static_cast<std::int32_t>(op), kLargestByteCode));
  // Matching the byte field too keeps odd entries from add_raw_opcode unshared.
  const auto& codes = model_.operator_codes;
  // The test for an empty custom_code keeps entries made by add_custom_operator from being shared
  // with built-in operators.
  const auto found = std::find_if(codes.begin(), codes.end(), [&](const auto& code) {
    return code->builtin_code == op && code->deprecated_builtin_code == byte_code &&
           code->version == version && code->custom_code.empty();
  });
  if (found != codes.end()) return static_cast<int>(found - codes.begin());
  return add_raw_opcode(byte_code, op, version);
}

// Appends without looking for an equal entry and writes both code fields as given, so a test can
// make them disagree. The index returned suits add_operator_with_opcode.
int TfliteBuilder::add_raw_opcode(std::int8_t deprecated_builtin_code,
                                  tflite::BuiltinOperator builtin_code, int version) {
  auto code = std::make_unique<tflite::OperatorCodeT>();
  code->deprecated_builtin_code = deprecated_builtin_code;
  code->builtin_code = builtin_code;
  code->version = version;
  model_.operator_codes.push_back(std::move(code));
  return static_cast<int>(model_.operator_codes.size() - 1);
}

// The common end of the methods that add an operator. Tensor indices refer to the current
// subgraph, and TFLite uses -1 for an optional input that is left out.
int TfliteBuilder::append_operator(std::uint32_t opcode_index, std::vector<std::int32_t> inputs,
                                   std::vector<std::int32_t> outputs,
                                   tflite::BuiltinOptionsUnion options) {
  auto op = std::make_unique<tflite::OperatorT>();
  op->opcode_index = opcode_index;
  op->inputs = std::move(inputs);
  op->outputs = std::move(outputs);
  op->builtin_options = std::move(options);
  auto& operators = subgraph().operators;
  operators.push_back(std::move(op));
  return static_cast<int>(operators.size() - 1);
}

int TfliteBuilder::add_operator(tflite::BuiltinOperator op, std::vector<std::int32_t> inputs,
                                std::vector<std::int32_t> outputs,
                                tflite::BuiltinOptionsUnion options, int version) {
  const auto index = static_cast<std::uint32_t>(opcode(op, version));
  return append_operator(index, std::move(inputs), std::move(outputs), std::move(options));
}

int TfliteBuilder::add_custom_operator(const std::string& custom_code,
                                       std::vector<std::int32_t> inputs,
                                       std::vector<std::int32_t> outputs,
                                       std::vector<std::uint8_t> custom_options) {
  // A new entry for each call, even for a custom_code used before. add_raw_opcode appends, so the
  // name set on the last entry goes to this one.
  const int index = add_raw_opcode(static_cast<std::int8_t>(tflite::BuiltinOperator::CUSTOM),
                                   tflite::BuiltinOperator::CUSTOM);
  model_.operator_codes.back()->custom_code = custom_code;
  const int op = append_operator(static_cast<std::uint32_t>(index), std::move(inputs),
                                 std::move(outputs), {});
  // append_operator returns only an index, so the custom fields are filled in on the operator it
  // has just appended.
  auto& written = *subgraph().operators.back();
  written.custom_options = std::move(custom_options);
  written.custom_options_format = tflite::CustomOptionsFormat::FLEXBUFFERS;
  return op;
}

// Uses the entry as it stands, without the search in opcode, which lets a test point an operator
// at an entry from add_raw_opcode.
int TfliteBuilder::add_operator_with_opcode(std::uint32_t opcode_index,
                                            std::vector<std::int32_t> inputs,
                                            std::vector<std::int32_t> outputs,
                                            tflite::BuiltinOptionsUnion options) {
  return append_operator(opcode_index, std::move(inputs), std::move(outputs),
                         std::move(options));
}

int TfliteBuilder::add_subgraph(const std::string& name) {
  auto graph = std::make_unique<tflite::SubGraphT>();
  graph->name = name;
  model_.subgraphs.push_back(std::move(graph));
  // The new subgraph becomes the current one. The constructor has already made subgraph 0, so the
  // first one added is 1, and select_subgraph(0) goes back.
  current_ = static_cast<int>(model_.subgraphs.size() - 1);
  return current_;
}

void TfliteBuilder::select_subgraph(int index) {
  // Valid indices run from 0 to the count less one. The check comes before the assignment, so a
  // refused index leaves the selection unchanged.
  if (index < 0 || index >= static_cast<int>(model_.subgraphs.size())) {
    raise_value_error("TfliteBuilder: no subgraph " + std::to_string(index) + " (model has " +
                      std::to_string(model_.subgraphs.size()) + ")");
  }
  current_ = index;
}

void TfliteBuilder::omit_shape(int tensor) {
  // Recorded with the current subgraph, so call it while the tensor's subgraph is selected. The
  // tensor keeps its shape in the model; only finish leaves the field out.
  omitted_shapes_.insert({current_, tensor});
}

void TfliteBuilder::set_shape_signature(int tensor, std::vector<std::int32_t> signature) {
  // In TFLite the signature marks unknown dimensions with -1 while shape keeps concrete ones:
  // shape {1, 224} may have the signature {-1, 224}. An index out of range throws, and so does a
  // negative one, which becomes a huge value in the cast.
  subgraph().tensors.at(static_cast<std::size_t>(tensor))->shape_signature = std::move(signature);
}

// The generated Pack leaves out every empty vector, but converters write
// the structural vectors (a scalar's shape, an operator's inputs) even when
// empty, and readers tell the two apart. So the tables holding those are
// written here; everything else goes through the generated object API.
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// A zero offset tells the generated Create functions to leave the field out of the table, which a
// reader sees as null and not as an empty vector.
template <class T>
Offset<flatbuffers::Vector<T>> vector_or_absent(FlatBufferBuilder& fbb,
                                                const std::vector<T>& values) {
  return values.empty() ? 0 : fbb.CreateVector(values);
}

// Writes the tables first and then the vector of their offsets, because FlatBuffers does not allow
// one object to be started inside another. `create` is the generated function that packs one
// native struct.
template <class Table, class Native>
Offset<flatbuffers::Vector<Offset<Table>>> tables_or_absent(
    FlatBufferBuilder& fbb, const std::vector<std::unique_ptr<Native>>& natives,
    Offset<Table> (*create)(FlatBufferBuilder&, const Native*,
                            const flatbuffers::rehasher_function_t*)) {
  if (natives.empty()) return 0;
  std::vector<Offset<Table>> offsets;
  for (const auto& native : natives) offsets.push_back(create(fbb, native.get(), nullptr));
  return fbb.CreateVector(offsets);
}

Offset<flatbuffers::String> string_or_absent(FlatBufferBuilder& fbb, const std::string& text) {
  return text.empty() ? 0 : fbb.CreateString(text);
}

Offset<tflite::Tensor> write_tensor(FlatBufferBuilder& fbb, const tflite::TensorT& tensor,
                                    bool with_shape) {
  // Three cases are kept apart: a shape with dimensions, a scalar's shape as a vector of length
  // zero, and no shape at all for tensors named in omit_shape. The children are all written before
  // CreateTensor starts the table.
  const auto shape = with_shape ? fbb.CreateVector(tensor.shape) : 0;
  const auto name = string_or_absent(fbb, tensor.name);
  const auto quantization =
      tensor.quantization ? tflite::CreateQuantizationParameters(fbb, tensor.quantization.get())
                          : 0;
  const auto sparsity =
      tensor.sparsity ? tflite::CreateSparsityParameters(fbb, tensor.sparsity.get()) : 0;
  const auto shape_signature = vector_or_absent(fbb, tensor.shape_signature);
  const auto variants = tables_or_absent(fbb, tensor.variant_tensors,
                                         &tflite::CreateVariantSubType);
  return tflite::CreateTensor(fbb, shape, tensor.type, tensor.buffer, name, quantization,
                              tensor.is_variable, sparsity, shape_signature, tensor.has_rank,
                              variants);
}

Offset<tflite::Operator> write_operator(FlatBufferBuilder& fbb, const tflite::OperatorT& op) {
  // Written even when empty, so an operator without inputs has a vector of length zero and not a
  // missing field.
  const auto inputs = fbb.CreateVector(op.inputs);
  const auto outputs = fbb.CreateVector(op.outputs);
  const auto options = op.builtin_options.Pack(fbb);
  const auto custom_options = vector_or_absent(fbb, op.custom_options);
  // This is a vector of bool, for which CreateVector returns a vector of uint8_t, so the result
  // type of vector_or_absent would not fit.
  const auto mutating = op.mutating_variable_inputs.empty()
                            ? 0
                            : fbb.CreateVector(op.mutating_variable_inputs);
  const auto intermediates = vector_or_absent(fbb, op.intermediates);
  const auto options_2 = op.builtin_options_2.Pack(fbb);
  return tflite::CreateOperator(fbb, op.opcode_index, inputs, outputs, op.builtin_options.type,
                                options, custom_options, op.custom_options_format, mutating,
                                intermediates, op.large_custom_options_offset,
                                op.large_custom_options_size, op.builtin_options_2.type,
                                options_2, op.debug_metadata_index);
}

}  // namespace

// Writes from the leaves up: a table can only refer to what is already in the buffer, so tensors
// and operators come before their subgraph, and the subgraphs before the model.
std::vector<std::uint8_t> TfliteBuilder::finish() const {
  FlatBufferBuilder fbb;
  std::vector<Offset<tflite::SubGraph>> subgraphs;
  for (std::size_t g = 0; g < model_.subgraphs.size(); ++g) {
    const tflite::SubGraphT& graph = *model_.subgraphs[g];
    std::vector<Offset<tflite::Tensor>> tensors;
    for (std::size_t t = 0; t < graph.tensors.size(); ++t) {
      // The same pair of subgraph and tensor index that omit_shape recorded.
      const bool with_shape =
          !omitted_shapes_.contains({static_cast<int>(g), static_cast<int>(t)});
      tensors.push_back(write_tensor(fbb, *graph.tensors[t], with_shape));
    }
    std::vector<Offset<tflite::Operator>> operators;
    for (const auto& op : graph.operators) operators.push_back(write_operator(fbb, *op));
    // The four vectors of a subgraph are written even when empty; only its name is left out if
    // there is none.
    const auto tensor_vector = fbb.CreateVector(tensors);
    const auto inputs = fbb.CreateVector(graph.inputs);
    const auto outputs = fbb.CreateVector(graph.outputs);
    const auto operator_vector = fbb.CreateVector(operators);
    const auto name = string_or_absent(fbb, graph.name);
    subgraphs.push_back(tflite::CreateSubGraph(fbb, tensor_vector, inputs, outputs,
                                               operator_vector, name,
                                               graph.debug_metadata_index));
  }
  const auto subgraph_vector = fbb.CreateVector(subgraphs);
  const auto codes = tables_or_absent(fbb, model_.operator_codes, &tflite::CreateOperatorCode);
  const auto description = string_or_absent(fbb, model_.description);
  const auto buffers = tables_or_absent(fbb, model_.buffers, &tflite::CreateBuffer);
  const auto metadata_buffer = vector_or_absent(fbb, model_.metadata_buffer);
  const auto metadata = tables_or_absent(fbb, model_.metadata, &tflite::CreateMetadata);
  const auto signatures =
      tables_or_absent(fbb, model_.signature_defs, &tflite::CreateSignatureDef);
  // The identifier is stored near the start of the buffer, where readers look for it to recognise
  // a TFLite file.
  fbb.Finish(tflite::CreateModel(fbb, model_.version, codes, subgraph_vector, description,
                                 buffers, metadata_buffer, metadata, signatures),
             tflite::ModelIdentifier());
  const std::uint8_t* first = fbb.GetBufferPointer();
  // Copies the bytes out, since the FlatBufferBuilder frees its memory on return.
  return {first, first + fbb.GetSize()};
}

tflite::TensorType tflite_type_of(DType type) {
  switch (type) {
    case DType::float32: return tflite::TensorType::FLOAT32;
    case DType::float16: return tflite::TensorType::FLOAT16;
    case DType::float64: return tflite::TensorType::FLOAT64;
    case DType::int8: return tflite::TensorType::INT8;
    case DType::uint8: return tflite::TensorType::UINT8;
    case DType::int16: return tflite::TensorType::INT16;
    case DType::uint16: return tflite::TensorType::UINT16;
    case DType::int32: return tflite::TensorType::INT32;
    case DType::uint32: return tflite::TensorType::UINT32;
    case DType::int64: return tflite::TensorType::INT64;
    case DType::uint64: return tflite::TensorType::UINT64;
    case DType::boolean: return tflite::TensorType::BOOL;
    case DType::complex64: return tflite::TensorType::COMPLEX64;
    case DType::complex128: return tflite::TensorType::COMPLEX128;
    // Strings vary in length, so they leave the switch and reach the error below. With no default
    // case, a compiler can warn when a new DType is not handled.
    case DType::string: break;
  }
  raise_value_error("TfliteBuilder: element type " + std::string(dtype_name(type)) +
                    " has no fixed-size TFLite encoding");
}

// Width comes before height in each pair, the reverse of the order in TFLite's NHWC shapes:
// strides of 1, 2 step by 1 across and by 2 down.
tflite::BuiltinOptionsUnion conv2d_options(tflite::Padding padding, int stride_w, int stride_h,
                                           tflite::ActivationFunctionType activation,
                                           int dilation_w, int dilation_h) {
  return options_of<tflite::Conv2DOptionsT>([&](auto& o) {
    o.padding = padding;
    o.stride_w = stride_w;
    o.stride_h = stride_h;
    o.fused_activation_function = activation;
    o.dilation_w_factor = dilation_w;
    o.dilation_h_factor = dilation_h;
  });
}

tflite::BuiltinOptionsUnion depthwise_conv2d_options(tflite::Padding padding, int stride_w,
                                                     int stride_h, int depth_multiplier,
                                                     tflite::ActivationFunctionType activation,
                                                     int dilation_w, int dilation_h) {
  return options_of<tflite::DepthwiseConv2DOptionsT>([&](auto& o) {
    o.padding = padding;
    o.stride_w = stride_w;
    o.stride_h = stride_h;
    // Output channels per input channel: 8 input channels with a multiplier of 2 give 16. It is an
    // int between the strides and the activation, so a swap with a stride still compiles.
    o.depth_multiplier = depth_multiplier;
    o.fused_activation_function = activation;
    o.dilation_w_factor = dilation_w;
    o.dilation_h_factor = dilation_h;
  });
}

// The strides come before the filter size: 2, 2, 3, 3 is a 3x3 window moved by 2. TFLite's average
// and max pooling share this table.
tflite::BuiltinOptionsUnion pool2d_options(tflite::Padding padding, int stride_w, int stride_h,
                                           int filter_w, int filter_h,
                                           tflite::ActivationFunctionType activation) {
  return options_of<tflite::Pool2DOptionsT>([&](auto& o) {
    o.padding = padding;
    o.stride_w = stride_w;
    o.stride_h = stride_h;
    o.filter_width = filter_w;
    o.filter_height = filter_h;
    o.fused_activation_function = activation;
  });
}

tflite::BuiltinOptionsUnion fully_connected_options(tflite::ActivationFunctionType activation,
                                                    bool keep_num_dims) {
  return options_of<tflite::FullyConnectedOptionsT>([&](auto& o) {
    o.fused_activation_function = activation;
    // When true, the result keeps the input's leading dimensions: {2, 3, 8} into 4 units gives {2,
    // 3, 4}. When false they are flattened and it gives {6, 4}.
    o.keep_num_dims = keep_num_dims;
  });
}

}  // namespace bryndal::testkit
