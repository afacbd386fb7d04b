#include "bryndal/better_builder.h"

#include <cstdlib>
#include <cstring>

#include "bryndal/element_types.h"
#include "bryndal/error.h"
#include "bryndal/large_buffer.h"

namespace bryndal {

// The builder's store is one vector, which ReleaseOutput hands over as the
// file's bytes: the finished buffer is moved to the vector's front in place
// instead of being copied into a second buffer of the file's size. A
// buffer asked for while the vector is in use (only through the base
// builder's own release calls) comes from allocate_large_bytes.
class BetterBuilder::Store : public flatbuffers::Allocator {
 public:
  std::uint8_t* allocate(std::size_t size) override {
    if (!bytes.empty()) return allocate_large_bytes(size);
    fill(bytes, size);
    return bytes.data();
  }
  void deallocate(std::uint8_t* data, std::size_t) override {
    if (!bytes.empty() && data == bytes.data())
      std::vector<std::uint8_t>().swap(bytes);
    else
      std::free(data);
  }
  std::uint8_t* reallocate_downward(std::uint8_t* old_data, std::size_t old_size,
                                    std::size_t new_size, std::size_t in_use_back,
                                    std::size_t in_use_front) override {
    if (bytes.empty() || old_data != bytes.data())
      return Allocator::reallocate_downward(old_data, old_size, new_size, in_use_back,
                                            in_use_front);
    std::vector<std::uint8_t> grown;
    fill(grown, new_size);
    memcpy_downward(old_data, old_size, grown.data(), new_size, in_use_back, in_use_front);
    bytes.swap(grown);
    return bytes.data();
  }

  std::vector<std::uint8_t> bytes;

 private:
  // A large file's store is mapped in huge pages: advised before it is
  // first written.
  static void fill(std::vector<std::uint8_t>& store, std::size_t size) {
    store.reserve(size == 0 ? 1 : size);
    advise_huge_pages(store.data(), size);
    store.resize(size == 0 ? 1 : size);
  }
};

BetterBuilder::BetterBuilder(std::size_t initial_size) : BetterBuilder(initial_size, new Store) {}

BetterBuilder::BetterBuilder(std::size_t initial_size, Store* store)
    : flatbuffers::FlatBufferBuilder(initial_size, store, true), store_(store) {}

std::string BetterBuilder::checked_file_identifier(std::string_view fid) {
  // The length is counted in bytes: the identifier must fill bytes 4-7 exactly.
  if (fid.size() != flatbuffers::kFileIdentifierLength) raise_value_error("fid must be 4 chars");
  return std::string(fid);
}

std::vector<std::uint8_t> BetterBuilder::Output() const {
  const std::uint8_t* data = GetBufferPointer();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(GetSize());
  advise_huge_pages(bytes.data(), GetSize());
  bytes.assign(data, data + GetSize());
  return bytes;
}

std::vector<std::uint8_t> BetterBuilder::ReleaseOutput() {
  const std::size_t size = GetSize();
  std::size_t reserved = 0;
  std::size_t offset = 0;
  std::uint8_t* data = FlatBufferBuilder::ReleaseRaw(reserved, offset);
  std::vector<std::uint8_t> bytes;
  if (data && data == store_->bytes.data()) {
    bytes.swap(store_->bytes);
    if (offset != 0) std::memmove(bytes.data(), data + offset, size);
    bytes.resize(size);
  } else {
    bytes.assign(data + offset, data + offset + size);
    store_->deallocate(data, reserved);
  }
  return bytes;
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
