// Reshape, Squeeze, Unsqueeze, Shape and Size: operators that only relabel
// the extents of a tensor (folded when it is constant), and the shape and
// element count themselves as constants.

#include <algorithm>
#include <set>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "quant_support.h"
#include "shape_ops.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kReshapeData = 0;
constexpr std::size_t kReshapeTarget = 1;
constexpr std::size_t kSqueezeData = 0;
constexpr std::size_t kSqueezeAxes = 1;
constexpr std::size_t kShapeData = 0;

// The extents ONNX's Reshape gives `input` for `target`: 0 copies the input
// extent at its position (unless `allow_zero`), one -1 takes what is left.
// An unknown input extent (-1, the batch) that no 0 copies is absorbed by the
// inferred entry: the result stays unknown when the rest matches exactly,
// else it is worked out with the loader's batch, as the batch setting at
// the end of the import would.
Ints reshaped_extents(const Ints& input, const Ints& target, bool allow_zero,
                      std::int64_t batch, const std::string& where, const std::string& name) {
  const std::string shapes =
      " (input shape " + shape_to_string(input) + ", target " + shape_to_string(target) + ")";
  const auto refuse = [&](const std::string& why) {
    // The model and node first, as every refusal of a node starts.
    raise_value_error(where + ": Improper Reshape: " + why + shapes, name);
  };
  // No tensor holds more elements than fit in 64 bits: a count beyond that
  // matches no input, and is refused as any other improper target.
  const std::string overflow =
      where + ": Improper Reshape: the target's element count overflows 64 bits" + shapes;
  const SizeSite site{{}, name, overflow};
  const auto multiply = [&](std::int64_t& volume, std::int64_t factor) {
    volume = checked_product(volume, factor, "the element count", site);
  };
  std::int64_t known = 1;
  int unknown = 0;
  for (const std::int64_t extent : input) {
    if (extent < 0) ++unknown;
    else multiply(known, extent);
  }
  Ints shape(target.size(), 0);
  std::int64_t out_vol = 1;
  std::optional<std::size_t> inferred;
  // Walked from the back so that, of several -1, the last is inferred and
  // the others stay unknown.
  for (std::size_t k = target.size(); k-- > 0;) {
    const std::int64_t entry = target[k];
    if (entry == 0 && !allow_zero) {
      if (k >= input.size())
        refuse("target entry " + std::to_string(k) + " is 0, which copies an input extent the " +
               std::to_string(input.size()) + "-dimensional input does not have");
      shape[k] = input[k];
      if (input[k] < 0) --unknown;
      else multiply(out_vol, input[k]);
    } else if (entry == -1) {
      if (!inferred) {
        inferred = k;
      } else {
        shape[k] = -1;
        --unknown;
      }
    } else if (entry < 0) {
      refuse("target entry " + std::to_string(k) + " is " + std::to_string(entry) +
             ", and only -1 stands for an extent left to infer");
    } else {
      shape[k] = entry;
      multiply(out_vol, entry);
    }
  }
  const auto counts = [](std::int64_t elements, std::int64_t of_target) {
    return "the input's " + std::to_string(elements) + " elements do not fill the target's " +
           std::to_string(of_target);
  };
  const auto multiple = [](std::int64_t elements, std::int64_t of_target) {
    return "the input's " + std::to_string(elements) + " elements are no multiple of the " +
           std::to_string(of_target) + " the target's other extents hold, so no extent fills "
           "its -1";
  };
  // The count the file holds where the input's open extents take the batch.
  const auto at_batch = [&] {
    std::int64_t total = known;
    for (int i = 0; i < unknown; ++i) multiply(total, batch);
    return total;
  };
  const std::string filling = " (the batch " + std::to_string(batch) +
                              " filling the input's open extents)";
  if (!inferred) {
    if (unknown <= 0 && known != out_vol) refuse(counts(known, out_vol));
    // A fixed target that only another batch fills (one that no batch
    // fills is the shared rule's to refuse).
    if (unknown > 0 && known > 0 && out_vol % known == 0 && at_batch() != out_vol)
      refuse(counts(at_batch(), out_vol) + filling);
    return shape;
  }
  if (unknown <= 0) {
    if (out_vol == 0 || known % out_vol != 0)
      refuse(multiple(known, out_vol));
    shape[*inferred] = known / out_vol;
    return shape;
  }
  if (unknown == 1 && known == out_vol) {
    shape[*inferred] = -1;
    return shape;
  }
  const std::int64_t total = at_batch();
  if (out_vol == 0 || total % out_vol != 0) refuse(multiple(total, out_vol) + filling);
  shape[*inferred] = total / out_vol;
  return shape;
}

// The extents of the operand at `position` as the file holds them: its open
// batch (the first open extent) is the loader's batch, since a shape that
// still said -1 would read as "infer" to a Reshape that takes it as its
// target. Any other open extent among [begin, end) has no value at import,
// and the node is refused.
Ints extents_at_import(const ProtographLoader& loader, const onnx::NodeProto& node,
                       std::size_t position, std::int64_t begin, std::int64_t end) {
  Ints shape = full_shape(loader.operand(node, position));
  const auto open = std::find(shape.begin(), shape.end(), -1);
  if (open != shape.end()) *open = loader.batch;
  for (std::int64_t k = begin; k < end; ++k) {
    if (shape[static_cast<std::size_t>(k)] >= 0) continue;
    raise_value_error(loader.node_label(node) + ": its input '" +
                          loader.input_name(node, position) + "' has the shape " +
                          shape_to_string(full_shape(loader.operand(node, position))) +
                          ", whose open extent " + std::to_string(k) +
                          " is not known at import",
                      loader.output_name(node));
  }
  return shape;
}

// Axes from input 1 in the later form, else from the attribute.
std::optional<Ints> listed_axes(const ProtographLoader& loader, const onnx::NodeProto& node) {
  if (loader.has_input(node, kSqueezeAxes))
    return constant_operand_ints(loader, node, kSqueezeAxes, "axes");
  return ints_attribute(node, "axes");
}

}  // namespace

void ProtographLoader::import_Reshape(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kReshapeData);
  const NodeAttributes& x = operand(node, kReshapeData);
  Ints target;
  if (node.input_size() > 1) {
    target = constant_operand_ints(*this, node, kReshapeTarget, "target shape");
  } else if (auto attribute = ints_attribute(node, "shape")) {
    // The first form of the operator carries the target as an attribute.
    target = std::move(*attribute);
  } else {
    raise_value_error(node_label(node) + ": Reshape has no target shape", name);
  }
  refuse_shape_problem(reshape_open_extents_problem(target), node_label(node), name);
  const bool allow_zero = int_attribute(node, "allowzero", 0) != 0;
  const Ints shape =
      reshaped_extents(full_shape(x), target, allow_zero, batch, node_label(node), name);
  // A target without an open extent fixes the element count, which the
  // input's known extents must then divide whatever its open ones become.
  if (std::find(shape.begin(), shape.end(), -1) == shape.end())
    refuse_shape_problem(reshape_target_problem(full_shape(x), shape), node_label(node), name);
  // A reshape keeps the element order: scales along an axis follow its
  // entries where the reshape keeps that axis whole, and are dropped where
  // it splits or merges it.
  const Ints input_shape = full_shape(x);
  add_reshape_node(*this, name, x_name, x, shape, [&](std::int64_t axis) {
    return reshaped_axis(input_shape, shape, axis);
  });
}

void ProtographLoader::import_Squeeze(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kSqueezeData);
  const NodeAttributes& x = operand(node, kSqueezeData);
  const Ints input_shape = full_shape(x);
  const auto rank = static_cast<std::int64_t>(input_shape.size());
  Ints axes;
  if (const auto listed = listed_axes(*this, node); listed && (!listed->empty() || has_input(node, kSqueezeAxes))) {
    axes = distinct_axes(*listed, rank, where, name);
  } else {
    for (std::int64_t d = 0; d < rank; ++d)
      if (input_shape[static_cast<std::size_t>(d)] == 1) axes.push_back(d);
  }
  for (const std::int64_t axis : axes) {
    const std::int64_t extent = input_shape[static_cast<std::size_t>(axis)];
    // An unknown extent is the batch, which a valid model squeezes only
    // when it is 1.
    if (extent != 1 && extent != -1) {
      raise_value_error(where + ": axis " + std::to_string(axis) + " has extent " +
                            std::to_string(extent) + "; only an extent of 1 can be squeezed",
                        name);
    }
  }
  Ints shape;
  for (std::int64_t d = 0; d < rank; ++d)
    if (!std::binary_search(axes.begin(), axes.end(), d))
      shape.push_back(input_shape[static_cast<std::size_t>(d)]);
  add_reshape_node(*this, name, x_name, x, shape, [&](std::int64_t axis) -> std::optional<std::int64_t> {
    if (std::binary_search(axes.begin(), axes.end(), axis)) return std::nullopt;
    return axis - (std::lower_bound(axes.begin(), axes.end(), axis) - axes.begin());
  });
}

void ProtographLoader::import_Unsqueeze(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kSqueezeData);
  const NodeAttributes& x = operand(node, kSqueezeData);
  const Ints input_shape = full_shape(x);
  const Ints listed = listed_axes(*this, node).value_or(Ints{});
  const auto rank = static_cast<std::int64_t>(input_shape.size() + listed.size());
  const Ints axes = distinct_axes(listed, rank, where, name);
  Ints shape = input_shape;
  for (const std::int64_t axis : axes) shape.insert(shape.begin() + axis, 1);
  add_reshape_node(*this, name, x_name, x, shape, [&](std::int64_t axis) {
    // Inserted axes before the producer's axis push it along.
    for (const std::int64_t inserted : axes)
      if (inserted <= axis) ++axis;
    return std::optional<std::int64_t>(axis);
  });
}

void ProtographLoader::import_Shape(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  Ints shape = full_shape(operand(node, kShapeData));
  const auto rank = static_cast<std::int64_t>(shape.size());
  const auto clamp = [&](std::int64_t bound) {
    if (bound < 0) bound += rank;
    return std::clamp<std::int64_t>(bound, 0, rank);
  };
  const std::int64_t start = clamp(int_attribute(node, "start", 0));
  const std::int64_t end = std::max(start, clamp(int_attribute(node, "end", rank)));
  shape = extents_at_import(*this, node, kShapeData, start, end);
  std::vector<std::int64_t> values(shape.begin() + start, shape.begin() + end);
  const auto count = static_cast<std::int64_t>(values.size());
  nxgraph.add_node(name, {{"op", text(ops::kConstant)},
                          {"datatype", DType::int64},
                          {"format", text("none")},
                          {"output_shape", Ints{count}},
                          {"np_tensor", Tensor::from_vector(std::move(values), Shape{count})}});
}

void ProtographLoader::import_Size(const onnx::NodeProto& node) {
  const std::string where = node_label(node);
  const auto rank = static_cast<std::int64_t>(full_shape(operand(node, kShapeData)).size());
  const Ints shape = extents_at_import(*this, node, kShapeData, 0, rank);
  std::int64_t count = 1;
  for (const std::int64_t extent : shape)
    count = checked_product(count, extent, "the element count", SizeSite{where, output_name(node)});
  // A scalar, as ONNX defines the output.
  nxgraph.add_node(output_name(node), {{"op", text(ops::kConstant)},
                                       {"datatype", DType::int64},
                                       {"format", text("none")},
                                       {"output_shape", Ints{}},
                                       {"np_tensor", Tensor::scalar<std::int64_t>(count)}});
}

}  // namespace bryndal
