// Reporters for the operators the importer does not convert. Each prints one
// line and adds nothing, so the import goes on with the next operator; a
// later operator that reads one of their outputs fails with an error naming
// that tensor.

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "bryndal/import_trim.h"
#include "bryndal/operation_names.h"
#include "bryndal/unsupported_operators.h"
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

// Every operator the import would visit that has no handler, or only a
// reporter, named in one line before the first is imported: the model is
// refused either way, and one run tells the whole story.
std::span<const std::string_view> FlatgraphLoader::reported_operators() {
#define BRYNDAL_NAME_REPORTER(NAME) #NAME,
  static constexpr std::string_view kReported[] = {
      BRYNDAL_TFLITE_REPORTED_OPERATORS(BRYNDAL_NAME_REPORTER) "CUSTOM"};
#undef BRYNDAL_NAME_REPORTER
  return kReported;
}

// The tensors an operator without a converter reads that are no constants:
// where --subgraph-outputs would end the model before it.
std::string FlatgraphLoader::computed_inputs(const tflite::Operator& op) const {
  std::string named;
  for (std::size_t i = 0; i < input_count(op); ++i) {
    const std::int32_t tensor = input_tensor(op, i);
    if (tensor < 0) continue;
    const std::string& name = tensor_name(tensor);
    if (nxgraph.has_node(name) && nxgraph.node(name).op() == ops::kConstant) continue;
    named += (named.empty() ? "'" : ", '") + name + "'";
  }
  return named.empty() ? "it reads only constants" : "it reads " + named;
}

namespace {

// The tensors whose values the model computes when it runs: those its
// inputs reach through any operator but SHAPE, whose result is known at
// import. Operators are stored in execution order, so one pass finds them.
std::set<std::string> computed_when_run(const FlatgraphLoader& loader) {
  std::set<std::string> computed(loader.input_names.begin(), loader.input_names.end());
  computed.insert(loader.trim_input_names.begin(), loader.trim_input_names.end());
  for (std::size_t o = 0; o < loader.operator_count(); ++o) {
    const tflite::Operator& op = loader.operator_at(static_cast<std::int64_t>(o));
    if (loader.builtin_name(op) == "SHAPE") continue;
    bool reads = false;
    for (std::size_t k = 0; k < loader.input_count(op) && !reads; ++k) {
      const std::int32_t index = loader.input_tensor(op, k);
      reads = index >= 0 && computed.count(loader.tensor_name(index)) > 0;
    }
    if (!reads) continue;
    for (std::size_t j = 0; j < loader.output_count(op); ++j)
      computed.insert(loader.tensor_name(loader.output_tensor(op, j)));
  }
  return computed;
}

// The reason a comparison or selection that folds constants only cannot
// convert, or nothing when it will: its operands are constants, it is
// part of selu, or it computes a lookup's indices (the lookup's refusal
// tells why).
std::optional<std::string> folding_only_blocker(const FlatgraphLoader& loader,
                                                const tflite::Operator& op,
                                                const std::set<std::string>& computed) {
  static const std::set<std::string, std::less<>> kFoldingOnly{
      "GREATER", "GREATER_EQUAL", "LESS", "LESS_EQUAL", "LOGICAL_AND", "SELECT", "SELECT_V2"};
  const std::string& type = loader.builtin_name(op);
  if (!kFoldingOnly.count(type)) return std::nullopt;
  const auto is_computed = [&](std::size_t k) {
    const std::int32_t index = loader.input_tensor(op, k);
    return index >= 0 && computed.count(loader.tensor_name(index)) > 0;
  };
  bool reads = false;
  for (std::size_t k = 0; k < loader.input_count(op) && !reads; ++k) reads = is_computed(k);
  // A selection by a condition known at import is computed by masks; its
  // handler refuses the choices the masks cannot take.
  const bool known_condition = (type == "SELECT" || type == "SELECT_V2") && !is_computed(0);
  if (!reads || known_condition || flatgraph::selu_form(loader, op) ||
      (type == "GREATER" && flatgraph::read_only_by_selu(loader, op)) ||
      flatgraph::lookup_fed_by(loader, loader.output_tensor(op, 0)))
    return std::nullopt;
  return std::string("its operands are computed when the model runs, and no layer of the model "
                     "file ") +
         flatgraph::computed_operands_work(type);
}

}  // namespace

void FlatgraphLoader::refuse_unsupported_operators() const {
  const std::span<const std::string_view> reported = reported_operators();
  const std::set<std::string> computed = computed_when_run(*this);
  // Only an operator that a model output is computed from stops the
  // import; the others are reported as the import meets them.
  const auto needed = computed_from(import_nxgraph, output_names);
  UnsupportedOperators unsupported;
  for (std::size_t o = 0; o < operator_count(); ++o) {
    const tflite::Operator& op = operator_at(static_cast<std::int64_t>(o));
    bool makes_needed = false;
    for (std::size_t j = 0; j < output_count(op) && !makes_needed; ++j)
      makes_needed = needed.count(tensor_name(output_tensor(op, j))) > 0;
    if (!makes_needed) continue;
    const std::string& first = tensor_name(output_tensor(op, 0));
    if (std::find(trim_input_names.begin(), trim_input_names.end(), first) !=
        trim_input_names.end())
      continue;
    const std::string& type = builtin_name(op);
    if (const std::optional<std::string> reason = folding_only_blocker(*this, op, computed)) {
      unsupported.add(type, first, *reason);
      continue;
    }
    if (handlers().contains(type) &&
        std::find(reported.begin(), reported.end(), type) == reported.end())
      continue;
    std::string named = type;
    const auto* codes = tflite_model->operator_codes();
    const auto* code = codes && op.opcode_index() < codes->size() ? codes->Get(op.opcode_index())
                                                                   : nullptr;
    if (type == "CUSTOM" && code && code->custom_code())
      named += " '" + code->custom_code()->str() + "'";
    unsupported.add(named, first, computed_inputs(op));
  }
  unsupported.refuse(source_label_);
}

}  // namespace bryndal
