#pragma once
#pragma GCC visibility push(default)

#include <string>

#include "bryndal/error.h"
#include "bryndal/graph.h"

namespace bryndal::rt {

// The runtime's version text, as placed in a model file's creator string.
std::string version();

// Raised by an importer when the shapes reaching a node do not fit its
// operation. It names the node and the shapes of the inputs the graph holds,
// and then the failed check (`reason`) when one is given, since the message
// is all a user of the command line sees.
class ShapePropagationError : public Error {
 public:
  ShapePropagationError(const ModelGraph& graph, const std::string& node_name,
                        const std::string& reason = {});
};

}  // namespace bryndal::rt

#pragma GCC visibility pop
