// Rewrites around convolutions that change the graph's shape rather than
// folding into a conv: batch normalisations that no fold took become a
// multiplication and an addition, convolutions are widened to a multiple of
// four output channels behind a restoring slice, and explicit padding nodes
// merge into the padding of the node that reads them.

#include <algorithm>
#include <array>

#include "bryndal/checked_size.h"
#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "bryndal/pad_fill.h"
#include "passes_support.h"

namespace bryndal {
namespace conv_rewrites {

using passes::constant_value;
using passes::is_op;

// The constant that will hold a rewritten value of `constant` for `reader`:
// the constant itself when `reader` is its only consumer, else a new
// constant that `reader` alone reads, so the other readers keep the old
// value. Only the record is changed here; the caller stores the value.
std::string own_constant(BryndalOptimizer& driver, const std::string& reader,
                         const std::string& key, const std::string& base) {
  ModelGraph& graph = driver.qz_nx_graph;
  NodeAttributes& record = graph.node(reader);
  const std::string constant = record.ref(key);
  if (graph.out_degree(constant) == 1 && !is_model_output(driver, constant)) return constant;
  const std::string name = free_node_name(driver, base);
  graph.add_node(name, graph.node(constant));
  driver.tensor_dict.insert_or_assign(name, constant_value(driver, constant));
  record.set(key, NodeRef{name});
  graph.add_edge(name, reader);
  unlink_operand(graph, constant, reader);
  return name;
}

struct PendingAdd {
  std::string add;
  std::string norm;
  std::string offset;
  Ints output_shape;
  std::optional<Value> datatype;
};

// N, H, W, C: a convolution pads only height and width.
constexpr std::array<std::size_t, 2> kSpatialAxes{1, 2};

// Whether the pad may merge into `consumer`: into a convolution by the
// shared rule, into another pad when both fill with the stored real 0 of
// one quantisation, so that the merged pad fills the same cells with the
// same value.
bool pad_merges_into(const NodeAttributes& pad, const NodeAttributes& consumer) {
  if (is_op(consumer, ops::kConv)) return pad_folds_into_convolution(pad, kSpatialAxes);
  if (!is_op(consumer, ops::kPad)) return false;
  return pad_fills_with_real_zero(pad) && pad_fills_with_real_zero(consumer) &&
         stored_zero(pad) == stored_zero(consumer);
}

// The pad's amounts added to the consumer's, or nothing when they do not
// fit: a pad of fewer dimensions than the consumer's lists describes
// another tensor, and amounts beyond the consumer's lists would be lost.
// A convolution pads only the spatial axes of its NHWC input.
std::optional<std::pair<Ints, Ints>> merged_padding(const NodeAttributes& pad,
                                                    const NodeAttributes& consumer) {
  const Ints& pad_head = pad.ints("head");
  const Ints& pad_tail = pad.ints("tail");
  Ints head = consumer.ints("head");
  Ints tail = consumer.ints("tail");
  if (pad_head.size() < head.size() || pad_tail.size() < tail.size()) return std::nullopt;
  for (std::size_t i = head.size(); i < pad_head.size(); ++i)
    if (pad_head[i] != 0) return std::nullopt;
  for (std::size_t i = tail.size(); i < pad_tail.size(); ++i)
    if (pad_tail[i] != 0) return std::nullopt;
  if (is_op(consumer, ops::kConv) && (head.size() != 4 || tail.size() != 4)) return std::nullopt;
  // Amounts whose sum overflows stay apart: the pad is left as it is.
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto sum = fitting_sum(head[i], pad_head[i]);
    if (!sum) return std::nullopt;
    head[i] = *sum;
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto sum = fitting_sum(tail[i], pad_tail[i]);
    if (!sum) return std::nullopt;
    tail[i] = *sum;
  }
  return std::make_pair(std::move(head), std::move(tail));
}

// Widens the last axis of a [.., n] tensor to `width` with zeros.
Tensor widened(const Tensor& value, std::int64_t width) {
  Shape zeros_shape = value.shape();
  zeros_shape.back() = width - zeros_shape.back();
  return Tensor::concatenate({value, Tensor::zeros(value.dtype(), zeros_shape)},
                             value.rank() - 1);
}

struct PendingSlice {
  std::string slice;
  std::string followed;
  NodeAttributes record;
};

}  // namespace conv_rewrites

bool BryndalOptimizer::batchnorm_removal_optimization() {
  using conv_rewrites::own_constant;
  std::vector<conv_rewrites::PendingAdd> adds;
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!passes::is_op(*record, ops::kBatchNormalization)) continue;
    // Read everything before the record changes.
    const Tensor mean = passes::constant_value(*this, record->ref("mean"));
    const Tensor variance = passes::constant_value(*this, record->ref("variance"));
    const Tensor scale = passes::constant_value(*this, record->ref("scale"));
    const Tensor offset = passes::constant_value(*this, record->ref("offset"));
    const Tensor epsilon = passes::constant_value(*this, record->ref("epsilon"));
    const Tensor factor = divide(scale, add(variance, epsilon).sqrt());
    const Tensor shift = subtract(offset, multiply(factor, mean));

    // A scale or offset constant that other nodes read too keeps its value
    // for them; this node gets a constant of its own.
    const std::string factor_name = own_constant(*this, name, "scale", name + "_scale");
    const std::string offset_name = own_constant(*this, name, "offset", name + "_offset");
    tensor_dict.insert_or_assign(factor_name, factor);
    tensor_dict.insert_or_assign(offset_name, shift);

    const std::string input = record->ref("input");
    record->set("op", std::string(ops::kMul));
    record->set("x", NodeRef{input});
    record->erase("input");
    record->set("y", NodeRef{factor_name});
    for (const char* key : {"mean", "variance", "scale", "offset", "epsilon"}) record->erase(key);
    const std::string add_name = free_node_name(*this, name + "_add");
    relabeled_names.emplace_back(name, add_name);
    std::replace(orig_outputs.begin(), orig_outputs.end(), name, add_name);
    adds.push_back({add_name, name, offset_name, record->output_shape(),
                    record->has("datatype") ? std::optional<Value>(record->at("datatype"))
                                            : std::nullopt});
  }
  for (const auto& pending : adds) {
    qz_nx_graph.add_node(pending.add, {{"op", std::string(ops::kAdd)},
                                       {"output_shape", pending.output_shape},
                                       {"x", NodeRef{pending.norm}},
                                       {"y", NodeRef{pending.offset}}});
    // The sum has the element type of the product it adds to.
    if (pending.datatype) qz_nx_graph.node(pending.add).set("datatype", *pending.datatype);
    // The consumers move before the two edges into the add node exist, so
    // that only the former consumers move.
    bryndal::rewire_out_edges(qz_nx_graph, pending.norm, pending.add);
    qz_nx_graph.add_edge(pending.norm, pending.add);
    qz_nx_graph.add_edge(pending.offset, pending.add);
  }
  // The constants the mul no longer reads (mean, variance, epsilon, and the
  // offset, now read by the add node) lose their edge to it; each leaves
  // the graph when nothing else reads it.
  for (const auto& pending : adds) {
    for (const auto& [producer, consumer] : qz_nx_graph.in_edges(pending.norm))
      edits.drop_operand(producer, pending.norm);
  }
  edits.apply();
  return !adds.empty();
}

bool BryndalOptimizer::conv_padding_slice_optimization() {
  std::vector<conv_rewrites::PendingSlice> slices;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!passes::is_op(*record, ops::kConv)) continue;
    const Ints conv_shape = record->output_shape();
    const std::int64_t channels = conv_shape.at(3);
    if (channels % 4 == 0 || channels <= 4) continue;
    // Grouped filters hold their output channels on axis 2 and would need
    // their input widened too; quantised ones would need scales for the new
    // channels. Both stay as they are.
    if (record->integer("groups") != 1 || !passes::is_float32_node(*record)) continue;
    const std::string filter = record->ref("filter");
    const auto bias = passes::named_operand(*record, "bias");
    // A constant shared with another conv would be widened twice.
    if (qz_nx_graph.out_degree(filter) != 1 || (bias && qz_nx_graph.out_degree(*bias) != 1))
      continue;
    const Tensor& weights = passes::constant_value(*this, filter);
    if (!is_floating(weights.dtype()) || weights.rank() != 4 || weights.shape()[3] != channels)
      continue;
    if (bias) {
      const Tensor& bias_value = passes::constant_value(*this, *bias);
      if (!is_floating(bias_value.dtype()) || bias_value.shape() != Shape{channels}) continue;
    }

    const std::int64_t width = channels + 4 - channels % 4;
    tensor_dict.insert_or_assign(filter, conv_rewrites::widened(weights, width));
    qz_nx_graph.node(filter).set("output_shape", Ints(tensor_dict.at(filter).shape()));
    if (bias) {
      tensor_dict.insert_or_assign(*bias,
                                   conv_rewrites::widened(tensor_dict.at(*bias), width));
      qz_nx_graph.node(*bias).set("output_shape", Ints{width});
    }
    Ints wide_shape = conv_shape;
    wide_shape[3] = width;
    record->set("output_shape", wide_shape);

    // A single pooling consumer runs on the wide channels too; the slice then
    // follows it. Not when the conv is a model output: its own listed output
    // needs the slice.
    std::string followed = name;
    Ints sliced_shape = conv_shape;
    const auto consumer = passes::single_consumer(qz_nx_graph, name);
    if (consumer && qz_nx_graph.node(*consumer).op().find("pool") != std::string::npos &&
        !is_model_output(*this, name)) {
      NodeAttributes& pool = qz_nx_graph.node(*consumer);
      sliced_shape = pool.output_shape();
      Ints wide_pool = sliced_shape;
      wide_pool.at(3) = width;
      pool.set("output_shape", wide_pool);
      followed = *consumer;
    }
    NodeAttributes slice{{"op", std::string(ops::kSlice)},
                         {"input", NodeRef{followed}},
                         {"axes", Ints{0, 1, 2, 3}},
                         {"begin", Ints{0, 0, 0, 0}},
                         {"end", Ints{0, 0, 0, channels}},
                         {"output_shape", sliced_shape}};
    slices.push_back({name + "_slice", followed, std::move(slice)});
  }
  for (auto& pending : slices) {
    const std::string slice = free_node_name(*this, pending.slice);
    qz_nx_graph.add_node(slice, pending.record);
    bryndal::rewire_out_edges(qz_nx_graph, pending.followed, slice);
    qz_nx_graph.add_edge(pending.followed, slice);
    // The model's output keeps its channel count by reading the slice.
    std::replace(orig_outputs.begin(), orig_outputs.end(), pending.followed, slice);
  }
  return !slices.empty();
}

bool BryndalOptimizer::fold_padding_optimization() {
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!passes::is_op(*record, ops::kPad)) continue;
    const auto consumer = passes::single_consumer(qz_nx_graph, name);
    if (!consumer) continue;
    NodeAttributes& target = qz_nx_graph.node(*consumer);
    if (!target.has("head") || !target.has("tail")) continue;
    // Pooling pads differently (an average leaves padding out of its count,
    // a maximum ignores it), and a transposed convolution's padding crops
    // its output: only a convolution or another zero pad take zeros in.
    if (!conv_rewrites::pad_merges_into(*record, target) || is_model_output(*this, name)) continue;
    const auto merged = conv_rewrites::merged_padding(*record, target);
    if (!merged) continue;
    target.set("head", merged->first);
    target.set("tail", merged->second);
    edits.bypass(name, record->ref("input"));
  }
  return edits.apply();
}

}  // namespace bryndal
