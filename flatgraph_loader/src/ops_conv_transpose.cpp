// TRANSPOSE_CONV: one `transpose_conv` node, NHWC. Its output shape is an
// operand of the operator rather than something the handler computes.

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "ops_conv_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

// The shape the operator is asked to produce: the constant of its first
// operand, else the shape stored with the output tensor.
Ints requested_output_shape(const FlatgraphLoader& loader, std::int32_t output,
                            const NodeAttributes& shape_record) {
  if (shape_record.has("np_tensor")) return shape_record.tensor("np_tensor").as_int64s();
  print_line(loader.calc_warning_message);
  return loader.tensor_shape(output);
}

}  // namespace

void FlatgraphLoader::import_TRANSPOSE_CONV(const tflite::Operator& op) {
  // Everything is read and checked before the graph changes.
  const std::int32_t output = output_tensor(op, 0);
  const std::string name = tensor_name(output);
  const std::string data = input_node(op, kTransposeConvData);
  const NodeAttributes& data_record = nxgraph.node(data);
  const std::string filter = input_node(op, kTransposeConvFilter);
  const NodeAttributes& filter_record = nxgraph.node(filter);
  const DType datatype = tensor_dtype(output);
  const std::string& shape_name = input_node(op, kTransposeConvOutputShape);
  const NodeAttributes& shape_record = nxgraph.node(shape_name);
  const std::optional<ReaderBias> reader = reader_bias(*this, op, kTransposeConvBias, name);
  const std::optional<std::string> bias =
      reader ? std::optional<std::string>(reader->name) : std::nullopt;
  Ints output_shape = requested_output_shape(*this, output, shape_record);

  const auto& options = required_options<tflite::TransposeConvOptions>(*this, op);
  const Pair stride{positive_option(*this, op, options.stride_h(), "stride_h"),
                    positive_option(*this, op, options.stride_w(), "stride_w")};
  // Older schemas have no fused activation here; the field then reads as
  // NONE. Newer converters fuse one, which must not be lost.
  const std::string activation =
      activation_name(op, static_cast<std::int32_t>(options.fused_activation_function()));

  // The filter is [O, H, W, I]: I the data's channels, O the output's. The
  // writer and the padding below index all four axes of each.
  const Ints& filter_shape = filter_record.output_shape();
  const Ints& data_shape = data_record.output_shape();
  const std::string label = operator_label(op);
  refuse_shape_problem(transposed_conv_images_problem(data_shape, filter_shape, output_shape),
                       label, name);
  refuse_shape_problem(transposed_conv_channels_problem(data_shape.back(), filter_shape[3], 1),
                       label, name);
  if (output_shape.back() >= 0 && output_shape.back() != filter_shape[0])
    raise_value_error(label + ": the requested output " + shape_to_string(output_shape) +
                          " has other channels than the " + std::to_string(filter_shape[0]) +
                          " outputs of the filter " + shape_to_string(filter_shape),
                      name);
  if (bias)
    refuse_shape_problem(bias_length_problem(filter_shape[0], reader->record(*this).output_shape()),
                         label, name);

  Pair head{0, 0};
  Pair tail{0, 0};
  if (same_padding(*this, op, options.padding())) {
    const Ints& kernel = operand_shape(*this, op, filter, filter_record, 3, "filter");
    const Ints& in = operand_shape(*this, op, data, data_record, 3, "data input");
    // What the full transposed convolution makes beyond the requested size
    // is cut off as TensorFlow Lite crops it: half of the total, rounded
    // down, before the data and the rest after it, so an odd total loses
    // its last row. TensorFlow Lite takes a negative total, a request beyond
    // the full result, as 0: nothing goes before the data, and the rows
    // past the full result are zeros (a negative tail).
    const SizeSite site{label, name};
    // TensorFlow Lite pads as for the input a SAME convolution of the
    // requested output would take, ceil(output / stride) rows, not the
    // input it has. Where that moves the data from where the crop below
    // puts it, its kernels compute another result.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::int64_t asked = output_shape[kHeight + i];
      const std::int64_t rows = in[kHeight + i];
      if (asked < 0 || rows < 0) continue;
      const std::int64_t implied = ceil_div(asked, stride[i]);
      const auto before = [&](std::int64_t input) {
        return std::max<std::int64_t>((input - 1) * stride[i] + kernel[kHeight + i] - asked, 0) / 2;
      };
      if (before(implied) == before(rows)) continue;
      const char* axis = i == 0 ? "height" : "width";
      raise_value_error(label + ": its output's " + axis + " " + std::to_string(asked) +
                            " does not fit its input's " + std::to_string(rows) + " at stride " +
                            std::to_string(stride[i]) + " (SAME padding of " +
                            std::to_string(asked) + " gives " + std::to_string(implied) +
                            "); TensorFlow Lite's kernels pad it as for an input of " +
                            std::to_string(implied),
                        name);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      const std::int64_t full = checked_sum(
          checked_product(stride[i], checked_difference(in[kHeight + i], 1, "the input", site),
                          "the full output", site),
          kernel[kHeight + i], "the full output", site);
      const std::int64_t total =
          checked_difference(full, output_shape[kHeight + i], "the padding", site);
      head[i] = floor_div(std::max<std::int64_t>(total, 0), 2);
      tail[i] = total - head[i];
    }
  }

  NodeAttributes record{{"op", std::string(ops::kTransposeConv)},
                        {"input", NodeRef{data}},
                        {"filter", NodeRef{filter}},
                        {"dilation", Ints{1, 1, 1, 1}},
                        {"stride", widen(stride, 1)},
                        {"head", widen(head, 0)},
                        {"tail", widen(tail, 0)},
                        {"activation", activation},
                        {"datatype", datatype},
                        {"format", std::string("nhwc")},
                        {"output_shape", std::move(output_shape)}};
  if (bias) record.set("bias", NodeRef{*bias});
  copy_quantization(output, record);

  std::vector<std::string> operands{data, filter};
  if (bias) operands.push_back(*bias);
  add_reader_bias(*this, reader);
  add_node_reading(nxgraph, name, record, operands);
  tensor_map[output] = name;
  note_constant_input(*this, op, data_record);
}

}  // namespace bryndal
