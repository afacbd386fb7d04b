// Construction of the exporter and its plug-in exporters.

#include "bryndal/model_emitter.h"

namespace bryndal {

BryndalExporter::BryndalExporter(ModelDriver& graph, std::string name, ExporterOptions options)
    : graph_(graph), name_(std::move(name)), options_(std::move(options)) {
  // Each factory runs with every option set and the plug-in exporters of the
  // earlier plug-ins already in place, so a plug-in may build on them.
  for (const auto& plugin : options_.user_ops) {
    if (auto factory = find_plugin_method(plugin, kExporterFactoryName))
      user_ops_.push_back(factory(*this));
  }
}

}  // namespace bryndal
