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

// Whether -o can name a file to write: not a folder, in a folder that exists
// and may be written. Standard output and paths that are no regular file
// (devices, FIFOs) pass: they are written into.
std::optional<Refusal> output_problem(const std::string& output);

// Options given on the command line that do nothing for the model's format
// (--onnx-input-format for a TensorFlow Lite model): the first, refused.
// `given` holds the options as typed ("--onnx-input-format").
std::optional<Refusal> option_not_for_format(const std::string& model,
                                             const std::vector<std::string>& given);

}  // namespace bryndal::host
