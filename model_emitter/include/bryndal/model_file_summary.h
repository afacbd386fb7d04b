#pragma once
#pragma GCC visibility push(default)

// What a finished model file holds, read back from its bytes: what a host
// tells its user after a conversion (the inputs to feed, the outputs to read,
// the weights' and the activation memory's size).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bryndal {

struct ModelFileTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::string datatype;        // the file's element type: "float32", "int8", ...
  std::vector<float> scale;    // empty: not quantised
  std::vector<std::int64_t> zero_point;
  std::optional<std::int64_t> quant_axis;
};

struct ModelFileSummary {
  std::vector<ModelFileTensor> inputs;
  std::vector<ModelFileTensor> outputs;
  // Layer type name and count, most frequent first, ties by name.
  std::vector<std::pair<std::string, std::size_t>> layers_by_kind;
  std::size_t layer_count = 0;
  // The bytes of every stored value the layers carry (weights, biases,
  // tables).
  std::uint64_t weight_bytes = 0;
  // The activation memory: block count and size; none without a plan.
  std::optional<std::uint64_t> block_count;
  std::optional<std::uint64_t> block_size;
  std::uint64_t file_bytes = 0;
};

// Reads a model file this library wrote. A buffer that is no model file is
// a value error.
ModelFileSummary summarise_model_file(std::span<const std::uint8_t> bytes);

}  // namespace bryndal

#pragma GCC visibility pop
