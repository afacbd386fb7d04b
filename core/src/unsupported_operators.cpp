/*
 * Collects operator types that have no converter and turns them into one error. add keeps one
 * entry per type, in the order first seen, and refuse joins the entries into a single message and
 * throws, or returns when there are none. refuse leaves the entries in place, so a second call
 * throws again.
 */
#include "bryndal/option_names.h"
#include "bryndal/unsupported_operators.h"

#include <algorithm>
#include <utility>

namespace bryndal {

// The base class is initialised before types_, so the first node is read before the vector is
// moved from.
UnsupportedOperatorsError::UnsupportedOperatorsError(const std::string& message,
                                                     std::vector<UnsupportedOperatorType> types)
    : Error(ErrorKind::value, message, types.empty() ? std::string() : types.front().first_node),
      types_(std::move(types)) {}

void UnsupportedOperators::add(const std::string& type, const std::string& node,
                               const std::string& reason) {
  const auto known =
      std::find_if(types_.begin(), types_.end(),
                   [&](const UnsupportedOperatorType& each) { return each.type == type; });
  // A repeated type only raises its count; the node and reason of its first add stay.
  if (known != types_.end()) {
    ++known->count;
    return;
  }
  types_.push_back({type, node, reason, 1});
}

void UnsupportedOperators::refuse(const std::string& source) const {
  if (types_.empty()) return;
  std::string listed;
  for (const UnsupportedOperatorType& each : types_) {
    if (!listed.empty()) listed += ", ";
    // A type X added twice, first at node a with reason r, reads "X (2 nodes, the first 'a': r)".
    listed += each.type + " (" + std::to_string(each.count) +
              (each.count == 1 ? " node, '" : " nodes, the first '") + each.first_node + "'" +
              (each.reason.empty() ? "" : ": " + each.reason) + ")";
  }
  const bool one = types_.size() == 1;
  throw UnsupportedOperatorsError(
      source + ": " + std::to_string(types_.size()) +
          (one ? " operator type has" : " operator types have") + " no converter here: " + listed +
          "; " + option_named(Option::subgraph_outputs) + " can end the model before " +
          (one ? "it" : "them") + " (" + option_named(Option::list_operators) +
          " lists what converts)",
      types_);
}

}  // namespace bryndal
