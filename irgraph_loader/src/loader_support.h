#pragma once

// Helpers shared by the loader's stages and its operation handlers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/irgraph_loader.h"
#include "ir/ir_graph.pb.h"

namespace bryndal::irgraph {

// One line on standard output, where progress and warnings go.
void print_line(const std::string& line);

// The attribute of that key; an absent key reads as a value whose fields
// hold their defaults (0, 0.0, false, empty), as the IR format means it.
const ir::AttrValue& attr_of(const ir::NodeDef& dnn_node, std::string_view key);

// The node's `op`, or empty when the record has none (a node an edge made).
std::string_view op_of(const NodeAttributes& record);

// "IR node 'conv1'", for messages.
std::string node_label(std::string_view name);

// The path "b -> a -> b" when `name` is already in `chain` (work on it is
// under way further out), else nothing.
std::optional<std::string> cycle_in(const std::vector<std::string>& chain, const std::string& name);

// Holds a name at the end of a chain of work under way, for its lifetime.
class ChainEntry {
 public:
  ChainEntry(std::vector<std::string>& chain, const std::string& name) : chain_(chain) {
    chain_.push_back(name);
  }
  ~ChainEntry() { chain_.pop_back(); }
  ChainEntry(const ChainEntry&) = delete;
  ChainEntry& operator=(const ChainEntry&) = delete;

 private:
  std::vector<std::string>& chain_;
};

}  // namespace bryndal::irgraph
