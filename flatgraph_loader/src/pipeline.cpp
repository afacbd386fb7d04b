// The import pipeline: the stages in their fixed order and the cleaning
// sequence.

#include <algorithm>
#include <set>

#include "loader_support.h"

namespace bryndal {

using flatgraph::fill_message;
using flatgraph::print_line;

ImportResult FlatgraphLoader::run() {
  // The graph leaves the loader with the result, so a second run would start
  // from a half-empty loader.
  if (ran_) raise_value_error("this FlatgraphLoader has already run; a loader imports once");
  ran_ = true;
  generate_import_graph();
  import_inputs();
  import_constants();
  import_operations();
  print_line(fill_message("Imported model has %d nodes",
                          static_cast<std::int64_t>(nxgraph.node_count())));
  clean_graph();
  print_line(fill_message("Cleaned model has %d nodes",
                          static_cast<std::int64_t>(nxgraph.node_count())));
  return ImportResult{std::move(nxgraph), input_names, output_names};
}

void FlatgraphLoader::clean_graph() {
  // Constants first, so that a filter folded at import is rearranged like a
  // stored one; padding before activations, so a fold sees the convolution
  // as the handler made it; pruning last, to drop what the others orphaned.
  modify_to_constants();
  clean_filters();
  fold_padding();
  expand_activations();
  prune_graph();
  drop_names_without_node();
}

void FlatgraphLoader::drop_names_without_node() {
  // Pruning removes inputs no output depends on, and an output whose
  // operator is unsupported never got a node. Later stages look every listed
  // name up in the graph, so such names leave the lists here.
  const auto drop = [&](std::vector<std::string>& names, const char* role, const char* list) {
    std::set<std::string> reported;
    std::vector<std::string> kept;
    for (const auto& name : names) {
      if (nxgraph.has_node(name)) {
        kept.push_back(name);
      } else if (reported.insert(name).second) {
        print_line(std::string("WARNING: ") + role + " " + name +
                   " has no node in the imported graph; it is left out of the model " + list +
                   ".");
      }
    }
    names = std::move(kept);
  };
  drop(input_names, "Input", "inputs");
  drop(output_names, "Output", "outputs");
}

}  // namespace bryndal
