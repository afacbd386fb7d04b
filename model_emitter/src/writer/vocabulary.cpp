// The choice of a node's writer.

#include "bryndal/layer_types.h"
#include "bryndal/model_emitter.h"

namespace bryndal {

// Turns an op name into the callable that writes its layer. The op's method name is looked up
// among the user's exporters first, then the op in a static table built once from the layer list;
// if neither has it, the result is empty.
const BryndalExporter::WriterTable& BryndalExporter::builtin_writers() {
  static_assert(kWriterPrefix == "export_");
#define BRYNDAL_REGISTER_WRITER(OP, TYPE) {"export_" #OP, &BryndalExporter::export_##OP},
  static const WriterTable table(std::string(kWriterPrefix),
                                 {BRYNDAL_LAYER_WRITERS(BRYNDAL_REGISTER_WRITER)});
#undef BRYNDAL_REGISTER_WRITER
  return table;
}

// Plug-in exporters first, in list order, then the built-in table.
bool BryndalExporter::written_by_plugin(const std::string& op) const {
  return static_cast<bool>(find_user_method(user_ops_, builtin_writers().method_name(op)));
}

LayerWriter BryndalExporter::find_writer(const std::string& op) {
  if (LayerWriter writer = find_user_method(user_ops_, builtin_writers().method_name(op)))
    return writer;
  // Binding keeps a raw pointer to this exporter, so the writer must not outlive it.
  if (WriterMember member = builtin_writers().find(op)) return std::bind_front(member, this);
  return {};
}

}  // namespace bryndal
