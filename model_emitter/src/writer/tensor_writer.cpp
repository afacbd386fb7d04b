// The one place that decides how a value is encoded in a file tensor.

#include <algorithm>
#include <type_traits>

#include "bryndal/element_types.h"
#include "bryndal/error.h"
#include "bryndal/model_emitter.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

// Message openings, to which refuse adds the kind of value. The first is for an array type without
// a type flag, the second for one that has a flag but no data field, the third for a list of mixed
// or unsupported items, the last for a value held as Foreign.
constexpr const char* kNdarrayUnsupported = "Numpy NDArray has unsupported type:";
constexpr const char* kTensorDataUnsupported = "Tensor data is unsupported:";
constexpr const char* kSequenceUnsupported = "Sequence has inconsistent or unsupported data:";
constexpr const char* kDataTypeUnsupported = "Unsupported data type:";

// The Tensor's data field; the table has no element-type field of its own, so
// the field present is what tells a reader the data's type.
enum class DataField { none, str, raw, i8, i16, i32, f32 };

// What a write_ function leaves in the buffer for write_tensor to put in the table. The data
// offset is untyped, so field must name the element type that was really written; a null shape
// means that none was made.
struct Written {
  DataField field = DataField::none;
  flatbuffers::uoffset_t data = 0;
  ShapeOffset shape;
};

// Being noreturn, it can end a branch of a function that has to return a value, as in write_list
// and in the visitor of write_tensor.
[[noreturn]] void refuse(const char* message, const std::string& kind, const std::string& name) {
  raise_value_error(std::string(message) + " " + kind, name);
}

// Only five element types have a data field; the other rows of type_flags
// describe types the file names but cannot carry.
DataField field_of(flatbuffers::ElementaryType flag) {
  switch (flag) {
    case flatbuffers::ET_UCHAR: return DataField::raw;
    case flatbuffers::ET_CHAR: return DataField::i8;
    case flatbuffers::ET_SHORT: return DataField::i16;
    case flatbuffers::ET_INT: return DataField::i32;
    case flatbuffers::ET_FLOAT: return DataField::f32;
    // A flag without a case here gives none, which write_array turns into an error instead of
    // writing a table without data.
    default: return DataField::none;
  }
}

// The shape of a one-dimensional value: a list of 3 items gets [3], a single text or number gets
// [1].
ShapeOffset one_entry_shape(BetterBuilder& builder, std::int32_t count) {
  builder.StartVector(1, sizeof(std::int32_t));
  builder.PushElement(count);
  return ShapeOffset(builder.EndVector(1));
}

constexpr const char* kIntegerWhat = "integer parameter";

// A single text is stored as a vector of one string, so in the file it looks the same as a list
// with one text. The string is created before StartVector because vectors cannot contain
// unfinished objects.
Written write_text(BetterBuilder& builder, const std::string& text) {
  Written out;
  out.shape = one_entry_shape(builder, 1);
  const auto string = builder.CreateString(text);
  builder.StartVector(1, sizeof(flatbuffers::uoffset_t));
  builder.PushElement(string);
  out.data = builder.EndVector(1);
  out.field = DataField::str;
  return out;
}

// Integer parameters go into the int16 field, whose range ends at 32767; a value such as 40000
// does not fit. The check comes before anything is written.
Written write_integer(BetterBuilder& builder, std::int64_t value, const std::string& name) {
  const std::int16_t narrow = emitter::checked_int16(value, kIntegerWhat, name);
  Written out;
  out.shape = one_entry_shape(builder, 1);
  builder.StartVector(1, sizeof(std::int16_t));
  builder.PushElement(narrow);
  out.data = builder.EndVector(1);
  out.field = DataField::i16;
  return out;
}

// Reals are kept in single precision: 0.1 is stored as the nearest float, not as the double that
// was passed.
Written write_real(BetterBuilder& builder, double value) {
  Written out;
  out.shape = one_entry_shape(builder, 1);
  builder.StartVector(1, sizeof(float));
  builder.PushElement(static_cast<float>(value));
  out.data = builder.EndVector(1);
  out.field = DataField::f32;
  return out;
}

// From this size on, the bytes of an array that is given up are handed back
// piece by piece as they are copied in; below it they are not worth a call.
constexpr std::size_t kReleasedFrom = std::size_t{8} << 20;

// `release`: the array is dropped once written, so the pages of bytes it
// alone holds go back while they are copied.
Written write_array(BetterBuilder& builder, const Tensor& array, bool shape_given,
                    const std::string& name, bool release) {
  const std::string kind = "array of " + std::string(dtype_name(array.dtype()));
  const auto flag = find_type_flag(array.dtype());
  if (!flag) refuse(kNdarrayUnsupported, kind, name);
  const DataField field = field_of(*flag);
  if (field == DataField::none) refuse(kTensorDataUnsupported, kind, name);

  Written out;
  // The shape is a vector of its own and has to be finished before the data vector is started.
  // When the caller gave a shape, write_tensor has already written it.
  if (!shape_given) out.shape = emitter::int32_vector(builder, array.shape(), "dimension", name);
  // Weights arrive as arrays: reserve and align once, then copy the
  // row-major bytes in one piece instead of prepending element by element.
  const auto bytes = array.bytes();
  // The vector's length counts elements, while the copy counts bytes: 1000 float32 values make a
  // length of 1000 and 4000 bytes. Pages are handed back only if the array is given up, has at
  // least 8 MiB and shares its bytes with no one; otherwise they are copied and left alone.
  const auto count = static_cast<std::size_t>(array.size());
  builder.StartVector(count, dtype_size(array.dtype()));
  if (release && bytes.size() >= kReleasedFrom && array.holds_bytes_alone())
    builder.PushBytesReleasing(bytes.data(), bytes.size());
  else if (!bytes.empty())
    builder.PushBytes(bytes.data(), bytes.size());
  // An empty array skips the copy but still ends a vector of length 0, so its data field is
  // present and its type can be told.
  out.data = builder.EndVector(count);
  out.field = field;
  return out;
}

// A bool passes as an integer, so [true, 3] is an integer list. Integers do not pass as reals: [1,
// 2.5] satisfies none of the three tests.
template <class T>
bool all_items_are(const ParamValue::List& items) {
  return std::all_of(items.begin(), items.end(), [](const ParamValue::Item& item) {
    if constexpr (std::is_same_v<T, std::int64_t>)
      return std::holds_alternative<std::int64_t>(item) || std::holds_alternative<bool>(item);
    else
      return std::holds_alternative<T>(item);
  });
}

// Picks one data field for the whole list by testing for texts, then integers, then reals. The
// shape is always the item count, whatever shape the caller gave.
Written write_list(BetterBuilder& builder, const ParamValue::List& items, const std::string& name) {
  const std::size_t count = items.size();
  Written out;
  out.shape = one_entry_shape(
      builder, emitter::checked_int32(static_cast<std::int64_t>(count), "item count", name));
  // An empty list passes the text test first, so it is an empty list of strings.
  if (all_items_are<std::string>(items)) {
    // All strings are created first, since none can be built while the vector of their offsets is
    // open.
    std::vector<StringOffset> strings;
    strings.reserve(count);
    for (const auto& item : items) strings.push_back(builder.CreateString(std::get<std::string>(item)));
    builder.StartVector(count, sizeof(flatbuffers::uoffset_t));
    // Elements are prepended, so the list is walked backwards: c, b, a are pushed for the file to
    // read a, b, c. The two number branches do the same.
    for (auto it = strings.rbegin(); it != strings.rend(); ++it) builder.PushElement(*it);
    out.data = builder.EndVector(count);
    out.field = DataField::str;
  } else if (all_items_are<std::int64_t>(items)) {
    // Narrowing happens in a pass of its own, so every item has been checked before the vector is
    // opened. Bools become 1 or 0.
    std::vector<std::int16_t> narrow;
    narrow.reserve(count);
    for (const auto& item : items) {
      const std::int64_t value = std::holds_alternative<bool>(item)
                                     ? (std::get<bool>(item) ? 1 : 0)
                                     : std::get<std::int64_t>(item);
      narrow.push_back(emitter::checked_int16(value, kIntegerWhat, name));
    }
    builder.StartVector(count, sizeof(std::int16_t));
    for (auto it = narrow.rbegin(); it != narrow.rend(); ++it) builder.PushElement(*it);
    out.data = builder.EndVector(count);
    out.field = DataField::i16;
  } else if (all_items_are<double>(items)) {
    // Reals need no such pass, as the cast to float builds nothing and is not checked.
    builder.StartVector(count, sizeof(float));
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      builder.PushElement(static_cast<float>(std::get<double>(*it)));
    out.data = builder.EndVector(count);
    out.field = DataField::f32;
  } else {
    refuse(kSequenceUnsupported, "list", name);
  }
  return out;
}

}  // namespace

// Integers become list items, so Ints {2, 3} used as data is written as int16 values with shape
// [2]. An empty vector loses its element type in this constructor and the next two, and is then
// stored as an empty list of strings.
ParamValue::ParamValue(const Ints& values) {
  List items(values.begin(), values.end());
  held_ = std::move(items);
}

ParamValue::ParamValue(const std::vector<double>& values) {
  List items(values.begin(), values.end());
  held_ = std::move(items);
}

ParamValue::ParamValue(const std::vector<std::string>& values) {
  List items(values.begin(), values.end());
  held_ = std::move(items);
}

// Accepts any node attribute without failing. Kinds that a tensor can hold are kept, and Ints are
// spread into a list; the rest, such as a NodeRef, become a Foreign with their description, which
// is refused only when write_tensor reaches it.
ParamValue::ParamValue(const Value& value) {
  std::visit(
      [this, &value](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, None> || std::is_same_v<T, bool> ||
                      std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string> || std::is_same_v<T, Tensor>)
          held_ = v;
        else if constexpr (std::is_same_v<T, Ints>)
          held_ = List(v.begin(), v.end());
        else
          held_ = Foreign{describe(value)};
      },
      value);
}

namespace {

// Writes name, given shape, data and lastly the table that refers to them. This order satisfies
// the rule against nesting and also fixes the byte layout.
TensorOffset write_tensor(BetterBuilder& builder, const std::string& name,
                          const std::optional<Ints>& shape, const ParamValue& data,
                          bool release) {
  const auto tensor_name = builder.CreateString(name);
  ShapeOffset given_shape;
  if (shape) given_shape = emitter::int32_vector(builder, *shape, "shape entry", name);

  // The return type is spelled out because std::visit needs the same one for every alternative,
  // and the branch that refuses returns nothing.
  Written written = std::visit(
      [&](const auto& value) -> Written {
        using T = std::decay_t<decltype(value)>;
        // None writes no data: the table then holds the name and, if one was given, the shape.
        if constexpr (std::is_same_v<T, None>) return Written{};
        else if constexpr (std::is_same_v<T, std::string>) return write_text(builder, value);
        else if constexpr (std::is_same_v<T, bool>) return write_integer(builder, value ? 1 : 0, name);
        else if constexpr (std::is_same_v<T, std::int64_t>) return write_integer(builder, value, name);
        else if constexpr (std::is_same_v<T, double>) return write_real(builder, value);
        else if constexpr (std::is_same_v<T, Tensor>)
          return write_array(builder, value, shape.has_value(), name, release);
        else if constexpr (std::is_same_v<T, ParamValue::List>) return write_list(builder, value, name);
        else refuse(kDataTypeUnsupported, value.kind, name);
      },
      data.held());

  // A given shape describes an array's data; every other kind carries the
  // shape of its own items.
  const bool is_array = std::holds_alternative<Tensor>(data.held());
  // An array given shape [2, 3] bears that shape, and without one its own dimensions. For a text,
  // number or list the given shape is ignored in favour of the item count. None has only the given
  // shape, which may be null and is then left out.
  const ShapeOffset tensor_shape =
      (is_array && shape) || std::holds_alternative<None>(data.held()) ? given_shape : written.shape;

  vynx::TensorBuilder table(builder);
  table.add_name(tensor_name);
  if (!tensor_shape.IsNull()) table.add_shape(tensor_shape);
  using flatbuffers::Offset;
  using flatbuffers::Vector;
  // Each cast restores the element type that the write_ function used, so a new DataField needs a
  // case here as well as in the function that sets it.
  switch (written.field) {
    case DataField::none: break;
    case DataField::str: table.add_data_str(Offset<Vector<StringOffset>>(written.data)); break;
    case DataField::raw: table.add_data_raw(Offset<Vector<std::uint8_t>>(written.data)); break;
    case DataField::i8: table.add_data_i8(Offset<Vector<std::int8_t>>(written.data)); break;
    case DataField::i16: table.add_data_i16(Offset<Vector<std::int16_t>>(written.data)); break;
    case DataField::i32: table.add_data_i32(Offset<Vector<std::int32_t>>(written.data)); break;
    case DataField::f32: table.add_data_f32(Offset<Vector<float>>(written.data)); break;
  }
  return table.Finish();
}

}  // namespace

// Leaves the caller's array intact: without release its bytes are only copied.
TensorOffset BryndalExporter::export_tensor(BetterBuilder& builder, const std::string& name,
                                            const std::optional<Ints>& shape,
                                            const ParamValue& data) {
  return write_tensor(builder, name, shape, data, false);
}

namespace emitter {

// Takes the array by value so that the caller can move it in. Its pages can go back early only if
// no other Tensor shares the bytes, which is why export_constant moves the value out and erases
// the entry first. The shape is the array's own.
TensorOffset export_released_tensor(BetterBuilder& builder, const std::string& name, Tensor array) {
  return write_tensor(builder, name, std::nullopt, ParamValue(std::move(array)), true);
}

}  // namespace emitter

}  // namespace bryndal
