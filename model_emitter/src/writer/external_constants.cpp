// Caller-supplied constants: the first layers of the file, before the graph's.

#include "bryndal/layer_types.h"
#include "emitter_internal.h"
#include "run_state.h"

namespace bryndal {

void BryndalExporter::write_external_constants(RunState& state) {
  if (!options_.ext_constants) return;
  for (const auto& [key, array] : *options_.ext_constants) {
    // A key that a node, an earlier constant or an alternative name already
    // holds would give two layers one name.
    if (graph_.qz_nx_graph.has_node(key) || state.layer_name_taken(key)) {
      print_warning("Unable to add " + key + " to VYN, name already in use.");
      continue;
    }
    state.append(key, export_external_constant(state.builder, key, array));
  }
}

LayerOffset BryndalExporter::export_external_constant(BetterBuilder& builder,
                                                      const std::string& name,
                                                      const Tensor& np_array) {
  const auto name_offset = builder.CreateString(name);
  const auto shape = emitter::int32_vector(builder, np_array.shape(), "dimension", name);
  // The caller's array stays as it is; the file gets a float32 copy.
  const auto data = export_tensor(builder, "data", std::nullopt, np_array.astype(DType::float32));
  const auto params = layer_params(builder, {data});

  vynx::LayerBuilder table(builder);
  table.add_type(layer_type(ops::kConstant));
  table.add_name(name_offset);
  table.add_shape(shape);
  table.add_params(params);
  return table.Finish();
}

}  // namespace bryndal
