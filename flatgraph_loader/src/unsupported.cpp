// Reporters for the operators the importer does not convert. Each prints one
// line and adds nothing, so the import goes on with the next operator; a
// later operator that reads one of their outputs fails with an error naming
// that tensor.

#include "loader_support.h"

namespace bryndal {

using flatgraph::fill_message;

void FlatgraphLoader::report_unsupported(const tflite::Operator& op) {
  // The name comes from opcode_dict, not from the handler, so every route to
  // this report prints the operator's own name.
  print_line(fill_message(op_not_supported_message, builtin_name(op)));
  unsupported_operators_.insert(operator_index(op));
}

#define BRYNDAL_DEFINE_REPORTER(NAME) \
  void FlatgraphLoader::import_##NAME(const tflite::Operator& op) { report_unsupported(op); }
BRYNDAL_TFLITE_REPORTED_OPERATORS(BRYNDAL_DEFINE_REPORTER)
#undef BRYNDAL_DEFINE_REPORTER

void FlatgraphLoader::import_CUSTOM(const tflite::Operator& op) {
  // Every custom operator reports as CUSTOM; the tensor name tells them apart.
  print_line(tensor_name(output_tensor(op, 0)));
  report_unsupported(op);
}

void FlatgraphLoader::import_unknown(const tflite::Operator& op) { report_unsupported(op); }

}  // namespace bryndal
