// Graph inputs and stored constants: the nodes that exist before any
// operator is imported.

#include <algorithm>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

void FlatgraphLoader::import_inputs() {
  const auto* inputs = tflite_graph->inputs();
  if (!inputs) return;
  for (const std::int32_t index : *inputs) {
    const std::string& name = tensor_name(index);
    // Trimming removed this input.
    if (!import_nxgraph.has_node(name)) continue;
    nxgraph.add_node(name, external_record(index));
    tensor_map[index] = name;
  }
}

// The bytes a buffer stores: its data vector, or, where the converter put
// the data after the flatbuffer, the range its offset (counted from the
// start of the file, meaningful above 1) and size name. That range must lie
// inside the model's bytes.
std::span<const std::uint8_t> FlatgraphLoader::stored_data(const tflite::Buffer* buffer,
                                                           const std::string& name) const {
  if (!buffer) return {};
  if (const auto* data = buffer->data(); data && data->size() > 0)
    return {data->Data(), data->size()};
  const std::uint64_t offset = buffer->offset();
  const std::uint64_t size = buffer->size();
  if (offset <= 1) return {};
  const std::uint64_t length = model_bytes_.size();
  if (offset > length || size > length - offset) {
    raise_value_error(source_label_ + ": constant tensor '" + name + "' keeps " +
                          std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                          " after the flatbuffer, past the end of the model (" +
                          std::to_string(length) + " bytes)",
                      name);
  }
  return model_bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

void FlatgraphLoader::import_constants() {
  const auto* buffers = tflite_model->buffers();
  const std::shared_ptr<const void>& owner = model_owner_;
  for (std::size_t t = 0; t < tensor_count(); ++t) {
    const auto index = static_cast<std::int64_t>(t);
    // A graph input stays external even when its buffer holds data.
    if (tensor_map.count(index)) continue;
    const tflite::Tensor& tensor = tensor_at(index);
    // The constructor checked the buffer index; only the sentinel buffer 0
    // can be missing, in a model without a buffer table.
    const tflite::Buffer* buffer =
        buffers && tensor.buffer() < buffers->size() ? buffers->Get(tensor.buffer()) : nullptr;
    const std::string& name = tensor_name(index);
    if (!import_nxgraph.has_node(name)) continue;
    // Scales of one block of elements at a time, kept in other tensors: no
    // layer can store them.
    if (const auto* quant = tensor.quantization();
        quant && quant->details_type() == tflite::QuantizationDetails::BlockwiseQuantization) {
      const auto* blocks = quant->details_as_BlockwiseQuantization();
      throw Error(ErrorKind::unsupported,
                  "constant tensor '" + name + "' is quantised blockwise" +
                      (blocks ? " (blocks of " + std::to_string(blocks->block_size()) + ")" : "") +
                      ", and blockwise quantisation is not supported",
                  name);
    }
    const std::span<const std::uint8_t> data = stored_data(buffer, name);
    if (data.empty()) continue;
    // The buffer of a sparse tensor holds only its stored values, which the
    // model's DENSIFY operators expand; read as a dense array they would not
    // fill the shape.
    if (tensor.sparsity()) {
      throw Error(ErrorKind::unsupported,
                  "constant tensor '" + name + "' is stored sparse (it has sparsity "
                  "parameters), and sparse tensors are not supported",
                  name);
    }

    const DType type = tensor_dtype(index);
    const std::size_t element_size = dtype_size(type);
    if (element_size == 0) {
      raise_value_error("constant tensor '" + name + "' holds " + std::string(dtype_name(type)) +
                            " data, which the importer cannot read",
                        name);
    }
    if (data.size() % element_size != 0) {
      raise_value_error("constant tensor '" + name + "' has " + std::to_string(data.size()) +
                            " bytes, not a whole number of " + std::string(dtype_name(type)) +
                            " elements",
                        name);
    }
    const auto count = static_cast<std::int64_t>(data.size() / element_size);
    // No shape vector reads as a single value; a present, empty one is a
    // scalar, stored as a vector of its elements.
    Shape shape = tensor.shape() ? tensor_shape(index) : Shape{1};
    if (shape.empty()) shape = {count};
    const bool negative = std::any_of(shape.begin(), shape.end(), [](auto d) { return d < 0; });
    if (negative || shape_size(shape) != count) {
      raise_value_error("constant tensor '" + name + "' holds " + std::to_string(count) +
                            " elements, which do not fill its shape " + shape_to_string(shape),
                        name);
    }
    NodeAttributes record{{"op", std::string(ops::kConstant)},
                          {"datatype", type},
                          {"output_shape", Ints(shape)},
                          {"np_tensor",
                           Tensor::view(type, shape, owner, data.data(), data.size())}};
    copy_quantization(index, record);
    nxgraph.add_node(name, record);
    tensor_map[index] = name;
  }
}

}  // namespace bryndal
