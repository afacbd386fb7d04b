#pragma once

#include <ostream>
#include <string>

namespace bryndal::host {

// What --list-operators prints: for each format asked for ("tflite", "onnx",
// "ir", or empty for all three), the operators that convert and the
// constraints the converter checks, as Markdown.
void print_operator_list(std::ostream& out, const std::string& format);

}  // namespace bryndal::host
