#pragma once
#pragma GCC visibility push(default)

// The signature tensor-map table of TensorFlow Lite buffers ("TFL3"): a
// tensor name and a tensor index. The reader borrows the caller's bytes and
// checks every read against their length, so a truncated or corrupt buffer
// is an error, never a read past its end. The builder functions write the
// table into the caller's builder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

namespace bryndal {

class SigBinding {
 public:
  // A reader of the root table of the flatbuffer that starts at `offset`.
  // Nothing is verified here: the identifier test is separate, and a
  // size-prefixed buffer is read from offset + 4.
  static SigBinding GetRootAsSigBinding(std::span<const std::uint8_t> buf, std::size_t offset);
  // Whether the four bytes after the root offset (and the size prefix, when
  // there is one) are "TFL3"; false for a buffer too short to hold them.
  static bool SigBindingBufferHasIdentifier(std::span<const std::uint8_t> buf, std::size_t offset,
                                            bool size_prefixed = false);

  // Binds the reader to the table that starts at `pos`, replacing any earlier
  // binding. The bytes must stay in place while the reader is used.
  void Init(std::span<const std::uint8_t> buf, std::size_t pos);

  // The tensor name, a view into the buffer; nothing when the field is absent.
  std::optional<std::string_view> Name() const;
  // The tensor index; 0 when the field is absent.
  std::uint32_t TensorIndex() const;

 private:
  struct TableView {
    std::span<const std::uint8_t> buf;
    std::size_t pos = 0;
  };

  // The position of a field, or nothing when the vtable says it is absent.
  std::optional<std::size_t> field_position(flatbuffers::voffset_t field) const;

  std::optional<TableView> _tab;
};

// Writing one table, as generated FlatBuffers builders do. C++ builders end a
// table with the position its start returned, so SigBindingStart returns it
// and SigBindingEnd takes it. Create the name string before the start.
flatbuffers::uoffset_t SigBindingStart(flatbuffers::FlatBufferBuilder& builder);
void SigBindingAddName(flatbuffers::FlatBufferBuilder& builder,
                       flatbuffers::Offset<flatbuffers::String> name);
void SigBindingAddTensorIndex(flatbuffers::FlatBufferBuilder& builder, std::uint32_t tensorIndex);
flatbuffers::Offset<SigBinding> SigBindingEnd(flatbuffers::FlatBufferBuilder& builder,
                                              flatbuffers::uoffset_t start);

}  // namespace bryndal

#pragma GCC visibility pop
