// The top of the file: the Model table with its meta resources, and the
// finished buffer. FlatBuffers writes back to front, so the creation order
// below fixes the byte layout.

#include "bryndal/error.h"
#include "bryndal/rt.h"
#include "emitter_internal.h"
#include "run_state.h"

namespace bryndal {
namespace {

using ResourceOffset = flatbuffers::Offset<vynx::Resource>;

using HasWriter = std::function<bool(const std::string&)>;

// Turns a graph name into the layer's position in the model's layer vector. A missing name must
// throw, since 0 is a valid index and would silently point at the first layer; role only words the
// message, and has_writer serves only to explain the failure.
std::uint32_t model_layer_index(const ModelDriver& driver, const LayersMap& layers,
                                const std::string& name, const char* role,
                                const HasWriter& has_writer) {
  auto it = layers.find(name);
  if (it == layers.end())
    raise_lookup_error(std::string("model ") + role + " '" + name + "' has no layer: " +
                           emitter::unwritten_reason(driver, name, has_writer),
                       name);
  return it->second;
}

// The separator goes before every name but the first, so {"a", "b"} with a newline gives "a\nb"
// and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& names, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? separator : "") + names[i];
  return text;
}

ResourceOffset text_resource(BetterBuilder& builder, const std::string& name,
                             const std::string& text) {
  // Both strings must be complete before the table is opened: FlatBuffers cannot build one object
  // inside another.
  const auto meta = builder.CreateString(text);
  const auto resource_name = builder.CreateString(name);
  vynx::ResourceBuilder table(builder);
  table.add_name(resource_name);
  table.add_meta(meta);
  return table.Finish();
}

// "alias_" plus the output's node name, holding its layer index as four
// little-endian bytes: how a reader finds an output by its graph name after
// the layer was renamed.
ResourceOffset alias_resource(BetterBuilder& builder, const std::string& output,
                              std::uint32_t index) {
  const auto name = builder.CreateString("alias_" + output);
  builder.StartVector(4, sizeof(std::uint8_t));
  // The builder fills the buffer downwards, so the highest byte is pushed first to end up last.
  // Index 258 is pushed as 0, 0, 1, 2 and reads 2, 1, 0, 0.
  for (int byte = 3; byte >= 0; --byte)
    builder.PushElement(static_cast<std::uint8_t>(index >> (8 * byte)));
  const auto data = flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(builder.EndVector(4));
  vynx::ResourceBuilder table(builder);
  table.add_name(name);
  table.add_data(data);
  return table.Finish();
}

}  // namespace

// Closes the buffer and hands it over, so this must be the last use of the run's builder, after
// the graph's and the head's layers are in state.layers.
FileBytes BryndalExporter::finish_model(RunState& state) {
  BetterBuilder& builder = state.builder;
  const HasWriter has_writer = [this](const std::string& op) { return bool(find_writer(op)); };
  // The vector keeps the order of state.layers; the indices drawn in RunState::append are
  // positions in it.
  const auto model_layers = builder.CreateVector(state.layers);
  const auto model_name = builder.CreateString(name_);
  const auto model_creator = builder.CreateString("BryndalRT " + rt::version() + " for Python");

  // Stays a null offset when no labels were given, and the field is then left out of the table
  // below. A given but empty list is still written, as a vector of length 0.
  flatbuffers::Offset<flatbuffers::Vector<StringOffset>> labels;
  if (options_.labels) {
    std::vector<StringOffset> strings;
    for (const auto& label : *options_.labels) strings.push_back(builder.CreateString(label));
    labels = builder.CreateVector(strings);
  }

  const auto outputs_meta = text_resource(builder, "outputs", joined(output_names_, "\n"));
  const auto normalization_meta =
      text_resource(builder, "image_normalization", options_.normalization);
  std::vector<ResourceOffset> aliases;
  // One renamed input or output is enough for every graph output to get an alias, including
  // outputs that kept their names.
  if (!state.rename_map.empty()) {
    for (const auto& output : graph_.orig_outputs)
      aliases.push_back(
          alias_resource(builder, output,
                         model_layer_index(graph_, state.layers_map, output, "output", has_writer)));
  }

  // Prepended outputs first and the aliases last, so the vector reads the
  // aliases in reverse output order, then normalisation, then outputs.
  builder.StartVector(aliases.size() + 2, sizeof(flatbuffers::uoffset_t));
  // For outputs a and b the finished vector reads alias_b, alias_a, image_normalization, outputs.
  // The 2 in both counts stands for these two fixed entries and must change with them.
  builder.PushElement(outputs_meta);
  builder.PushElement(normalization_meta);
  for (const auto& alias : aliases) builder.PushElement(alias);
  const auto meta = flatbuffers::Offset<flatbuffers::Vector<ResourceOffset>>(
      builder.EndVector(aliases.size() + 2));

  // Layers are looked up by graph name, not by the name they bear, so renaming does not disturb
  // these lists.
  std::vector<std::uint32_t> input_indices;
  for (const auto& input : graph_.orig_inputs)
    input_indices.push_back(
        model_layer_index(graph_, state.layers_map, input, "input", has_writer));
  const auto inputs = index_vector(builder, input_indices);
  std::vector<std::uint32_t> output_indices;
  for (const auto& output : graph_.orig_outputs)
    output_indices.push_back(
        model_layer_index(graph_, state.layers_map, output, "output", has_writer));
  const auto outputs = index_vector(builder, output_indices);

  // Everything the table refers to has been built by now; from here to Finish only fields may be
  // added.
  vynx::ModelBuilder model(builder);
  model.add_layers(model_layers);
  model.add_name(model_name);
  model.add_creator(model_creator);
  // Count and size are written together or not at all, so a model whose memory was not planned
  // carries neither.
  if (state.block_count) {
    model.add_block_count(*state.block_count);
    model.add_block_size(kBlockSize);
  }
  if (options_.labels) model.add_labels(labels);
  model.add_meta(meta);
  model.add_inputs(inputs);
  model.add_outputs(outputs);
  builder.FinishWithFileIdentifierx(model.Finish(), kFileIdentifier);
  return builder.ReleaseOutput();
}

}  // namespace bryndal
