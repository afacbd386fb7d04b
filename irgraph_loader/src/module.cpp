/*
 * Wraps the graph loader as this module's importer: the factory builds a loader from its
 * arguments, and run() imports the graph, then completes its datatype keys.
 */
#include "bryndal/module.h"

#include "bryndal/irgraph_loader.h"

BRYNDAL_MODULE_ENTRY(irgraph_loader)

namespace bryndal {
namespace irgraph_module_cpp {

class IrImporter final : public Importer {
 public:
  explicit IrImporter(std::unique_ptr<IrgraphLoader> loader) : loader_(std::move(loader)) {}
  ImportResult run() override {
    // The loader refuses a second run, so an importer serves one import. The keys are added to the
    // graph moved out of the loader.
    ImportResult result = loader_->run();
    add_datatype_keys(result.graph);
    return result;
  }

 private:
  std::unique_ptr<IrgraphLoader> loader_;
};

}  // namespace irgraph_module_cpp

// Graph and weights files are read during construction, so a bad path fails here, before run().
std::unique_ptr<Importer> bryndal_irgraph_importer(const IrGraphPrefix& graph_prefix,
                                                   const std::optional<Ints>& default_shape,
                                                   const IrPluginList& user_ops) {
  return std::make_unique<irgraph_module_cpp::IrImporter>(
      std::make_unique<IrgraphLoader>(graph_prefix, default_shape, user_ops));
}

}  // namespace bryndal
