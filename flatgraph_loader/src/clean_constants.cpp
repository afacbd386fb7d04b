// Cleaning passes 1 and 2: folded nodes become constants, and constant
// convolution filters move from the TensorFlow Lite order (O, H, W, I) to the
// runtime's (H, W, I, O).

#include <algorithm>
#include <array>
#include <set>

#include "loader_support.h"

namespace bryndal {

using flatgraph::op_of;
using flatgraph::print_line;

void FlatgraphLoader::modify_to_constants() {
  // What a constant keeps of the folded node: its value, type, shape,
  // quantisation and layout tag; operands and parameters go.
  static const std::set<std::string, std::less<>> kKeepParams{
      "op", "datatype", "np_tensor", "output_shape", "quant_scale", "zero_point",
      "quant_axis", "format"};
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) == "constant" || !record->has("np_tensor")) continue;
    record->set("op", std::string("constant"));
    for (const auto& key : record->keys())
      if (!kKeepParams.count(key)) record->erase(key);
    // It depends on nothing now; producers it alone used fall to pruning.
    nxgraph.remove_edges_from(nxgraph.in_edges(name));
  }
}

void FlatgraphLoader::clean_filters() {
  // Dimension k of the new filter is dimension kToHwio[k] of the stored one.
  static constexpr std::array<std::int64_t, 4> kToHwio{1, 2, 3, 0};
  const std::string gap(21, ' ');
  std::vector<std::string> cleaned_filters;
  for (const auto& [name, record] : nxgraph.nodes()) {
    const std::string_view op = op_of(*record);
    if (op != "conv" && op != "transpose_conv") continue;
    const std::string& filter = record->ref("filter");
    NodeAttributes& weights = nxgraph.node(filter);
    if (op_of(weights) != "constant") {
      print_line("WARNING: The filter for node " + name + " is not a" + gap +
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
    Tensor hwio = stored.transpose(std::vector<std::int64_t>(kToHwio.begin(), kToHwio.end()));
    weights.set("output_shape", Ints(hwio.shape()));
    weights.set("np_tensor", std::move(hwio));
    // The channel axis follows its dimension to the new position.
    if (axis) {
      const auto moved = std::find(kToHwio.begin(), kToHwio.end(), *axis) - kToHwio.begin();
      weights.set("quant_axis", static_cast<std::int64_t>(moved));
    }
    cleaned_filters.push_back(filter);
  }
}

}  // namespace bryndal
