// Handlers of the IR layers with weights: convolution, batch normalisation,
// fully connected layers and matrix products. Weights come from the weights
// file under the IR node's name. A model without a weights file converts
// with placeholder weights of the layers' shapes (the import path has said
// so); a weights file without the layer's entry is refused.

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "bryndal/pad_fill.h"
#include "bryndal/vyn_utils.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::attr_of;
using irgraph::ints_attr;
using irgraph::layer_weight;
using irgraph::layer_weights;
using irgraph::node_label;
using irgraph::op_of;

namespace {

// IR operand slots.
constexpr std::size_t kDataInput = 0;
constexpr std::size_t kMatmulA = 0;
constexpr std::size_t kMatmulB = 1;

// IR filter layout [kh, kw, Cin / group, Cout].
constexpr std::size_t kFilterOut = 3;
// IR geometry lists hold [1, h, w, 1].
constexpr std::size_t kHeightEntry = 1;
constexpr std::size_t kWidthEntry = 2;
// A pad node a convolution can take over pads the four NHWC dimensions.
constexpr std::size_t kPadsPerSide = 4;
constexpr std::array<std::size_t, 2> kNhwcSpatialAxes{kHeightEntry, kWidthEntry};

// Entries 1 and 2 of an NHWC geometry list; nothing for a shorter list.
Ints spatial_entries(const Ints& values) {
  if (values.size() <= kWidthEntry) return {};
  return {values[kHeightEntry], values[kWidthEntry]};
}

// The tensor as a vector of `count` elements, refused when it holds
// another number (a [1, 1, 1, C] bias or scale is a [C] vector).
Tensor as_vector(const Tensor& tensor, std::int64_t count, const std::string& node_name,
                 const std::string& key) {
  if (tensor.size() != count)
    raise_value_error(node_label(node_name) + ": the weights file's '" + key +
                          "' array has shape " + shape_to_string(tensor.shape()) +
                          ", but the layer has " + std::to_string(count) + " channels",
                      node_name);
  return tensor.rank() == 1 ? tensor : tensor.reshape({count});
}

// The grouping of an IR convolution, checked against its filter. The IR
// writes `group` on every convolution; an absent one means an ordinary
// convolution. The input's channels are not compared: a producer passed
// through as unsupported records its own input's shape.
std::int64_t conv_groups(const ir::NodeDef& dnn_node, const Tensor& filter) {
  const std::string& name = dnn_node.name();
  std::int64_t groups = attr_of(dnn_node, "group").i();
  if (groups == 0) groups = 1;
  if (filter.rank() != 4)
    raise_value_error(node_label(name) + ": the filter has shape " +
                          shape_to_string(filter.shape()) +
                          "; a convolution filter has four dimensions",
                      name);
  const std::int64_t out = filter.shape()[kFilterOut];
  if (groups < 0 || out % groups != 0)
    raise_value_error(node_label(name) + ": group " + std::to_string(groups) +
                          " does not divide the " + std::to_string(out) + " output channels",
                      name);
  return groups;
}

// Placeholder weights, for a model without a weights file, are uniform in
// [0, 1). Each array is drawn from a generator seeded by the layer's name and
// the weight's key, so the same graph converts to the same bytes, and a
// handler that runs twice for one node writes the same values twice.
constexpr std::uint64_t kPlaceholderSeed = 0x5eed'0000'b1d5'a11eULL;
// The largest float32 below 1.
constexpr float kBelowOne = 1.0f - std::numeric_limits<float>::epsilon() / 2;
// Placeholder shapes come from the graph file alone, so a damaged one could
// ask for any size; 2^28 values (1 GiB) is far beyond any real layer.
constexpr std::int64_t kMaxPlaceholderElements = std::int64_t{1} << 28;

Tensor placeholder_uniform(const std::string& node_name, std::string_view key, Shape shape) {
  std::int64_t count = 1;
  for (const std::int64_t size : shape) {
    if (size < 1 || count > kMaxPlaceholderElements / size)
      raise_value_error(node_label(node_name) + ": the model has no weights file, and its '" +
                            std::string(key) + "' placeholder would have shape " +
                            shape_to_string(shape) + ", which is empty or larger than " +
                            std::to_string(kMaxPlaceholderElements) + " values",
                        node_name);
    count *= size;
  }
  // FNV-1a over name, a separator and key.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const char c : node_name) mix(static_cast<unsigned char>(c));
  mix(0);
  for (const char c : key) mix(static_cast<unsigned char>(c));
  // float32, the type of every stored weight, so the passes fold a layer
  // with placeholders as they fold one with its weights. A draw just below 1
  // that rounds up to 1 in float32 is kept below it.
  std::vector<double> draws =
      Tensor::random_uniform(kPlaceholderSeed ^ hash, shape, 0.0, 1.0, DType::float64)
          .values<double>();
  std::vector<float> values(draws.size());
  std::transform(draws.begin(), draws.end(), values.begin(),
                 [](double v) { return std::min(static_cast<float>(v), kBelowOne); });
  return Tensor::from_vector<float>(std::move(values), std::move(shape));
}

// The convolution's placeholder filter, laid out as a stored one is: the
// IR's `kernel_shape` [kh, kw, Cin, Cout] names the layer's whole input
// channel count, of which each group reads Cin / group. The bias is [1, Cout].
IrLayerWeights conv_placeholders(const ir::NodeDef& dnn_node, bool use_bias) {
  const std::string& name = dnn_node.name();
  Ints kernel = ints_attr(dnn_node, "kernel_shape");
  std::int64_t groups = attr_of(dnn_node, "group").i();
  if (groups == 0) groups = 1;
  const bool sound = kernel.size() == 4 &&
                     std::all_of(kernel.begin(), kernel.end(), [](std::int64_t v) { return v > 0; });
  if (!sound || groups < 0 || kernel[2] % groups != 0)
    raise_value_error(node_label(name) +
                          ": the model has no weights file, and the layer's kernel_shape " +
                          shape_to_string(kernel) + " (group " + std::to_string(groups) +
                          ") gives no filter shape to make placeholder weights of",
                      name);
  kernel[2] /= groups;
  IrLayerWeights layer{{"weights", placeholder_uniform(name, "weights", kernel)}};
  if (use_bias)
    layer.emplace("bias", placeholder_uniform(name, "bias", {1, kernel[kFilterOut]}));
  return layer;
}

// A convolution's geometry: NHWC pads as the IR writes them (none when it
// writes none) and spatial strides.
struct ConvGeometry {
  const Ints& head;
  const Ints& tail;
  const Ints& stride;
};

// The recorded output against the one the filter makes from the input: the
// input's batch, the output channels of `stored_filter` (the weights' own
// layout) and one position per step of `filter` (its taps spread for any
// dilation). A node without pads runs unpadded; without strides the
// spatial extents are not asked.
void refuse_conv_output(const std::string& node_name, const Ints& input, const Tensor& filter,
                        const Shape& stored_filter, const ConvGeometry& geometry,
                        const Ints& output) {
  const std::int64_t channels = stored_filter[kFilterOut];
  const Shape padding = irgraph::spatial_padding(geometry.head, geometry.tail, node_name);
  refuse_shape_problem(window_output_problem(input, padding,
                                             {filter.shape()[0], filter.shape()[1]},
                                             geometry.stride, output),
                       node_label(node_name), node_name);
  if (output[3] >= 0 && output[3] != channels)
    raise_value_error(node_label(node_name) + ": the filter " + shape_to_string(stored_filter) +
                          " does not make its " + std::to_string(output[3]) + " output channels",
                      node_name);
}

bool any_nonzero(const Ints& values) {
  return std::any_of(values.begin(), values.end(), [](std::int64_t v) { return v != 0; });
}

}  // namespace

void IrgraphLoader::import_Conv(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const std::string filter_name = made_node_name(node_name, "_filter");
  const std::string bias_name = made_node_name(node_name, "_bias");
  auto [head, tail] = irgraph::pads_head_tail(dnn_node);
  const Ints output_shape = irgraph::four_dimensional(get_output_shape(dnn_node, 0), node_name);
  const bool use_bias = attr_of(dnn_node, "use_bias").b();
  const IrLayerWeights placeholders =
      weights.empty() ? conv_placeholders(dnn_node, use_bias) : IrLayerWeights{};
  const IrLayerWeights& layer = weights.empty() ? placeholders : layer_weights(*this, node_name);

  const NodeAttributes& input = get_node_from_graph(dnn_node, kDataInput);
  std::string input_name = gen_name(dnn_node.input(kDataInput));
  Tensor filter = layer_weight(layer, node_name, "weights");
  const std::int64_t groups = conv_groups(dnn_node, filter);
  const std::int64_t out_channels = filter.shape()[kFilterOut];
  const Shape stored_filter = filter.shape();
  // An operation passed through as unsupported upstream records its own
  // input's shape, so the channels are compared only when none was.
  const Ints& in_shape = input.output_shape();
  if (unsupported_nodes.empty() && in_shape.size() == 4)
    refuse_shape_problem(
        conv_channels_problem(in_shape[3], filter.shape()[2], groups, out_channels),
        node_label(node_name), node_name);
  const Ints stride = spatial_entries(ints_attr(dnn_node, "strides"));
  Ints dilation = spatial_entries(ints_attr(dnn_node, "dilations"));
  if (dilation.empty()) dilation = {1, 1};
  std::optional<Tensor> bias;
  if (use_bias)
    bias = as_vector(layer_weight(layer, node_name, "bias"), out_channels, node_name, "bias");


  // A grouped filter is stored output-major in its last two axes, as a
  // depthwise one is ([kh, kw, C, 1]).
  if (groups > 1) filter = filter.transpose({0, 1, 3, 2});
  // The filter is expanded for the dilation and the layer then runs
  // undilated: carrying both would dilate twice.
  if (dilation[0] != 1 || dilation[1] != 1) {
    // A dilated window wider than the padded input has no position to
    // compute at; refused before its filter is spread out (a damaged
    // dilation would otherwise ask for gigabytes of zeros).
    const Ints in = input.output_shape();
    const std::string label = node_label(node_name);
    const SizeSite site{label, node_name};
    for (std::size_t axis = 0; axis < 2 && in.size() == 4; ++axis) {
      const std::int64_t taps = filter.shape()[axis];
      std::int64_t padded = in[axis + 1];
      if (!head.empty()) {
        padded = checked_sum(padded, head[axis + 1], "the padded input", site);
        padded = checked_sum(padded, tail[axis + 1], "the padded input", site);
      }
      const std::int64_t step = dilation[axis];
      if (taps > 1 && step > 1 &&
          (taps - 1) >= checked_sum(padded, step - 1, "the padded input", site) / step)
        raise_value_error(node_label(node_name) + ": dilation " + shape_to_string(dilation) +
                              " spreads the " + std::to_string(filter.shape()[0]) + "x" +
                              std::to_string(filter.shape()[1]) +
                              " filter wider than the padded input " + shape_to_string(in),
                          node_name);
    }
    filter = vyn_utils::pad_kernel(filter, dilation[0], dilation[1]);
    dilation = {1, 1};
  }
  if (unsupported_nodes.empty())
    refuse_conv_output(node_name, in_shape, filter, stored_filter, {head, tail, stride},
                       output_shape);

  // An unpadded convolution after a pad that fills height and width with
  // real zeros pads by itself; any other pad must stay a layer of its own.
  if (!any_nonzero(head) && !any_nonzero(tail) && op_of(input) == ops::kPad &&
      input.ints("head").size() == kPadsPerSide &&
      pad_folds_into_convolution(input, kNhwcSpatialAxes)) {
    const PadInput pad = get_pad_input(input);
    head = pad.head;
    tail = pad.tail;
    input_name = pad.new_input_name;
  }

  add_weight(filter_name, filter, node_name);
  if (bias) add_weight(bias_name, *bias, node_name);
  NodeAttributes record{{"op", std::string(ops::kConv)},
                        {"input", NodeRef{input_name}},
                        {"filter", NodeRef{filter_name}},
                        {"stride", stride},
                        {"dilation", dilation},
                        {"head", head},
                        {"tail", tail},
                        {"groups", groups}};
  // Without a bias the node has no `bias` key, as the layer writer and the
  // bias passes expect of every importer.
  if (bias) record.set("bias", NodeRef{bias_name});
  record.set("output_shape", output_shape);
  add_node_reading(nxgraph, node_name, record, {input_name, filter_name});
}

void IrgraphLoader::import_BatchNorm(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const std::string& data_format = attr_of(dnn_node, "data_format").s();
  const NodeAttributes& input = get_node_from_graph(dnn_node, kDataInput);
  const std::string input_name = gen_name(dnn_node.input(kDataInput));
  const Ints output_shape = input.output_shape();
  // The channels are the last axis whatever the rank: NHWC maps and the
  // [N, C] rows after a dense layer alike.
  if (output_shape.empty())
    raise_value_error(
        node_label(node_name) + ": its input '" + input_name + "' has no dimensions to normalise",
        node_name);
  const std::int64_t channels = output_shape.back();
  Tensor scale, offset, mean, variance;
  if (weights.empty()) {
    // Placeholders: a mean and a variance of their own values, a plain
    // scale and no offset, whatever the attributes say.
    mean = placeholder_uniform(node_name, "mean", {channels});
    variance = placeholder_uniform(node_name, "var", {channels});
    scale = Tensor::full(DType::float32, {channels}, 1.0);
    offset = Tensor::zeros(DType::float32, {channels});
  } else {
    const IrLayerWeights& layer = layer_weights(*this, node_name);
    const auto stored = [&](const std::string& key) {
      return as_vector(layer_weight(layer, node_name, key), channels, node_name, key);
    };
    scale = attr_of(dnn_node, "scale").b() ? stored("scale")
                                           : Tensor::full(DType::float32, {channels}, 1.0);
    offset = attr_of(dnn_node, "bias").b() ? stored("bias")
                                           : Tensor::zeros(DType::float32, {channels});
    mean = stored("mean");
    variance = stored("var");
  }
  const Tensor epsilon = Tensor::from_vector<float>({attr_of(dnn_node, "epsilon").f()}, Shape{1});

  const std::string scale_name = made_node_name(node_name, "_scale");
  const std::string offset_name = made_node_name(node_name, "_offset");
  const std::string mean_name = made_node_name(node_name, "_mean");
  const std::string variance_name = made_node_name(node_name, "_var");
  const std::string epsilon_name = made_node_name(node_name, "_eps");
  add_weight(scale_name, scale, node_name);
  add_weight(offset_name, offset, node_name);
  add_weight(mean_name, mean, node_name);
  add_weight(variance_name, variance, node_name);
  add_weight(epsilon_name, epsilon, node_name);
  add_node_reading(nxgraph, node_name,
                   NodeAttributes{{"op", std::string(ops::kBatchNormalization)},
                                  {"input", NodeRef{input_name}},
                                  {"mean", NodeRef{mean_name}},
                                  {"variance", NodeRef{variance_name}},
                                  {"offset", NodeRef{offset_name}},
                                  {"scale", NodeRef{scale_name}},
                                  {"epsilon", NodeRef{epsilon_name}},
                                  {"output_shape", output_shape},
                                  {"data_format", Bytes(data_format.begin(), data_format.end())}},
                   {input_name});
}

void IrgraphLoader::import_FullyConnected(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const std::string reshape_name = made_node_name(node_name, "_reshape");
  const std::string weight_name = made_node_name(node_name, "_b");
  const std::string bias_name = made_node_name(node_name, "_bias");
  const std::string product_name = made_node_name(node_name, "_mul");

  const NodeAttributes& input = get_node_from_graph(dnn_node, kDataInput);
  const std::string input_name = gen_name(dnn_node.input(kDataInput));
  const Ints input_shape = input.output_shape();

  // The batch stays a dimension of its own: the features of one sample are
  // the other dimensions.
  const std::int64_t batch = input_shape.empty() ? 1 : input_shape.front();
  const std::int64_t elements = shape_size(input_shape);
  const std::int64_t features = batch == 0 ? 0 : elements / batch;
  const std::int64_t declared_units = attr_of(dnn_node, "units").i();

  // Without a weights file the matrix is a placeholder of [features, units],
  // the rows the flattened input gives, and the bias is zeros.
  IrLayerWeights placeholders;
  if (this->weights.empty()) {
    if (declared_units <= 0)
      raise_value_error(node_label(node_name) +
                            ": the model has no weights file, and the layer gives no units to "
                            "make placeholder weights of",
                        node_name);
    placeholders.emplace("weights",
                         placeholder_uniform(node_name, "weights", {features, declared_units}));
  }
  const IrLayerWeights& layer =
      this->weights.empty() ? placeholders : layer_weights(*this, node_name);
  const Tensor& weights = layer_weight(layer, node_name, "weights");
  if (weights.rank() != 2 || weights.shape()[0] != features)
    raise_value_error(node_label(node_name) + ": the weights file's 'weights' array has shape " +
                          shape_to_string(weights.shape()) + ", but the input " + input_name + " " +
                          shape_to_string(input_shape) + " has " + std::to_string(features) +
                          " features per sample",
                      node_name);
  const std::int64_t units = weights.shape()[1];
  if (declared_units != 0 && declared_units != units)
    raise_value_error(node_label(node_name) + ": units " + std::to_string(declared_units) +
                          " but the weights have " + std::to_string(units) + " columns",
                      node_name);
  const Tensor bias =
      this->weights.empty() ? Tensor::zeros(DType::float32, {units})
      : attr_of(dnn_node, "use_bias").b()
          ? as_vector(layer_weight(layer, node_name, "bias"), units, node_name, "bias")
          : Tensor::zeros(DType::float32, {units});
  Ints output_shape = get_output_shape(dnn_node, 0);
  if (output_shape.size() == 4) output_shape = {output_shape[2], output_shape[3]};
  // The product holds batch x units values; a recorded shape of another
  // element count belongs to another graph or a damaged file. One that holds
  // them in another form, such as three dimensions, is kept as recorded.
  // (The recorded extents are bounded when read, so their product fits.)
  if (shape_size(output_shape) != batch * units)
    raise_value_error(node_label(node_name) + ": the recorded output shape " +
                          shape_to_string(output_shape) + " does not hold the product's " +
                          std::to_string(batch * units) + " values (" + std::to_string(batch) +
                          " samples of the weights' " + std::to_string(units) + " units)",
                      node_name);
  // Whatever its form, the product keeps the batch as its first axis.
  if (!output_shape.empty() && output_shape.front() >= 0 && batch >= 0 &&
      output_shape.front() != batch)
    raise_value_error(node_label(node_name) + ": the recorded output shape " +
                          shape_to_string(output_shape) + " does not keep the input's batch of " +
                          std::to_string(batch),
                      node_name);

  std::string product_input = input_name;
  if (input_shape.size() > 2) {
    const Ints flat{batch, features};
    add_node_reading(nxgraph, reshape_name, NodeAttributes{{"op", std::string(ops::kReshape)},
                                                           {"input", NodeRef{input_name}},
                                                           {"shape", flat},
                                                           {"output_shape", flat},
                                                           {"maintain_format", false}},
                     {input_name});
    product_input = reshape_name;
  }
  add_weight(weight_name, weights, node_name);
  add_weight(bias_name, bias, node_name);
  add_node_reading(nxgraph, product_name, NodeAttributes{{"op", std::string(ops::kMatmul)},
                                                         {"A", NodeRef{product_input}},
                                                         {"B", NodeRef{weight_name}},
                                                         {"transposeA", false},
                                                         {"transposeB", false},
                                                         {"output_shape", output_shape}},
                   {product_input, weight_name});
  add_node_reading(nxgraph, node_name, NodeAttributes{{"op", std::string(ops::kAdd)},
                                                      {"x", NodeRef{product_name}},
                                                      {"y", NodeRef{bias_name}},
                                                      {"output_shape", output_shape}},
                   {product_name, bias_name});
}

void IrgraphLoader::import_MatMul(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const NodeAttributes& a_record = get_node_from_graph(dnn_node, kMatmulA);
  const std::string a_name = gen_name(dnn_node.input(kMatmulA));
  const NodeAttributes& b_record = get_node_from_graph(dnn_node, kMatmulB);
  std::string b_name = gen_name(dnn_node.input(kMatmulB));
  const bool tr_a = attr_of(dnn_node, "transpose_a").b();
  bool tr_b = attr_of(dnn_node, "transpose_b").b();
  Ints a = a_record.output_shape();
  Ints b = b_record.output_shape();

  // A constant B to be transposed is transposed into a constant of its own:
  // the stored one may feed other nodes, and a second run of this handler
  // finds the same result instead of turning it back.
  std::optional<Tensor> transposed;
  if (tr_b && op_of(b_record) == ops::kConstant) {
    transposed = b_record.tensor("np_tensor").transpose({1, 0});
    b = transposed->shape();
    b_name = made_node_name(b_name, "_bd_transposed");
    tr_b = false;
  }

  const bool ranks_ok = a.size() > 1 && b.size() > 1;
  const std::int64_t a_inner = ranks_ok ? a[tr_a ? 0 : 1] : 0;
  const std::int64_t b_inner = ranks_ok ? b[tr_b ? 1 : 0] : 0;
  if (!ranks_ok || a_inner != b_inner) {
    print_line("node_a shape" + shape_to_string(a) + " node_b shape" + shape_to_string(b));
    print_line(tr_a ? "True" : "False");
    if (transposed) add_weight(b_name, *transposed, node_name);
    irgraph::raise_shape_error(*this, node_name, {a_name, b_name},
                               "the inner dimensions of the matrix product do not agree");
  }

  Ints a_shape = a;
  Ints b_shape = b;
  if (tr_a) std::reverse(a_shape.begin(), a_shape.end());
  if (tr_b) std::reverse(b_shape.begin(), b_shape.end());
  Ints output_shape(a_shape.begin(), a_shape.end() - 1);
  const std::size_t from = std::min(a_shape.size() - 1, b_shape.size());
  output_shape.insert(output_shape.end(), b_shape.begin() + static_cast<std::ptrdiff_t>(from),
                      b_shape.end());

  if (transposed) add_weight(b_name, *transposed, node_name);
  add_node_reading(nxgraph, node_name, NodeAttributes{{"op", std::string(ops::kMatmul)},
                                                      {"A", NodeRef{a_name}},
                                                      {"B", NodeRef{b_name}},
                                                      {"transposeA", tr_a},
                                                      {"transposeB", tr_b},
                                                      {"output_shape", output_shape}},
                   {a_name, b_name});
}

}  // namespace bryndal
