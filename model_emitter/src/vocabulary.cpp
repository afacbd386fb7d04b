// The operation vocabulary and the choice of a node's writer.

#include <algorithm>

#include "bryndal/model_emitter.h"
#include "bryndal/operation_vocabulary.h"

namespace bryndal {

const OperationEntry* find_operation(std::string_view op) {
  auto it = std::lower_bound(kOperationVocabulary.begin(), kOperationVocabulary.end(), op,
                             [](const OperationEntry& entry, std::string_view key) {
                               return entry.op < key;
                             });
  return it != kOperationVocabulary.end() && it->op == op ? &*it : nullptr;
}

// The writers of the other operations join this table as they are built.
const BryndalExporter::WriterTable& BryndalExporter::builtin_writers() {
  static const WriterTable table(std::string(kWriterPrefix),
                                 {
                                     {"export_constant", &BryndalExporter::export_constant},
                                     {"export_copy", &BryndalExporter::export_copy},
                                     {"export_external", &BryndalExporter::export_external},
                                     {"export_variable", &BryndalExporter::export_variable},
                                 });
  return table;
}

// Plug-in exporters first, in list order, then the built-in table.
LayerWriter BryndalExporter::find_writer(const std::string& op) {
  const std::string method = builtin_writers().method_name(op);
  for (const auto& plugin : user_ops_) {
    if (!plugin) continue;
    try {
      if (auto writer = plugin->find_method(method)) return writer;
    } catch (const std::exception&) {
      // A lookup that fails counts as not found.
    }
  }
  if (WriterMember member = builtin_writers().find(op)) return std::bind_front(member, this);
  return {};
}

}  // namespace bryndal
