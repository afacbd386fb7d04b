#pragma once
#pragma GCC visibility push(default)

// What a written model file holds, as a host tells its user: the inputs to
// feed and the outputs to read (name, shape, layout, element type and the
// quantisation of stored integers), the layers by kind, the weights and the
// activation memory. The command line prints it after each conversion; the
// Python package hands it over as data (bryndal_convert.describe).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bryndal/graph.h"
#include "bryndal/model_emitter.h"
#include "bryndal/model_file_summary.h"

namespace bryndal::host {

struct FileDescription {
  // What the file itself says.
  ModelFileSummary file;
  // The order of each four-dimensional input and output, in the file's
  // order: "NHWC", "NCHW" or "the model's order"; empty for another rank,
  // or where no graph told it.
  std::vector<std::string> input_layouts;
  std::vector<std::string> output_layouts;
  // The activation memory in bytes: as planned, its lower bound (the most
  // memory live at one time) and what it would be if no buffer were
  // reused. None without a plan; the bounds are known only with the plan's
  // figures, not from the file alone.
  std::optional<std::uint64_t> activation_bytes;
  std::optional<std::uint64_t> lower_bound_bytes;
  std::optional<std::uint64_t> unshared_bytes;
};

// The description of `file`. With the graph it was written from (`graph`,
// and the graph's names of the file's inputs and outputs in the file's
// order) the layouts are known; with the plan's figures, the bounds.
FileDescription describe_model_file(std::span<const std::uint8_t> file, const ModelGraph* graph,
                                    const std::vector<std::string>& inputs,
                                    const std::vector<std::string>& outputs,
                                    const std::optional<PlanFigures>& plan);

// The lines the command line prints after "Wrote PATH (N bytes)", each
// without its line end.
std::vector<std::string> description_lines(const FileDescription& description);

}  // namespace bryndal::host

#pragma GCC visibility pop
