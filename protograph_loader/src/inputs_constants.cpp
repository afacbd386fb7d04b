// Graph inputs and initialisers: the nodes that exist before any ONNX node
// is imported, and the four-dimension limit they share with the handlers.

#include <set>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {
namespace {

using protograph::text;

// The driver's default shape is NHWC. A four-dimensional input takes it in
// the order its declaration implies: NHWC when the caller tagged it so, or
// when untagged its last extent is known while the second is open or larger
// (an image [N, H, W, 3] or [N, 224, 224, 3]); NCHW otherwise, the ONNX
// order ([N, 3, H, W], or every extent open).
bool declared_channels_last(const Ints& shape, const std::string& format) {
  if (format == "nhwc") return true;
  if (format != "none") return false;
  return shape[3] > 0 && (shape[1] < 0 || shape[1] > shape[3]);
}

Ints default_in_declared_layout(const Ints& default_shape, const Ints& shape,
                                const std::string& format) {
  if (default_shape.size() != 4 || declared_channels_last(shape, format)) return default_shape;
  return {default_shape[0], default_shape[3], default_shape[1], default_shape[2]};
}

std::string joined(const Ints& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace

void ProtographLoader::import_inputs() {
  std::set<std::string> initialisers;
  for (const auto& initializer : onnx_graph().initializer()) initialisers.insert(initializer.name());

  for (const auto& input : onnx_graph().input()) {
    const std::string& name = input.name();
    if (!import_nxgraph.has_node(name)) continue;
    // Older exporters list every weight among the graph inputs as well. Such
    // a weight stays a constant with its value: made an input, the model
    // would lose it.
    if (initialisers.count(name)) continue;
    input_names.push_back(name);

    const DType datatype = element_type(input.type().tensor_type().elem_type(),
                                        "graph input '" + name + "'");
    Ints shape;
    for (const auto& dim : input.type().tensor_type().shape().dim())
      shape.push_back(!dim.dim_param().empty() ? -1 : dim.dim_value());
    if (const auto problem = declared_shape_problem(shape)) {
      raise_value_error(source_label_ + ": graph input '" + name + "' has the shape " +
                            shape_to_string(shape) + ": " + *problem,
                        name);
    }
    const std::string format = shape.size() == 4 ? input_format : "none";

    bool open_after_first = false;
    for (std::size_t i = 1; i < shape.size(); ++i) open_after_first = open_after_first || shape[i] < 0;
    if (open_after_first && shape.size() == default_shape.size()) {
      // The batch is the default's first entry, whatever the model gives
      // there. The other extents take the default only where they are open,
      // in the input's own layout, so that a declared channel count is kept.
      const Ints fill = default_in_declared_layout(default_shape, shape, format);
      shape[0] = fill[0];
      for (std::size_t i = 1; i < shape.size(); ++i)
        if (shape[i] < 0) shape[i] = fill[i];
      // The line gives the shape the input takes, not the option as given.
      print_line("The ONNX model does not have a definitive input shape for input " + name +
                 ", using default shape provided of [" + joined(shape) + "].");
    }
    nxgraph.add_node(name, {{"op", text(ops::kExternal)},
                            {"datatype", datatype},
                            {"format", text(format)},
                            {"output_shape", shape}});
  }
}

// Under `--onnx-input-format nhwc` a four-dimensional input is read as
// [N, H, W, C], its last extent the channels. An input declared channels
// first, whose second extent is the input channel count of the first
// convolution it feeds and whose last is not, would have its widths taken
// for channels: the option contradicts the model, which is refused.
void ProtographLoader::refuse_channels_first_nhwc_inputs() const {
  if (input_format != "nhwc") return;
  const std::vector<std::string> order = nxgraph.node_names();
  for (const std::string& input : input_names) {
    if (!nxgraph.has_node(input)) continue;
    const NodeAttributes& record = nxgraph.node(input);
    const Ints shape = record.output_shape();
    if (record.text("format") != "nhwc" || shape.size() != 4) continue;
    // Every node the input reaches; the first convolution among them in
    // node order, which is the model's order.
    std::set<std::string> reached{input};
    std::vector<std::string> pending{input};
    while (!pending.empty()) {
      const std::string name = pending.back();
      pending.pop_back();
      for (const std::string& next : nxgraph.successors(name))
        if (reached.insert(next).second) pending.push_back(next);
    }
    for (const std::string& name : order) {
      const NodeAttributes& node = nxgraph.node(name);
      const std::string& op = node.op();
      if (!reached.count(name) || (op != ops::kConv && op != ops::kTransposeConv)) continue;
      const auto filter = node.optional_ref("filter");
      if (!filter || !nxgraph.has_node(*filter)) break;
      // ONNX filters: [O, I / groups, kH, kW]; transposed, [I, O / groups, kH, kW].
      const Ints filter_shape = nxgraph.node(*filter).output_shape();
      if (filter_shape.size() != 4) break;
      const std::int64_t channels =
          op == ops::kConv ? filter_shape[1] * node.integer("groups") : filter_shape[0];
      if (channels > 0 && shape[1] == channels && shape[3] != channels)
        raise_value_error(source_label_ + ": graph input '" + input + "' has the shape " +
                              shape_to_string(shape) + ", channels first: the convolution '" +
                              name + "' takes its " + std::to_string(channels) +
                              " channels from the second extent, while --onnx-input-format "
                              "nhwc reads the last extent, " + std::to_string(shape[3]) +
                              ", as the channels",
                          input);
      break;
    }
  }
}

void ProtographLoader::import_constants() {
  for (const auto& initializer : onnx_graph().initializer()) {
    const std::string& name = initializer.name();
    if (!import_nxgraph.has_node(name)) continue;
    const Tensor value = decode_tensor(initializer, name);
    nxgraph.add_node(name, {{"op", text(ops::kConstant)},
                            {"datatype", value.dtype()},
                            {"format", text("none")},
                            {"output_shape", Ints(value.shape())},
                            {"np_tensor", value}});
    apply_rank_limit(name);
  }
}

void ProtographLoader::apply_rank_limit(const std::string& name) {
  NodeAttributes& record = nxgraph.node(name);
  const Ints shape = record.output_shape();
  if (shape.size() <= 4) return;
  if (shape[0] != 1) {
    raise_value_error("Unable to handle, 5-dim layer " + name +
                          ", please trim the model before this node.",
                      name);
  }
  const Ints shorter(shape.begin() + 1, shape.end());
  record.set("base_shape", shape);
  record.set("output_shape", shorter);
  if (const Value* held = record.find("np_tensor")) {
    if (const auto* tensor = std::get_if<Tensor>(held)) record.set("np_tensor", tensor->reshape(shorter));
  }
}

}  // namespace bryndal
