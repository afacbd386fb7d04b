// Shape lies: one declared extent, or the shape of one constant, changed to
// a value a real model could hold, with the file kept well formed (a
// constant's data resized to fill its new shape). Nothing is out of range or
// huge, so every container and size check passes and only the rules that
// relate one operand's extents to another's stand between the lie and a
// written file whose layers do not fit.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <functional>

#include "ir/ir_graph.pb.h"
#include "mutation/mutation.h"
#include "schema/tflite_generated.h"

namespace bryndal::mutation {
namespace {

// A constant grown past this keeps its old extent: the family is about
// shapes that disagree, not about sizes.
constexpr std::int64_t kMaxConstantBytes = std::int64_t{16} << 20;

// Another extent a model could declare where `extent` stands: one more or
// less, doubled or halved, 1, an extent the model uses elsewhere, a small
// number, or now and then the open extent -1.
std::int64_t nearby_extent(std::int64_t extent, const std::vector<std::int64_t>& seen,
                           Random& random) {
  // A bound such as a slice's "to the end" (2^63 - 1) is no extent to step
  // from; its neighbours are those of the largest extent the family makes.
  const std::int64_t base = std::clamp<std::int64_t>(extent, -1, std::int64_t{1} << 20);
  // A draw can miss: -1 less one is out of range, 0 halved is 0 again, and an extent seen
  // elsewhere may equal this one. After eight misses the fallback still returns a value that
  // differs from `extent`.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::int64_t value = 0;
    switch (random.below(9)) {
      case 0: value = base + 1; break;
      case 1: value = base - 1; break;
      case 2: value = base * 2; break;
      case 3: value = base / 2; break;
      case 4: value = 1; break;
      case 5:
      // Two of the nine cases lead here, so an extent from elsewhere in the model comes up twice
      // as often as, say, a doubled one.
      case 6: value = seen.empty() ? 3 : random.pick(seen); break;
      case 7: value = 2 + static_cast<std::int64_t>(random.below(15)); break;
      default: value = random.chance(70) ? -1 : 0; break;
    }
    // Compared with `extent` itself, not with the clamped `base`. For a bound of 2^63 - 1 the base
    // is 2^20: one more is rejected by the upper limit, while half, 2^19, is accepted.
    if (value != extent && value >= -1 && value <= (std::int64_t{1} << 20)) return value;
  }
  return extent == 1 ? 2 : 1;
}

// A new shape for a value of shape `shape`: one extent changed, two swapped,
// or a unit extent added or dropped. Positive extents only when `positive`
// (a constant must still hold data for every element).
template <class T>
std::string reshaped(std::vector<T>& shape, const std::vector<std::int64_t>& seen, Random& random,
                     bool positive) {
  // 0 adds a unit extent, 1 drops one, 2 swaps two, and 3 to 9 change a single extent. Choices 1
  // and 2 fall through to the single change when there is no unit extent or no unequal pair.
  const std::size_t choice = random.below(10);
  // A scalar has no extent to change, so it takes this path whatever the choice; the draws further
  // down need at least one dimension.
  if (choice == 0 || shape.empty()) {
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(random.below(shape.size() + 1)), T{1});
    return "unit extent added";
  }
  if (choice == 1) {
    std::vector<std::size_t> units;
    for (std::size_t d = 0; d < shape.size(); ++d)
      if (shape[d] == 1) units.push_back(d);
    if (!units.empty()) {
      // Dropping the extent of a shape [1] leaves a scalar.
      shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(random.pick(units)));
      return "unit extent dropped";
    }
  }
  if (choice == 2 && shape.size() >= 2) {
    const std::size_t a = random.below(shape.size());
    // The offset from `a` runs from 1 to size - 1, so `b` is never `a`. With four extents, a = 3
    // and a draw of 1, b is (3 + 1 + 1) % 4 = 1.
    const std::size_t b = (a + 1 + random.below(shape.size() - 1)) % shape.size();
    // Swapping equal extents would report a change that is none.
    if (shape[a] != shape[b]) {
      std::swap(shape[a], shape[b]);
      return "extents " + std::to_string(a) + " and " + std::to_string(b) + " swapped";
    }
  }
  const std::size_t d = random.below(shape.size());
  std::int64_t value = nearby_extent(static_cast<std::int64_t>(shape[d]), seen, random);
  // The open extent and zero cannot hold data. The replacement is 1, or 2 where the extent is 1
  // already, so the shape still changes.
  if (positive && value <= 0) value = shape[d] == 1 ? 2 : 1;
  const std::string what = "extent " + std::to_string(d) + " " + std::to_string(shape[d]) +
                           " -> " + std::to_string(value);
  shape[d] = static_cast<T>(value);
  return what;
}

// An open or zero extent makes the whole count 0, so [2, 3, -1] has no elements, while an empty
// shape counts as one.
template <class T>
std::int64_t count_of(const std::vector<T>& shape) {
  std::int64_t count = 1;
  for (const T extent : shape) count *= std::max<std::int64_t>(0, extent);
  return count;
}

// The data of a constant resized to `count` elements of `width` bytes,
// repeating its own values so that they stay plausible.
template <class Container>
void refill(Container& data, std::size_t count, std::size_t width) {
  const std::size_t old_size = data.size();
  const std::size_t size = count * width;
  // There are no values to repeat, so the new elements keep the zero that resize gives them.
  if (old_size == 0) {
    data.resize(size);
    return;
  }
  data.resize(size);
  // Reads what earlier rounds of the loop wrote, so the old content repeats as often as needed: 1
  // 2 3 grown to 8 becomes 1 2 3 1 2 3 1 2. When the constant shrinks, `old_size` is not below
  // `size` and the loop does not run.
  for (std::size_t i = old_size; i < size; ++i) data[i] = data[i - old_size];
}

// The shapes of one constant before and after: false when the new one would
// be too large, and the old shape is then kept.
template <class T>
bool fits(const std::vector<T>& shape, std::size_t width) {
  // A count of 0 is refused as well, which keeps open and empty shapes out of constants. Dividing
  // the limit avoids a product of count and width that could overflow. At 4 bytes per element the
  // largest count is 4194304.
  const std::int64_t count = count_of(shape);
  return count > 0 && count <= kMaxConstantBytes / static_cast<std::int64_t>(std::max<std::size_t>(1, width));
}

// --- TensorFlow Lite ---------------------------------------------------

std::size_t tflite_width(tflite::TensorType type) {
  // Bytes per element. Types not listed count as 1, the one-byte types among them.
  switch (type) {
    case tflite::TensorType::FLOAT64:
    case tflite::TensorType::INT64:
    case tflite::TensorType::UINT64:
    case tflite::TensorType::COMPLEX64: return 8;
    case tflite::TensorType::FLOAT32:
    case tflite::TensorType::INT32:
    case tflite::TensorType::UINT32: return 4;
    case tflite::TensorType::FLOAT16:
    case tflite::TensorType::INT16:
    case tflite::TensorType::UINT16: return 2;
    default: return 1;
  }
}

// Sorts the tensors of one subgraph into candidate lists, then changes one candidate in place and
// returns the text. The lists hold plain pointers into `model`, which stay good because no tensor
// is added or removed here.
std::string extents_tflite(tflite::ModelT& model, Random& random) {
  if (model.subgraphs.empty() || model.subgraphs[0]->tensors.empty()) return "no tensors";
  tflite::SubGraphT& graph = *model.subgraphs[random.below(model.subgraphs.size())];
  if (graph.tensors.empty()) return "no tensors";
  std::vector<std::int64_t> seen;
  std::vector<tflite::TensorT*> variables, constants, shape_lists;
  for (auto& tensor : graph.tensors) {
    for (const auto extent : tensor->shape) seen.push_back(extent);
    // A tensor is a constant only if its buffer index is in range, the buffer exists and it holds
    // bytes; the rest count as variables.
    const bool has_data = tensor->buffer < model.buffers.size() && model.buffers[tensor->buffer] &&
                          !model.buffers[tensor->buffer]->data.empty();
    (has_data ? constants : variables).push_back(tensor.get());
    // Judged by form alone: one dimension of 1 to 8 integers may be a list of extents. Such a
    // tensor stays in `constants` too, so either its values or its shape can change.
    if (has_data && tensor->shape.size() == 1 && tensor->shape[0] >= 1 && tensor->shape[0] <= 8 &&
        (tensor->type == tflite::TensorType::INT32 || tensor->type == tflite::TensorType::INT64))
      shape_lists.push_back(tensor.get());
  }
  // 0 to 3 pick a declared shape, 4 a value in a list of extents, 5 a reshape option and 6 to 9 a
  // constant's shape. A choice without candidates moves on to the next branch.
  const std::size_t choice = random.below(10);
  if (choice < 4 && !variables.empty()) {
    // The declared shape of a tensor an operator makes (or of a graph input).
    tflite::TensorT& tensor = *random.pick(variables);
    const std::vector<std::int32_t> before = tensor.shape;
    const std::string what = reshaped(tensor.shape, seen, random, false);
    // The signature follows where it is not open, so that the lie is a
    // definite one.
    if (!tensor.shape_signature.empty()) {
      // With the rank unchanged, the open places stay open: shape [1, 8] with signature [-1, 8],
      // changed to [1, 16], gets signature [-1, 16]. After a rank change the places no longer
      // match, so the whole signature is replaced.
      if (tensor.shape_signature.size() == before.size() && tensor.shape.size() == before.size()) {
        for (std::size_t d = 0; d < before.size(); ++d)
          if (tensor.shape_signature[d] != -1) tensor.shape_signature[d] = tensor.shape[d];
      } else {
        tensor.shape_signature = tensor.shape;
      }
    }
    return "declared shape of tensor '" + tensor.name + "': " + what;
  }
  if (choice < 5 && !shape_lists.empty()) {
    // A constant that holds extents: a reshape's new shape, paddings, a
    // slice's begin or size.
    tflite::TensorT& tensor = *random.pick(shape_lists);
    // Tensors that name the same buffer index share these bytes, so a new value reaches all of
    // them.
    auto& data = model.buffers[tensor.buffer]->data;
    const std::size_t width = tflite_width(tensor.type);
    // Counted from the bytes present, not from the declared shape, so that both copies below stay
    // inside the buffer.
    const std::size_t count = data.size() / width;
    if (count == 0) return "nothing";
    const std::size_t at = random.below(count);
    std::int64_t value = 0;
    std::memcpy(&value, data.data() + at * width, width);
    // A 4-byte -1 is read as 4294967295, because the upper half of `value` starts at zero; the
    // cast brings the sign back.
    if (width == 4) value = static_cast<std::int32_t>(value);
    const std::int64_t changed = nearby_extent(value, seen, random);
    // Writing just the low bytes loses nothing, since nearby_extent returns values from -1 to
    // 2^20.
    std::memcpy(data.data() + at * width, &changed, width);
    return "value " + std::to_string(at) + " of constant '" + tensor.name + "' " +
           std::to_string(value) + " -> " + std::to_string(changed);
  }
  // Each operator with such an option gets its own chance, in graph order, so earlier ones are
  // more likely to be taken. If none is, control goes on to the constants.
  if (choice < 6) {
    // A reshape's new_shape option.
    for (auto& op : graph.operators)
      if (auto* options = op->builtin_options.AsReshapeOptions();
          options && !options->new_shape.empty() && random.chance(50)) {
        std::vector<std::int32_t>& shape = options->new_shape;
        const std::size_t d = random.below(shape.size());
        const std::int32_t before = shape[d];
        shape[d] = static_cast<std::int32_t>(nearby_extent(before, seen, random));
        return "reshape option extent " + std::to_string(d) + " " + std::to_string(before) +
               " -> " + std::to_string(shape[d]);
      }
  }
  if (constants.empty()) return "nothing";
  // A constant's shape, with its data refilled to match.
  tflite::TensorT& tensor = *random.pick(constants);
  auto& data = model.buffers[tensor.buffer]->data;
  const std::int64_t old_count = count_of(tensor.shape);
  // The width comes from the data where it divides evenly: 24 bytes for [2, 3] make 4 per element.
  // The type decides when the declared count is 0 or leaves a remainder.
  const std::size_t width = old_count > 0 && data.size() % static_cast<std::size_t>(old_count) == 0
                                ? data.size() / static_cast<std::size_t>(old_count)
                                : tflite_width(tensor.type);
  // The change is made on a copy, so a shape refused by fits leaves the model as it was. Shape,
  // signature and data are then updated together, which keeps the constant consistent.
  std::vector<std::int32_t> shape = tensor.shape;
  const std::string what = reshaped(shape, seen, random, true);
  if (!fits(shape, width)) return "nothing";
  tensor.shape = shape;
  if (!tensor.shape_signature.empty()) tensor.shape_signature = shape;
  refill(data, static_cast<std::size_t>(count_of(shape)), width);
  return "shape of constant '" + tensor.name + "': " + what;
}

// --- ONNX --------------------------------------------------------------

std::size_t onnx_width(std::int32_t type) {
  // The same table for ONNX type numbers, again with 1 for whatever is not listed.
  switch (type) {
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT64: return 8;
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT32: return 4;
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::UINT16: return 2;
    default: return 1;
  }
}

template <class Field>
void refill_field(Field& field, std::size_t count) {
  std::vector<typename Field::value_type> values(field.begin(), field.end());
  // A typed field has one entry per element, hence width 1. The detour through a vector is needed
  // because refill calls resize with a size alone, which a protobuf repeated field does not offer.
  refill(values, count, 1);
  field.Clear();
  for (const auto value : values) field.Add(value);
}

// A constant tensor reshaped, its data refilled in whichever field holds it.
std::string reshape_onnx_tensor(onnx::TensorProto& tensor, const std::vector<std::int64_t>& seen,
                                Random& random) {
  std::vector<std::int64_t> shape(tensor.dims().begin(), tensor.dims().end());
  const std::int64_t old_count = count_of(shape);
  const std::size_t raw = tensor.raw_data().size();
  // `raw > 0` matters here: a tensor whose values sit in a typed field has 0 raw bytes, and 0
  // divides evenly, which would give a width of 0.
  const std::size_t width = old_count > 0 && raw > 0 && raw % static_cast<std::size_t>(old_count) == 0
                                ? raw / static_cast<std::size_t>(old_count)
                                : onnx_width(tensor.data_type());
  const std::string what = reshaped(shape, seen, random, true);
  if (!fits(shape, width)) return "nothing";
  // Nothing in `tensor` has changed up to this point, so the early return above leaves dims and
  // data in agreement.
  tensor.clear_dims();
  for (const auto extent : shape) tensor.add_dims(extent);
  const auto count = static_cast<std::size_t>(count_of(shape));
  // Raw data is sized in bytes, the typed fields below in elements. Only a field that already
  // holds values is resized, so the data stays where it was stored.
  if (tensor.has_raw_data()) refill(*tensor.mutable_raw_data(), count, width);
  if (tensor.float_data_size() > 0) refill_field(*tensor.mutable_float_data(), count);
  if (tensor.int32_data_size() > 0) refill_field(*tensor.mutable_int32_data(), count);
  if (tensor.int64_data_size() > 0) refill_field(*tensor.mutable_int64_data(), count);
  if (tensor.double_data_size() > 0) refill_field(*tensor.mutable_double_data(), count);
  if (tensor.uint64_data_size() > 0) refill_field(*tensor.mutable_uint64_data(), count);
  return what;
}

// One value of a small integer constant (a reshape target, an expand shape,
// pads, split sizes, slice bounds).
std::string change_onnx_list(onnx::TensorProto& tensor, const std::vector<std::int64_t>& seen,
                             Random& random) {
  // Callers pass tensors accepted by is_integer_list, so the width is 8 or 4.
  const std::size_t width = onnx_width(tensor.data_type());
  if (tensor.has_raw_data() && !tensor.raw_data().empty()) {
    std::string& raw = *tensor.mutable_raw_data();
    const std::size_t count = raw.size() / width;
    if (count == 0) return "nothing";
    const std::size_t at = random.below(count);
    std::int64_t value = 0;
    std::memcpy(&value, raw.data() + at * width, width);
    // Restores the sign of a 4-byte value, which matters for the -1 that a reshape target may
    // hold.
    if (width == 4) value = static_cast<std::int32_t>(value);
    const std::int64_t changed = nearby_extent(value, seen, random);
    std::memcpy(raw.data() + at * width, &changed, width);
    return "value " + std::to_string(at) + " " + std::to_string(value) + " -> " + std::to_string(changed);
  }
  // Generic so that one body serves the 64-bit and the 32-bit field. The field must not be empty,
  // which the tests below see to before calling it.
  auto change = [&](auto& field) -> std::string {
    const std::size_t at = random.below(static_cast<std::size_t>(field.size()));
    const std::int64_t value = field.Get(static_cast<int>(at));
    const std::int64_t changed = nearby_extent(value, seen, random);
    field.Set(static_cast<int>(at), static_cast<typename std::decay_t<decltype(field)>::value_type>(changed));
    return "value " + std::to_string(at) + " " + std::to_string(value) + " -> " + std::to_string(changed);
  };
  if (tensor.int64_data_size() > 0) return change(*tensor.mutable_int64_data());
  if (tensor.int32_data_size() > 0) return change(*tensor.mutable_int32_data());
  return "nothing";
}

// Accepts a scalar or up to 8 integers in one dimension, whatever the constant is used for.
// dims(0) is read only when there is exactly one dimension.
bool is_integer_list(const onnx::TensorProto& tensor) {
  const bool integer = tensor.data_type() == onnx::TensorProto::INT64 ||
                       tensor.data_type() == onnx::TensorProto::INT32;
  return integer && tensor.dims_size() <= 1 && (tensor.dims_size() == 0 || tensor.dims(0) <= 8);
}

// Collects pointers into the message first and changes one target afterwards. No initializer, node
// or value entry is added or removed meanwhile, as that could invalidate the pointers.
std::string extents_onnx(onnx::ModelProto& model, Random& random) {
  onnx::GraphProto& graph = *model.mutable_graph();
  std::vector<std::int64_t> seen;
  std::vector<onnx::ValueInfoProto*> infos;
  for (auto* list : {graph.mutable_input(), graph.mutable_output(), graph.mutable_value_info()})
    for (auto& info : *list)
      if (info.type().has_tensor_type() && info.type().tensor_type().has_shape()) {
        infos.push_back(&info);
        for (const auto& dim : info.type().tensor_type().shape().dim())
          if (dim.has_dim_value()) seen.push_back(dim.dim_value());
      }
  std::vector<onnx::TensorProto*> constants, lists;
  for (auto& tensor : *graph.mutable_initializer()) {
    for (const auto extent : tensor.dims()) seen.push_back(extent);
    (is_integer_list(tensor) ? lists : constants).push_back(&tensor);
  }
  std::vector<onnx::AttributeProto*> extent_attributes;
  for (auto& node : *graph.mutable_node())
    for (auto& attribute : *node.mutable_attribute()) {
      // Constants stored in node attributes are sorted by the same rule as initializers, so both
      // kinds can be picked.
      if (attribute.has_t())
        (is_integer_list(attribute.t()) ? lists : constants).push_back(attribute.mutable_t());
      // Selected by name, because integer attributes such as "perm" or "axes" hold positions, not
      // extents.
      static const char* const kExtentKeys[] = {"kernel_shape", "split", "shape", "pads",
                                                "output_shape", "output_padding", "sizes"};
      if (attribute.ints_size() > 0 &&
          std::any_of(std::begin(kExtentKeys), std::end(kExtentKeys),
                      [&](const char* key) { return attribute.name() == key; }))
        extent_attributes.push_back(&attribute);
    }
  // 0 to 2 pick a declared shape, 3 and 4 a value in an integer constant, 5 an attribute and 6 to
  // 9 a constant's shape; an empty list passes the turn on.
  const std::size_t choice = random.below(10);
  if (choice < 3 && !infos.empty()) {
    // A declared value shape: a graph input, output or value_info entry.
    onnx::ValueInfoProto& info = *random.pick(infos);
    auto& shape = *info.mutable_type()->mutable_tensor_type()->mutable_shape();
    std::vector<std::int64_t> extents;
    // A symbolic dimension stands in as 1, so that the shape can be treated as plain numbers.
    for (const auto& dim : shape.dim()) extents.push_back(dim.has_dim_value() ? dim.dim_value() : 1);
    const std::string what = reshaped(extents, seen, random, false);
    if (static_cast<int>(extents.size()) == shape.dim_size()) {
      // One dimension changed (a symbolic one becomes definite) or two swapped.
      for (int d = 0; d < shape.dim_size(); ++d) {
        auto* dim = shape.mutable_dim(d);
        const std::int64_t before = dim->has_dim_value() ? dim->dim_value() : 1;
        if (before != extents[static_cast<std::size_t>(d)] ||
            (!dim->has_dim_value() && random.chance(10)))
          dim->set_dim_value(extents[static_cast<std::size_t>(d)]);
      }
    } else {
      // With another rank the old dimensions cannot be matched to the new ones, so all are written
      // anew and the symbolic ones become 1.
      shape.clear_dim();
      for (const auto extent : extents) shape.add_dim()->set_dim_value(extent);
    }
    return "declared shape of '" + info.name() + "': " + what;
  }
  if (choice < 5 && !lists.empty()) {
    onnx::TensorProto& tensor = *random.pick(lists);
    return "integer constant '" + tensor.name() + "': " + change_onnx_list(tensor, seen, random);
  }
  if (choice < 6 && !extent_attributes.empty()) {
    onnx::AttributeProto& attribute = *random.pick(extent_attributes);
    const int at = static_cast<int>(random.below(static_cast<std::size_t>(attribute.ints_size())));
    const std::int64_t before = attribute.ints(at);
    attribute.set_ints(at, nearby_extent(before, seen, random));
    return "attribute " + attribute.name() + " value " + std::to_string(at) + " " +
           std::to_string(before) + " -> " + std::to_string(attribute.ints(at));
  }
  // mutate() looks for this exact text to decide whether another family should try.
  if (constants.empty()) return "nothing";
  onnx::TensorProto& tensor = *random.pick(constants);
  return "shape of constant '" + tensor.name() + "': " + reshape_onnx_tensor(tensor, seen, random);
}

// --- IR graph ----------------------------------------------------------

std::string reshape_ir_shape(ir::TensorShape& shape, const std::vector<std::int64_t>& seen,
                             Random& random, bool positive) {
  // Goes through a vector so that reshaped can work on it, and rebuilds the dimensions since their
  // number may differ afterwards.
  std::vector<std::int64_t> extents;
  for (const auto& dim : shape.dim()) extents.push_back(dim.size());
  const std::string what = reshaped(extents, seen, random, positive);
  shape.clear_dim();
  for (const auto extent : extents) shape.add_dim()->set_size(extent);
  return what;
}

std::string extents_ir_graph(ir::GraphDef& graph, Random& random) {
  std::vector<std::int64_t> seen;
  // Every shape the graph declares, and every constant tensor with content.
  std::vector<std::pair<ir::NodeDef*, ir::TensorShape*>> shapes;
  std::vector<std::pair<ir::NodeDef*, ir::LiteralTensor*>> tensors;
  std::vector<std::pair<ir::NodeDef*, ir::AttrValue::ListValue*>> lists;
  for (auto& node : *graph.mutable_node()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : node.attr()) keys.push_back(key);
    // A protobuf map has no defined iteration order. The picks below are by position, so without
    // sorting the same random seed could change a different attribute.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      // The keys come from this same map, so the lookup finds an entry and adds none; the pointers
      // collected from it stay valid.
      ir::AttrValue& value = (*node.mutable_attr())[key];
      switch (value.value_case()) {
        case ir::AttrValue::kShape: shapes.push_back({&node, value.mutable_shape()}); break;
        case ir::AttrValue::kTensor:
          // Without content there is no element width to derive and nothing for refill to repeat.
          if (!value.tensor().tensor_content().empty()) tensors.push_back({&node, value.mutable_tensor()});
          break;
        case ir::AttrValue::kList:
          // A list attribute can count twice: each shape in it is a candidate, and its integers
          // are one more when there are 1 to 8 of them under a known key.
          for (auto& shape : *value.mutable_list()->mutable_shape()) shapes.push_back({&node, &shape});
          if (value.list().i_size() > 0 && value.list().i_size() <= 8 &&
              (key == "kernel_shape" || key == "shape" || key == "pads" || key == "dims"))
            lists.push_back({&node, value.mutable_list()});
          break;
        default: break;
      }
    }
  }
  for (const auto& [node, shape] : shapes)
    for (const auto& dim : shape->dim()) seen.push_back(dim.size());
  // 0 to 5 pick a declared shape, 6 and 7 an extent list, 8 and 9 a constant. An empty list passes
  // the turn on.
  const std::size_t choice = random.below(10);
  if (choice < 6 && !shapes.empty()) {
    auto [node, shape] = random.pick(shapes);
    return "declared shape on " + node->op() + " node '" + node->name() + "': " +
           reshape_ir_shape(*shape, seen, random, false);
  }
  if (choice < 8 && !lists.empty()) {
    auto [node, list] = random.pick(lists);
    const int at = static_cast<int>(random.below(static_cast<std::size_t>(list->i_size())));
    const std::int64_t before = list->i(at);
    list->set_i(at, nearby_extent(before, seen, random));
    return "extent list of " + node->op() + " node '" + node->name() + "' value " +
           std::to_string(at) + " " + std::to_string(before) + " -> " + std::to_string(list->i(at));
  }
  // A graph without filled constants comes back to its declared shapes here, so the turn is not
  // wasted while there is still a shape to change.
  if (tensors.empty()) {
    if (shapes.empty()) return "nothing";
    auto [node, shape] = random.pick(shapes);
    return "declared shape on " + node->op() + " node '" + node->name() + "': " +
           reshape_ir_shape(*shape, seen, random, false);
  }
  auto [node, tensor] = random.pick(tensors);
  std::vector<std::int64_t> before;
  for (const auto& dim : tensor->tensor_shape().dim()) before.push_back(dim.size());
  const std::int64_t old_count = count_of(before);
  const std::size_t content = tensor->tensor_content().size();
  // As for the other formats, except that the element type is not consulted: where the content
  // does not divide evenly, 4 bytes are assumed.
  const std::size_t width = old_count > 0 && content % static_cast<std::size_t>(old_count) == 0
                                ? content / static_cast<std::size_t>(old_count)
                                : 4;
  // A working copy; the tensor gets its new shape and content only after fits has accepted the
  // size.
  ir::TensorShape shape = tensor->tensor_shape();
  const std::string what = reshape_ir_shape(shape, seen, random, true);
  std::vector<std::int64_t> after;
  for (const auto& dim : shape.dim()) after.push_back(dim.size());
  if (!fits(after, width)) return "nothing";
  *tensor->mutable_tensor_shape() = shape;
  refill(*tensor->mutable_tensor_content(), static_cast<std::size_t>(count_of(after)), width);
  return "shape of the constant of " + node->op() + " node '" + node->name() + "': " + what;
}

template <class Message>
bool encode(const Message& message, Bytes& bytes) {
  std::string serialized;
  {
    // The inner block ends the life of both streams before `serialized` is read: the coded stream
    // hands back its unused buffer space when destroyed, and until then the string can be longer
    // than the message.
    google::protobuf::io::StringOutputStream stream(&serialized);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Writes map entries in a fixed order, so that the same changed message does not come out as
    // different bytes from one run to the next.
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) return false;
  }
  bytes.assign(serialized.begin(), serialized.end());
  return true;
}

// The path shared by the protobuf formats: decode, let `change` edit the message, encode again.
// Container lengths are thus recomputed to match the edit. Even when `change` reports "nothing",
// `model` holds the re-encoded message, not a copy of the original bytes.
template <class Message>
Mutant proto_extents(const Bytes& original, Random& random, std::string (*change)(Message&, Random&)) {
  Message message;
  if (!message.ParseFromArray(original.data(), static_cast<int>(original.size())))
    return {original, "the seed does not decode"};
  Mutant mutant;
  mutant.what = change(message, random);
  if (!encode(message, mutant.model)) return {original, "nothing"};
  return mutant;
}

}  // namespace

Mutant mutate_tflite_extents(const Bytes& original, Random& random) {
  flatbuffers::Verifier verifier(original.data(), original.size());
  // Must come before UnPack, which follows the offsets in the buffer without checking them.
  if (!tflite::VerifyModelBuffer(verifier)) return {original, "the seed does not verify"};
  // UnPack returns an object the caller owns, hence the unique_ptr. The object tree has its own
  // copies, so `original` is not touched by the edit.
  std::unique_ptr<tflite::ModelT> model(tflite::GetModel(original.data())->UnPack());
  Mutant mutant;
  mutant.what = extents_tflite(*model, random);
  flatbuffers::FlatBufferBuilder builder;
  // Packs the whole tree into a new buffer, so offsets and vector lengths fit the edited tensors.
  tflite::FinishModelBuffer(builder, tflite::Model::Pack(builder, model.get()));
  // The builder owns the finished buffer and frees it on return, so the bytes are copied out.
  mutant.model.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  return mutant;
}

Mutant mutate_onnx_extents(const Bytes& original, Random& random) {
  return proto_extents<onnx::ModelProto>(original, random, &extents_onnx);
}

Mutant mutate_ir_graph_extents(const Bytes& original, Random& random) {
  return proto_extents<ir::GraphDef>(original, random, &extents_ir_graph);
}

}  // namespace bryndal::mutation
