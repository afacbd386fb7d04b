// Layout passes 8 and 10: convolution filters move from the ONNX order
// (channels first, kernel height and width last) to the one the writers
// read, and two-entry geometry lists widen to one entry per dimension.
//
// The filter orders match what the TensorFlow Lite import leaves, so every
// later pass and writer reads ONNX and TFLite filters alike:
// - conv, groups 1: [M, C, kH, kW] -> [kH, kW, C, M];
// - conv, other groups: [M, C/g, kH, kW] -> [kH, kW, M, C/g] (a depthwise
//   filter [C*k, 1, kH, kW] -> [kH, kW, C*k, 1]);
// - transpose_conv: [C, M, kH, kW] -> [kH, kW, C, M], input channels before
//   output channels, as a TFLite transposed-convolution filter ends.
// A weights constant is rearranged once however many convolutions, or
// dequantise nodes in front of them, read it; weights that a model output
// or any other node reads too keep the model's order, and the convolutions
// read a rearranged copy. A dilated transposed convolution's filter is
// expanded here too, since its layer knows no dilation.

#include <algorithm>
#include <map>

#include "bryndal/graph_rewire.h"
#include "bryndal/operation_names.h"
#include "bryndal/vyn_utils.h"
#include "loader_support.h"

namespace bryndal {
namespace layout_filters_detail {

using protograph::op_of;

const Ints kOutputLast{2, 3, 1, 0};
const Ints kOutputThird{2, 3, 0, 1};

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether a node is a convolution that reads a value as its filter.
bool takes_as_filter(const NodeAttributes& node, const std::string& value) {
  const std::string_view op = op_of(node);
  return (op == ops::kConv || op == ops::kTransposeConv) && node.ref("filter") == value;
}

std::int64_t moved_axis(std::int64_t axis, const Ints& perm, const std::string& node) {
  const auto it = std::find(perm.begin(), perm.end(), axis);
  if (it == perm.end())
    raise_value_error("filter '" + node + "' is quantised along axis " + std::to_string(axis) +
                          ", which a four-dimensional filter does not have",
                      node);
  return it - perm.begin();
}

// Whether a record's zero point holds a value other than 0.
bool has_nonzero_zero_point(const NodeAttributes& record) {
  const Value* zero = record.find("zero_point");
  if (!zero || !std::holds_alternative<Tensor>(*zero)) return false;
  const Ints all = std::get<Tensor>(*zero).as_int64s();
  return std::any_of(all.begin(), all.end(), [](std::int64_t v) { return v != 0; });
}

Ints wrapped(const Ints& values, std::int64_t fill, bool nhwc) {
  Ints out;
  if (nhwc) {
    out.push_back(fill);
    out.insert(out.end(), values.begin(), values.end());
    out.push_back(fill);
  } else {
    out = {fill, fill};
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

// A node the import folded already holds its value: a Cast of a constant
// (a float16, float64 or int64 filter cast to float), a Transpose or a
// Reshape of one. It becomes the constant it stands for, so the filter is
// laid out and stored like any other. The constant pass would fold it too,
// but only after the filters are laid out.
void settle_folded_value(ModelGraph& graph, const std::string& name) {
  const NodeAttributes& record = graph.node(name);
  if (op_of(record) != ops::kConstant && record.has("np_tensor"))
    protograph::settle_as_constant(graph, name);
}

}  // namespace layout_filters_detail

void ProtographLoader::clean_filters() {
  using namespace layout_filters_detail;
  // Weights constant -> the permutation it was given.
  std::map<std::string, Ints> arranged;
  std::vector<std::string> moved_dequants;
  // A value that a model output or another node reads keeps the model's
  // order: a filter or weights constant that is one, or that any node other
  // than a convolution taking it as its filter (or a dequantise feeding only
  // such) reads, is read by its convolutions through a copy of their own,
  // which is the one laid out for the writer. Model value -> that copy.
  std::map<std::string, std::string> filter_copies;
  const auto read_through_copy = [&](const std::string& value, const std::string& reader) {
    const auto [copy, made] = filter_copies.try_emplace(value);
    if (made) {
      copy->second = free_node_name(value + "_filter_bd");
      const std::vector<Edge> producers = nxgraph.in_edges(value);
      nxgraph.add_node(copy->second, nxgraph.node(value));
      for (const auto& [producer, from] : producers) nxgraph.add_edge(producer, copy->second);
    }
    move_consumers(nxgraph, {reader}, value, copy->second);
    return copy->second;
  };
  const auto keeps_model_order = [&](const std::string& value) {
    if (listed(output_names, value)) return true;
    for (const std::string& reader : nxgraph.successors(value)) {
      const NodeAttributes& node = nxgraph.node(reader);
      if (takes_as_filter(node, value)) continue;
      if (op_of(node) != ops::kDequant || listed(output_names, reader)) return true;
      for (const std::string& further : nxgraph.successors(reader))
        if (!takes_as_filter(nxgraph.node(further), reader)) return true;
    }
    return false;
  };
  for (const auto& [name, record] : nxgraph.nodes()) {
    const std::string_view op = op_of(*record);
    if (op != ops::kConv && op != ops::kTransposeConv) continue;
    std::string filter = record->ref("filter");
    settle_folded_value(nxgraph, filter);
    if (op_of(nxgraph.node(filter)) == ops::kDequant && keeps_model_order(filter))
      filter = read_through_copy(filter, name);
    NodeAttributes& filter_node = nxgraph.node(filter);
    const bool dequantised = op_of(filter_node) == ops::kDequant;
    std::string weights = dequantised ? filter_node.ref("x") : filter;
    if (dequantised) settle_folded_value(nxgraph, weights);
    if (nxgraph.has_node(weights) && op_of(nxgraph.node(weights)) == ops::kConstant &&
        keeps_model_order(weights)) {
      weights = read_through_copy(weights, filter == weights ? name : filter);
      if (!dequantised) filter = weights;
    }
    NodeAttributes& constant = nxgraph.node(weights);
    // A filter the model computes, or takes as a graph input, has no value
    // to store in the file.
    if ((op_of(filter_node) != ops::kConstant && !dequantised) || op_of(constant) != ops::kConstant)
      raise_value_error(source_label_ + ": The " +
                            (op == ops::kConv ? "convolution" : "transposed convolution") + " '" +
                            name + "' reads its filter '" + weights +
                            "' from a graph input or a computed value, not from a constant of "
                            "the model, so the file cannot hold its weights",
                        name);
    const std::int64_t groups = record->integer("groups");
    // The deconvolution layer has no groups parameter: a grouped one would
    // be written as one full convolution.
    if (op == ops::kTransposeConv && groups != 1)
      raise_value_error("node '" + name + "': a grouped transposed convolution (groups " +
                            std::to_string(groups) + ") cannot be written",
                        name);
    const Ints& perm = op == ops::kTransposeConv || groups != 1 ? kOutputThird : kOutputLast;
    // The deconvolution layer has no dilation either: a dilated filter is
    // written as the undilated one with zeros between its taps, which
    // computes the same. The expanded weights belong to this node alone.
    const Ints dilation = op == ops::kTransposeConv && record->has("dilation")
                              ? record->ints("dilation")
                              : Ints{1, 1};
    const bool dilated = dilation != Ints{1, 1};
    if (dilated) {
      if (arranged.count(weights) != 0 || nxgraph.out_degree(weights) != 1 ||
          (dequantised && nxgraph.out_degree(filter) != 1))
        raise_value_error(source_label_ + ": the transposed convolution '" + name +
                              "' has a dilated filter '" + weights +
                              "' that another convolution reads too, undilated",
                          name);
      // The stored integers hold the zero point either on the dequantise
      // node in front or, once a quantised convolution took the dequantise
      // nodes in, on the weights constant itself.
      if (has_nonzero_zero_point(filter_node) || has_nonzero_zero_point(constant))
        raise_value_error(source_label_ + ": the transposed convolution '" + name +
                              "' has a dilated quantised filter '" + weights +
                              "' whose zero point is not 0, so zeros between its taps would "
                              "not stand for 0",
                          name);
    }

    if (const auto done = arranged.find(weights); done != arranged.end()) {
      if (done->second != perm)
        raise_value_error("filter '" + weights + "' is shared by convolutions that need it in "
                              "different layouts",
                          name);
    } else {
      const Tensor& stored = constant.tensor("np_tensor");
      if (stored.rank() != 4)
        raise_value_error("filter '" + weights + "' of node '" + name + "' has shape " +
                              shape_to_string(stored.shape()) +
                              "; a convolution filter must have four dimensions",
                          weights);
      Tensor moved = stored.transpose(perm);
      if (dilated) {
        moved = vyn_utils::pad_kernel(moved, dilation[0], dilation[1]);
        record->set("dilation", Ints{1, 1});
      }
      constant.set("output_shape", Ints(moved.shape()));
      constant.set("np_tensor", std::move(moved));
      if (constant.has("quant_axis"))
        constant.set("quant_axis", moved_axis(constant.integer("quant_axis"), perm, weights));
      arranged.emplace(weights, perm);
    }
    // Every dequantise node of the laid-out weights describes them in their
    // new order: the filter's, and any other, such as the one an Identity
    // copied and left unread, from which the weights later take their
    // quantisation.
    for (const std::string& reader : nxgraph.successors(weights)) {
      NodeAttributes& dequant = nxgraph.node(reader);
      if (op_of(dequant) != ops::kDequant || dequant.optional_ref("x") != weights ||
          std::find(moved_dequants.begin(), moved_dequants.end(), reader) != moved_dequants.end())
        continue;
      dequant.set("output_shape", constant.output_shape());
      dequant.set("quant_axis", moved_axis(dequant.integer("quant_axis"), perm, reader));
      moved_dequants.push_back(reader);
    }
  }
}

void ProtographLoader::clean_params() {
  using namespace layout_filters_detail;
  for (const auto& [name, record] : nxgraph.nodes()) {
    const std::string_view op = op_of(*record);
    const std::string& tag = record->text("format");
    if (op == ops::kConv || op == ops::kTransposeConv) {
      const bool nhwc = tag == "nhwc";
      record->set("head", wrapped(record->ints("head"), 0, nhwc));
      record->set("tail", wrapped(record->ints("tail"), 0, nhwc));
    } else if (op == ops::kAvgPool || op == ops::kMaxPool) {
      if (tag != "nhwc" && tag != "nchw") continue;
      const bool nhwc = tag == "nhwc";
      record->set("size", wrapped(record->ints("size"), 1, nhwc));
      record->set("stride", wrapped(record->ints("stride"), 1, nhwc));
      if (record->has("head") && record->has("tail")) {
        record->set("head", wrapped(record->ints("head"), 0, nhwc));
        record->set("tail", wrapped(record->ints("tail"), 0, nhwc));
      }
    }
  }
}

}  // namespace bryndal
