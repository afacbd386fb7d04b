#pragma once
#pragma GCC visibility push(default)

// What converts, per format: the lists --list-operators prints and the
// Python package's list_operators() returns.

#include <string>
#include <string_view>
#include <vector>

#include "bryndal/operator_support.h"

namespace bryndal::host {

struct FormatOperators {
  std::string_view key;    // "tflite", "onnx", "ir"
  std::string_view title;  // "TensorFlow Lite", "ONNX", "MMdnn IR"
  OperatorList operators;
};

// The keys of the formats that have lists, in their order.
std::vector<std::string> listed_formats();

// The list of the format `key`, or of every format for an empty key; each
// opens its importer as a conversion would. An unknown key lists nothing.
std::vector<FormatOperators> operator_lists(std::string_view key);

}  // namespace bryndal::host

#pragma GCC visibility pop
