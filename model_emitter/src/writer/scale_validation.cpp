// A quantised model whose scales are not usable numbers, or run along no
// dimension of their layer, must not become a model file.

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

// Several scales run along the layer's written axis: the runtime reads them
// there, so the axis must be one of the layer's dimensions, of as many
// entries as there are scales. The importers record only such axes; one
// that fits no longer was moved wrongly by a pass.
void check_scale_axis(const std::string& name, const NodeAttributes& record, std::size_t scales) {
  const Value* axis_value = record.find("quant_axis");
  const Value* shape_value = record.find("output_shape");
  const auto* axis = axis_value ? std::get_if<std::int64_t>(axis_value) : nullptr;
  const auto* shape = shape_value ? std::get_if<Ints>(shape_value) : nullptr;
  if (scales <= 1 || !axis || !shape) return;
  const auto rank = static_cast<std::int64_t>(shape->size());
  const std::int64_t at = *axis < 0 ? *axis + rank : *axis;
  const auto count = static_cast<std::int64_t>(scales);
  if (at >= 0 && at < rank && (*shape)[static_cast<std::size_t>(at)] == count) return;
  throw Error(ErrorKind::assertion,
              "converter fault: the layer '" + name + "' has " + std::to_string(scales) +
                  " per-channel scales along axis " + std::to_string(*axis) +
                  ", but its shape is " + shape_to_string(*shape) + "; no model file is made",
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
    check_scale_axis(name, *record, scales.size());
  }
}

}  // namespace bryndal
