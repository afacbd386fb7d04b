/*
 * Derives the list of operators from method names: those with the prefix, stripped of it, less the
 * reported ones, sorted by name. The notes then add their constraints to the entries, and a note
 * that matches no entry raises a lookup error, so notes cannot outlast their handlers.
 */
#include "bryndal/operator_support.h"

#include <algorithm>

#include "bryndal/error.h"

namespace bryndal {

OperatorList supported_operators(const std::vector<std::string>& method_names,
                                 std::string_view prefix,
                                 std::span<const std::string_view> reported,
                                 std::span<const OperatorNote> notes) {
  OperatorList list;
  for (const std::string& method : method_names) {
    if (!method.starts_with(prefix)) continue;
    const std::string name = method.substr(prefix.size());
    // The reported names are compared without the prefix.
    if (std::find(reported.begin(), reported.end(), name) != reported.end()) continue;
    list.push_back({name, ""});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const OperatorSupport& a, const OperatorSupport& b) { return a.name < b.name; });
  for (const OperatorNote& note : notes) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const OperatorSupport& each) { return each.name == note.name; });
    if (found == list.end())
      raise_lookup_error("the operator note of '" + std::string(note.name) +
                             "' names no converting handler",
                         std::string(note.name));
    // Several notes on one operator are joined in the order given: "a" and "b" become "a; b".
    if (!found->constraints.empty()) found->constraints += "; ";
    found->constraints += note.constraints;
  }
  return list;
}

}  // namespace bryndal
