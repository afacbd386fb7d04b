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

const BryndalExporter::WriterTable& BryndalExporter::builtin_writers() {
  static const WriterTable table(std::string(kWriterPrefix),
                                 {
                                     {"export_constant", &BryndalExporter::export_constant},
                                     {"export_copy", &BryndalExporter::export_copy},
                                     {"export_external", &BryndalExporter::export_external},
                                     {"export_variable", &BryndalExporter::export_variable},
                                     // Element-wise, quantise and activation layers.
#define BRYNDAL_REGISTER_WRITER(OP) {"export_" #OP, &BryndalExporter::export_##OP},
                                     BRYNDAL_ARITH_WRITERS(BRYNDAL_REGISTER_WRITER)
#undef BRYNDAL_REGISTER_WRITER
                                     // Layout and reduction layers.
                                     {"export_concat", &BryndalExporter::export_concat},
                                     {"export_max_reduce", &BryndalExporter::export_max_reduce},
                                     {"export_mean_reduce", &BryndalExporter::export_mean_reduce},
                                     {"export_min_reduce", &BryndalExporter::export_min_reduce},
                                     {"export_pad", &BryndalExporter::export_pad},
                                     {"export_prod_reduce", &BryndalExporter::export_prod_reduce},
                                     {"export_reshape", &BryndalExporter::export_reshape},
                                     {"export_resize", &BryndalExporter::export_resize},
                                     {"export_slice", &BryndalExporter::export_slice},
                                     {"export_sum_reduce", &BryndalExporter::export_sum_reduce},
                                     {"export_transpose", &BryndalExporter::export_transpose},
                                     // Convolution, pooling and dense layers.
                                     {"export_avg_pool", &BryndalExporter::export_avg_pool},
                                     {"export_batch_normalization",
                                      &BryndalExporter::export_batch_normalization},
                                     {"export_conv", &BryndalExporter::export_conv},
                                     {"export_cudnn_gru", &BryndalExporter::export_cudnn_gru},
                                     {"export_dense", &BryndalExporter::export_dense},
                                     {"export_linear", &BryndalExporter::export_linear},
                                     {"export_matmul", &BryndalExporter::export_matmul},
                                     {"export_max_pool", &BryndalExporter::export_max_pool},
                                     {"export_transpose_conv",
                                      &BryndalExporter::export_transpose_conv},
                                 });
  return table;
}

// Plug-in exporters first, in list order, then the built-in table.
bool BryndalExporter::written_by_plugin(const std::string& op) const {
  return static_cast<bool>(find_user_method(user_ops_, builtin_writers().method_name(op)));
}

LayerWriter BryndalExporter::find_writer(const std::string& op) {
  if (LayerWriter writer = find_user_method(user_ops_, builtin_writers().method_name(op)))
    return writer;
  if (WriterMember member = builtin_writers().find(op)) return std::bind_front(member, this);
  return {};
}

}  // namespace bryndal
