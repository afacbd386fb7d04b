#pragma once
#pragma GCC visibility push(default)

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bryndal/graph.h"
#include "bryndal/tensor.h"

namespace bryndal {

// Node name to stored value: every constant and variable after import.
// Entries are added and replaced, never removed.
using TensorDict = std::map<std::string, Tensor>;

// What a conversion holds between import and export. The conversion driver
// fills it; the exporter borrows it for the length of one export and reaches
// the driver only through this interface, so the exporter module never links
// the driver module.
class ModelDriver {
 public:
  virtual ~ModelDriver() = default;

  // Runs the optimisation pass sequence once; later calls do nothing.
  virtual void optimize() = 0;

  ModelGraph qz_nx_graph;
  TensorDict tensor_dict;
  std::vector<std::string> orig_inputs;
  std::vector<std::string> orig_outputs;
  // Names that fusion passes replaced, in the order they were recorded:
  // removed name to surviving name.
  std::vector<std::pair<std::string, std::string>> relabeled_names;
  bool optimized = false;
  // How messages name the model: its path in quotes, or "model bytes"; empty
  // when the driver was not built from a model file or bytes.
  std::string source_label;
};

}  // namespace bryndal

#pragma GCC visibility pop
