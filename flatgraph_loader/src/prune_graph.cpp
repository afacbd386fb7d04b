// Cleaning pass 5: only the model's outputs and what they are computed from
// stay.

#include "bryndal/import_trim.h"
#include "loader_support.h"

namespace bryndal {

void FlatgraphLoader::prune_graph() {
  prune_to_outputs(nxgraph, output_names);
}

}  // namespace bryndal
