#pragma once
#pragma GCC visibility push(default)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace bryndal {

// The builder of one model file, written back to front like every
// FlatBuffers buffer. The base builder finishes with an identifier given as a
// bare char pointer and trusts it to hold four bytes; this builder checks the
// identifier first, so a wrong one is an error and never a read past its end.
class BetterBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  // The export starts with an empty store that grows as tables are prepended.
  explicit BetterBuilder(std::size_t initial_size = 0);
  // The store belongs to this builder alone.
  BetterBuilder(BetterBuilder&&) = delete;
  BetterBuilder& operator=(BetterBuilder&&) = delete;

  // Seals the buffer: root offset in bytes 0-3, the identifier in bytes 4-7,
  // no size prefix. Refuses an identifier that is not exactly four bytes
  // ("fid must be 4 chars") before anything is written, so a character that
  // takes several bytes in UTF-8 cannot shift the identifier out of place.
  template <class T>
  void FinishWithFileIdentifierx(flatbuffers::Offset<T> root_table, std::string_view fid) {
    const std::string identifier = checked_file_identifier(fid);
    Finish(root_table, identifier.c_str());
  }

  // The finished buffer's bytes, copied.
  std::vector<std::uint8_t> Output() const;
  // The finished buffer's bytes in the builder's own store, moved to its
  // front: a large file is never held twice. The builder is empty after.
  std::vector<std::uint8_t> ReleaseOutput();
  // The store leaves the builder through ReleaseOutput only.
  flatbuffers::DetachedBuffer Release() = delete;
  std::uint8_t* ReleaseRaw(std::size_t& size, std::size_t& offset) = delete;

 private:
  class Store;

  BetterBuilder(std::size_t initial_size, Store* store);
  static std::string checked_file_identifier(std::string_view fid);

  // Owned by the base builder, as its allocator.
  Store* store_;
};

}  // namespace bryndal

#pragma GCC visibility pop
