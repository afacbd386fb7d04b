#include "operator_list.h"

#include "bryndal/importer_choice.h"
#include "bryndal/operator_support.h"

namespace bryndal::host {
namespace {

struct ListedFormat {
  const char* key;
  const char* title;
  ImportRoute route;
};

constexpr ListedFormat kFormats[] = {
    {"tflite", "TensorFlow Lite", ImportRoute::tflite},
    {"onnx", "ONNX", ImportRoute::onnx},
    {"ir", "MMdnn IR", ImportRoute::mmdnn},
};

}  // namespace

void print_operator_list(std::ostream& out, const std::string& format) {
  out << "# Operators that convert\n\n"
         "Printed by `bryndal-convert --list-operators`. An operator not listed is refused, every "
         "one of a model in one line; one listed converts where its constraints hold, and "
         "otherwise the conversion ends in one line naming the node.\n";
  for (const ListedFormat& listed : kFormats) {
    if (!format.empty() && format != listed.key) continue;
    const OperatorList operators = supported_operators(listed.route);
    out << "\n## " << listed.title << " (" << operators.size() << " operators)\n\n"
        << "| operator | constraints |\n|---|---|\n";
    for (const OperatorSupport& each : operators)
      out << "| `" << each.name << "` | " << each.constraints << " |\n";
  }
}

}  // namespace bryndal::host
