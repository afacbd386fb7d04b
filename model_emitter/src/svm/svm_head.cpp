// The SVM classifier head. Its parameters come from files written outside the
// converter, so every size is checked against the counts in "kld.json" before
// a value is read, and the whole directory is read before the first layer is
// written.

#include "svm_head.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "bryndal/error.h"
#include "bryndal/model_input.h"
#include "emitter_internal.h"

namespace bryndal::emitter {
namespace {

// Extents reach the file as int32; a count beyond that could not be written.
constexpr std::int64_t kMaxSvmCount = std::numeric_limits<std::int32_t>::max();

// The largest uintmax_t stands for "size unknown" and skips the size check; read_svm_counts passes
// it because the length of the JSON text cannot be predicted. With a real expectation, a file of
// the wrong size is refused before its bytes are loaded. A failed size query is not reported here,
// and the read below goes ahead.
std::vector<std::uint8_t> read_svm_file(const std::string& path, std::uintmax_t expected_bytes) {
  std::error_code error;
  if (expected_bytes != std::numeric_limits<std::uintmax_t>::max()) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size != expected_bytes)
      raise_value_error("SVM parameter file '" + path + "' holds " + std::to_string(size) +
                            " bytes; its shape needs " + std::to_string(expected_bytes),
                        path);
  }
  return read_file_bytes(path, "SVM parameter file");
}

// A count of "kld.json": a JSON integer (3, not 3.0 or "3") of at least
// `minimum`. Smaller counts would give empty or negative shapes.
std::int64_t svm_count(const nlohmann::json& json, const char* key, std::int64_t minimum,
                       const std::string& path) {
  const auto it = json.find(key);
  if (it == json.end())
    raise_lookup_error("SVM parameters '" + path + "' have no member \"" + key + "\"", path);
  if (!it->is_number_integer())
    raise_value_error("SVM parameters '" + path + "': \"" + key + "\" must be an integer, not " +
                          it->dump(),
                      path);
  // The parser stores non-negative integers as unsigned, and one above the int64 range would
  // change its value in the conversion below. It is therefore compared unsigned first and replaced
  // by kMaxSvmCount + 1, which fails the range test, while the message still prints the original
  // number through dump().
  const bool too_large = it->is_number_unsigned() && it->get<std::uint64_t>() >
                                                         static_cast<std::uint64_t>(kMaxSvmCount);
  const std::int64_t value = too_large ? kMaxSvmCount + 1 : it->get<std::int64_t>();
  if (value < minimum || value > kMaxSvmCount)
    raise_value_error("SVM parameters '" + path + "': \"" + key + "\" is " + it->dump() +
                          "; it must be between " + std::to_string(minimum) + " and " +
                          std::to_string(kMaxSvmCount),
                      path);
  return value;
}

nlohmann::json read_svm_counts(const std::string& path) {
  const std::vector<std::uint8_t> text =
      read_svm_file(path, std::numeric_limits<std::uintmax_t>::max());
  // The final false turns parse exceptions off: malformed text comes back as a discarded value, so
  // the error raised here can name the file.
  nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded())
    raise_value_error("SVM parameters '" + path + "' are not valid JSON", path);
  if (!json.is_object())
    raise_value_error("SVM parameters '" + path + "' must be a JSON object", path);
  return json;
}

// float32 values, little-endian, row-major, exactly as many as the shape has.
Tensor read_svm_parameter(const std::string& path, const Shape& shape) {
  const std::int64_t count = shape_size(shape);
  // Guards the count * 4 below against overflow. K, L and D each fit int32, so the product of two
  // is below 2^62, but four times that may not fit int64.
  if (count > std::numeric_limits<std::int64_t>::max() / 4)
    raise_value_error("SVM parameter file '" + path + "': shape " + shape_to_string(shape) +
                          " is too large",
                      path);
  const std::vector<std::uint8_t> bytes =
      read_svm_file(path, static_cast<std::uintmax_t>(count) * 4);
  // The size was checked before the read; a file that changed since is
  // caught here rather than read short.
  if (bytes.size() != static_cast<std::size_t>(count) * 4)
    raise_value_error("SVM parameter file '" + path + "' holds " + std::to_string(bytes.size()) +
                          " bytes; its shape needs " + std::to_string(count * 4),
                      path);
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint8_t* p = bytes.data() + 4 * i;
    // Building the word by shifts gives the same result on any host byte order. The bytes 00 00 80
    // 3F become 0x3F800000, which is 1.0f.
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) |
                               static_cast<std::uint32_t>(p[1]) << 8 |
                               static_cast<std::uint32_t>(p[2]) << 16 |
                               static_cast<std::uint32_t>(p[3]) << 24;
    // memcpy moves the bit pattern unchanged; a cast would convert the integer's numeric value
    // instead.
    std::memcpy(&values[i], &bits, sizeof bits);
  }
  return Tensor::from_vector<float>(std::move(values), shape);
}

// The `op` text stored here is turned back into the file's enum by computing_op when the layer is
// written, so the two must use the same spellings.
NodeAttributes computing_record(const char* op, Shape shape) {
  return {{"op", std::string(op)}, {"output_shape", std::move(shape)}};
}

ShapeOffset svm_shape_vector(BetterBuilder& builder, const Shape& shape, const std::string& name) {
  return int32_vector(builder, shape, "dimension", name);
}

// Any text other than the first two yields svm_soft_probability. That holds because read_svm_head
// creates just three ops; a further op needs its own test here, or it would be written as the
// probability layer.
vynx::Op computing_op(const std::string& op) {
  if (op == "svm_update_kernel") return vynx::Op::svm_update_kernel;
  if (op == "svm_decision_stats") return vynx::Op::svm_decision_stats;
  return vynx::Op::svm_soft_probability;
}

}  // namespace

SvmHead read_svm_head(const std::string& directory) {
  if (directory.empty()) raise_value_error("the SVM parameter directory is empty");
  // Plain concatenation: the directory is the caller's own option.
  const std::string prefix = directory.back() == '/' ? directory : directory + "/";
  const std::string counts_path = prefix + "kld.json";
  const nlohmann::json counts = read_svm_counts(counts_path);

  SvmHead head;
  // K starts at 2 because a single class gives no pairs, which would leave "a", "b" and "rho" with
  // empty shapes.
  head.classes = svm_count(counts, "K", 2, counts_path);
  head.support_vectors = svm_count(counts, "L", 1, counts_path);
  head.features = svm_count(counts, "D", 1, counts_path);
  const std::int64_t k = head.classes;
  const std::int64_t l = head.support_vectors;
  // One pair for every two distinct classes: K = 4 gives 3 * 4 / 2 = 6. The product fits int64 for
  // each K that svm_count accepts, but the result can exceed int32: K = 65536 gives 2147450880 and
  // passes, K = 65537 gives 2147516416 and is refused.
  const std::int64_t pairs = (k - 1) * k / 2;
  if (pairs > kMaxSvmCount)
    raise_value_error("SVM parameters '" + counts_path + "': \"K\" gives " +
                          std::to_string(pairs) + " class pairs, too many for the file",
                      counts_path);

  // Each key names both the file and the layer: "rho" is read from rho.bin and becomes svm_rho.
  // The order here is the order the layers are written in. With K = 3, L = 10 and D = 4, alpha is
  // 2 x 10 and takes 80 bytes, and sv is 10 x 4 and takes 160.
  const std::pair<const char*, Shape> parameters[] = {
      {"alpha", {k - 1, l}}, {"a", {pairs, 1}},  {"b", {pairs, 1}},    {"sv", {l, head.features}},
      {"nsv", {k, 1}},       {"rho", {pairs, 1}}, {"label", {k, 1}}};
  for (const auto& [key, shape] : parameters)
    head.constants.emplace_back(std::string("svm_") + key,
                                read_svm_parameter(prefix + key + ".bin", shape));

  // The order matters: write_svm_head and SvmPlanningNodes pair these entries with their operands
  // by position.
  head.computing.emplace_back("svm_kernel", computing_record("svm_update_kernel", {k, l}));
  head.computing.emplace_back("svm_decision", computing_record("svm_decision_stats", {pairs, 1}));
  head.computing.emplace_back("svm_output", computing_record("svm_soft_probability", {k, 1}));
  return head;
}

// This list is kept apart from the names built in read_svm_head and must change with them:
// require_free_svm_names tests these names alone, so one left out would escape the collision
// check.
std::vector<std::string> svm_layer_names() {
  return {"svm_alpha", "svm_a",     "svm_b",        "svm_sv",    "svm_nsv",
          "svm_rho",   "svm_label", "svm_kernel", "svm_decision", "svm_output"};
}

void write_svm_head(BetterBuilder& builder, const SvmHead& head, std::uint32_t head_input,
                    LayersMap& layers_map, std::vector<LayerOffset>& layers) {
  // A layer's index is its position in `layers`, so the push comes first. The map assignment
  // replaces an entry of the same name, which is why the names are checked as free beforehand.
  const auto append = [&](const std::string& name, LayerOffset layer) {
    layers.push_back(layer);
    layers_map[name] = static_cast<std::uint32_t>(layers.size() - 1);
  };

  for (const auto& [name, values] : head.constants) {
    // The name, shape and params are finished before LayerBuilder opens its table, since a
    // FlatBuffers builder cannot create other objects inside an open table.
    const auto name_offset = builder.CreateString(name);
    const auto shape = svm_shape_vector(builder, values.shape(), name);
    const auto data = BryndalExporter::export_tensor(builder, "data", std::nullopt, values);
    const auto params = BryndalExporter::layer_params(builder, {data});
    vynx::LayerBuilder table(builder);
    table.add_type(vynx::Op::constant);
    table.add_name(name_offset);
    table.add_shape(shape);
    table.add_params(params);
    append(name, table.Finish());
  }

  // Each computing layer reads the one before it, then two constants.
  const std::pair<std::string, std::string> constant_inputs[] = {
      {"svm_sv", "svm_nsv"}, {"svm_alpha", "svm_rho"}, {"svm_a", "svm_b"}};
  std::uint32_t first_input = head_input;
  // After 12 network layers, the constants take indices 12 to 18 and the computing layers 19 to
  // 21. The kernel then reads {head_input, 15, 16}, the decision {19, 12, 17} and the output {20,
  // 13, 14}. The constants must already be in layers_map, so their loop runs first.
  for (std::size_t i = 0; i < head.computing.size(); ++i) {
    const auto& [name, record] = head.computing[i];
    const auto name_offset = builder.CreateString(name);
    const auto shape = svm_shape_vector(builder, record.output_shape(), name);
    const auto inputs = BryndalExporter::index_vector(
        builder, {first_input, layers_map.at(constant_inputs[i].first),
                  layers_map.at(constant_inputs[i].second)});
    // The whole record is passed on, so a block stored in it by SvmPlanningNodes::take_blocks
    // reaches plain_layer.
    append(name, plain_layer(builder, computing_op(record.op()), name_offset, shape, inputs, name,
                             record));
    first_input = layers_map.at(name);
  }
}

}  // namespace bryndal::emitter

namespace bryndal {

// The result refers into graph.orig_outputs and stays valid only while that list is unchanged.
const std::string& emitter::svm_input_node(const ModelDriver& graph) {
  if (graph.orig_outputs.size() != 1)
    raise_value_error("the SVM classifier head needs a model with exactly one output; this one has " +
                      std::to_string(graph.orig_outputs.size()));
  return graph.orig_outputs.front();
}

void emitter::require_svm_features(const ModelDriver& graph, const SvmHead& head) {
  const std::string& output = svm_input_node(graph);
  // An output without a node fails where the head looks for its layer.
  if (!graph.qz_nx_graph.has_node(output)) return;
  // A missing output_shape and one that does not hold Ints both leave `shape` null, and count as
  // open.
  const Value* recorded = graph.qz_nx_graph.node(output).find("output_shape");
  const auto* shape = recorded ? std::get_if<Ints>(recorded) : nullptr;
  // Counted up to one past the largest D, so that no product overflows.
  bool open = !shape;
  std::int64_t count = 1;
  // The extents are multiplied together, so {1, 4, 8} holds 32 values and matches D = 32. An empty
  // shape leaves the count at 1. Both factors are capped at 2^31, which keeps each product within
  // 2^62.
  for (const std::int64_t extent : shape ? *shape : Ints{}) {
    if (extent <= 0) open = true;
    else count = std::min(count * std::min(extent, kMaxSvmCount + 1), kMaxSvmCount + 1);
  }
  if (!open && count == head.features) return;
  // A capped count is no longer the true number, so the message says "more than" in that case.
  const std::string held = open                    ? "an open number of"
                           : count > kMaxSvmCount ? "more than " + std::to_string(kMaxSvmCount)
                                                  : std::to_string(count);
  raise_value_error("the SVM classifier head reads D = " + std::to_string(head.features) +
                        " values from model output '" + output + "', which holds " + held +
                        " (shape " + (shape ? shape_to_string(*shape) : std::string("none")) + ")",
                    output);
}

// An output without a node passes require_svm_features and is reported here, with the reason its
// layer is missing.
std::uint32_t emitter::svm_head_input(const ModelDriver& graph, const LayersMap& layers_map,
                                      const std::function<bool(const std::string&)>& has_writer) {
  const std::string& output = svm_input_node(graph);
  const auto it = layers_map.find(output);
  if (it == layers_map.end())
    raise_lookup_error("the SVM classifier head reads model output '" + output +
                           "', which has no layer: " + unwritten_reason(graph, output, has_writer),
                       output);
  return it->second;
}

// The caller supplies the lookup, so the same check serves the planning graph's nodes and the
// exporter's layers_map.
void emitter::require_free_svm_names(const std::function<bool(const std::string&)>& name_taken) {
  for (const std::string& name : svm_layer_names())
    if (name_taken(name))
      raise_value_error("the SVM classifier head cannot add layer '" + name +
                            "': a layer of the model already bears that name",
                        name);
}

void BryndalExporter::export_svm(BetterBuilder& builder, ModelDriver& graph,
                                 LayersMap& layers_map, std::vector<LayerOffset>& layers,
                                 const std::string& svm) {
  // Within run the head was read, and checked whole, before the network's
  // layers were written: those are the layers written here.
  std::optional<emitter::SvmHead> read;
  // The head kept by run is used only when `svm` is the directory named in the options; otherwise
  // the directory is read now into `read`, which outlives the pointer's use.
  const emitter::SvmHead* head = run_svm_head_;
  if (!head || !options_.svm || svm != *options_.svm)
    head = &read.emplace(emitter::read_svm_head(svm));
  emitter::require_svm_features(graph, *head);
  emitter::require_free_svm_names(
      [&](const std::string& name) { return layers_map.count(name) > 0; });
  // Only tells whether a writer exists for an op; the writer itself is not called.
  const auto has_writer = [this](const std::string& op) { return bool(find_writer(op)); };
  // svm_head_input is evaluated as an argument, so its error too is raised before write_svm_head
  // adds a layer.
  emitter::write_svm_head(builder, *head, emitter::svm_head_input(graph, layers_map, has_writer),
                          layers_map, layers);
}

}  // namespace bryndal
