// Passes that give every convolution constants of its own and store them as
// the runtime reads them: shared filter and bias splitting, zero biases,
// transposed-convolution filter rotation and panel shuffling.

#include <algorithm>
#include <cmath>
#include <limits>

#include "bryndal/option_names.h"
#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "passes_support.h"

namespace bryndal {
namespace conv_constants {

using passes::constant_value;
using passes::is_op;
using passes::named_operand;

// The constants named under `key` by conv nodes that have some other
// consumer too, in the order the scan first meets them, each once. A filter
// dequantised while the model runs is no constant: its convolutions read
// the one dequantised layer, and no fold rewrites a filter it computes.
std::vector<std::string> shared_conv_operands(const ModelGraph& graph, std::string_view key) {
  std::vector<std::string> shared;
  for (const auto& [name, record] : graph.nodes()) {
    if (!is_op(*record, ops::kConv)) continue;
    const auto operand = named_operand(*record, key);
    if (!operand || !graph.has_node(*operand) || graph.out_degree(*operand) == 1) continue;
    if (!is_op(graph.node(*operand), ops::kConstant)) continue;
    if (std::find(shared.begin(), shared.end(), *operand) == shared.end())
      shared.push_back(*operand);
  }
  return shared;
}

double entry_for_channel(const std::vector<double>& values, std::size_t channel,
                         const std::string& node) {
  if (values.size() == 1) return values[0];
  if (channel >= values.size())
    raise_value_error("the quantisation of '" + node + "' has " + std::to_string(values.size()) +
                          " entries, fewer than its channels",
                      node);
  return values[channel];
}

// A quantised bias stored again at another scale: its real values
// (q - zero point) x scale stay, so a copy serving a conv with another input
// or filter scale means what the shared bias meant.
Tensor requantised_bias(const Tensor& stored, const QuantParams& from, const Tensor& to_scale,
                        const std::string& node) {
  if (!is_integer(stored.dtype())) return stored;
  const std::vector<double> values = stored.as_doubles();
  const std::vector<double> zero = from.zero_point.as_doubles();
  const std::vector<double> scale = from.quant_scale.as_doubles();
  const std::vector<double> target = to_scale.as_doubles();
  std::vector<double> result(values.size());
  for (std::size_t c = 0; c < values.size(); ++c) {
    const double zero_c = entry_for_channel(zero, c, node);
    const double to = entry_for_channel(target, c, node);
    const double real = (values[c] - zero_c) * entry_for_channel(scale, c, node);
    const double q = to == 0.0 ? values[c] : std::nearbyint(real / to) + zero_c;
    result[c] = std::clamp(q, double(std::numeric_limits<std::int32_t>::min()),
                           double(std::numeric_limits<std::int32_t>::max()));
  }
  return Tensor::from_vector<double>(std::move(result), stored.shape()).astype(stored.dtype());
}

bool has_scale(const ModelGraph& graph, const NodeAttributes& conv, std::string_view key) {
  const auto operand = named_operand(conv, key);
  return operand && graph.has_node(*operand) && graph.node(*operand).has_value("quant_scale");
}

// Input scale x filter scale of a quantised conv: the scale its bias is
// stored at. One entry stands for every channel.
Tensor accumulator_scale(const ModelGraph& graph, const NodeAttributes& conv) {
  const Tensor& input = graph.node(conv.ref("input")).tensor("quant_scale");
  const Tensor& filter = graph.node(conv.ref("filter")).tensor("quant_scale");
  return multiply(input.astype(DType::float32), filter.astype(DType::float32)).reshape({-1});
}

// Gives every conv reading one of the shared constants under `key` a copy of
// its own, the first keeping the original. A shared constant that some other
// kind of node reads ends the pass: the later ones stay shared too (a missed
// fold, never a wrong one, since the folds test for a single consumer).
bool split_shared_conv_operands(BryndalOptimizer& driver, std::string_view key) {
  ModelGraph& graph = driver.qz_nx_graph;
  const bool bias = key == "bias";
  bool changed = false;
  std::size_t copies = 0;
  std::uint64_t added_bytes = 0;
  // A large model can grow by half its size here: the user hears of it, and
  // of the key that keeps one copy.
  const auto announce = [&] {
    if (bias || copies == 0) return;
    print_line("shared filters: " + std::to_string(copies) +
               (copies == 1 ? " copy adds " : " copies add ") +
               std::to_string((added_bytes + 1023) / 1024) +
               " KiB to the file, one filter for each convolution so that each folds on its "
               "own; " + option_named(Option::skip_optimizations, "+shared_const_split") +
               " keeps one copy");
  };
  for (const std::string& shared : shared_conv_operands(graph, key)) {
    const std::vector<Edge> edges = graph.out_edges(shared);
    for (const auto& [producer, consumer] : edges)
      if (!is_op(graph.node(consumer), ops::kConv)) {
        announce();
        return changed;
      }
    int k = 1;
    for (std::size_t i = 1; i < edges.size(); ++i, ++k) {
      const std::string& consumer = edges[i].second;
      const NodeAttributes& source = graph.node(shared);
      const std::string name = free_node_name(driver, shared + "_copy" + std::to_string(k));
      NodeAttributes copy{{"op", std::string(ops::kConstant)},
                          {"output_shape", source.output_shape()},
                          {"datatype", source.at("datatype")}};
      Tensor value = constant_value(driver, shared);
      if (const auto quant = QuantParams::read(source)) {
        QuantParams params = *quant;
        if (bias) {
          params.quant_scale = accumulator_scale(graph, graph.node(consumer));
          value = requantised_bias(value, *quant, params.quant_scale, shared);
        }
        params.write(copy);
      }
      graph.add_node(name, copy);
      graph.node(consumer).set(key, NodeRef{name});
      ++copies;
      added_bytes += value.nbytes();
      driver.tensor_dict.insert_or_assign(name, std::move(value));
      graph.add_edge(name, consumer);
      unlink_operand(graph, shared, consumer);
      changed = true;
    }
  }
  announce();
  return changed;
}

// Whether a dequantisation of a [kH, kW, C, M] filter has one scale per row
// or column of the kernel.
bool runs_along_kernel_axis(const NodeAttributes& dequant) {
  const Value* axis = dequant.find("quant_axis");
  const Value* scale = dequant.find("quant_scale");
  const auto* index = axis ? std::get_if<std::int64_t>(axis) : nullptr;
  const auto* scales = scale ? std::get_if<Tensor>(scale) : nullptr;
  return index && scales && scales->size() > 1 && (*index == 0 || *index == 1 || *index < -2);
}

// The constant that holds the filter of the transposed convolution `conv`:
// the filter itself, or the weights of a filter dequantised at run time.
// Dequantising goes element by element, with one scale per channel at most,
// so turning the stored weights turns the float filter alike. Those weights
// are turned for every reader, so each must be a dequantisation that only
// transposed convolutions read as their filter, and the scales must not
// run along a kernel axis, which the turn would reverse under them.
std::string stored_filter(const ModelGraph& graph, const std::string& conv) {
  const std::string& filter = graph.node(conv).ref("filter");
  const NodeAttributes& dequant = graph.node(filter);
  if (!is_op(dequant, ops::kDequant)) return filter;
  const std::string& weights = dequant.ref("x");
  const auto refuse = [&](const std::string& why) {
    raise_value_error("the transposed convolution '" + conv + "' reads its filter '" + filter +
                          "' dequantised from '" + weights + "', " + why +
                          ", so its turned kernel cannot be stored",
                      conv);
  };
  if (!graph.has_node(weights) || !is_op(graph.node(weights), ops::kConstant))
    refuse("which is no constant of the model");
  for (const std::string& reader : graph.successors(weights)) {
    const NodeAttributes& node = graph.node(reader);
    if (!is_op(node, ops::kDequant)) refuse("which '" + reader + "' reads too");
    if (runs_along_kernel_axis(node)) refuse("whose scales run along a kernel axis");
    for (const std::string& further : graph.successors(reader)) {
      const NodeAttributes& user = graph.node(further);
      if (!is_op(user, ops::kTransposeConv) || named_operand(user, "filter") != reader)
        refuse("which '" + further + "' reads too");
    }
  }
  return weights;
}

// A plain filter that a model output or any node but a transposed
// convolution reading it as its filter takes too keeps its order there: the
// transposed convolutions read a copy of their own, which is the one turned.
// Returns the constant they read.
std::string filter_of_transpose_convs_alone(BryndalOptimizer& driver, const std::string& filter) {
  ModelGraph& graph = driver.qz_nx_graph;
  std::vector<std::string> turned_readers;
  bool read_unturned = is_model_output(driver, filter);
  for (const std::string& reader : graph.successors(filter)) {
    const NodeAttributes& node = graph.node(reader);
    if (is_op(node, ops::kTransposeConv) && named_operand(node, "filter") == filter)
      turned_readers.push_back(reader);
    else
      read_unturned = true;
  }
  if (!read_unturned) return filter;
  const std::string copy = free_node_name(driver, filter + "_turned");
  graph.add_node(copy, graph.node(filter));
  driver.tensor_dict.insert_or_assign(copy, constant_value(driver, filter));
  for (const std::string& reader : turned_readers) {
    graph.node(reader).set("filter", NodeRef{copy});
    graph.add_edge(copy, reader);
    unlink_operand(graph, filter, reader);
  }
  return copy;
}

// Panel widths a target's kernels read, narrowest first.
std::vector<std::int64_t> panel_sizes(const std::string& target) {
  if (target == "armv7") return {4, 8};
  if (target == "armv8") return {4, 8, 16};
  if (target == "avx2") return {4, 8, 16, 32};
  return {4};
}

}  // namespace conv_constants

bool BryndalOptimizer::shared_filter_split_optimization() {
  return conv_constants::split_shared_conv_operands(*this, "filter");
}

bool BryndalOptimizer::shared_bias_split_optimization() {
  return conv_constants::split_shared_conv_operands(*this, "bias");
}

bool BryndalOptimizer::conv_add_zero_bias() {
  using passes::is_op;
  struct PendingBias {
    std::string bias;
    std::string conv;
    std::int64_t channels;
    DType type;
  };
  std::vector<PendingBias> pending;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!is_op(*record, ops::kConv) && !is_op(*record, ops::kTransposeConv)) continue;
    const Value* bias = record->find("bias");
    if (bias && (std::holds_alternative<NodeRef>(*bias) || std::holds_alternative<std::string>(*bias)))
      continue;
    const Ints& shape = record->output_shape();
    if (shape.empty()) raise_value_error("convolution '" + name + "' has an empty output_shape", name);
    const std::int64_t channels = shape.back();
    // IR convolutions record no datatype; their weights are float32.
    const DType type = record->has_value("datatype") ? record->datatype() : DType::float32;
    std::string bias_name = free_node_name(*this, name + "_zero_bias");
    record->set("bias", NodeRef{bias_name});
    pending.push_back({std::move(bias_name), name, channels, type});
  }
  for (const PendingBias& entry : pending) {
    NodeAttributes& bias = qz_nx_graph.add_node(
        entry.bias, {{"op", std::string(ops::kConstant)},
                     {"shape", Ints{entry.channels}},
                     {"output_shape", Ints{entry.channels}},
                     {"datatype", entry.type}});
    qz_nx_graph.add_edge(entry.bias, entry.conv);
    if (entry.type == DType::int8 || entry.type == DType::uint8) {
      // Zeros mean zero at any scale: a conv whose input or filter records
      // no scale still gets its bias, without one.
      const NodeAttributes& conv = qz_nx_graph.node(entry.conv);
      if (conv_constants::has_scale(qz_nx_graph, conv, "input") &&
          conv_constants::has_scale(qz_nx_graph, conv, "filter")) {
        const Tensor scale = conv_constants::accumulator_scale(qz_nx_graph, conv);
        QuantParams{scale, Tensor::zeros(DType::int32, {scale.size()}), 0}.write(bias);
      }
      tensor_dict.insert_or_assign(entry.bias, Tensor::zeros(DType::int32, {entry.channels}));
    } else {
      tensor_dict.insert_or_assign(entry.bias, Tensor::zeros(entry.type, {entry.channels}));
    }
  }
  return !pending.empty();
}

bool BryndalOptimizer::transpose_conv_rotation_optimization() {
  std::vector<std::string> convs;
  for (const auto& [name, record] : qz_nx_graph.nodes())
    if (passes::is_op(*record, ops::kTransposeConv)) convs.push_back(name);
  std::vector<std::string> rotated;
  for (const std::string& name : convs) {
    std::string filter = conv_constants::stored_filter(qz_nx_graph, name);
    if (std::find(rotated.begin(), rotated.end(), filter) != rotated.end()) continue;
    if (filter == qz_nx_graph.node(name).ref("filter"))
      filter = conv_constants::filter_of_transpose_convs_alone(*this, filter);
    // Reversing both kernel axes turns every kernel plane by half a turn.
    const SliceSpec reversed{std::nullopt, std::nullopt, -1};
    tensor_dict.insert_or_assign(filter,
                                 passes::constant_value(*this, filter).slice({reversed, reversed}));
    rotated.push_back(filter);
  }
  return !rotated.empty();
}

bool BryndalOptimizer::panel_shuffle_optimization() {
  const std::vector<std::int64_t> widths = conv_constants::panel_sizes(panel_shuffle.value_or(""));
  bool changed = false;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!passes::is_op(*record, ops::kConstant)) continue;
    const std::vector<Edge> out = qz_nx_graph.out_edges(name);
    if (out.empty()) continue;
    // Only the first consumer decides: a filter shared by several convs is
    // stored once, in one layout, which its one `panel` key describes.
    const NodeAttributes& layer = qz_nx_graph.node(out.front().second);
    if (!passes::is_op(layer, ops::kConv) || passes::named_operand(layer, "filter") != name)
      continue;
    const Ints shape = record->output_shape();
    if (shape.size() != 4) {
      print_line("Cannot panel optimize constant " + name + " for layer " +
                 passes::record_text(layer) + " which has shape " + shape_to_string(shape));
      continue;
    }
    const std::int64_t outputs = shape[3];
    const auto width = std::find_if(widths.rbegin(), widths.rend(),
                                    [&](std::int64_t p) { return outputs % p == 0; });
    if (width == widths.rend()) continue;
    const std::int64_t p = *width;
    const Tensor aux = passes::constant_value(*this, name)
                           .reshape({1, shape[0] * shape[1] * shape[2], outputs / p, p});
    tensor_dict.insert_or_assign(name, aux.transpose({0, 2, 1, 3}).reshape(shape));
    record->set("panel", p);
    changed = true;
  }
  return changed;
}

}  // namespace bryndal
