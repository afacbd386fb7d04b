#include "bryndal/better_builder.h"

#include <cstring>

#include "bryndal/element_types.h"
#include "bryndal/error.h"
#include "bryndal/large_buffer.h"

namespace bryndal {

// The builder's store is one block of uninitialised memory at a time (the
// base builder writes every byte it hands out, padding included), from
// allocate_large_buffer: a large file's store is mapped in huge pages and
// made present in one call. ReleaseOutput hands the block over as it is,
// so the finished buffer stays at its back instead of being moved to the
// front or copied out.
class BetterBuilder::Store : public flatbuffers::Allocator {
 public:
  explicit Store(bool present) : present_(present) {}

  std::uint8_t* allocate(std::size_t size) override {
    block_ = allocate_large_buffer(size, present_);
    return block_.get();
  }
  void deallocate(std::uint8_t* data, std::size_t) override {
    if (data == block_.get()) block_.reset();
  }
  // The grown block replaces the old one in place of the base allocator's
  // allocate-copy-deallocate, which would free the new block's owner.
  std::uint8_t* reallocate_downward(std::uint8_t* old_data, std::size_t old_size,
                                    std::size_t new_size, std::size_t in_use_back,
                                    std::size_t in_use_front) override {
    std::shared_ptr<std::uint8_t[]> grown = allocate_large_buffer(new_size, present_);
    memcpy_downward(old_data, old_size, grown.get(), new_size, in_use_back, in_use_front);
    block_ = std::move(grown);
    return block_.get();
  }

  // The block the base builder released, to be owned by the caller.
  std::shared_ptr<std::uint8_t[]> take(const std::uint8_t* data) {
    if (data != block_.get())
      throw Error(ErrorKind::assertion, "the builder released a buffer it did not allocate");
    return std::move(block_);
  }

 private:
  bool present_;
  std::shared_ptr<std::uint8_t[]> block_;
};

BetterBuilder::BetterBuilder(std::size_t initial_size, bool present)
    : BetterBuilder(initial_size, new Store(present)) {}

BetterBuilder::BetterBuilder(std::size_t initial_size, Store* store)
    : flatbuffers::FlatBufferBuilder(initial_size, store, true), store_(store) {}

std::string BetterBuilder::checked_file_identifier(std::string_view fid) {
  // The length is counted in bytes: the identifier must fill bytes 4-7 exactly.
  if (fid.size() != flatbuffers::kFileIdentifierLength) raise_value_error("fid must be 4 chars");
  return std::string(fid);
}

void BetterBuilder::PushBytesReleasing(const std::uint8_t* bytes, std::size_t size) {
  // A multiple of the huge page, so that the pieces of a buffer aligned to
  // one give back whole huge pages.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  std::size_t left = size;
  while (left > 0) {
    const std::size_t piece = left % kPiece != 0 ? left % kPiece : kPiece;
    left -= piece;
    std::uint8_t* target = buf_.make_space(piece);
    make_pages_present(target, piece);
    std::memcpy(target, bytes + left, piece);
    release_pages(bytes + left, piece);
  }
}

std::vector<std::uint8_t> BetterBuilder::Output() const {
  const std::uint8_t* data = GetBufferPointer();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(GetSize());
  advise_huge_pages(bytes.data(), GetSize());
  bytes.assign(data, data + GetSize());
  return bytes;
}

FileBytes BetterBuilder::ReleaseOutput() {
  const std::size_t size = GetSize();
  std::size_t reserved = 0;
  std::size_t offset = 0;
  std::uint8_t* data = FlatBufferBuilder::ReleaseRaw(reserved, offset);
  if (!data) return {};
  return FileBytes(store_->take(data), data + offset, size);
}

std::optional<flatbuffers::ElementaryType> find_type_flag(DType type) {
  for (const auto& entry : kTypeFlags)
    if (entry.type == type) return entry.flag;
  return std::nullopt;
}

std::optional<vynx::Datatype> find_dtype_flag(DType type) {
  for (const auto& entry : kDtypeFlags)
    if (entry.type == type) return entry.datatype;
  return std::nullopt;
}

vynx::Datatype dtype_flag(DType type, const std::string& subject) {
  if (auto datatype = find_dtype_flag(type)) return *datatype;
  raise_lookup_error("element type " + std::string(dtype_name(type)) + " of '" + subject +
                         "' has no model-file datatype",
                     subject);
}

}  // namespace bryndal
