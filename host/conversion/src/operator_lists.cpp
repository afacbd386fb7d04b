/*
 * Answers which operators each model format can import, from one fixed table that pairs a format's
 * key and title with its import route. An empty key selects every format in table order; a key not
 * in the table yields an empty list, not an error.
 */
#include "bryndal/operator_lists.h"

#include "bryndal/importer_choice.h"

namespace bryndal::host {
namespace {

struct ListedFormat {
  std::string_view key;
  std::string_view title;
  ImportRoute route;
};

constexpr ListedFormat kFormats[] = {
    {"tflite", "TensorFlow Lite", ImportRoute::tflite},
    {"onnx", "ONNX", ImportRoute::onnx},
    {"ir", "MMdnn IR", ImportRoute::mmdnn},
};

}  // namespace

std::vector<std::string> listed_formats() {
  std::vector<std::string> keys;
  for (const ListedFormat& listed : kFormats) keys.emplace_back(listed.key);
  return keys;
}

std::vector<FormatOperators> operator_lists(std::string_view key) {
  std::vector<FormatOperators> lists;
  for (const ListedFormat& listed : kFormats)
    if (key.empty() || key == listed.key)
      lists.push_back({listed.key, listed.title, supported_operators(listed.route)});
  return lists;
}

}  // namespace bryndal::host
