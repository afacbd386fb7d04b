// Cleaning passes 1 and 2: folded nodes become constants, and constant
// convolution filters move from the TensorFlow Lite order to the one every
// later reader derives from `groups` alone: [H, W, I, O] for groups 1 and
// [H, W, O, I/groups] for any other count (a depthwise filter [H, W, O, 1]).

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "bryndal/graph_rewire.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

using flatgraph::op_of;

void FlatgraphLoader::modify_to_constants() {
  // What a constant keeps of the folded node: its value, type, shape,
  // quantisation and layout tag; operands and parameters go.
  static const std::set<std::string, std::less<>> kKeepParams{
      "op", "datatype", "np_tensor", "output_shape", "quant_scale", "zero_point",
      "quant_axis", "format"};
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) == ops::kConstant || !record->has("np_tensor")) continue;
    record->set("op", std::string(ops::kConstant));
    for (const auto& key : record->keys())
      if (!kKeepParams.count(key)) record->erase(key);
    // It depends on nothing now; producers it alone used fall to pruning.
    nxgraph.remove_edges_from(nxgraph.in_edges(name));
  }
}

namespace {

using Permutation = std::array<std::int64_t, 4>;

// Dimension k of the new filter is dimension perm[k] of the stored one.
// [O, H, W, I] -> [H, W, I, O].
constexpr Permutation kOutputLast{1, 2, 3, 0};
// [O, H, W, I/groups] -> [H, W, O, I/groups], and a depthwise filter over one
// input channel, [1, H, W, M] -> [H, W, 1, M]: the same storage order, since
// the moved dimension has length 1.
constexpr Permutation kOutputThird{1, 2, 0, 3};

// TensorFlow Lite stores a CONV_2D filter [O, H, W, I/groups] and a
// depthwise one [1, H, W, O]; a transposed convolution's filter always goes
// to [H, W, I, O], as it has no groups. The stored layout shows in where the
// conv's output channel count O stands: first for CONV_2D, last (after a 1)
// for a depthwise filter. Where both read alike (O is 1) either permutation
// gives the same filter.
const Permutation& filter_permutation(const NodeAttributes& conv, const Tensor& stored) {
  if (op_of(conv) != ops::kConv) return kOutputLast;
  // A conv without these keys (one no handler made) is taken as ungrouped
  // with its output channels first, the TensorFlow Lite CONV_2D layout.
  const bool grouped = conv.has("groups") && conv.integer("groups") != 1;
  const Value* out_shape = conv.find("output_shape");
  const Ints* out_dims = out_shape ? std::get_if<Ints>(out_shape) : nullptr;
  const std::int64_t out_channels =
      out_dims && !out_dims->empty() ? out_dims->back() : stored.shape()[0];
  if (stored.shape()[0] != out_channels) {
    // Depthwise: with one group per input channel the stored [1, H, W, O]
    // turns into [H, W, O, 1]; over one input channel (groups 1) it is an
    // ordinary convolution, [H, W, 1, M].
    return grouped ? kOutputLast : kOutputThird;
  }
  return grouped ? kOutputThird : kOutputLast;
}

bool takes_as_filter(const NodeAttributes& node, const std::string& value) {
  const std::string_view op = op_of(node);
  return (op == ops::kConv || op == ops::kTransposeConv) && node.ref("filter") == value;
}

}  // namespace

void FlatgraphLoader::clean_filters() {
  const std::string gap(21, ' ');
  std::vector<std::string> cleaned_filters;
  // A constant that is a model output, or that another node reads, keeps
  // the model's order there: its convolutions read a copy of their own,
  // which is the one laid out. Model constant -> that copy.
  std::map<std::string, std::string> filter_copies;
  const auto keeps_model_order = [&](const std::string& value) {
    if (std::find(output_names.begin(), output_names.end(), value) != output_names.end())
      return true;
    for (const std::string& reader : nxgraph.successors(value))
      if (!takes_as_filter(nxgraph.node(reader), value)) return true;
    return false;
  };
  for (const auto& [name, record] : nxgraph.nodes()) {
    const std::string_view op = op_of(*record);
    if (op != ops::kConv && op != ops::kTransposeConv) continue;
    std::string filter = record->ref("filter");
    if (op_of(nxgraph.node(filter)) == ops::kConstant && keeps_model_order(filter)) {
      const auto [copy, made] = filter_copies.try_emplace(filter);
      if (made) {
        copy->second = flatgraph::free_node_name(*this, filter + "_filter_bd");
        nxgraph.add_node(copy->second, nxgraph.node(filter));
      }
      move_consumers(nxgraph, {name}, filter, copy->second);
      filter = copy->second;
    }
    NodeAttributes& weights = nxgraph.node(filter);
    if (op_of(weights) != ops::kConstant) {
      print_warning("The filter for node " + name + " is not a" + gap +
                    "constant, so we cannot guarantee the correct" + gap +
                    "filter shape. Additional op calculations may" + gap + "be needed.");
      continue;
    }
    // A filter shared by several convolutions is rearranged once.
    if (std::find(cleaned_filters.begin(), cleaned_filters.end(), filter) !=
        cleaned_filters.end())
      continue;

    const Tensor& stored = weights.tensor("np_tensor");
    if (stored.rank() != 4) {
      raise_value_error("filter '" + filter + "' of node '" + name + "' has shape " +
                            shape_to_string(stored.shape()) +
                            "; a convolution filter must have four dimensions",
                        filter);
    }
    std::optional<std::int64_t> axis;
    if (weights.has("quant_axis")) {
      axis = weights.integer("quant_axis");
      if (*axis < 0 || *axis > 3) {
        raise_value_error("filter '" + filter + "' of node '" + name + "' is quantised along axis " +
                              std::to_string(*axis) + ", which it does not have",
                          filter);
      }
    }
    const Permutation& perm = filter_permutation(*record, stored);
    Tensor arranged = stored.transpose(std::vector<std::int64_t>(perm.begin(), perm.end()));
    weights.set("output_shape", Ints(arranged.shape()));
    weights.set("np_tensor", std::move(arranged));
    // The channel axis follows its dimension to the new position.
    if (axis) {
      const auto moved = std::find(perm.begin(), perm.end(), *axis) - perm.begin();
      weights.set("quant_axis", static_cast<std::int64_t>(moved));
    }
    cleaned_filters.push_back(filter);
  }
}

}  // namespace bryndal
