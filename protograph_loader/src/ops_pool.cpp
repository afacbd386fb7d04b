// Pooling: AveragePool and MaxPool with their window attributes, and
// GlobalAveragePool and GlobalMaxPool over the whole spatial extent (one
// spatial dimension is read as two, window_1d.cpp).

#include <algorithm>

#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "window.h"

namespace bryndal {
namespace {

using namespace protograph;

// The shape a pool is judged by: a five-dimensional computed value is held
// without its leading 1, and the window would take its other axes for the
// wrong ones; a graph input of five is read in its own order, as the four
// it keeps.
const Ints& pooled_shape(const NodeAttributes& producer) {
  return op_of(producer) == ops::kExternal ? producer.output_shape() : full_shape(producer);
}

constexpr std::size_t kPoolInput = 0;

NodeAttributes pool_record(const char* op, const std::string& input, const Ints& size,
                           const Window& window, const NodeAttributes& producer,
                           const Ints& shape) {
  return {{"op", text(op)},
          {"input", NodeRef{input}},
          {"size", size},
          {"stride", window.stride},
          {"head", window.head},
          {"tail", window.tail},
          {"datatype", producer.datatype()},
          {"format", channels_first_reading(producer)},
          {"output_shape", shape}};
}

}  // namespace

namespace protograph {

// AveragePool and MaxPool. The layer writers know no dilation, no ceil mode
// and no count of padded cells: ceil_mode becomes extra end padding, which
// the runtime leaves out of a window like any padding, counted padding
// becomes a pad node, and what cannot be expressed that way is refused.
std::optional<std::string> import_window_pool(ProtographLoader& loader,
                                              const onnx::NodeProto& node, const char* op,
                                              bool average, const Value& pad_value) {
  const std::string& name = loader.output_name(node);
  const std::string where = loader.node_label(node);
  const std::string& input = loader.input_name(node, kPoolInput);
  const NodeAttributes& producer = loader.operand(node, kPoolInput);
  const Ints input_shape = producer.output_shape();
  require_two_spatial_dims(pooled_shape(producer), "data input", where);

  Window window = read_window(node, where);
  if (window.dilation != Ints{1, 1})
    raise_value_error(where + ": dilated pooling windows are not supported", where);
  Ints size{1, 1};
  if (const auto* kernel = find_attribute(node, "kernel_shape")) {
    if (kernel->ints_size() > 2)
      raise_value_error(where + ": a window of " + std::to_string(kernel->ints_size()) +
                            " dimensions is not supported; only inputs with two spatial "
                            "dimensions (N, C, H, W) are",
                        where);
    for (int p = 0; p < kernel->ints_size(); ++p) size[p] = kernel->ints(p);
  }
  for (const std::int64_t extent : size) {
    if (extent < 1)
      raise_value_error(where + ": kernel_shape must be at least 1", where);
  }
  apply_same_padding(window, input_shape, size, where);
  const bool ceil_mode = int_attribute(node, "ceil_mode", 0) != 0;

  // The padding the model gives, before ceil_mode adds to its end.
  const Ints explicit_tail = window.tail;
  Ints shape = input_shape;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t in = input_shape[2 + i];
    const std::int64_t padded = padded_extent(in, window, i, where);
    shape[2 + i] = window_output_size(in, padded, size[i], window.stride[i], ceil_mode, where);
    if (!ceil_mode || in <= 0) continue;
    // Rounding up must not add a window that starts in the end padding: it
    // would hold no data at all, and ONNX leaves it out.
    const std::int64_t rounded_down = (padded - size[i]) / window.stride[i] + 1;
    if (shape[2 + i] > rounded_down && (shape[2 + i] - 1) * window.stride[i] >= in + window.head[i])
      --shape[2 + i];
    window.tail[i] += std::max<std::int64_t>(
        0, (shape[2 + i] - 1) * window.stride[i] + size[i] - padded);
  }
  // An average that counts padded cells (count_include_pad) divides by the
  // whole window; the pooling layer leaves padding out of its count. An
  // explicit pad node in front, filled with the value that stands for
  // zero, puts real cells where the padding was, and the pool then pads
  // only what ceil_mode added, which ONNX does not count either.
  std::string pooled = input;
  std::optional<std::string> pad_name;
  if (average && int_attribute(node, "count_include_pad", 0) != 0 &&
      (window.head != Ints{0, 0} || explicit_tail != Ints{0, 0})) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (window.head[i] < 0 || explicit_tail[i] < 0)
        raise_value_error(where + ": negative pads cannot be counted in an average", where);
    }
    Ints padded_shape = input_shape;
    for (std::size_t i = 0; i < 2; ++i) {
      if (padded_shape[2 + i] > 0) padded_shape[2 + i] += window.head[i] + explicit_tail[i];
      window.tail[i] -= explicit_tail[i];
    }
    pad_name = add_made_node(loader.nxgraph, name + "_count_pad_bd",
                             {{"op", text(ops::kPad)},
                              {"input", NodeRef{input}},
                              {"head", Ints{0, 0, window.head[0], window.head[1]}},
                              {"tail", Ints{0, 0, explicit_tail[0], explicit_tail[1]}},
                              {"value", pad_value},
                              {"datatype", producer.datatype()},
                              {"format", producer.at("format")},
                              {"output_shape", padded_shape}},
                             {input}, loader.model_names());
    window.head = {0, 0};
    pooled = *pad_name;
  }
  const NodeAttributes& pooled_producer = loader.nxgraph.node(pooled);
  add_node_reading(loader.nxgraph, name,
                   pool_record(op, pooled, size, window, pooled_producer, shape),
                   {pooled});
  return pad_name;
}

}  // namespace protograph

void ProtographLoader::import_AveragePool(const onnx::NodeProto& node) {
  if (protograph::import_over_unit_axis(*this, node, std::nullopt,
                                        &ProtographLoader::import_AveragePool))
    return;
  protograph::import_window_pool(*this, node, ops::kAvgPool, true, std::int64_t{0});
}

// The largest of stored integers stands for the largest of their real
// values, and the pool's output is those bytes: it holds its input's
// quantisation, whatever the zero point (padding takes no part in a max).
void ProtographLoader::import_MaxPool(const onnx::NodeProto& node) {
  if (protograph::import_over_unit_axis(*this, node, std::nullopt,
                                        &ProtographLoader::import_MaxPool))
    return;
  protograph::import_window_pool(*this, node, ops::kMaxPool, false, std::int64_t{0});
  if (const auto quant = protograph::integer_quant(operand(node, kPoolInput)))
    protograph::set_quant(nxgraph.node(output_name(node)), *quant);
}

namespace {

// A pool whose window is the whole spatial extent.
void import_global_pool(ProtographLoader& loader, const onnx::NodeProto& node, const char* op) {
  const std::string& name = loader.output_name(node);
  const std::string& input = loader.input_name(node, kPoolInput);
  const NodeAttributes& producer = loader.operand(node, kPoolInput);
  const Ints input_shape = producer.output_shape();
  require_two_spatial_dims(pooled_shape(producer), "data input", loader.node_label(node));
  Ints shape = input_shape;
  shape[2] = 1;
  shape[3] = 1;
  const Window window;
  add_node_reading(loader.nxgraph, name,
                   pool_record(op, input, Ints(input_shape.begin() + 2, input_shape.end()),
                               window, producer, shape),
                   {input});
}

}  // namespace

void ProtographLoader::import_GlobalAveragePool(const onnx::NodeProto& node) {
  if (protograph::import_over_unit_axis(*this, node, std::nullopt,
                                        &ProtographLoader::import_GlobalAveragePool))
    return;
  import_global_pool(*this, node, ops::kAvgPool);
}

// As for MaxPool, the largest stored integer is the largest real value.
void ProtographLoader::import_GlobalMaxPool(const onnx::NodeProto& node) {
  if (protograph::import_over_unit_axis(*this, node, std::nullopt,
                                        &ProtographLoader::import_GlobalMaxPool))
    return;
  import_global_pool(*this, node, ops::kMaxPool);
  if (const auto quant = protograph::integer_quant(operand(node, kPoolInput)))
    protograph::set_quant(nxgraph.node(output_name(node)), *quant);
}

}  // namespace bryndal
