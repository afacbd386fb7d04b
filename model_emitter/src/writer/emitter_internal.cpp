/*
 * Narrows the graph's 64-bit values to the widths the file stores, looks up shapes and stored
 * tensors by node name, and writes the barest form of layer. Input that fails is reported as an
 * error naming the node or value concerned. The vector and table writers finish their range checks
 * before they open anything in the builder, so a refused value never leaves a half-built object
 * behind.
 */
#include <limits>

#include "bryndal/error.h"
#include "emitter_internal.h"

namespace bryndal {
namespace emitter {
namespace {

// The bounds are compared as int64, so T must be a type whose limits fit there: int16, int32 and
// uint32 do, while the maximum of uint64 would turn into -1 and refuse every value. For int16,
// 32767 passes and 32768 raises.
template <class T>
T checked(std::int64_t value, const std::string& what, const std::string& subject,
          const char* type_name) {
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    raise_value_error(what + " of '" + subject + "' is " + std::to_string(value) +
                          ", outside the " + type_name + " range [" +
                          std::to_string(std::numeric_limits<T>::min()) + ", " +
                          std::to_string(std::numeric_limits<T>::max()) + "]",
                      subject);
  }
  return static_cast<T>(value);
}

// Dict is deduced as const or not, so one body serves both stored_value overloads. The result
// refers to the entry itself, so a change made through the non-const form changes tensor_dict.
template <class Dict>
auto& stored_entry(Dict& tensor_dict, const std::string& name) {
  auto it = tensor_dict.find(name);
  if (it == tensor_dict.end())
    raise_lookup_error("node '" + name + "' has no stored value in tensor_dict", name);
  return it->second;
}

}  // namespace

std::int16_t checked_int16(std::int64_t value, const std::string& what, const std::string& subject) {
  return checked<std::int16_t>(value, what, subject, "int16");
}

std::int32_t checked_int32(std::int64_t value, const std::string& what, const std::string& subject) {
  return checked<std::int32_t>(value, what, subject, "int32");
}

std::uint32_t checked_uint32(std::int64_t value, const std::string& what,
                             const std::string& subject) {
  return checked<std::uint32_t>(value, what, subject, "uint32");
}

ShapeOffset int32_vector(BetterBuilder& builder, const Ints& values, const std::string& what,
                         const std::string& subject) {
  // All values are narrowed before StartVector, because an error thrown between StartVector and
  // EndVector would leave the builder with an open vector.
  std::vector<std::int32_t> narrow;
  narrow.reserve(values.size());
  for (std::int64_t value : values) narrow.push_back(checked_int32(value, what, subject));
  builder.StartVector(narrow.size(), sizeof(std::int32_t));
  // The buffer grows towards lower addresses: 2, 3, 4 is pushed as 4, 3, 2 and reads back as 2, 3,
  // 4.
  for (auto it = narrow.rbegin(); it != narrow.rend(); ++it) builder.PushElement(*it);
  return ShapeOffset(builder.EndVector(narrow.size()));
}

const Ints& required_output_shape(const std::string& name, const NodeAttributes& node) {
  if (!node.has("output_shape"))
    raise_lookup_error("node '" + name + "' has no output_shape", name);
  return node.output_shape();
}

Tensor& stored_value(ModelDriver& driver, const std::string& name) {
  return stored_entry(driver.tensor_dict, name);
}

const Tensor& stored_value(const ModelDriver& driver, const std::string& name) {
  return stored_entry(driver.tensor_dict, name);
}

// The tests must keep this order, since each one makes the next lookup valid. What is left at the
// end is a node whose operation has a writer, so only the writing order can explain the absence.
std::string unwritten_reason(const ModelDriver& driver, const std::string& name,
                             const std::function<bool(const std::string&)>& has_writer) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!graph.has_node(name)) return "no node of the graph bears that name";
  const NodeAttributes& node = graph.node(name);
  if (!node.has("op")) return "its node has no operation";
  const std::string op = node.op();
  if (!has_writer(op))
    return "its operation, " + op + ", has no layer writer, so the node was skipped as unsupported";
  return "its " + op + " node was not written before it was needed";
}

}  // namespace emitter

LayerOffset emitter::plain_layer(BetterBuilder& builder, vynx::Op type, StringOffset name_offset,
                                 ShapeOffset shape, IndexVectorOffset inputs,
                                 const std::string& name, const NodeAttributes& node) {
  // The block is checked before the table opens, and a node without one gets no block field. The
  // name, shape and inputs must already be finished objects, as FlatBuffers cannot build them
  // inside an open table.
  std::optional<std::uint32_t> block;
  if (node.has("block")) block = emitter::checked_uint32(node.integer("block"), "block", name);
  vynx::LayerBuilder table(builder);
  table.add_type(type);
  table.add_name(name_offset);
  table.add_shape(shape);
  table.add_inputs(inputs);
  if (block) table.add_block(*block);
  return table.Finish();
}

}  // namespace bryndal
