// Handlers of the IR operations that join, pad or reshape tensors:
// Concat, Pad, Pack, ExpandDims, and Reshape with the Dropout and Flatten
// layers that become reshapes at inference.

#include <cmath>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::attr_of;
using irgraph::node_label;
using irgraph::raise_shape_error;

namespace {

// Each handler turns one IR node into reshape, concat or pad records in nxgraph, with the output
// shape worked out or checked on the way. They share one path: fetch the producers with
// get_node_from_graph, resolve their names with gen_name, check ranks and extents, then call
// add_node_reading with the new record and the names it reads. The checks come before a handler
// adds any record of its own. Concat and Pack take all their inputs through resolve_all, while the
// other handlers address inputs by the slot constants below. Dropout and Flatten have no logic
// beyond the reshape handler.
constexpr std::size_t kShapeInput = 0;
constexpr std::size_t kPadAmounts = 1;
constexpr std::size_t kExpandAxis = 1;
// Pack gives inputs below this rank a new axis; from it on, the inputs are
// joined along an axis they have.
constexpr std::size_t kPackFoldRank = 4;

// The graph names of every input, each producer fetched first.
std::vector<std::string> resolve_all(IrgraphLoader& loader, const ir::NodeDef& dnn_node,
                                     std::vector<const NodeAttributes*>& records) {
  std::vector<std::string> names;
  for (int i = 0; i < dnn_node.input_size(); ++i) {
    // The record and the name are pushed in step, so records[i] and names[i] describe the same
    // input. Pointers are kept while later inputs are fetched, so a record must stay at its
    // address when further nodes join the graph.
    records.push_back(&loader.get_node_from_graph(dnn_node, static_cast<std::size_t>(i)));
    names.push_back(loader.gen_name(dnn_node.input(i)));
  }
  return names;
}

// Order and repeats are kept, because the order of the references is the order in which the values
// are joined.
NodeRefs refs_of(const std::vector<std::string>& names) {
  NodeRefs refs;
  for (const auto& name : names) refs.push_back(NodeRef{name});
  return refs;
}

// The failed check of a concatenation's inputs, or nothing.
std::optional<std::string> concat_mismatch(const std::vector<const NodeAttributes*>& records,
                                           std::int64_t axis) {
  // The first input is the reference for all the others, so records must not be empty; both
  // callers of resolve_all refuse a node without inputs beforehand.
  const Ints& first = records.front()->output_shape();
  for (std::size_t d = 0; d < first.size(); ++d) {
    // Extents along the joined axis may differ: with axis 1, {2, 3} and {2, 5} pass.
    if (static_cast<std::int64_t>(d) == axis) continue;
    for (const NodeAttributes* record : records) {
      const Ints& shape = record->output_shape();
      // This must come before shape[d] is read, since a shorter shape has no entry there.
      if (shape.size() <= d) return "The rank of values[i] must all be the same";
      if (shape[d] != first[d])
        return "The shapes of values[i] for all dimensions other than axis must be the same";
    }
  }
  // The loop above misses an input of higher rank, and one that lacks just the skipped axis. With
  // first {2, 3} and axis 1, an input {2} matches at dimension 0 and dimension 1 is never looked
  // at, so only this pass refuses it.
  for (const NodeAttributes* record : records)
    if (record->output_shape().size() != first.size())
      return "The rank of values[i] must all be the same";
  return std::nullopt;
}

}  // namespace

// Joins inputs along an axis they already have. The output shape is taken from get_output_shape
// rather than summed from the inputs; concat_mismatch compares the remaining dimensions.
void IrgraphLoader::import_Concat(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  if (dnn_node.input_size() == 0)
    raise_value_error(node_label(node_name) + ": a concatenation needs at least one input",
                      node_name);
  std::vector<const NodeAttributes*> records;
  const std::vector<std::string> names = resolve_all(*this, dnn_node, records);
  // A negative axis counts from the end, as the frameworks that write it mean.
  const auto rank = static_cast<std::int64_t>(records.front()->output_shape().size());
  std::int64_t axis = attr_of(dnn_node, "axis").i();
  // For rank 4, -1 becomes 3, while -5 becomes -1 and is refused below. Inputs of rank 0 have no
  // axis to join, so every value fails the range test. The message reads the attribute again to
  // show the value as written.
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank)
    raise_shape_error(*this, node_name, names,
                      "axis " + std::to_string(attr_of(dnn_node, "axis").i()) +
                          " is out of range for inputs of rank " + std::to_string(rank));
  if (const auto mismatch = concat_mismatch(records, axis))
    raise_shape_error(*this, node_name, names, *mismatch);

  add_node_reading(nxgraph, node_name,
                   NodeAttributes{{"op", std::string(ops::kConcat)},
                                  {"axis", axis},
                                  {"values", refs_of(names)},
                                  {"output_shape", get_output_shape(dnn_node, 0)}},
                   names);
}

// Computes the padded shape from a constant table of amounts. The new node reads both the input
// and that table, so the constant keeps a reader in the graph.
void IrgraphLoader::import_Pad(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const NodeAttributes& input = get_node_from_graph(dnn_node, kShapeInput);
  const std::string input_name = gen_name(dnn_node.input(kShapeInput));
  const NodeAttributes& amounts = get_node_from_graph(dnn_node, kPadAmounts);
  const std::string amounts_name = gen_name(dnn_node.input(kPadAmounts));

  // The pad layer fills with one constant value; a reflecting or symmetric
  // pad would silently compute something else.
  const std::string& mode = attr_of(dnn_node, "mode").s();
  // An empty mode is accepted as constant padding, and the comparison ignores case.
  if (!mode.empty() && irgraph::lower_case(mode) != "constant")
    raise_value_error(node_label(node_name) + ": pad mode '" + mode +
                          "' is not supported; only constant padding can be converted",
                      node_name);
  const double fill = attr_of(dnn_node, "constant_values").f();

  if (!amounts.has("np_tensor"))
    raise_value_error(
        node_label(node_name) + ": its paddings '" + amounts_name + "' are not a constant",
        node_name);
  const Tensor& table = amounts.tensor("np_tensor");
  // The second extent must be 2 because the loop below reads the flattened table in pairs, with
  // values[2 * d] before dimension d and values[2 * d + 1] after it.
  if (table.rank() != 2 || table.shape()[1] != 2)
    raise_value_error(node_label(node_name) + ": paddings of shape " +
                          shape_to_string(table.shape()) +
                          " should hold one [before, after] pair per dimension",
                      node_name);
  const std::vector<std::int64_t> values = table.as_int64s();
  const auto rows = static_cast<std::size_t>(table.shape()[0]);
  Ints output_shape = input.output_shape();
  // One row per dimension is required before the loop, which indexes output_shape by row.
  if (rows != output_shape.size())
    raise_shape_error(*this, node_name, {input_name, amounts_name},
                      "Dimensions of padding and input do not match");

  // head and tail hold one entry per dimension, so 2-D and 3-D tensors pad
  // as 4-D ones do.
  Ints head;
  Ints tail;
  const std::string label = node_label(node_name);
  const SizeSite site{label, node_name};
  for (std::size_t d = 0; d < rows; ++d) {
    head.push_back(values[2 * d]);
    tail.push_back(values[2 * d + 1]);
    // The two amounts are added in separate checked steps: an extent of 5 with the pair [1, 2]
    // becomes 6, then 8.
    const std::int64_t before =
        checked_sum(output_shape[d], values[2 * d], "the padded extent", site);
    output_shape[d] = checked_sum(before, values[2 * d + 1], "the padded extent", site);
  }
  // The layers of an IR model compute in float32.
  check_output_size(output_shape, DType::float32, label, node_name);
  // A whole-number fill is stored as an integer and any other as a double, so 1.0 becomes 1 and
  // 0.5 stays 0.5.
  Value fill_value =
      fill == std::trunc(fill) ? Value(static_cast<std::int64_t>(fill)) : Value(fill);
  add_node_reading(nxgraph, node_name, NodeAttributes{{"op", std::string(ops::kPad)},
                                                      {"input", NodeRef{input_name}},
                                                      {"padding", table},
                                                      {"head", head},
                                                      {"tail", tail},
                                                      {"value", fill_value},
                                                      {"output_shape", output_shape}},
                   {input_name, amounts_name});
}

// Stacks the inputs with a concat in both cases. Below kPackFoldRank each input first gets a
// reshape that adds an axis of size 1; from that rank on, the inputs are joined directly and the
// output keeps their rank.
void IrgraphLoader::import_Pack(const ir::NodeDef& dnn_node) {
  const std::string node_name = gen_name(dnn_node.name());
  if (dnn_node.input_size() == 0)
    raise_value_error(node_label(node_name) + ": a pack needs at least one input", node_name);
  std::vector<const NodeAttributes*> records;
  const std::vector<std::string> names = resolve_all(*this, dnn_node, records);
  const auto count = static_cast<std::int64_t>(names.size());
  const std::int64_t declared = attr_of(dnn_node, "N").i();
  // An N of 0 is not compared, so the number of inputs alone decides.
  if (declared != 0 && declared != count)
    raise_value_error(node_label(node_name) + ": N is " + std::to_string(declared) + " but " +
                          std::to_string(count) + " inputs are packed",
                      node_name);

  const Ints& first = records.front()->output_shape();
  for (const NodeAttributes* record : records) {
    const std::size_t a = record->output_shape().size();
    const std::size_t b = first.size();
    // A scalar packs like a one-element vector.
    if (a != b && !(std::min(a, b) == 0 && std::max(a, b) == 1))
      raise_shape_error(*this, node_name, names, "The rank of values[i] must all be the same");
  }
  const auto rank = static_cast<std::int64_t>(first.size());
  const bool fold = first.size() >= kPackFoldRank;
  // A negative axis counts from the end of the stacked shape, or of the
  // inputs' own shape when the pack folds into an axis they have.
  const std::int64_t positions = fold ? rank : rank + 1;
  // Inputs of rank 2 have three positions, so -1 becomes 2, a new last axis. Inputs of rank 4 have
  // four, so -1 becomes 3, the last axis they already have.
  std::int64_t axis = attr_of(dnn_node, "axis").i();
  if (axis < 0) axis += positions;
  if (axis < 0 || axis >= positions)
    raise_shape_error(*this, node_name, names, "Invalid axis for pack");

  // Scalars start from {1}, so three of them are reshaped to {1, 1} and packed to {3, 1}.
  Ints unit_shape = first.empty() ? Ints{1} : first;
  Ints output_shape;
  std::vector<std::string> operands;
  if (fold) {
    output_shape = first;
    const std::string label = node_label(node_name);
    // Two inputs of {1, 8, 8, 3} folded along axis 3 give {1, 8, 8, 6}.
    output_shape[static_cast<std::size_t>(axis)] =
        checked_product(output_shape[static_cast<std::size_t>(axis)], count, "the packed extent",
                        SizeSite{label, node_name});
    operands = names;
  } else {
    // Three inputs of {2, 5} packed along axis 1 are each reshaped to {2, 1, 5}, and the concat
    // yields {2, 3, 5}.
    unit_shape.insert(unit_shape.begin() + axis, 1);
    std::int64_t id_count = 1;
    for (const std::string& name : names) {
      std::string reshaped = made_node_name(name, "_reshaped");
      if (!operands.empty() && operands.back() == reshaped)
        reshaped = made_node_name(name, "_reshaped" + std::to_string(id_count++));
      add_node_reading(nxgraph, reshaped, NodeAttributes{{"op", std::string(ops::kReshape)},
                                                         {"input", NodeRef{name}},
                                                         {"shape", unit_shape},
                                                         {"output_shape", unit_shape},
                                                         {"maintain_format", false}}, {name});
      operands.push_back(reshaped);
    }
    output_shape = unit_shape;
    output_shape[static_cast<std::size_t>(axis)] = count;
  }
  add_node_reading(nxgraph, node_name,
                   NodeAttributes{{"op", std::string(ops::kConcat)},
                                  {"axis", axis},
                                  {"values", refs_of(operands)},
                                  {"output_shape", output_shape}},
                   operands);
}

// Becomes a reshape with the axis already worked into its shape, so the new node reads only the
// input and not the axis constant.
void IrgraphLoader::import_ExpandDims(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const NodeAttributes& input = get_node_from_graph(dnn_node, kShapeInput);
  const std::string input_name = gen_name(dnn_node.input(kShapeInput));
  // A copy, so that inserting the new axis leaves the producer's record as it is.
  Ints shape = input.output_shape();
  const NodeAttributes& axis_record = get_node_from_graph(dnn_node, kExpandAxis);
  if (!axis_record.has("np_tensor"))
    raise_value_error(node_label(node_name) + ": its axis is not a constant", node_name);
  const Tensor& axis_tensor = axis_record.tensor("np_tensor");
  // Must precede item_double(0), which needs at least one element. Only the first value is used.
  if (axis_tensor.size() < 1)
    raise_value_error(node_label(node_name) + ": its axis constant holds no value", node_name);
  const auto axis = static_cast<std::int64_t>(axis_tensor.item_double(0));
  const auto rank = static_cast<std::int64_t>(shape.size());
  // The new axis may also go after the last one, which gives rank + 1 positions: for rank 3, the
  // range is -4 to 3.
  if (axis < -rank - 1 || axis > rank) {
    print_line("Invalid axis in Expand Dims");
    raise_shape_error(*this, node_name, {input_name});
  }
  // Negative values count from the end of the expanded shape. For {2, 5}, -1 becomes 2 and gives
  // {2, 5, 1}, while -3 becomes 0 and gives {1, 2, 5}.
  const std::int64_t position = axis >= 0 ? axis : axis + rank + 1;
  shape.insert(shape.begin() + position, 1);
  add_node_reading(nxgraph, node_name, NodeAttributes{{"op", std::string(ops::kReshape)},
                                                      {"input", NodeRef{input_name}},
                                                      {"shape", shape},
                                                      {"output_shape", shape},
                                                      {"maintain_format", true}}, {input_name});
}

// The target comes from get_output_shape, not from a second input, so this works for nodes that
// have only one input, and the new node reads input 0 alone.
void IrgraphLoader::import_Reshape(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const NodeAttributes& input = get_node_from_graph(dnn_node, kShapeInput);
  const std::string input_name = gen_name(dnn_node.input(kShapeInput));
  const Ints target = get_output_shape(dnn_node, 0);
  // A reshape only regroups elements, so the counts must agree: {2, 3, 4} can become {6, 4}, as
  // both hold 24, but not {5, 5}.
  if (shape_size(input.output_shape()) != shape_size(target)) {
    print_line("Invalid reshape, number of elements in reshape does not match original shape");
    raise_shape_error(*this, node_name, {input_name});
  }
  add_node_reading(nxgraph, node_name, NodeAttributes{{"op", std::string(ops::kReshape)},
                                                      {"input", NodeRef{input_name}},
                                                      {"shape", target},
                                                      {"output_shape", target},
                                                      {"maintain_format", false}}, {input_name});
}

// The values pass through unchanged, and the reshape's element count check applies here too.
void IrgraphLoader::import_Dropout(const ir::NodeDef& dnn_node) { import_Reshape(dnn_node); }

// The flattened shape is the one get_output_shape returns, such as {2, 12} for an input of {2, 3,
// 4}; nothing here computes it from the input.
void IrgraphLoader::import_Flatten(const ir::NodeDef& dnn_node) { import_Reshape(dnn_node); }

}  // namespace bryndal
