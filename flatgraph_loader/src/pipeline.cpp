// The import pipeline: the stages in their fixed order, the cleaning
// sequence and its last pass, and the broadcasting rule of the handlers.

#include <algorithm>
#include <set>

#include "bryndal/binary_shape.h"
#include "bryndal/import_trim.h"
#include "loader_support.h"

namespace bryndal {

using flatgraph::fill_message;

ImportResult FlatgraphLoader::run() {
  // The graph leaves the loader with the result, so a second run would start
  // from a half-empty loader.
  if (ran_) raise_value_error("this FlatgraphLoader has already run; a loader imports once");
  ran_ = true;
  generate_import_graph();
  import_inputs();
  import_constants();
  refuse_unsupported_operators();
  import_operations();
  print_line(fill_message("Imported model has %d nodes",
                          static_cast<std::int64_t>(nxgraph.node_count())));
  check_outputs_have_nodes();
  const std::string growth = clean_graph();
  print_line(fill_message("Cleaned model has %d nodes",
                          static_cast<std::int64_t>(nxgraph.node_count())));
  if (!growth.empty()) print_line(growth);
  return ImportResult{std::move(nxgraph), input_names, output_names};
}

// A model without one of its outputs would hand the application fewer
// results than the model computes, so such a model is refused, naming the
// operator that should have made the output.
void FlatgraphLoader::check_outputs_have_nodes() const {
  for (const auto& name : output_names) {
    if (nxgraph.has_node(name)) continue;
    std::string reason = "no operator of the model makes it";
    for (std::size_t o = 0; o < operator_count(); ++o) {
      const tflite::Operator& op = operator_at(static_cast<std::int64_t>(o));
      bool makes = false;
      for (std::size_t j = 0; j < output_count(op) && !makes; ++j)
        makes = tensor_name(output_tensor(op, j)) == name;
      if (!makes) continue;
      reason = "its producer, " + operator_label(op) +
               (unsupported_operators_.count(o) ? ", is not supported" : ", made no node for it");
      break;
    }
    throw Error(ErrorKind::value,
                source_label_ + ": model output '" + name + "' was not imported: " + reason,
                name);
  }
}

std::string FlatgraphLoader::clean_graph() {
  // Constants first, so that a filter folded at import is rearranged like a
  // stored one; padding before activations, so a fold sees the convolution
  // as the handler made it; pruning last, to drop what the others orphaned.
  CleaningGrowth growth(nxgraph);
  modify_to_constants();
  growth.run("copies of a filter several convolutions share", [&] { clean_filters(); });
  fold_padding();
  growth.run("fused activations as layers of their own", [&] { expand_activations(); });
  prune_graph();
  drop_names_without_node();
  return growth.line();
}

void FlatgraphLoader::drop_names_without_node() {
  // Pruning removes inputs no output depends on. Later stages look every
  // listed name up in the graph, so such names leave the list here.
  std::set<std::string> reported;
  std::vector<std::string> kept;
  for (const auto& name : input_names) {
    if (nxgraph.has_node(name)) {
      kept.push_back(name);
    } else if (reported.insert(name).second) {
      print_warning("Input " + name +
                    " has no node in the imported graph; it is left out of the model inputs.");
    }
  }
  input_names = std::move(kept);
  // Every output had its node after dispatch, and the cleaning passes keep
  // what an output needs; a file without one of them is never made.
  for (const auto& name : output_names) {
    if (!nxgraph.has_node(name)) {
      throw Error(ErrorKind::assertion,
                  source_label_ + ": model output '" + name + "' was lost while cleaning the graph",
                  name);
    }
  }
}

// Cleaning pass 5: only the model's outputs and what they are computed from
// stay.
void FlatgraphLoader::prune_graph() {
  prune_to_outputs(nxgraph, output_names);
}

// The handlers' broadcasting rule is core's, shared with the other importers.
std::vector<std::int64_t> FlatgraphLoader::calc_binary_shape(
    const std::vector<std::int64_t>& x, const std::vector<std::int64_t>& y) const {
  return bryndal::calc_binary_shape(x, y);
}

}  // namespace bryndal
