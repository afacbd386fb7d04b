// Construction: reading and verifying the model, checking the indices the
// import follows, naming tensors and operator codes.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {
namespace {

const std::string kGap17(17, ' ');

std::string multiple_subgraphs_warning() {
  return "WARNING: The Flatgraph Loader does not support" + kGap17 +
         "multiple subgraphs, the first subgraph will be imported";
}

void refuse_oversized_flatbuffer(const std::string& label, std::uint64_t size) {
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE)
    raise_value_error(label + ": a flatbuffer cannot exceed 2 GB (" + std::to_string(size) +
                          " bytes)",
                      label);
}

std::string tensor_label(std::int64_t index, const tflite::Tensor& tensor) {
  const auto* name = tensor.name();
  return "tensor " + std::to_string(index) + " ('" + (name ? name->str() : std::string()) + "')";
}

}  // namespace

const std::map<std::int32_t, DType>& tflite_type_map() {
  static const std::map<std::int32_t, DType> table{
      {0, DType::float32}, {1, DType::float16},   {2, DType::int32}, {3, DType::uint8},
      {4, DType::int64},   {5, DType::string},    {6, DType::boolean}, {7, DType::int16},
      {8, DType::complex64}, {9, DType::int8},    {10, DType::float64}};
  return table;
}

const std::map<std::int32_t, std::string>& activation_map() {
  static const std::map<std::int32_t, std::string> table{
      {0, ops::kNoActivation}, {1, ops::kRelu}, {3, ops::kRelu6}, {4, ops::kTanh}};
  return table;
}

FlatgraphLoader::FlatgraphLoader(ModelInput input_model, std::string input_format,
                                 std::int64_t batch, std::optional<SubgraphNames> subgraph_names,
                                 std::string bytes_label)
    : input_format(std::move(input_format)),
      batch(batch),
      calc_warning_message("WARNING: Calculations are unable to provide" + kGap17 +
                           "output shape, using tensor shape, which may" + kGap17 +
                           "be incorrect in specific cases."),
      fuse_act_warning_message("WARNING: Fused Activation Code %d not supported" + kGap17 +
                               "defaulting to no activation."),
      calc_not_implemented_message("Calculation not implemented for %s"),
      op_not_supported_message("Operation %s not supported") {
  const SubgraphNames requested = subgraph_names.value_or(SubgraphNames{});
  if (!requested.empty() && requested.size() != 2) {
    raise_value_error("subgraph_names must hold two lists (the input names and the output "
                      "names), not " + std::to_string(requested.size()));
  }
  load_model(input_model, std::move(bytes_label));
  if (tflite_model->subgraphs()->size() > 1) print_line(multiple_subgraphs_warning());
  tflite_graph = tflite_model->subgraphs()->Get(0);
  gen_opcode_dict();
  check_subgraph();
  name_tensors();
  if (!requested.empty()) {
    trim_input_names = requested[0];
    trim_output_names = requested[1];
  }
}

void FlatgraphLoader::load_model(const ModelInput& input_model, std::string bytes_label) {
  if (const auto* path = std::get_if<std::string>(&input_model)) {
    source_label_ = "'" + *path + "'";
    // Checked before the read, which would hold the whole file first.
    if (const std::optional<std::uint64_t> size = regular_file_size(*path))
      refuse_oversized_flatbuffer(source_label_, *size);
    // Read once, into a buffer that is not zeroed first, and then viewed in
    // place.
    FileBuffer file = read_file_buffer(*path, "TensorFlow Lite model");
    model_bytes_ = {file.data.get(), file.size};
    model_owner_ = std::move(file.data);
  } else {
    source_label_ = std::move(bytes_label);
    const ModelBytes& given = std::get<ModelBytes>(input_model);
    if (!given) raise_value_error(source_label_ + ": no buffer was given", source_label_);
    model_bytes_ = {given->data(), given->size()};
    model_owner_ = given;
  }
  const std::span<const std::uint8_t> bytes = model_bytes_;
  // A root offset and a vtable offset at the least; the verifier must not be
  // handed a buffer it cannot even index.
  constexpr std::size_t kSmallestModel = 8;
  if (bytes.size() < kSmallestModel) {
    raise_value_error(source_label_ + ": not a TensorFlow Lite model (" +
                          std::to_string(bytes.size()) + " bytes)",
                      source_label_);
  }
  refuse_oversized_flatbuffer(source_label_, bytes.size());
  // Untrusted bytes: every table, vector and string is bounds-checked before
  // any accessor touches it. No file identifier is required, since older
  // converters wrote none.
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!tflite::VerifyModelBuffer(verifier)) {
    raise_value_error(source_label_ +
                          ": not a valid TensorFlow Lite model (the flatbuffer is corrupt or "
                          "truncated)",
                      source_label_);
  }
  tflite_model = tflite::GetModel(bytes.data());
  if (!tflite_model->subgraphs() || tflite_model->subgraphs()->size() == 0)
    raise_value_error(source_label_ + ": the model has no subgraph", source_label_);
}

void FlatgraphLoader::gen_enum_dict(const std::vector<std::pair<std::string, std::int64_t>>& source,
                                    std::map<std::int64_t, std::string>& dest_dict) {
  std::vector<std::pair<std::string, std::int64_t>> sorted = source;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : sorted) {
    if (!name.empty() && name.front() == '_') continue;
    dest_dict[value] = name;
  }
}

void FlatgraphLoader::gen_opcode_dict() {
  std::vector<std::pair<std::string, std::int64_t>> members;
  for (const tflite::BuiltinOperator value : tflite::EnumValuesBuiltinOperator())
    members.emplace_back(tflite::EnumNameBuiltinOperator(value), static_cast<std::int64_t>(value));
  std::map<std::int64_t, std::string> names;
  gen_enum_dict(members, names);

  const auto* codes = tflite_model->operator_codes();
  if (!codes) return;
  for (flatbuffers::uoffset_t i = 0; i < codes->size(); ++i) {
    const tflite::OperatorCode& code = *codes->Get(i);
    // Files written before codes outgrew a byte hold the code only in the old
    // field (the new one reads ADD); newer files put a placeholder in the old
    // field for codes above 127. The larger of the two is the real code.
    const std::int64_t builtin = std::max<std::int64_t>(
        code.deprecated_builtin_code(), static_cast<std::int64_t>(code.builtin_code()));
    const auto found = names.find(builtin);
    // A code newer than our schema keeps its number as its name; no handler
    // has that name, so its operators reach import_unknown.
    opcode_dict[i] = found != names.end() ? found->second : std::to_string(builtin);
  }
}

void FlatgraphLoader::check_subgraph() const {
  const std::int64_t tensors = static_cast<std::int64_t>(tensor_count());
  const auto check_tensor_index = [&](std::int64_t index, const std::string& where) {
    if (index < 0 || index >= tensors) {
      raise_value_error(source_label_ + ": " + where + " refers to tensor " +
                            std::to_string(index) + ", but the subgraph has " +
                            std::to_string(tensors) + " tensors",
                        where);
    }
  };
  const auto check_list = [&](const flatbuffers::Vector<std::int32_t>* list,
                              const std::string& what) {
    if (!list) return;
    for (flatbuffers::uoffset_t k = 0; k < list->size(); ++k)
      check_tensor_index(list->Get(k), what + " " + std::to_string(k));
  };
  check_list(tflite_graph->inputs(), "subgraph input");
  check_list(tflite_graph->outputs(), "subgraph output");

  const auto* buffers = tflite_model->buffers();
  const std::uint32_t buffer_count = buffers ? buffers->size() : 0;
  for (std::int64_t t = 0; t < tensors; ++t) {
    const tflite::Tensor& tensor = tensor_at(t);
    // Buffer 0 is the empty sentinel; a model without a buffer table may
    // still name it.
    if (tensor.buffer() != 0 && tensor.buffer() >= buffer_count) {
      raise_value_error(source_label_ + ": " + tensor_label(t, tensor) + " refers to buffer " +
                            std::to_string(tensor.buffer()) + ", but the model has " +
                            std::to_string(buffer_count) + " buffers",
                        tensor_label(t, tensor));
    }
    // Every shape the handlers compute starts from these; bounded here, their
    // sums and products cannot overflow.
    if (const auto problem = declared_shape_problem(tensor_shape(t))) {
      raise_value_error(source_label_ + ": " + tensor_label(t, tensor) + " has the shape " +
                            shape_to_string(tensor_shape(t)) + ": " + *problem,
                        tensor_label(t, tensor));
    }
  }

  for (std::size_t o = 0; o < operator_count(); ++o) {
    const tflite::Operator& op = operator_at(static_cast<std::int64_t>(o));
    const std::string label = "operator " + std::to_string(o);
    if (!opcode_dict.count(op.opcode_index())) {
      raise_value_error(source_label_ + ": " + label + " refers to operator code " +
                            std::to_string(op.opcode_index()) + ", but the model has " +
                            std::to_string(opcode_dict.size()),
                        label);
    }
    const std::string named = label + " (" + opcode_dict.at(op.opcode_index()) + ")";
    if (const auto* inputs = op.inputs()) {
      for (flatbuffers::uoffset_t k = 0; k < inputs->size(); ++k) {
        // -1 marks an omitted optional input.
        if (inputs->Get(k) != -1)
          check_tensor_index(inputs->Get(k), named + " input " + std::to_string(k));
      }
    }
    check_list(op.outputs(), named + " output");
  }
}

void FlatgraphLoader::name_tensors() {
  // Tensors sharing a name would share one node, and an operator output named
  // like a constant would silently become that constant. The first tensor
  // keeps the name; a later one gets a free generated name.
  std::set<std::string> taken;
  for (std::size_t t = 0; t < tensor_count(); ++t) {
    const auto* name = tensor_at(static_cast<std::int64_t>(t)).name();
    if (name) taken.insert(name->str());
  }
  std::set<std::string> assigned;
  std::vector<std::size_t> unnamed;
  tensor_names_.clear();
  for (std::size_t t = 0; t < tensor_count(); ++t) {
    const std::int64_t index = static_cast<std::int64_t>(t);
    const auto* stored = tensor_at(index).name();
    const std::string name = stored ? stored->str() : std::string();
    if (!flatgraph::is_valid_utf8(name)) {
      raise_value_error(source_label_ + ": the name of tensor " + std::to_string(t) +
                            " is not valid UTF-8",
                        "tensor " + std::to_string(t));
    }
    if (!name.empty() && assigned.insert(name).second) {
      tensor_names_.push_back(name);
      continue;
    }
    std::string fresh = (name.empty() ? std::string("tensor") : name) + "_bd_" + std::to_string(t);
    while (taken.count(fresh) || assigned.count(fresh)) fresh += "_";
    assigned.insert(fresh);
    if (name.empty()) {
      unnamed.push_back(t);
    } else {
      print_warning("Tensor " + std::to_string(t) + " is named " + name +
                    " like an earlier tensor; it is imported as " + fresh);
    }
    tensor_names_.push_back(std::move(fresh));
  }
  // Some converters leave every activation unnamed: one line for all of them.
  if (unnamed.size() == 1) {
    print_warning("Tensor " + std::to_string(unnamed.front()) +
                  " has no name; it is imported as " + tensor_names_[unnamed.front()]);
  } else if (!unnamed.empty()) {
    print_warning(std::to_string(unnamed.size()) +
                  " tensors have no name; each is imported as tensor_bd_ followed by its index");
  }
}

}  // namespace bryndal
