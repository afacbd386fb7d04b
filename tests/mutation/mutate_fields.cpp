// Field-level damage: each format is decoded, one field is set to a hostile
// value, and the model is encoded again, so the container stays valid and
// the importer's own checks are what stand between the value and a crash.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <limits>

#include "ir/ir_graph.pb.h"
#include "mutation/mutation.h"
#include "schema/tflite_generated.h"

namespace bryndal::mutation {
namespace {

// Dimensions and counts that overflow, go negative or ask for gigabytes.
std::int64_t hostile_int(Random& random) {
  // Four of the sixteen entries (2^32, 2^40 and the two 64-bit limits) do not fit in 32 bits, so a
  // caller that stores the value in a narrower field has to clamp or truncate it.
  static const std::vector<std::int64_t> table = {
      -1, 0, -2, 1, 2, 3, 7, 65536, 1 << 20, 1 << 30, std::numeric_limits<std::int32_t>::max(),
      std::numeric_limits<std::int32_t>::min(), std::int64_t{1} << 32, std::int64_t{1} << 40,
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  return random.pick(table);
}

// The 32-bit counterpart of hostile_int. A value that does not fit is replaced by one of the two
// 32-bit limits instead of being truncated: a plain cast would turn 2^32 into a harmless 0. The
// limit is drawn at random, whatever the sign of the original value.
std::int32_t hostile_int32(Random& random) {
  const std::int64_t value = hostile_int(random);
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min())
    return random.chance(50) ? std::numeric_limits<std::int32_t>::max()
                             : std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// An index that is out of range, negative, or (half the time) a real one.
std::int32_t hostile_index(Random& random, std::size_t count) {
  // With a count of 5, draw 0 gives 5 (one past the end), draw 1 gives 5 to 1004, draw 2 gives -1
  // to -3 and draw 3 gives a hostile integer. Draws 4 and 5 give a real index from 0 to 4. For an
  // empty table the last branch returns 0, which is itself out of range there, and no draw is made
  // from an empty range.
  switch (random.below(6)) {
    case 0: return static_cast<std::int32_t>(count);
    case 1: return static_cast<std::int32_t>(count + random.below(1000));
    case 2: return -1 - static_cast<std::int32_t>(random.below(3));
    case 3: return hostile_int32(random);
    default: return count == 0 ? 0 : static_cast<std::int32_t>(random.below(count));
  }
}

// Makes one edit in place: empty the list, grow it, drop its last element, or overwrite one
// element with an index or a plain integer. An empty list can only grow, since the other edits
// leave it as it is. Values are cast to the element type, so in a 32-bit list 2^32 is stored as 0.
// The container needs value_type, push_back and pop_back.
template <class Vector>
void damage_int_list(Vector& values, Random& random, std::size_t index_bound) {
  using T = typename Vector::value_type;
  switch (random.below(5)) {
    case 0: values.clear(); return;
    case 1: {
      // Usually one to eight extra elements, enough for a wrong rank or operand count; one time in
      // five a thousand, to reach code that assumes short lists.
      const std::size_t extra = random.chance(80) ? 1 + random.below(8) : 1000;
      for (std::size_t i = 0; i < extra; ++i) values.push_back(static_cast<T>(hostile_int(random)));
      return;
    }
    case 2:
      if (!values.empty()) values.pop_back();
      return;
    case 3:
      // This is the one place that uses index_bound. Operand lists pass the tensor count, so the
      // result is a missing tensor or a wrong but existing one; shapes and other plain lists pass
      // 8 to get small numbers.
      if (!values.empty())
        values[random.below(values.size())] = static_cast<T>(hostile_index(random, index_bound));
      return;
    default:
      if (!values.empty()) values[random.below(values.size())] = static_cast<T>(hostile_int(random));
      return;
  }
}

// --- TensorFlow Lite ---------------------------------------------------

void damage_tflite_options(tflite::OperatorT& op, Random& random) {
  // Each As...Options accessor returns null unless the union holds that type, so at most one
  // branch of the chain runs and the order of the tests does not matter.
  auto& options = op.builtin_options;
  if (auto* conv = options.AsConv2DOptions()) {
    // One field is chosen through a table of pointers. The bound passed to below must stay equal
    // to the number of entries here.
    int32_t* fields[] = {&conv->stride_w, &conv->stride_h, &conv->dilation_w_factor,
                         &conv->dilation_h_factor};
    *fields[random.below(4)] = hostile_int32(random);
  } else if (auto* depthwise = options.AsDepthwiseConv2DOptions()) {
    int32_t* fields[] = {&depthwise->stride_w, &depthwise->stride_h,
                         &depthwise->depth_multiplier, &depthwise->dilation_w_factor};
    *fields[random.below(4)] = hostile_int32(random);
  } else if (auto* pool = options.AsPool2DOptions()) {
    int32_t* fields[] = {&pool->stride_w, &pool->stride_h, &pool->filter_width,
                         &pool->filter_height};
    *fields[random.below(4)] = hostile_int32(random);
  } else if (auto* reshape = options.AsReshapeOptions()) {
    damage_int_list(reshape->new_shape, random, 8);
  } else if (auto* concat = options.AsConcatenationOptions()) {
    concat->axis = hostile_int32(random);
  } else if (auto* transpose = options.AsTransposeConvOptions()) {
    transpose->stride_w = hostile_int32(random);
  } else if (auto* strided = options.AsStridedSliceOptions()) {
    strided->shrink_axis_mask = hostile_int32(random);
  } else if (random.chance(50)) {
    // Operators whose options have no branch above lose them altogether half the time, which
    // leaves the operator with no options to read.
    options.Reset();
  }
  // Activation codes and paddings outside their enums.
  if (random.chance(20)) {
    // This comes on top of the chain above and affects Conv2D only, so one such operator can end
    // up with a bad stride or dilation, a bad activation and a bad padding together.
    if (auto* conv = options.AsConv2DOptions())
      conv->fused_activation_function =
          static_cast<tflite::ActivationFunctionType>(random.below(256));
    if (auto* conv = options.AsConv2DOptions())
      conv->padding = static_cast<tflite::Padding>(random.below(256));
  }
}

// Applies one random change to the unpacked model in place and returns a short description for the
// mutant's log. mutate_tflite_fields may call it up to three times on the same model, so each case
// has to cope with lists that an earlier round emptied.
std::string damage_tflite(tflite::ModelT& model, Random& random) {
  if (model.subgraphs.empty()) return "no subgraph";
  tflite::SubGraphT& graph = *model.subgraphs[random.below(model.subgraphs.size())];
  const std::size_t tensor_count = graph.tensors.size();
  switch (random.below(12)) {
    case 0: {
      // The break leaves the outer switch and reaches the final return, so a case with nothing to
      // work on reports that no change was made; another case is not tried.
      if (graph.tensors.empty()) break;
      tflite::TensorT& tensor = *graph.tensors[random.below(tensor_count)];
      damage_int_list(tensor.shape, random, 8);
      return "shape of tensor '" + tensor.name + "'";
    }
    case 1: {
      if (graph.tensors.empty()) break;
      tflite::TensorT& tensor = *graph.tensors[random.below(tensor_count)];
      // The field is unsigned, so a negative index wraps to a huge one: -1 becomes 4294967295.
      tensor.buffer = static_cast<std::uint32_t>(hostile_index(random, model.buffers.size()));
      return "buffer index of tensor '" + tensor.name + "'";
    }
    case 2: {
      if (graph.tensors.empty()) break;
      tflite::TensorT& tensor = *graph.tensors[random.below(tensor_count)];
      tensor.type = static_cast<tflite::TensorType>(random.below(24));
      return "type of tensor '" + tensor.name + "'";
    }
    case 3: {
      // Constant data cut short or grown, so that it no longer fills the shape.
      std::vector<tflite::BufferT*> filled;
      // The raw pointers stay valid because nothing in this case adds or removes buffers. Leaving
      // out empty buffers also guarantees that the size passed to below further down is at least
      // 1.
      for (auto& buffer : model.buffers)
        if (buffer && !buffer->data.empty()) filled.push_back(buffer.get());
      if (filled.empty()) break;
      tflite::BufferT& buffer = *filled[random.below(filled.size())];
      if (random.chance(20)) {
        // The inline bytes are dropped, which leaves offset and size to say where the data lies.
        // Both are cast to unsigned, so -1 becomes 2^64 - 1.
        buffer.offset = static_cast<std::uint64_t>(hostile_int(random));
        buffer.size = static_cast<std::uint64_t>(hostile_int(random));
        buffer.data.clear();
        return "buffer moved outside the file";
      }
      // A 16-byte buffer is either cut to 0 to 15 bytes or grown to 17 to 80, never left at its
      // old size. The tensor's shape is not touched, and that is where the mismatch comes from.
      buffer.data.resize(random.chance(70) ? random.below(buffer.data.size())
                                           : buffer.data.size() + 1 + random.below(64));
      return "buffer data resized to " + std::to_string(buffer.data.size());
    }
    case 4:
    case 5: {
      if (graph.operators.empty()) break;
      const std::size_t at = random.below(graph.operators.size());
      tflite::OperatorT& op = *graph.operators[at];
      // The list is chosen before the cycle test, so this draw is used up even when the cycle
      // branch returns. Moving it would change which mutant a given random sequence produces.
      std::vector<std::int32_t>& list = random.chance(65) ? op.inputs : op.outputs;
      if (random.chance(35) && !op.outputs.empty() && !op.inputs.empty()) {
        // A cycle: the operator reads its own output, or a later one's.
        const std::size_t later = at + random.below(graph.operators.size() - at);
        const auto& source = graph.operators[later]->outputs;
        if (!source.empty()) op.inputs[random.below(op.inputs.size())] = source[0];
        return "operator " + std::to_string(at) + " reads the output of operator " +
               std::to_string(later);
      }
      damage_int_list(list, random, tensor_count);
      return "operand list of operator " + std::to_string(at);
    }
    case 6: {
      if (graph.operators.empty()) break;
      tflite::OperatorT& op = *graph.operators[random.below(graph.operators.size())];
      op.opcode_index = static_cast<std::uint32_t>(hostile_index(random, model.operator_codes.size()));
      return "opcode index";
    }
    case 7: {
      if (model.operator_codes.empty()) break;
      tflite::OperatorCodeT& code = *model.operator_codes[random.below(model.operator_codes.size())];
      // The two codes are drawn independently, so they can disagree about which operator is meant.
      code.builtin_code = static_cast<tflite::BuiltinOperator>(random.below(220));
      code.deprecated_builtin_code = static_cast<std::int8_t>(random.below(128));
      return "operator code " + std::to_string(static_cast<int>(code.builtin_code));
    }
    case 8: {
      damage_int_list(random.chance(50) ? graph.inputs : graph.outputs, random, tensor_count);
      return "graph inputs or outputs";
    }
    case 9: {
      if (graph.tensors.empty()) break;
      tflite::TensorT& tensor = *graph.tensors[random.below(tensor_count)];
      // A tensor without quantisation gets an empty record first, so that each of the edits below
      // has something to act on.
      if (!tensor.quantization) tensor.quantization = std::make_unique<tflite::QuantizationParametersT>();
      auto& quant = *tensor.quantization;
      switch (random.below(4)) {
        // resize gives the fill value to added elements only: a single scale of 0.5 resized to 3
        // becomes 0.5, 0, 0 or 0.5, -1, -1, and a longer list is merely cut. Scales and zero
        // points are changed separately, so their counts can stop matching.
        case 0: quant.scale.resize(random.below(5), random.chance(50) ? 0.0f : -1.0f); break;
        case 1: quant.zero_point.resize(random.below(300), hostile_int(random)); break;
        case 2: quant.quantized_dimension = hostile_int32(random); break;
        default:
          // Unlike resize, assign replaces the existing scales too, so no usable value is left
          // among the NaNs.
          quant.scale.assign(1 + random.below(4), std::numeric_limits<float>::quiet_NaN());
          break;
      }
      return "quantisation of tensor '" + tensor.name + "'";
    }
    case 10: {
      if (graph.operators.empty()) break;
      tflite::OperatorT& op = *graph.operators[random.below(graph.operators.size())];
      if (random.chance(40) && graph.operators.size() > 1) {
        // Options of another operator type.
        tflite::OperatorT& other = *graph.operators[random.below(graph.operators.size())];
        // Only the options trade places. Both operators keep their opcode index, so a convolution
        // can end up carrying the options of a reshape.
        std::swap(op.builtin_options, other.builtin_options);
        return "options swapped";
      }
      damage_tflite_options(op, random);
      return "operator options";
    }
    default: {
      switch (random.below(3)) {
        case 0:
          graph.operators.clear();
          return "no operators";
        case 1:
          if (!graph.operators.empty()) {
            // The operator's output tensors stay in the graph, so its readers now depend on
            // tensors that no operator produces.
            graph.operators.erase(graph.operators.begin() +
                                  static_cast<std::ptrdiff_t>(random.below(graph.operators.size())));
          }
          return "one operator removed";
        default:
          // Indices elsewhere are left alone. With 10 tensors, an operand that named tensor 9 now
          // points one past the end.
          if (!graph.tensors.empty()) graph.tensors.pop_back();
          return "last tensor removed";
      }
    }
  }
  return "nothing";
}

// --- ONNX --------------------------------------------------------------

void damage_onnx_tensor(onnx::TensorProto& tensor, Random& random) {
  // Changes the dimensions, the raw bytes or the element type, one at a time and without adjusting
  // the others, so the tensor contradicts itself.
  switch (random.below(4)) {
    case 0:
      if (tensor.dims_size() > 0)
        tensor.set_dims(static_cast<int>(random.below(tensor.dims_size())), hostile_int(random));
      else
        tensor.add_dims(hostile_int(random));
      break;
    case 1:
      if (random.chance(50)) tensor.add_dims(hostile_int(random));
      else tensor.clear_dims();
      break;
    case 2: {
      std::string* raw = tensor.mutable_raw_data();
      // For 8 raw bytes the new size is 0 to 8 or 9 to 24. The + 1 in the first bound keeps the
      // range from being empty when the tensor has no raw data.
      raw->resize(random.chance(70) ? random.below(raw->size() + 1) : raw->size() + 1 + random.below(16));
      break;
    }
    default: tensor.set_data_type(static_cast<std::int32_t>(random.below(24))); break;
  }
}

void damage_onnx_attribute(onnx::AttributeProto& attribute, Random& random) {
  // Prefers the payload the attribute really has: its integer list, then its tensor. The remaining
  // draws, and attributes with neither, fall through to the scalar edits below.
  if (attribute.ints_size() > 0 && random.chance(70)) {
    auto& ints = *attribute.mutable_ints();
    // The integers go through a std::vector because damage_int_list needs push_back and pop_back,
    // which the protobuf field does not offer. The field is then cleared and refilled from the
    // result.
    std::vector<std::int64_t> values(ints.begin(), ints.end());
    damage_int_list(values, random, 8);
    ints.Clear();
    for (auto value : values) ints.Add(value);
    return;
  }
  if (attribute.has_t() && random.chance(70)) {
    damage_onnx_tensor(*attribute.mutable_t(), random);
    return;
  }
  switch (random.below(3)) {
    // The scalar edits do not keep type and payload in step: setting i or f leaves the declared
    // type as it was, and setting the type leaves the payload, so a reader that trusts the type
    // may look for a value that is not there.
    case 0: attribute.set_i(hostile_int(random)); break;
    case 1: attribute.set_type(static_cast<onnx::AttributeProto::AttributeType>(random.below(14))); break;
    default: attribute.set_f(random.chance(50) ? std::numeric_limits<float>::infinity() : -1e30f); break;
  }
}

void damage_value_info(onnx::ValueInfoProto& info, Random& random) {
  // The mutable accessors create what is missing, so an input or output that had no type gains a
  // tensor type here, and one of another kind is turned into a tensor.
  auto* type = info.mutable_type()->mutable_tensor_type();
  if (random.chance(30)) {
    type->set_elem_type(static_cast<std::int32_t>(random.below(24)));
    return;
  }
  auto* shape = type->mutable_shape();
  // An empty shape has no dimension to overwrite, so it gains one. Other shapes gain an extra
  // dimension one time in five, which changes the rank.
  if (shape->dim_size() == 0 || random.chance(20)) {
    shape->add_dim()->set_dim_value(hostile_int(random));
    return;
  }
  shape->mutable_dim(static_cast<int>(random.below(shape->dim_size())))->set_dim_value(hostile_int(random));
}

std::string damage_onnx(onnx::ModelProto& model, Random& random) {
  // mutable_graph creates an empty graph if the model has none, so the cases below need only check
  // for empty lists.
  onnx::GraphProto& graph = *model.mutable_graph();
  // The count stays correct throughout the call because each case that changes the node list
  // returns straight after.
  const int node_count = graph.node_size();
  switch (random.below(10)) {
    case 0:
    case 1:
      if (graph.initializer_size() == 0) break;
      damage_onnx_tensor(*graph.mutable_initializer(static_cast<int>(random.below(graph.initializer_size()))), random);
      return "initialiser";
    case 2:
    case 3: {
      if (node_count == 0) break;
      onnx::NodeProto& node = *graph.mutable_node(static_cast<int>(random.below(node_count)));
      if (node.attribute_size() == 0) break;
      damage_onnx_attribute(*node.mutable_attribute(static_cast<int>(random.below(node.attribute_size()))), random);
      return "attribute of " + node.op_type();
    }
    case 4: {
      if (node_count == 0) break;
      const int at = static_cast<int>(random.below(node_count));
      onnx::NodeProto& node = *graph.mutable_node(at);
      if (node.input_size() == 0) break;
      const int slot = static_cast<int>(random.below(node.input_size()));
      // ONNX expects nodes in topological order, so reading the output of this node or a later one
      // breaks that order. With 8 nodes and at = 3, later is 3 to 7.
      const int later = at + static_cast<int>(random.below(node_count - at));
      switch (random.below(3)) {
        case 0:
          if (graph.node(later).output_size() > 0) node.set_input(slot, graph.node(later).output(0));
          return "cycle through node " + std::to_string(later);
        case 1: node.set_input(slot, "no_such_tensor"); return "dangling input";
        default: node.set_input(slot, ""); return "empty input";
      }
    }
    case 5: {
      if (node_count == 0) break;
      onnx::NodeProto& node = *graph.mutable_node(static_cast<int>(random.below(node_count)));
      switch (random.below(3)) {
        case 0: node.clear_output(); return "node without outputs";
        case 1:
          // Only the type changes; the inputs, outputs and attributes still follow the old
          // operator, so their counts and names may not suit the new one.
          node.set_op_type(graph.node(static_cast<int>(random.below(node_count))).op_type());
          return "operator type of another node";
        default: node.clear_input(); return "node without inputs";
      }
    }
    case 6: {
      const bool input = random.chance(50);
      auto* infos = input ? graph.mutable_input() : graph.mutable_output();
      if (infos->empty()) break;
      damage_value_info(*infos->Mutable(static_cast<int>(random.below(infos->size()))), random);
      return input ? "graph input type" : "graph output type";
    }
    case 7:
      switch (random.below(3)) {
        case 0: graph.clear_output(); return "no graph outputs";
        case 1: graph.clear_node(); return "no nodes";
        default:
          if (graph.output_size() > 0) graph.mutable_output(0)->set_name("no_such_tensor");
          return "output names nothing";
      }
    case 8: {
      if (node_count == 0) break;
      // The copy keeps its output names, so two nodes then claim to produce the same tensors. The
      // source is drawn from the old node_count, so the newly added empty node cannot be picked as
      // its own source.
      if (random.chance(50)) {
        *graph.add_node() = graph.node(static_cast<int>(random.below(node_count)));
        return "node repeated";
      }
      // Nodes that read the removed node's outputs keep the names, which then have no producer.
      graph.mutable_node()->DeleteSubrange(static_cast<int>(random.below(node_count)), 1);
      return "node removed";
    }
    default:
      if (model.opset_import_size() > 0) model.mutable_opset_import(0)->set_version(hostile_int(random));
      return "operator set version";
  }
  return "nothing";
}

// --- IR graph ----------------------------------------------------------

void damage_shape(ir::TensorShape& shape, Random& random) {
  // An empty shape gains a dimension here and goes no further, so the later steps can rely on
  // there being at least one to clear or overwrite.
  if (shape.dim_size() == 0 || random.chance(20)) {
    shape.add_dim()->set_size(hostile_int(random));
    return;
  }
  if (random.chance(15)) {
    shape.clear_dim();
    return;
  }
  shape.mutable_dim(static_cast<int>(random.below(shape.dim_size())))->set_size(hostile_int(random));
}

void damage_ir_attribute(ir::AttrValue& value, Random& random) {
  // The edit follows the kind of value held, so most changes keep the attribute's kind and get
  // past a check of the kind alone.
  switch (value.value_case()) {
    case ir::AttrValue::kList: {
      auto& list = *value.mutable_list();
      if (list.shape_size() > 0) {
        damage_shape(*list.mutable_shape(static_cast<int>(random.below(list.shape_size()))), random);
      } else if (list.f_size() > 0 && random.chance(30)) {
        list.set_f(static_cast<int>(random.below(list.f_size())), std::numeric_limits<float>::quiet_NaN());
      } else {
        // This branch also takes lists that hold no integers, such as a list of strings. Those can
        // only gain integers, since the other edits do nothing to an empty vector.
        std::vector<std::int64_t> values(list.i().begin(), list.i().end());
        damage_int_list(values, random, 8);
        list.clear_i();
        for (auto item : values) list.add_i(item);
      }
      return;
    }
    case ir::AttrValue::kShape: damage_shape(*value.mutable_shape(), random); return;
    case ir::AttrValue::kTensor: {
      auto& tensor = *value.mutable_tensor();
      if (random.chance(50)) damage_shape(*tensor.mutable_tensor_shape(), random);
      else tensor.mutable_tensor_content()->resize(random.below(tensor.tensor_content().size() + 1));
      return;
    }
    case ir::AttrValue::kS:
      // The length is passed explicitly because the second byte is zero and would otherwise end
      // the string after one character. The byte 0xff cannot occur in valid UTF-8.
      value.set_s(random.chance(50) ? std::string() : std::string("\xff\x00garbage", 9));
      return;
    case ir::AttrValue::kType: value.set_type(static_cast<ir::DataType>(random.below(32))); return;
    case ir::AttrValue::kF: value.set_f(random.chance(50) ? 0.0f : std::numeric_limits<float>::infinity()); return;
    // A kind without a case of its own, an unset value included, becomes an integer, because
    // setting i replaces whatever the oneof held.
    default: value.set_i(hostile_int(random)); return;
  }
}

std::vector<std::string> sorted_keys(const ir::NodeDef& node) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : node.attr()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string damage_ir_graph(ir::GraphDef& graph, Random& random) {
  const int node_count = graph.node_size();
  // An earlier round may have deleted the last node, so this check is needed even when the
  // original graph had some.
  if (node_count == 0) return "no nodes";
  const int at = static_cast<int>(random.below(node_count));
  ir::NodeDef& node = *graph.mutable_node(at);
  switch (random.below(8)) {
    case 0:
    case 1:
    case 2: {
      if (node.attr().empty()) break;
      // The map's own order may change from run to run; sorted keys keep a
      // case the same.
      const std::string key = sorted_keys(node)[random.below(node.attr().size())];
      damage_ir_attribute((*node.mutable_attr())[key], random);
      return "attribute " + key + " of " + node.op() + " node '" + node.name() + "'";
    }
    case 3: {
      // A cycle: the node reads itself or a node after it.
      const int later = at + static_cast<int>(random.below(node_count - at));
      if (node.input_size() == 0) node.add_input(graph.node(later).name());
      else node.set_input(static_cast<int>(random.below(node.input_size())), graph.node(later).name());
      return "cycle through node " + std::to_string(later);
    }
    case 4:
      if (random.chance(50)) node.add_input("no_such_node");
      else node.clear_input();
      return "inputs of '" + node.name() + "'";
    case 5:
      node.set_op(graph.node(static_cast<int>(random.below(node_count))).op());
      return "op of another node";
    case 6:
      if (random.chance(50)) {
        node.set_name(graph.node(static_cast<int>(random.below(node_count))).name());
        return "name of another node";
      }
      if (!node.attr().empty())
        node.mutable_attr()->erase(sorted_keys(node)[random.below(node.attr().size())]);
      return "attribute removed";
    default:
      if (random.chance(50)) {
        *graph.add_node() = graph.node(at);
        return "node repeated";
      }
      // This deletes the element that the reference node refers to, so node must not be used after
      // it.
      graph.mutable_node()->DeleteSubrange(at, 1);
      return "node removed";
  }
  return "nothing";
}

// --- IR weights (NPY header and pickle) ---------------------------------

// Argument sizes of the pickle opcodes the weights files use; -1: a 4-byte
// length then that many bytes, -2: a 1-byte length then the bytes, -3: a
// newline-ended text argument (two of them for GLOBAL).
int pickle_argument(std::uint8_t op) {
  // An opcode that is not listed counts as having no argument. One that does carry an argument
  // needs an entry, or walk_pickle will read its argument bytes as further opcodes.
  switch (op) {
    case 0x80: return 1;   // PROTO
    case 'c': return -3;   // GLOBAL
    case 'q': return 1;    // BINPUT
    case 'r': return 4;    // LONG_BINPUT
    case 'h': return 1;    // BINGET
    case 'j': return 4;    // LONG_BINGET
    case 'K': return 1;    // BININT1
    case 'M': return 2;    // BININT2
    case 'J': return 4;    // BININT
    case 'X': return -1;   // BINUNICODE
    case 'C': return -2;   // SHORT_BINBYTES
    case 'B': return -1;   // BINBYTES
    case 'U': return -2;   // SHORT_BINSTRING
    case 'T': return -1;   // BINSTRING
    case 'G': return 8;    // BINFLOAT
    default: return 0;
  }
}

// One opcode as found by walk_pickle. It spans 1 + argument_size bytes, where argument_size
// includes any length prefix. A damaged length can make that span run past the end of the data, so
// users clamp or check it. The positions hold only until the bytes are edited.
struct PickleOp {
  std::size_t at;  // opcode position
  std::uint8_t op;
  std::size_t argument_size;
};

// Splits the stream into opcodes from start up to and including STOP, without executing anything.
// Positions in the result lie inside the data, but a bad length can end the walk early by jumping
// past the end.
std::vector<PickleOp> walk_pickle(const Bytes& bytes, std::size_t start) {
  std::vector<PickleOp> ops;
  std::size_t at = start;
  while (at < bytes.size()) {
    const std::uint8_t op = bytes[at];
    const int kind = pickle_argument(op);
    std::size_t argument = 0;
    if (kind > 0) {
      argument = static_cast<std::size_t>(kind);
    } else if (kind == -1 && at + 5 <= bytes.size()) {
      // The length is little-endian and the 4 counts the prefix itself: after 'B', the bytes 10 01
      // 00 00 in hex mean 272 bytes of data and an argument of 276. If fewer than four bytes
      // remain, the argument stays 0.
      argument = 4 + (bytes[at + 1] | bytes[at + 2] << 8 | bytes[at + 3] << 16 |
                      static_cast<std::size_t>(bytes[at + 4]) << 24);
    } else if (kind == -2 && at + 2 <= bytes.size()) {
      argument = 1 + bytes[at + 1];
    } else if (kind == -3) {
      // The loop stops one past the second newline, so both newlines belong to the argument. For
      // "cnumpy\nndarray\n" at position 0, end is 15, the argument is 14 bytes and the next opcode
      // is at 15.
      std::size_t end = at + 1;
      for (int lines = 0; lines < 2 && end < bytes.size(); ++end)
        if (bytes[end] == '\n') ++lines;
      argument = end - at - 1;
    }
    ops.push_back({at, op, argument});
    if (op == '.') break;  // STOP
    // The 1 for the opcode itself means the walk moves forward even when the argument is empty, so
    // the loop must end.
    at += 1 + argument;
  }
  return ops;
}

// Finds the first byte after the NPY header: ten fixed bytes, the last two a little-endian header
// length, then the header text. Bytes 76 00 in hex give 10 + 118 = 128. The result is capped at
// the data size, so it can be used as an iterator offset even when the length is false.
std::size_t npy_data_start(const Bytes& bytes) {
  if (bytes.size() < 10) return bytes.size();
  return std::min(bytes.size(), 10 + static_cast<std::size_t>(bytes[8] | bytes[9] << 8));
}

std::string damage_npy(Bytes& bytes, Random& random) {
  const std::size_t start = npy_data_start(bytes);
  if (bytes.size() < 10) return "too short for a header";
  if (random.chance(15)) {
    // The NPY header: its length, or the shape and type it declares.
    if (random.chance(40) && bytes.size() >= 10) {
      // The cast keeps the low 16 bits, so 65536 becomes 0 and -2 becomes 65534. The header text
      // is not moved, so a reader will look for the data in the wrong place.
      const std::uint16_t length = static_cast<std::uint16_t>(hostile_int(random));
      bytes[8] = static_cast<std::uint8_t>(length);
      bytes[9] = static_cast<std::uint8_t>(length >> 8);
      return "header length " + std::to_string(length);
    }
    std::string header(bytes.begin() + 10, bytes.begin() + static_cast<std::ptrdiff_t>(start));
    static const std::vector<std::string> replacements = {
        "'shape': (4294967296, 4294967296), ", "'shape': (-1,), ", "'shape': (3,), ",
        "'descr': '<f4', ", "'fortran_order': True, ", "'shape': (((((((((((", "'descr': '|O1000'"};
    const std::string& replacement = random.pick(replacements);
    // The first seven characters identify the entry: 'shape' and 'descr' with their quotes are
    // exactly seven long, and the start of 'fortran_order' is distinct enough. If the key is
    // absent the header text stays as it is.
    const std::size_t key = header.find(replacement.substr(0, 7));
    if (key != std::string::npos) {
      const std::size_t end = header.find(", ", key);
      header.replace(key, (end == std::string::npos ? header.size() : end + 2) - key, replacement);
    }
    // The header may have changed length, so the file is put together again from the ten fixed
    // bytes, the new text and the old data. The length field is rewritten to match, so the reader
    // still finds the pickle and the damage stays within the declared fields.
    Bytes rebuilt(bytes.begin(), bytes.begin() + 10);
    rebuilt.insert(rebuilt.end(), header.begin(), header.end());
    rebuilt[8] = static_cast<std::uint8_t>(header.size());
    rebuilt[9] = static_cast<std::uint8_t>(header.size() >> 8);
    rebuilt.insert(rebuilt.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    bytes = std::move(rebuilt);
    return "header " + replacement;
  }
  const std::vector<PickleOp> ops = walk_pickle(bytes, start);
  if (ops.empty()) return "no pickle";
  const PickleOp& op = ops[random.below(ops.size())];
  // This position belongs to the bytes as they were walked, so each case below makes its one edit
  // and returns.
  const auto position = static_cast<std::ptrdiff_t>(op.at);
  switch (random.below(6)) {
    case 0:
    case 1: {
      // An integer argument: a dimension, a memo index, a length.
      std::vector<const PickleOp*> numeric;
      // Opcodes with newline-ended text are left out, since they have neither a fixed-width
      // argument nor a length prefix to overwrite.
      for (const auto& candidate : ops)
        if (pickle_argument(candidate.op) > 0 || pickle_argument(candidate.op) == -1 ||
            pickle_argument(candidate.op) == -2)
          numeric.push_back(&candidate);
      if (numeric.empty()) break;
      const PickleOp& target = *numeric[random.below(numeric.size())];
      const int kind = pickle_argument(target.op);
      // For opcodes with a length prefix only the prefix is overwritten, 4 bytes or 1, and the
      // payload stays. The value is written low byte first and cut to the width, so 65536 in a
      // two-byte argument is stored as 0, though the description gives the full value.
      const std::size_t width = kind > 0 ? static_cast<std::size_t>(kind) : kind == -1 ? 4 : 1;
      const std::uint64_t value = static_cast<std::uint64_t>(hostile_int(random));
      for (std::size_t i = 0; i < width && target.at + 1 + i < bytes.size(); ++i)
        bytes[target.at + 1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
      return "argument of opcode '" + std::string(1, static_cast<char>(target.op)) + "' at " +
             std::to_string(target.at) + " set to " + std::to_string(static_cast<std::int64_t>(value));
    }
    case 2: {
      // Array data shortened with a consistent length, so that the bytes no
      // longer fill the declared shape.
      std::vector<const PickleOp*> blobs;
      // More than 4 argument bytes guarantees some payload after either prefix, so the range
      // passed to below is not empty. The second check keeps the erase inside the data.
      for (const auto& candidate : ops)
        if ((candidate.op == 'B' || candidate.op == 'C') && candidate.argument_size > 4 &&
            candidate.at + 1 + candidate.argument_size <= bytes.size())
          blobs.push_back(&candidate);
      if (blobs.empty()) break;
      const PickleOp& blob = *blobs[random.below(blobs.size())];
      const std::size_t header = blob.op == 'B' ? 4 : 1;
      const std::size_t length = blob.argument_size - header;
      // kept is always less than length. With 'B', a length of 272 and kept = 16, the last 256
      // payload bytes are erased and the prefix becomes 10 00 00 00 in hex, so the opcodes that
      // follow are still read in step.
      const std::size_t kept = random.below(length);
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(blob.at + 1 + header + kept),
                  bytes.begin() + static_cast<std::ptrdiff_t>(blob.at + 1 + header + length));
      for (std::size_t i = 0; i < header; ++i)
        bytes[blob.at + 1 + i] = static_cast<std::uint8_t>(kept >> (8 * i));
      return "array bytes cut to " + std::to_string(kept);
    }
    case 3: {
      // An opcode swapped for another: a wrong stack shape or object kind.
      static const std::vector<std::uint8_t> swaps = {'.', '0', '(', 't', 'a', 'e', 's', 'u',
                                                      'R', 'b', ')', ']', '}', 'N', 0x85, 0x86,
                                                      0x87, 0x88, 0x89, '1', 'l', 'd'};
      // Only the opcode byte changes. If the old opcode had an argument, its bytes stay behind and
      // may be read as opcodes themselves.
      bytes[op.at] = random.pick(swaps);
      return "opcode at " + std::to_string(op.at) + " replaced";
    }
    case 4: {
      if (random.chance(50)) {
        // The span is capped at the end of the data because the last opcode's declared argument
        // may be longer than what is left.
        bytes.erase(bytes.begin() + position,
                    bytes.begin() + position + static_cast<std::ptrdiff_t>(
                                                   std::min(1 + op.argument_size, bytes.size() - op.at)));
        return "opcode at " + std::to_string(op.at) + " removed";
      }
      // The bytes are copied out first because a vector may not be given a range of itself to
      // insert.
      const Bytes copy(bytes.begin() + position,
                       bytes.begin() + position + static_cast<std::ptrdiff_t>(
                                                      std::min(1 + op.argument_size, bytes.size() - op.at)));
      bytes.insert(bytes.begin() + position, copy.begin(), copy.end());
      return "opcode at " + std::to_string(op.at) + " repeated";
    }
    default: {
      // Deep nesting: lists within lists, built and then appended inward.
      const std::size_t depth = random.chance(50) ? 1000 : 20000;
      Bytes nest;
      nest.push_back('(');  // MARK, so that the nest is popped as one item list
      nest.insert(nest.end(), depth, ']');
      // One append fewer than there are lists. At depth 3 the stack is mark, A, B, C; the first
      // append puts C into B and the second puts B into A, which leaves only A above the mark for
      // LIST to collect.
      nest.insert(nest.end(), depth - 1, 'a');
      nest.push_back('l');  // LIST from the mark
      nest.push_back('0');  // POP: the stack is as before
      bytes.insert(bytes.begin() + position, nest.begin(), nest.end());
      return "nested lists " + std::to_string(depth) + " deep at " + std::to_string(op.at);
    }
  }
  return "nothing";
}

// Shared path for the two protobuf formats: parse, damage the message one to three times, and
// serialise it again. Input that does not parse is handed to mutate_bytes instead, so the caller
// still gets a mutant.
template <class Message>
Mutant proto_mutant(const Bytes& original, Random& random,
                    std::string (*damage)(Message&, Random&)) {
  Message message;
  if (!message.ParseFromArray(original.data(), static_cast<int>(original.size())))
    return mutate_bytes(original, random);
  Mutant mutant;
  // Three times in four there is a single change, which keeps a failure easy to trace; otherwise
  // two or three. Later rounds work on the already damaged message, and the descriptions are
  // joined with semicolons.
  const std::size_t count = random.chance(75) ? 1 : 2 + random.below(2);
  for (std::size_t i = 0; i < count; ++i) {
    if (!mutant.what.empty()) mutant.what += "; ";
    mutant.what += damage(message, random);
  }
  // Map entries (IR attributes) are written in a fixed order only when asked.
  std::string serialized;
  {
    // The inner block matters: the coded stream hands over its buffered bytes and trims the string
    // when it is destroyed, so serialized may be read only after the block ends.
    google::protobuf::io::StringOutputStream stream(&serialized);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  mutant.model.assign(serialized.begin(), serialized.end());
  return mutant;
}

}  // namespace

Mutant mutate_tflite_fields(const Bytes& original, Random& random) {
  flatbuffers::Verifier verifier(original.data(), original.size());
  // UnPack follows the offsets in the buffer without checking them, so the buffer has to pass the
  // verifier first. Anything that fails is damaged at byte level instead.
  if (!tflite::VerifyModelBuffer(verifier)) return mutate_bytes(original, random);
  // UnPack returns an object the caller owns, hence the unique_ptr. It holds its own copies of the
  // data, so the edits do not reach original.
  std::unique_ptr<tflite::ModelT> model(tflite::GetModel(original.data())->UnPack());
  Mutant mutant;
  const std::size_t count = random.chance(75) ? 1 : 2 + random.below(2);
  for (std::size_t i = 0; i < count; ++i) {
    if (!mutant.what.empty()) mutant.what += "; ";
    mutant.what += damage_tflite(*model, random);
  }
  flatbuffers::FlatBufferBuilder builder;
  tflite::FinishModelBuffer(builder, tflite::Model::Pack(builder, model.get()));
  // The builder owns the finished buffer, so the bytes are copied out before it goes out of scope.
  mutant.model.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  return mutant;
}

Mutant mutate_onnx_fields(const Bytes& original, Random& random) {
  return proto_mutant<onnx::ModelProto>(original, random, &damage_onnx);
}

Mutant mutate_ir_graph_fields(const Bytes& original, Random& random) {
  return proto_mutant<ir::GraphDef>(original, random, &damage_ir_graph);
}

Mutant mutate_ir_weights_fields(const Bytes& original, Random& random) {
  // There is no model to decode here: the mutant starts as a copy of the original and damage_npy
  // edits those bytes directly. Each round walks the pickle afresh, so positions are right even
  // after an earlier round moved data.
  Mutant mutant{original, {}};
  const std::size_t count = random.chance(75) ? 1 : 2 + random.below(2);
  for (std::size_t i = 0; i < count; ++i) {
    if (!mutant.what.empty()) mutant.what += "; ";
    mutant.what += damage_npy(mutant.model, random);
  }
  return mutant;
}

}  // namespace bryndal::mutation
