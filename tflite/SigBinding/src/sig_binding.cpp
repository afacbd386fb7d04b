/*
 * Reads one tensor-map table in place and writes the same table through a caller's
 * FlatBufferBuilder. A reader is a byte span plus a table position; both getters go through
 * field_position, which follows the table to its vtable, and then read the value with a bounds
 * check of its own. Binding must come first, since a getter on an unbound reader raises. When
 * writing, the add calls belong between start and end.
 */
#include "bryndal/sig_binding.h"

#include <string>

#include "bryndal/error.h"
#include "schema/tflite_generated.h"

namespace bryndal {
namespace {

// Vtable offsets of the two fields (4 + 2 x slot), as the schema has them.
constexpr flatbuffers::voffset_t kNameField = 4;
constexpr flatbuffers::voffset_t kTensorIndexField = 6;
static_assert(kNameField == tflite::TensorMap::VT_NAME);
static_assert(kTensorIndexField == tflite::TensorMap::VT_TENSOR_INDEX);

constexpr char kTfliteIdentifier[] = "TFL3";

// Raises unless `size` bytes at `at` lie inside the buffer. Positions come
// from the buffer itself, so the sum is formed without overflow.
void require_inside(std::span<const std::uint8_t> buf, std::uint64_t at, std::uint64_t size,
                    const char* what) {
  // With 10 bytes, a 4-byte read at 8 fails because 4 exceeds the 2 left; the first test keeps the
  // subtraction from wrapping.
  if (at > buf.size() || size > buf.size() - at)
    raise_value_error(std::string("SigBinding: ") + what + " at byte " + std::to_string(at) +
                      " lies outside the buffer of " + std::to_string(buf.size()) + " bytes");
}

template <class T>
T read_at(std::span<const std::uint8_t> buf, std::uint64_t at, const char* what) {
  require_inside(buf, at, sizeof(T), what);
  return flatbuffers::ReadScalar<T>(buf.data() + at);
}

}  // namespace

SigBinding SigBinding::GetRootAsSigBinding(std::span<const std::uint8_t> buf, std::size_t offset) {
  const auto root = read_at<flatbuffers::uoffset_t>(buf, offset, "root offset");
  SigBinding reader;
  // The root offset counts from `offset`. The resulting position is not checked here, so a bad one
  // raises only at the first field read.
  reader.Init(buf, offset + root);
  return reader;
}

bool SigBinding::SigBindingBufferHasIdentifier(std::span<const std::uint8_t> buf,
                                               std::size_t offset, bool size_prefixed) {
  // Eight bytes are needed, or twelve with a size prefix, because BufferHasIdentifier takes no
  // length.
  const std::size_t needed = (size_prefixed ? 2 : 1) * sizeof(flatbuffers::uoffset_t) +
                             flatbuffers::kFileIdentifierLength;
  if (offset > buf.size() || needed > buf.size() - offset) return false;
  return flatbuffers::BufferHasIdentifier(buf.data() + offset, kTfliteIdentifier, size_prefixed);
}

void SigBinding::Init(std::span<const std::uint8_t> buf, std::size_t pos) {
  _tab = TableView{buf, pos};
}

std::optional<std::size_t> SigBinding::field_position(flatbuffers::voffset_t field) const {
  if (!_tab) raise_value_error("SigBinding: the reader is not bound to a table");
  const auto& [buf, pos] = *_tab;
  // The vtable lies at the table's start minus the signed offset stored there.
  const auto to_vtable = read_at<flatbuffers::soffset_t>(buf, pos, "table");
  // The stored offset is signed: 8 at position 20 puts the vtable at 12, while a negative value
  // puts it after the table.
  const std::int64_t vtable = static_cast<std::int64_t>(pos) - to_vtable;
  if (vtable < 0)
    raise_value_error("SigBinding: the vtable of the table at byte " + std::to_string(pos) +
                      " lies before the buffer");
  // The size counts the vtable from its own start: 6 covers the name entry (4 + 2) but not the
  // tensor index (6 + 2).
  const auto vtable_size = read_at<flatbuffers::voffset_t>(buf, vtable, "vtable");
  // A vtable that ends before the field leaves it absent.
  if (field + sizeof(flatbuffers::voffset_t) > vtable_size) return std::nullopt;
  const auto entry = read_at<flatbuffers::voffset_t>(buf, vtable + field, "vtable entry");
  if (entry == 0) return std::nullopt;
  // Entries count from the table's start; the getters check the result when they read there.
  return pos + entry;
}

std::optional<std::string_view> SigBinding::Name() const {
  const auto field = field_position(kNameField);
  if (!field) return std::nullopt;
  const auto& buf = _tab->buf;
  // The string offset counts from the field's own position, not from the table's start.
  const std::uint64_t string_at =
      *field + read_at<flatbuffers::uoffset_t>(buf, *field, "name offset");
  const auto length = read_at<flatbuffers::uoffset_t>(buf, string_at, "name length");
  const std::uint64_t text_at = string_at + sizeof(flatbuffers::uoffset_t);
  require_inside(buf, text_at, length, "name");
  return std::string_view(reinterpret_cast<const char*>(buf.data() + text_at), length);
}

std::uint32_t SigBinding::TensorIndex() const {
  const auto field = field_position(kTensorIndexField);
  if (!field) return 0;
  return read_at<std::uint32_t>(_tab->buf, *field, "tensor index");
}

flatbuffers::uoffset_t SigBindingStart(flatbuffers::FlatBufferBuilder& builder) {
  return builder.StartTable();
}

void SigBindingAddName(flatbuffers::FlatBufferBuilder& builder,
                       flatbuffers::Offset<flatbuffers::String> name) {
  builder.AddOffset(kNameField, name);
}

void SigBindingAddTensorIndex(flatbuffers::FlatBufferBuilder& builder, std::uint32_t tensorIndex) {
  // The last argument is the default: unless told to force defaults, the builder omits a 0, which
  // TensorIndex reads back as 0.
  builder.AddElement<std::uint32_t>(kTensorIndexField, tensorIndex, 0);
}

flatbuffers::Offset<SigBinding> SigBindingEnd(flatbuffers::FlatBufferBuilder& builder,
                                              flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<SigBinding>(builder.EndTable(start));
}

}  // namespace bryndal
