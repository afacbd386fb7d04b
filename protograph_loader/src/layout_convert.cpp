// Layout passes 1 and 6: layout tags carried back from consumers to their
// producers, then every node of an NCHW region rewritten to compute in NHWC
// between a transpose into NHWC on each operand and one back behind it.
//
// The rules that keep the numbers right where a literal tag-following
// conversion would not:
// - a tag names one letter per dimension, so it is handed on, and a node is
//   converted, only where the node's rank equals the tag's length;
// - a reshape works on the flat element order, which a layout change alters,
//   so it is never converted: it keeps reading (and producing) source-order
//   data, behind the transpose back to NCHW of its producer;
// - a folded value is permuted together with its shape, and a per-channel
//   quantisation axis follows every permutation;
// - a lower-rank operand that broadcasts against a converted node is
//   widened to four dimensions and permuted (a constant's value in place,
//   a computed value through a reshape), since right-aligned broadcasting
//   would otherwise pair its channel extent with the width.

#include <algorithm>
#include <map>
#include <set>

#include "bryndal/graph_rewire.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"
#include "shape_ops.h"

namespace bryndal {
namespace layout_convert_detail {

using protograph::op_of;
using protograph::text;

const Ints kToNhwc{0, 2, 3, 1};
const Ints kToNchw{0, 3, 1, 2};

// The operations whose meaning depends on which axis holds the channels,
// imported with ONNX's NCHW reading whatever the tag of their input: the
// convolutions, poolings and batch normalisation, and the resize, which
// resamples axes 2 and 3 of its input while its layer resamples the two
// middle axes of NHWC data.
bool is_nchw_by_definition(std::string_view op) {
  return op == ops::kConv || op == ops::kTransposeConv || op == ops::kAvgPool ||
         op == ops::kMaxPool || op == ops::kBatchNormalization || op == ops::kResize;
}

Ints permuted(const Ints& values, const Ints& perm) {
  Ints out;
  for (const std::int64_t axis : perm) out.push_back(values.at(static_cast<std::size_t>(axis)));
  return out;
}

// NCHW axis to its NHWC position; an axis counted from the end is counted
// from the front first.
std::int64_t nhwc_position(std::int64_t axis, const std::string& node) {
  if (axis < 0) axis += 4;
  if (axis < 0 || axis > 3)
    raise_value_error("node '" + node + "' has axis " + std::to_string(axis) +
                          ", which a four-dimensional tensor does not have",
                      node);
  return std::find(kToNhwc.begin(), kToNhwc.end(), axis) - kToNhwc.begin();
}

bool converts(const NodeAttributes& record) {
  const std::string_view op = op_of(record);
  const auto& tag = record.text("format");
  if (tag == "none" || tag == "nhwc" || op == ops::kTranspose || op == ops::kExternal ||
      op == ops::kReshape)
    return false;
  return record.output_shape().size() == 4 && tag.size() == 4;
}

// `lift` counts the leading ones an operand of lower rank gains when it is
// widened to four dimensions: its scales then run along the same entries,
// that many axes further on.
void copy_quantisation(const NodeAttributes& from, NodeAttributes& to, bool map_axis,
                       const std::string& node, std::int64_t lift = 0) {
  if (!from.has("quant_scale") || !from.has("zero_point")) return;
  to.set("quant_scale", from.at("quant_scale"));
  to.set("zero_point", from.at("zero_point"));
  if (!from.has("quant_axis")) return;
  std::int64_t axis = from.integer("quant_axis");
  if (lift > 0) {
    if (axis < 0) axis += static_cast<std::int64_t>(from.output_shape().size());
    axis += lift;
  }
  to.set("quant_axis", map_axis ? nhwc_position(axis, node) : axis);
}

// A reshape `name` of `input` to `shape`, which keeps the elements and
// their quantisation as they are; `lift` as above.
void add_reshape(ModelGraph& graph, const std::string& name, const std::string& input,
                 const Ints& shape, std::int64_t lift = 0) {
  const NodeAttributes& record = graph.node(input);
  NodeAttributes made{{"op", text(ops::kReshape)},
                      {"input", NodeRef{input}},
                      {"datatype", record.datatype()},
                      {"format", text("none")},
                      {"output_shape", shape}};
  copy_quantisation(record, made, false, name, lift);
  graph.add_node(name, made);
  graph.add_edge(input, name);
}

// The tensors held channels last by the caller's word: graph inputs tagged
// NHWC, and what takes that tag from them without a transpose between. A
// transpose of the model to channels last, and what follows it, holds the
// model's own values, which a node converted to NHWC reads through a
// transpose like any other: its ONNX meaning reads their axis 1 as the
// channels.
std::set<std::string> declared_channels_last(const ModelGraph& graph) {
  std::set<std::string> declared;
  for (const std::string& name : topological_sort(graph)) {
    const NodeAttributes& record = graph.node(name);
    if (record.text("format") != "nhwc") continue;
    const std::string_view op = op_of(record);
    bool from_declared = op == ops::kExternal;
    if (op != ops::kTranspose) {
      for (const char* key : {"input", "x", "y"})
        if (const auto operand = record.optional_ref(key))
          from_declared = from_declared || declared.count(*operand) > 0;
      if (const Value* values = record.find("values"))
        for (const NodeRef& part : std::get<NodeRefs>(*values))
          from_declared = from_declared || declared.count(part.name) > 0;
    }
    if (from_declared) declared.insert(name);
  }
  return declared;
}

// Whether an input of more than four dimensions, read without its leading
// 1, holds its elements in NHWC order as it does in NCHW: where the
// channels or the spatial plane are a single element.
bool reads_in_place_alike(const Ints& shape) {
  const Ints read(shape.end() - 4, shape.end());
  return read[1] == 1 || (read[2] == 1 && read[3] == 1);
}

}  // namespace layout_convert_detail

// A graph input of more than four dimensions keeps its declared shape, while
// its readers take it with the leading 1 dropped. A reader converted to NHWC
// reads it through a transpose of its four-dimensional form, or, where that
// transpose would move no element, in place; one without that form (no
// leading 1 to drop) is refused.
void ProtographLoader::refuse_unordered_input(const std::string& input, const Ints& shape,
                                              const std::string& reader) const {
  raise_value_error(source_label_ + ": graph input '" + input + "' has the shape " +
                        shape_to_string(shape) + ", which '" + reader +
                        "' cannot read: a layer holds at most four dimensions, and only a "
                        "leading extent of 1 can be dropped",
                    input);
}

// Such an input read in place by readers converted to NHWC takes the
// four-dimensional NHWC form they read: the same elements in the same
// order, so the input's layer holds the shape its readers take. A reader
// that still reads it in the model's order (its axes counted in the
// declared shape) reads it through a reshape back to that shape.
void ProtographLoader::give_inputs_their_read_form(
    const std::map<std::string, std::vector<std::string>>& nhwc_readers) {
  using namespace layout_convert_detail;
  for (const auto& [input, readers] : nhwc_readers) {
    NodeAttributes& record = nxgraph.node(input);
    const Ints shape = record.output_shape();
    const Ints own(shape.end() - 4, shape.end());
    std::vector<std::string> others;
    for (const std::string& reader : nxgraph.successors(input))
      if (std::find(readers.begin(), readers.end(), reader) == readers.end())
        others.push_back(reader);
    record.set("output_shape", permuted(own, kToNhwc));
    if (others.empty()) continue;
    const std::string reshape = free_node_name(input + "_own_order_bd");
    add_reshape(nxgraph, reshape, input, shape);
    move_consumers(nxgraph, others, input, reshape);
  }
}

void ProtographLoader::back_propagate_format() {
  using namespace layout_convert_detail;
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (record->text("format") == "none" && is_nchw_by_definition(op_of(*record)) &&
        record->output_shape().size() == 4)
      record->set("format", text("nchw"));
  }
  const std::vector<std::string> order = topological_sort(nxgraph);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NodeAttributes& record = nxgraph.node(*it);
    const std::string tag = record.text("format");
    if (tag == "none" || record.output_shape().size() != tag.size()) continue;
    if (const auto input = record.optional_ref("input")) {
      NodeAttributes& producer = nxgraph.node(*input);
      if (producer.text("format") != "none") continue;
      if (op_of(record) == ops::kTranspose) {
        const Ints& axes = record.ints("axes");
        if (axes.size() != tag.size())
          raise_value_error("transpose '" + *it + "' has axes " + shape_to_string(axes) +
                                " for a layout of " + std::to_string(tag.size()) + " dimensions",
                            *it);
        std::string letters(tag.size(), ' ');
        for (std::size_t i = 0; i < tag.size(); ++i)
          letters.at(static_cast<std::size_t>(axes[i])) = tag[i];
        if (producer.output_shape().size() == letters.size()) producer.set("format", letters);
      } else if (producer.output_shape().size() == tag.size()) {
        producer.set("format", tag);
      }
    }
    const auto x = record.optional_ref("x");
    const auto y = record.optional_ref("y");
    if (x && y && nxgraph.node(*x).text("format") != "none" &&
        nxgraph.node(*y).text("format") != "none")
      continue;
    if (x) {
      // A producer already known to be NHWC stays so: retagging it would
      // put a spurious transpose in front of its readers.
      NodeAttributes& producer = nxgraph.node(*x);
      const std::string& own = producer.text("format");
      if (own != "none" && own != "nhwc" && producer.output_shape().size() == tag.size())
        producer.set("format", tag);
    }
  }
}

void ProtographLoader::clean_nchw_to_nhwc() {
  using namespace layout_convert_detail;
  // Converting a node changes its own record and the references of its
  // readers, and adds transposes, which never convert: so the next node to
  // convert is always further on in the node order, and one walk finds them.
  const std::vector<std::string> order = nxgraph.node_names();
  // Graph inputs of five dimensions that converted nodes read in place, and
  // those nodes.
  std::map<std::string, std::vector<std::string>> in_place;
  const std::set<std::string> declared = declared_channels_last(nxgraph);
  std::size_t next = 0;
  while (true) {
    std::optional<std::string> found;
    for (; next < order.size(); ++next) {
      if (converts(nxgraph.node(order[next]))) {
        found = order[next++];
        break;
      }
    }
    if (!found) {
      give_inputs_their_read_form(in_place);
      return;
    }
    const std::string name = *found;
    NodeAttributes& record = nxgraph.node(name);

    // One pre-transpose per producer, however many operands name it.
    std::map<std::string, std::string> made;
    // The graph input of five dimensions the node reads as it stands, if
    // any: the node then counts its axes in that shape.
    std::optional<std::string> five_input;
    const auto pre_transpose = [&](const std::string& operand_name, const std::string& suffix,
                                   bool broadcasts) -> std::optional<std::string> {
      std::string producer_name = operand_name;
      const Ints declared_shape = nxgraph.node(operand_name).output_shape();
      if (declared_shape.size() > 4 && op_of(nxgraph.node(operand_name)) == ops::kExternal) {
        five_input = operand_name;
        if (reads_in_place_alike(declared_shape)) {
          auto& readers = in_place[operand_name];
          if (std::find(readers.begin(), readers.end(), name) == readers.end())
            readers.push_back(name);
          return std::nullopt;
        }
        // Read through its four-dimensional form, the input keeps its
        // declared shape and its model's order.
        producer_name = protograph::four_dimensional_form(*this, operand_name);
        if (producer_name == operand_name) refuse_unordered_input(operand_name, declared_shape, name);
        if (nxgraph.has_edge(operand_name, name)) nxgraph.remove_edge(operand_name, name);
      }
      const NodeAttributes& producer = nxgraph.node(producer_name);
      const Ints shape = producer.output_shape();
      const bool four = shape.size() == 4;
      // An operand of lower rank broadcasts against the converted node: it
      // is aligned to the right in the source's order, then moved as the
      // node's layout moves. One that holds a single element broadcasts
      // alike in either order.
      const bool broadcast = !four && !shape.empty() && shape.size() < 4 && broadcasts;
      const bool broadcast_constant = broadcast && producer.has("np_tensor");
      const bool broadcast_value =
          broadcast && !broadcast_constant &&
          std::any_of(shape.begin(), shape.end(), [](std::int64_t extent) { return extent != 1; });
      if (declared.count(producer_name) || (!four && !broadcast_constant && !broadcast_value))
        return std::nullopt;
      if (const auto it = made.find(producer_name); it != made.end()) return it->second;
      const std::string t = free_node_name(name + "_pre_nchw_transpose_bd_" + suffix);
      const std::int64_t lift = 4 - static_cast<std::int64_t>(shape.size());
      Ints widened = shape;
      widened.insert(widened.begin(), lift, 1);
      // A value computed at run time is widened by a reshape, which keeps
      // its elements in their order.
      std::string source = producer_name;
      if (broadcast_value) {
        source = free_node_name(name + "_widened_bd_" + suffix);
        add_reshape(nxgraph, source, producer_name, widened, lift);
      }
      NodeAttributes pre{{"op", text(ops::kTranspose)},
                         {"input", NodeRef{source}},
                         {"axes", kToNhwc},
                         {"datatype", producer.datatype()},
                         {"format", text("nhwc")},
                         {"output_shape", permuted(widened, kToNhwc)}};
      copy_quantisation(producer, pre, four || broadcast, t, lift);
      if (const Value* held = producer.find("np_tensor"))
        pre.set("np_tensor", std::get<Tensor>(*held).reshape(widened).transpose(kToNhwc));
      if (op_of(producer) == ops::kExternal &&
          std::find(nhwc_inputs_.begin(), nhwc_inputs_.end(), producer_name) == nhwc_inputs_.end())
        nhwc_inputs_.push_back(producer_name);
      nxgraph.add_node(t, pre);
      nxgraph.add_edge(source, t);
      nxgraph.add_edge(t, name);
      if (nxgraph.has_edge(producer_name, name)) nxgraph.remove_edge(producer_name, name);
      made.emplace(producer_name, t);
      return t;
    };
    // The operands of element-wise nodes (the two of a binary operation, a
    // prelu's slopes, the terms of a sum) broadcast; a layer's `input` has
    // the node's own rank. A concatenation's parts have it too, so they
    // never meet the lower-rank case.
    for (const char* key : {"x", "y", "scales", "input"}) {
      const auto operand = record.optional_ref(key);
      if (!operand) continue;
      const bool broadcasts = std::string_view(key) != "input";
      if (const auto t = pre_transpose(*operand, key, broadcasts)) record.set(key, NodeRef{*t});
    }
    if (Value* values = record.find("values")) {
      NodeRefs refs = std::get<NodeRefs>(*values);
      const bool broadcasts = op_of(record) == ops::kAddN;
      for (std::size_t i = 0; i < refs.size(); ++i)
        if (const auto t = pre_transpose(refs[i].name, "values" + std::to_string(i), broadcasts))
          refs[i].name = *t;
      nxgraph.node(name).set("values", refs);
    }

    NodeAttributes& node = nxgraph.node(name);
    const Ints former = node.output_shape();
    const std::string post = free_node_name(name + "_post_nchw_transpose_bd");
    NodeAttributes back{{"op", text(ops::kTranspose)},
                        {"input", NodeRef{name}},
                        {"axes", kToNchw},
                        {"datatype", node.datatype()},
                        {"format", text("nchw")},
                        {"output_shape", former}};
    // The transpose back delivers NCHW data, so it keeps the NCHW axis.
    copy_quantisation(node, back, false, post);
    if (node.has("quant_axis")) node.set("quant_axis", nhwc_position(node.integer("quant_axis"), name));
    // Converted, such a node reads four dimensions: its axes lose the
    // leading one. Along that 1 it works as along the next axis where that
    // is a 1 too (along either, it moves no element); otherwise it has no
    // form.
    const auto read_axis = [&](std::int64_t axis) {
      if (!five_input) return nhwc_position(axis, name);
      const Ints declared_shape = nxgraph.node(*five_input).output_shape();
      if (axis < 0) axis += static_cast<std::int64_t>(declared_shape.size());
      if (axis == 0 && declared_shape[1] == 1) axis = 1;
      if (axis < 1)
        raise_value_error(source_label_ + ": node '" + name + "' works along the leading axis of extent 1 of the "
                              "graph input '" + *five_input + "' of " +
                              shape_to_string(declared_shape) +
                              ", which has no form within four dimensions",
                          name);
      return nhwc_position(axis - 1, name);
    };
    if (node.has("axes")) {
      Ints axes;
      for (const std::int64_t axis : node.ints("axes")) axes.push_back(read_axis(axis));
      std::sort(axes.begin(), axes.end());
      axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
      node.set("axes", axes);
    }
    if (node.has("axis")) node.set("axis", read_axis(node.integer("axis")));
    std::vector<const char*> per_dimension{"begin", "end", "strides"};
    // A pad's lists have one entry per dimension, unlike the two spatial
    // entries of a convolution or pooling window.
    if (op_of(node) == ops::kPad) per_dimension.insert(per_dimension.end(), {"head", "tail"});
    for (const char* key : per_dimension) {
      if (const Value* held = node.find(key)) {
        const auto* list = std::get_if<Ints>(held);
        if (list && list->size() == 4) node.set(key, permuted(*list, kToNhwc));
      }
    }
    if (const Value* held = node.find("np_tensor"))
      node.set("np_tensor", std::get<Tensor>(*held).transpose(kToNhwc));
    nxgraph.add_node(post, back);
    rewire_out_edges(nxgraph, name, post);
    nxgraph.add_edge(name, post);
    NodeAttributes& converted = nxgraph.node(name);
    converted.set("format", text("nhwc"));
    converted.set("output_shape", permuted(former, kToNhwc));
  }
}

}  // namespace bryndal
