// A quantised model whose scales are not usable numbers must not become a
// model file.

#include <cmath>

#include "bryndal/error.h"
#include "bryndal/model_emitter.h"

namespace bryndal {
namespace {

std::vector<double> scales_of(const std::string& name, const Value& value) {
  if (const auto* tensor = std::get_if<Tensor>(&value)) {
    if (tensor->dtype() == DType::string || is_complex(tensor->dtype()))
      raise_value_error("quant_scale of node '" + name + "' is not a real tensor", name);
    return tensor->as_doubles();
  }
  // A single number is judged as a one-element tensor.
  if (const auto* real = std::get_if<double>(&value)) return {*real};
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return {static_cast<double>(*integer)};
  raise_value_error("quant_scale of node '" + name + "' holds " + describe(value) +
                        ", not a number or a tensor",
                    name);
}

}  // namespace

void BryndalExporter::validate_model() const {
  const ModelGraph& graph = graph_.qz_nx_graph;
  for (const auto& [name, record] : graph.nodes()) {
    const Value* value = record->find("quant_scale");
    if (!value) continue;
    const std::vector<double> scales = scales_of(name, *value);
    // Within one node the finiteness test comes first.
    for (double scale : scales)
      if (!std::isfinite(scale))
        raise_value_error("Model contains NaN/Inf scale values (node '" + name + "')", name);
    // A scale of 0 passes: pruning leaves all-zero filter channels whose
    // scale is 0, and they compute 0 as they should. Negative zero is not
    // less than 0 either.
    for (double scale : scales)
      if (scale < 0)
        raise_value_error("Model contains negative scale values (node '" + name + "')", name);
  }
}

}  // namespace bryndal
