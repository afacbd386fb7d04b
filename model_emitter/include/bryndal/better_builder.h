#pragma once
#pragma GCC visibility push(default)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace bryndal {

// The bytes of a finished model file, left where the builder wrote them: at
// the back of its store, which they keep alive. Copies share the bytes, which
// never change. A caller that keeps the file as a vector gets a copy.
class FileBytes {
 public:
  FileBytes() = default;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t at) const { return data_[at]; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::vector<std::uint8_t>() const { return {begin(), end()}; }
  // Whether no other copy shares the bytes: their holder may then give
  // their pages back as it copies them out, before it drops them.
  bool sole_holder() const { return store_.use_count() == 1; }

 private:
  friend class BetterBuilder;
  FileBytes(std::shared_ptr<const void> store, const std::uint8_t* data, std::size_t size)
      : store_(std::move(store)), data_(data), size_(size) {}

  std::shared_ptr<const void> store_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The builder of one model file, written back to front like every
// FlatBuffers buffer. The base builder finishes with an identifier given as a
// bare char pointer and trusts it to hold four bytes; this builder checks the
// identifier first, so a wrong one is an error and never a read past its end.
class BetterBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  // The store is allocated at the first write, `initial_size` bytes or what
  // that write needs, and grows as tables are prepended. An export that
  // knows its file's size gives it here, so that the written part is never
  // copied into a larger store. Without `present`, the store's pages come as
  // they are written rather than all at its allocation: for an export that
  // gives values back while it copies them in.
  explicit BetterBuilder(std::size_t initial_size = 0, bool present = true);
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

  // Prepends `size` bytes, as PushBytes does, a piece at a time from their
  // end, and gives each piece's pages back to the system once it is copied:
  // for bytes that their owner alone holds and drops after, so that they and
  // their copy are never both present whole.
  void PushBytesReleasing(const std::uint8_t* bytes, std::size_t size);

  // The finished buffer's bytes, copied.
  std::vector<std::uint8_t> Output() const;
  // The finished buffer's bytes, in the builder's own store, which they take
  // over: a large file is neither held twice nor moved. The builder is empty
  // after.
  FileBytes ReleaseOutput();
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
