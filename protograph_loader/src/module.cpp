/*
 * Gives the program free functions for the ONNX loader: one tests a model's bytes, the other
 * builds an importer from the caller's model, format, batch, shape and type settings.
 */
#include "bryndal/module.h"

#include "bryndal/protograph_loader.h"

BRYNDAL_MODULE_ENTRY(protograph_loader)

namespace bryndal {

bool bryndal_protograph_looks_like_onnx(const std::vector<std::uint8_t>& bytes) {
  return looks_like_onnx_model(bytes);
}

std::unique_ptr<Importer> bryndal_protograph_importer(
    const ModelInput& input_model, const std::string& input_format, std::int64_t batch,
    const std::optional<std::vector<std::int64_t>>& default_shape,
    const std::optional<SubgraphNames>& subgraph_names, DType model_input_type) {
  // The adapter takes ownership of the loader it wraps.
  return std::make_unique<LoaderImporter<ProtographLoader>>(std::make_unique<ProtographLoader>(
      input_model, input_format, batch, default_shape, subgraph_names, model_input_type));
}

}  // namespace bryndal
