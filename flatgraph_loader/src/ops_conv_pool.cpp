// AVERAGE_POOL_2D and MAX_POOL_2D: one `avg_pool` or `max_pool` node each,
// NHWC, with window, stride and explicit padding. The two differ only in the
// operation they name.

#include "bryndal/operation_names.h"
#include "ops_conv_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

// Reads and checks everything first: a missing shape, a bad option or a window that does not fit
// throws before add_node_reading changes the graph, so a refused operator leaves no half-made
// node.
void import_pool(FlatgraphLoader& loader, const tflite::Operator& op, const char* operation) {
  const std::int32_t output = loader.output_tensor(op, 0);
  const std::string name = loader.tensor_name(output);
  const std::string input = loader.input_node(op, kPoolData);
  const NodeAttributes& input_record = loader.nxgraph.node(input);
  // Entry 0, entry 3 and any further entries pass through unchanged.
  const Ints& input_shape = operand_shape(loader, op, input, input_record, 3, "data input");
  const DType datatype = loader.tensor_dtype(output);

  const auto& options = required_options<tflite::Pool2DOptions>(loader, op);
  const std::string activation =
      loader.activation_name(op, static_cast<std::int32_t>(options.fused_activation_function()));
  // Each pair is in height, width order, matching the loop below. The strides later serve as
  // divisors in same_axis and valid_axis, so a zero has to be refused here.
  const Pair window{positive_option(loader, op, options.filter_height(), "filter_height"),
                    positive_option(loader, op, options.filter_width(), "filter_width")};
  const Pair stride{positive_option(loader, op, options.stride_h(), "stride_h"),
                    positive_option(loader, op, options.stride_w(), "stride_w")};
  const bool same = same_padding(loader, op, options.padding());

  Ints output_shape = input_shape;
  Pair head{0, 0};
  Pair tail{0, 0};
  const std::string label = loader.operator_label(op);
  const SizeSite site{label, label};
  // Pass 0 handles height and pass 1 width. For an input of 5 with window 2 and stride 2, SAME
  // gives 3 outputs with head 0 and tail 1, while VALID gives 2 outputs and no padding.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t in = input_shape[kHeight + i];
    const AxisGeometry axis = same ? same_axis(in, window[i], stride[i], site)
                                   : valid_axis(in, window[i], stride[i], site);
    output_shape[kHeight + i] = axis.out;
    head[i] = axis.head;
    tail[i] = axis.tail;
  }

  // The outer entries stand for batch and channels: 1 in size and stride, 0 in head and tail, so
  // pooling leaves those dimensions alone.
  NodeAttributes record{{"op", std::string(operation)},
                        {"input", NodeRef{input}},
                        {"size", widen(window, 1)},
                        {"stride", widen(stride, 1)},
                        {"head", widen(head, 0)},
                        {"tail", widen(tail, 0)},
                        {"activation", activation},
                        {"datatype", datatype},
                        {"format", std::string("nhwc")},
                        {"output_shape", std::move(output_shape)}};
  // Completes the record before the node is added from it.
  loader.copy_quantization(output, record);
  add_node_reading(loader.nxgraph, name, record, {input});
  // Set only once the node exists, so the map does not name a node that failed to be added.
  loader.tensor_map[output] = name;
  note_constant_input(loader, op, input_record);
}

}  // namespace

void FlatgraphLoader::import_AVERAGE_POOL_2D(const tflite::Operator& op) {
  import_pool(*this, op, ops::kAvgPool);
}

void FlatgraphLoader::import_MAX_POOL_2D(const tflite::Operator& op) {
  import_pool(*this, op, ops::kMaxPool);
}

}  // namespace bryndal
