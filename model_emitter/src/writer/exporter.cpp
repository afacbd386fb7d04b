// Construction of the exporter and its plug-in exporters.

#include "bryndal/model_emitter.h"

namespace bryndal {

BryndalExporter::BryndalExporter(ModelDriver& graph, std::string name, ExporterOptions options)
    : graph_(graph), name_(std::move(name)), options_(std::move(options)) {
  // Each factory runs with every option set and the plug-in exporters of the
  // earlier plug-ins already in place, so a plug-in may build on them.
  for (const auto& plugin : options_.user_ops) {
    if (!plugin) continue;
    std::function<ExporterFactorySignature> factory;
    try {
      factory = plugin->find_method(kExporterFactoryName);
    } catch (const std::exception&) {
      // A plug-in whose lookup fails counts as one without a factory.
      continue;
    }
    if (factory) user_ops_.push_back(factory(*this));
  }
}

}  // namespace bryndal
