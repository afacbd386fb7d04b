#pragma once

// The suite's fixtures as seeds of the mutation runs. When the environment
// sets BRYNDAL_MUTATION_SEEDS to a folder, every model a test converts
// successfully is written there, under a name made of a hash of its bytes,
// so that one copy of each model is kept however many tests convert it.
// scripts/fuzz runs the suite this way to seed bryndal-mutate with a model
// for every handler family; without the variable nothing is written.

#include <cstdint>
#include <string>
#include <vector>

namespace bryndal::testkit {

// A TFLite or ONNX model (told apart by the TFLite file identifier).
void keep_as_seed(const std::vector<std::uint8_t>& model);
// An IR model: the graph and its weights file, kept as one pair.
void keep_ir_as_seed(const std::string& graph, const std::string& weights);

}  // namespace bryndal::testkit
