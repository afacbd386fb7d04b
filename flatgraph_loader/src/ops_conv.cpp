// CONV_2D and DEPTHWISE_CONV_2D: one `conv` node each, NHWC, with the fused
// activation kept on the node (a clamp to [-1, 1] excepted). A convolution
// that reads a dilation marker builds on the marker's input instead and
// carries the dilation itself.

#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "ops_conv_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

// Filter layouts as the model stores them: [O, H, W, I] for CONV_2D,
// [1, H, W, O] for DEPTHWISE_CONV_2D.
constexpr std::size_t kFilterOut = 0;
constexpr std::size_t kFilterIn = 3;
constexpr std::size_t kDepthwiseFilterOut = 3;

// The options both convolutions share, read from whichever table applies.
struct ConvOptions {
  bool same = false;
  Pair stride{};
  Pair dilation{};
  std::int32_t activation_code = 0;
  std::int64_t depth_multiplier = 0;
};

template <class Options>
ConvOptions read_conv_options(const FlatgraphLoader& loader, const tflite::Operator& op,
                              const Options& options) {
  ConvOptions read;
  read.same = same_padding(loader, op, options.padding());
  read.stride = {positive_option(loader, op, options.stride_h(), "stride_h"),
                 positive_option(loader, op, options.stride_w(), "stride_w")};
  read.dilation = {positive_option(loader, op, options.dilation_h_factor(), "dilation_h_factor"),
                   positive_option(loader, op, options.dilation_w_factor(), "dilation_w_factor")};
  read.activation_code = static_cast<std::int32_t>(options.fused_activation_function());
  return read;
}

[[noreturn]] void improper_depth_multiplier(const std::string& label, std::int64_t in,
                                            std::int64_t out, std::int64_t m,
                                            const std::string& subject) {
  raise_value_error(label + ": improper depth multiplier for input channels " +
                        std::to_string(in) + ", output channels " + std::to_string(out) +
                        " and depth multiplier " + std::to_string(m),
                    subject);
}

// A depthwise convolution convolves each input channel with its own filters,
// as many as the output channels are a multiple of the input's, so it has
// one group per input channel. TensorFlow Lite's kernels take that multiple
// from the shapes wherever the stored multiplier is not positive (0 is the
// schema's default, which newer converters leave out) or does not divide the
// output channels; one that divides them but stands for another input
// channel count makes the optimised kernels read the filter as that many
// channels while the reference kernel reads the shapes, so no one value is
// what the model computes. The int16 kernels follow the stored multiplier
// wherever it is: one that is not positive leaves the output unwritten, or
// written from outside the filter, and one that does not divide the output
// channels puts them out of place.
std::int64_t depthwise_groups(const std::string& label, std::int64_t in, std::int64_t out,
                              std::int64_t multiplier, bool int16, const std::string& subject) {
  const bool stored_divides = multiplier > 0 && out % multiplier == 0;
  if (int16 && !stored_divides)
    raise_value_error(label + ": the depth multiplier " + std::to_string(multiplier) +
                          (multiplier <= 0 ? " is not positive"
                                           : " does not divide the " + std::to_string(out) +
                                                 " output channels") +
                          "; TensorFlow Lite's int16 kernels compute by the stored multiplier, "
                          "not by the shapes, so they compute no depthwise convolution",
                      subject);
  // An input whose channels are not known takes the stored multiplier.
  if (in <= 0 && stored_divides) return out / multiplier;
  if (in <= 0 || out % in != 0) improper_depth_multiplier(label, in, out, multiplier, subject);
  if (stored_divides && out / multiplier != in) {
    raise_value_error(label + ": the depth multiplier " + std::to_string(multiplier) +
                          " stands for " + std::to_string(out / multiplier) +
                          " input channels where the input has " + std::to_string(in) + " and " +
                          std::to_string(out) +
                          " output channels; TensorFlow Lite's optimised and reference kernels "
                          "then compute different values",
                      subject);
  }
  return in;
}

// A CONV_2D whose filter sees fewer channels than its input is a grouped
// convolution; anything that does not divide evenly is a broken model.
std::int64_t conv_groups(const FlatgraphLoader& loader, const tflite::Operator& op,
                         std::int64_t in, std::int64_t filter_in, const std::string& subject) {
  if (in <= 0 || filter_in == in) return 1;
  if (filter_in <= 0 || in % filter_in != 0) {
    raise_value_error(loader.operator_label(op) + ": the input has " + std::to_string(in) +
                          " channels, which the filter's " + std::to_string(filter_in) +
                          " input channels do not divide",
                      subject);
  }
  return in / filter_in;
}

// clamp(z, -1, 1) of float32 values as relu6(3 (z + 1)) / 3 - 1, from
// operations the runtime has: `conv` computes z, and the last step is the
// node `name`. The constants and steps take free names made from `name`.
void lower_clamp_to_one(FlatgraphLoader& loader, const std::string& name, const std::string& conv,
                        const Ints& output_shape, std::set<std::string>& planned) {
  const auto plan = [&](const char* suffix) {
    const std::string chosen = free_node_name(loader, name + suffix, planned);
    planned.insert(chosen);
    return chosen;
  };
  const std::string one = plan("_bd_1");
  const std::string three = plan("_bd_3");
  const std::string plus_one = plan("_bd_plus_1");
  const std::string times_three = plan("_bd_times_3");
  const std::string relu6 = plan("_bd_relu6");
  const std::string div_three = plan("_bd_div3");
  const auto constant = [&](const std::string& constant_name, double value) {
    loader.nxgraph.add_node(constant_name,
                            {{"op", std::string(ops::kConstant)},
                             {"output_shape", Ints{1}},
                             {"datatype", DType::float32},
                             {"np_tensor", Tensor::full(DType::float32, {1}, value)}});
  };
  const auto step = [&](const std::string& step_name, const char* op, const std::string& x,
                        const std::string& y) {
    NodeAttributes record{{"op", std::string(op)}, {"x", NodeRef{x}}};
    std::vector<std::string> operands{x};
    if (!y.empty()) {
      record.set("y", NodeRef{y});
      operands.push_back(y);
    }
    record.set("output_shape", output_shape);
    record.set("datatype", DType::float32);
    add_node_reading(loader.nxgraph, step_name, record, operands);
  };
  constant(one, 1.0);
  constant(three, 3.0);
  step(plus_one, ops::kAdd, conv, one);
  step(times_three, ops::kMul, plus_one, three);
  step(relu6, ops::kRelu6, times_three, "");
  step(div_three, ops::kDiv, relu6, three);
  step(name, ops::kSub, div_three, one);
}

}  // namespace

void FlatgraphLoader::import_CONV_2D(const tflite::Operator& op) { import_CONV(op); }

void FlatgraphLoader::import_DEPTHWISE_CONV_2D(const tflite::Operator& op) {
  import_CONV(op, true);
}

void FlatgraphLoader::import_CONV(const tflite::Operator& op, bool depthwise) {
  // Everything is read and checked before the graph changes, so a failing
  // operator leaves the graph and tensor_map as they were.
  const std::int32_t output = output_tensor(op, 0);
  const std::string name = tensor_name(output);

  const std::string input_ref = input_node(op, kConvData);
  const NodeAttributes& input_record = nxgraph.node(input_ref);
  const bool through_marker = op_of(input_record) == ops::kSpaceToBatch;
  const std::string data_name = through_marker ? input_record.ref("input") : input_ref;
  // For a marker, the shape is that of the tensor before space-to-batch.
  const Ints& input_shape =
      four_dimensional_operand(*this, op, input_ref, input_record, "data input");

  const std::string filter_name = input_node(op, kConvFilter);
  const Ints& filter_shape =
      four_dimensional_operand(*this, op, filter_name, nxgraph.node(filter_name), "filter");
  const std::optional<ReaderBias> bias = reader_bias(*this, op, kConvBias, name);
  const std::optional<std::string> bias_name =
      bias ? std::optional<std::string>(bias->name) : std::nullopt;
  const DType datatype = tensor_dtype(output);

  ConvOptions options;
  std::int64_t out_channels = 0;
  if (depthwise) {
    const auto& table = required_options<tflite::DepthwiseConv2DOptions>(*this, op);
    options = read_conv_options(*this, op, table);
    options.depth_multiplier = table.depth_multiplier();
    out_channels = filter_shape[kDepthwiseFilterOut];
  } else {
    options = read_conv_options(*this, op, required_options<tflite::Conv2DOptions>(*this, op));
    out_channels = filter_shape[kFilterOut];
  }
  const std::string activation = activation_name(op, options.activation_code);

  const std::int64_t in_channels = input_shape[kChannels];
  const std::string label = operator_label(op);
  const std::int64_t groups =
      depthwise
          ? depthwise_groups(label, in_channels, out_channels, options.depth_multiplier,
                             tensor_dtype(input_tensor(op, kConvData)) == DType::int16, name)
          : conv_groups(*this, op, in_channels, filter_shape[kFilterIn], name);

  if (bias)
    refuse_shape_problem(bias_length_problem(out_channels, bias->record(*this).output_shape()),
                         label, name);
  const SizeSite site{label, label};
  const Pair kernel{filter_shape[kHeight], filter_shape[kWidth]};
  Pair dilation = options.dilation;
  Pair head{0, 0};
  Pair tail{0, 0};
  Ints output_shape = input_shape;
  output_shape[kChannels] = out_channels;
  bool remove_marker = false;
  if (through_marker) {
    const DilatedConv dilated = read_dilated_conv(*this, op, input_ref, input_record, options.same,
                                                  kernel, options.stride, options.dilation);
    dilation = dilated.dilation;
    head = dilated.head;
    tail = dilated.tail;
    remove_marker = dilated.last_reader;
    // The inner convolution runs with stride 1; over the padded input the
    // dilated kernel leaves in + head + tail - extent + 1 positions.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::int64_t in =
          checked_sum(checked_sum(input_shape[kHeight + i], head[i], "the padded input", site),
                      tail[i], "the padded input", site);
      output_shape[kHeight + i] =
          valid_axis(in, dilated_extent(kernel[i], dilation[i], site), 1, site).out;
    }
  } else {
    for (std::size_t i = 0; i < 2; ++i) {
      const std::int64_t extent = dilated_extent(kernel[i], dilation[i], site);
      const std::int64_t in = input_shape[kHeight + i];
      const AxisGeometry axis = options.same ? same_axis(in, extent, options.stride[i], site)
                                             : valid_axis(in, extent, options.stride[i], site);
      output_shape[kHeight + i] = axis.out;
      head[i] = axis.head;
      tail[i] = axis.tail;
    }
  }

  // A clamp to [-1, 1] is no activation the layer has: the steps behind the
  // convolution clamp its result, a quantised one in real numbers.
  std::string conv_name = name;
  std::string conv_activation = activation;
  std::set<std::string> planned;
  if (activation == ops::kReluN1To1Activation) {
    conv_activation = ops::kNoActivation;
    conv_name = free_node_name(*this, name + "_bd_preclamp", planned);
    planned.insert(conv_name);
  }

  NodeAttributes record{{"op", std::string(ops::kConv)},
                        {"input", NodeRef{data_name}},
                        {"filter", NodeRef{filter_name}}};
  // A convolution without a bias has no `bias` key.
  if (bias_name) record.set("bias", NodeRef{*bias_name});
  record.set("dilation", widen(dilation, 1));
  record.set("stride", widen(options.stride, 1));
  record.set("head", widen(head, 0));
  record.set("tail", widen(tail, 0));
  record.set("groups", groups);
  record.set("activation", conv_activation);
  record.set("datatype", datatype);
  record.set("format", std::string("nhwc"));
  record.set("output_shape", output_shape);
  copy_quantization(output, record);

  std::vector<std::string> operands{data_name, filter_name};
  if (bias_name) operands.push_back(*bias_name);
  add_reader_bias(*this, bias);
  add_node_reading(nxgraph, conv_name, record, operands);
  if (conv_name != name && datatype == DType::float32)
    lower_clamp_to_one(*this, name, conv_name, output_shape, planned);
  else if (conv_name != name)
    add_clamp_to_one(*this, name, conv_name, output_shape, datatype, record);
  tensor_map[output] = name;
  note_constant_input(*this, op, input_record);
  // The marker's tensor keeps its tensor_map entry; the pattern's closing
  // BATCH_TO_SPACE_ND looks at the operators, not at the marker.
  if (remove_marker) nxgraph.remove_node(input_ref);
}

}  // namespace bryndal
