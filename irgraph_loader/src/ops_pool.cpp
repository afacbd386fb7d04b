// Handlers of the IR pooling layers, and the window geometry that max
// pooling with argmax computes for itself.

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::attr_of;
using irgraph::ints_attr;
using irgraph::node_label;

namespace {

constexpr std::size_t kPoolInput = 0;
constexpr std::string_view kNot4dMessage = "Input to AvgPool is not 4D";

// Entries 1 and 2 of a four-entry NHWC list, or a value error naming the
// attribute.
Ints pool_spatial(const Ints& values, const std::string& node_name, const char* key) {
  // The length test comes first because the two reads after it are unchecked. A kernel of {1, 3,
  // 2, 1} gives {3, 2}, height then width.
  if (values.size() != 4)
    raise_value_error(node_label(node_name) + ": " + key + " " + shape_to_string(values) +
                          " should hold one entry per dimension of the NHWC input",
                      node_name);
  return {values[1], values[2]};
}

}  // namespace

// Works out height (index 0) and width (index 1) independently, returning the output sizes and,
// per axis, a (leading, trailing) pad pair. Only import_MaxPoolWithArgmax in these handlers needs
// it, since import_Pool takes its pads and output shape from the node.
std::pair<Ints, IrgraphLoader::HwPadding> IrgraphLoader::calc_hw_shape(const Ints& in_hw,
                                                                       const Ints& k_hw,
                                                                       const Ints& d_hw,
                                                                       const Ints& s_hw,
                                                                       const std::string& padding) {
  const std::string mode = irgraph::lower_case(padding);
  if (mode != "same" && mode != "valid")
    raise_value_error("padding mode '" + padding +
                      "' is not supported; the IR writes SAME or VALID");
  Ints out;
  HwPadding pads;
  for (std::size_t i = 0; i < 2; ++i) {
    // A stride of zero would divide by zero below, and a window or dilation below one would give a
    // meaningless extent. The checked at() calls here also cover the plain indexing that follows.
    if (k_hw.at(i) < 1 || d_hw.at(i) < 1 || s_hw.at(i) < 1)
      raise_value_error("window " + shape_to_string(k_hw) + ", dilation " + shape_to_string(d_hw) +
                        " and strides " + shape_to_string(s_hw) + " must all be positive");
    const std::int64_t in = in_hw.at(i);
    // The caller names the node.
    const SizeSite site{};
    // The input span one window touches, gaps included: a kernel of 3 with dilation 2 covers (3 -
    // 1) * 2 + 1 = 5 entries.
    const std::int64_t extent = checked_sum(
        checked_product(k_hw[i] - 1, d_hw[i], "the dilated window", site), 1, "the dilated window",
        site);
    if (mode == "same") {
      // The output is the input over the stride, rounded up, and the padding is whatever the last
      // window still lacks. Input 8, kernel 3, stride 2: size (8 + 1) / 2 = 4, span 3 * 2 + 3 = 9,
      // so one entry of padding.
      const std::int64_t size = checked_sum(in, s_hw[i] - 1, "the padded input", site) / s_hw[i];
      const std::int64_t span = checked_sum(
          checked_product(size - 1, s_hw[i], "the window span", site), extent, "the window span",
          site);
      // A stride wider than the window can leave the span short of the input, so the difference is
      // held at zero: input 4, kernel 1, stride 2 has span 3.
      const std::int64_t total = std::max<std::int64_t>(span - in, 0);
      out.push_back(size);
      // An odd total puts the extra entry at the end: a total of 1 becomes (0, 1), a total of 3
      // becomes (1, 2).
      pads.emplace_back(total / 2, total - total / 2);
    } else {
      // Without this test the truncating division below could invent a position: input 2, extent
      // 3, stride 2 would give -1 / 2 + 1 = 1.
      if (in < extent)
        raise_value_error("a window of extent " + std::to_string(extent) +
                          " does not fit an input of size " + std::to_string(in));
      // Entries left over after the last full step are dropped: input 8, extent 3, stride 2 gives
      // 5 / 2 + 1 = 3 positions, which read the first 7 entries.
      out.push_back((in - extent) / s_hw[i] + 1);
      pads.emplace_back(0, 0);
    }
  }
  return {out, pads};
}

void IrgraphLoader::import_Pool(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const std::string& pooling_type = attr_of(dnn_node, "pooling_type").s();
  std::string op;
  if (pooling_type == "MAX")
    op = ops::kMaxPool;
  else if (pooling_type == "AVG")
    op = ops::kAvgPool;
  else
    raise_value_error("Unknown Pooling type '" + pooling_type + "' (" + node_label(node_name) +
                          "; the IR writes MAX or AVG)",
                      node_name);

  const NodeAttributes& input = get_node_from_graph(dnn_node, kPoolInput);
  const std::string input_name = gen_name(dnn_node.input(kPoolInput));
  const Ints& input_shape = input.output_shape();
  // The reads of entries 1 to 3 further down rely on the shape having four entries.
  if (input_shape.size() != 4) {
    print_line(std::string(kNot4dMessage));
    irgraph::raise_shape_error(*this, node_name, {input_name});
  }
  // Global pooling ignores kernel_shape and spans the whole map: an input of {1, 7, 7, 64} gets
  // the window {1, 7, 7, 1}.
  const Ints size = attr_of(dnn_node, "global_pooling").b()
                        ? Ints{1, input_shape[1], input_shape[2], 1}
                        : ints_attr(dnn_node, "kernel_shape");
  const Ints stride = ints_attr(dnn_node, "strides");
  // Called for the length check alone, with the results dropped; the size and stride entries read
  // below depend on it.
  pool_spatial(size, node_name, "kernel_shape");
  pool_spatial(stride, node_name, "strides");
  const auto [head, tail] = irgraph::pads_head_tail(dnn_node);
  const Ints output_shape = irgraph::four_dimensional(get_output_shape(dnn_node, 0), node_name);
  // The window must fit the padded input somewhere. An operation passed
  // through as unsupported upstream records its own input's shape, so this
  // is asked only when none was.
  if (size.size() == 4 && unsupported_nodes.empty()) {
    Ints padded{input_shape[1], input_shape[2]};
    // The site only views its label, which must outlive it.
    const std::string label = node_label(node_name);
    const SizeSite site{label, node_name};
    for (std::size_t i = 0; i < 2 && head.size() == 4 && tail.size() == 4; ++i) {
      // A negative size is left alone, since adding pads to it could turn it into an
      // ordinary-looking number: -1 with one pad on each side would become 1.
      if (padded[i] >= 0)
        padded[i] = checked_sum(checked_sum(padded[i], head[i + 1], "the padded input", site),
                                tail[i + 1], "the padded input", site);
    }
    refuse_shape_problem(pool_window_problem(padded, {size[1], size[2]}), node_label(node_name),
                         node_name);
    // The recorded output against the one the window makes: the input's
    // batch and channels and one position per step; a node without pads
    // runs unpadded.
    const Shape padding = irgraph::spatial_padding(head, tail, node_name);
    // The input shape goes in unpadded here, because the padding is an argument of its own.
    refuse_shape_problem(window_output_problem(input_shape, padding, {size[1], size[2]},
                                               {stride[1], stride[2]}, output_shape),
                         node_label(node_name), node_name);
    // Channels are compared only when both counts are non-negative.
    if (input_shape[3] >= 0 && output_shape[3] >= 0 && input_shape[3] != output_shape[3])
      raise_value_error(node_label(node_name) + ": the output " + shape_to_string(output_shape) +
                            " does not keep the channels of the input " +
                            shape_to_string(input_shape),
                        node_name);
  }

  add_node_reading(nxgraph, node_name, NodeAttributes{{"op", op},
                                                      {"input", NodeRef{input_name}},
                                                      {"size", size},
                                                      {"stride", stride},
                                                      {"dilation", Ints{1, 1, 1, 1}},
                                                      {"head", head},
                                                      {"tail", tail},
                                                      {"output_shape", output_shape}},
                   {input_name});
}

// Derives pads and output shape from the padding mode instead of reading them from the node. Input
// {1, 8, 8, 16}, ksize {1, 3, 3, 1}, strides {1, 2, 2, 1} and SAME give head {0, 0, 0, 0}, tail
// {0, 1, 1, 0} and output {1, 4, 4, 16}.
void IrgraphLoader::import_MaxPoolWithArgmax(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const std::string& padding = attr_of(dnn_node, "padding").s();
  const NodeAttributes& input = get_node_from_graph(dnn_node, kPoolInput);
  const std::string input_name = gen_name(dnn_node.input(kPoolInput));
  const Ints size = ints_attr(dnn_node, "ksize");
  const Ints stride = ints_attr(dnn_node, "strides");
  const Ints& input_shape = input.output_shape();
  if (input_shape.size() != 4) {
    print_line(std::string(kNot4dMessage));
    irgraph::raise_shape_error(*this, node_name, {input_name});
  }
  const Ints k_hw = pool_spatial(size, node_name, "ksize");
  const Ints s_hw = pool_spatial(stride, node_name, "strides");
  std::pair<Ints, HwPadding> geometry;
  try {
    // The errors calc_hw_shape raises carry no node, so they are caught and raised again with the
    // node's label and name.
    geometry = calc_hw_shape({input_shape[1], input_shape[2]}, k_hw, {1, 1}, s_hw, padding);
  } catch (const Error& error) {
    raise_value_error(node_label(node_name) + ": " + error.message(), node_name);
  }
  const auto& [out_hw, pads_hw] = geometry;
  // Only the pooled values are kept; the argmax output has no consumer in
  // the converted model.
  add_node_reading(
      nxgraph, node_name,
      NodeAttributes{{"op", std::string(ops::kMaxPool)},
                     {"input", NodeRef{input_name}},
                     {"size", size},
                     {"stride", stride},
                     {"dilation", Ints{1, 1, 1, 1}},
                     {"head", Ints{0, pads_hw[0].first, pads_hw[1].first, 0}},
                     {"tail", Ints{0, pads_hw[0].second, pads_hw[1].second, 0}},
                     {"output_shape", Ints{input_shape[0], out_hw[0], out_hw[1], input_shape[3]}}},
      {input_name});
}

}  // namespace bryndal
