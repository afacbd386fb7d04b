#pragma once

// Checks of a command line that need no conversion: each gives the one
// line of a refusal, or nothing, before any work starts.

#include <optional>
#include <string>
#include <vector>

namespace bryndal::host {

// A refusal: the option (or path) the line starts with, and the problem.
struct Refusal {
  std::string subject;
  std::string message;
};

// Where the model file goes when -o is left out: the model's stem with
// ".vynx" in the current folder ("model.vynx" for standard input).
std::string default_output(const std::string& model);

// Options given on the command line that do nothing for the model's format
// (--onnx-input-format for a TensorFlow Lite model): the first, refused.
// `given` holds the options as typed ("--onnx-input-format").
std::optional<Refusal> option_not_for_format(const std::string& model,
                                             const std::vector<std::string>& given);

}  // namespace bryndal::host
