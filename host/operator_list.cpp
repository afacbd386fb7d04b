#include "operator_list.h"

#include "bryndal/operator_lists.h"

namespace bryndal::host {

void print_operator_list(std::ostream& out, const std::string& format) {
  out << "# Operators that convert\n\n"
         "Printed by `bryndal-convert --list-operators`. An operator not listed is refused, every "
         "one of a model in one line; one listed converts where its constraints hold, and "
         "otherwise the conversion ends in one line naming the node.\n";
  for (const FormatOperators& listed : operator_lists(format)) {
    // The count stands below the heading, not in it, so that the heading's
    // anchor (docs/operators.md#onnx) stays as operators come.
    out << "\n## " << listed.title << "\n\n"
        << listed.operators.size() << " operators.\n\n"
        << "| operator | constraints |\n|---|---|\n";
    for (const OperatorSupport& each : listed.operators)
      out << "| `" << each.name << "` | " << each.constraints << " |\n";
  }
}

}  // namespace bryndal::host
