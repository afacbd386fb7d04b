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
    const auto* data = buffer ? buffer->data() : nullptr;
    const std::string& name = tensor_name(index);
    if (!data || data->size() == 0) {
      // Files over 2 GB keep data after the flatbuffer; reading it as an
      // activation would leave the operators that use it without input.
      if (buffer && buffer->offset() > 1 && import_nxgraph.has_node(name)) {
        throw Error(ErrorKind::unsupported,
                    "constant tensor '" + name + "' keeps its data outside the flatbuffer "
                    "(a model over 2 GB), which the importer cannot read",
                    name);
      }
      continue;
    }
    if (!import_nxgraph.has_node(name)) continue;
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
    if (data->size() % element_size != 0) {
      raise_value_error("constant tensor '" + name + "' has " + std::to_string(data->size()) +
                            " bytes, not a whole number of " + std::string(dtype_name(type)) +
                            " elements",
                        name);
    }
    const auto count = static_cast<std::int64_t>(data->size() / element_size);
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
                          {"np_tensor", Tensor::view(type, shape, owner, data->Data(), data->size())}};
    copy_quantization(index, record);
    nxgraph.add_node(name, record);
    tensor_map[index] = name;
  }
}

}  // namespace bryndal
