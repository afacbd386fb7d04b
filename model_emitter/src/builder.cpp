/*
 * Gives the model builder its memory and its finished bytes, and translates element types into the
 * file's type codes. The builder writes into storage from LargeBufferAllocator, and Output copies
 * the result into a vector that no longer depends on it. The find functions scan a table and
 * return nullopt for an unmapped type; dtype_flag turns that into an error.
 */
#include "bryndal/better_builder.h"

#include <cstdlib>

#include "bryndal/element_types.h"
#include "bryndal/error.h"
#include "bryndal/large_buffer.h"

namespace bryndal {
namespace {

// The builder's store comes from allocate_large_bytes: a large model's file
// is then mapped in huge pages.
class LargeBufferAllocator : public flatbuffers::Allocator {
 public:
  std::uint8_t* allocate(std::size_t size) override { return allocate_large_bytes(size); }
  // Must stay the counterpart of allocate_large_bytes, whose memory has to be releasable with
  // free.
  void deallocate(std::uint8_t* data, std::size_t) override { std::free(data); }
};

}  // namespace

// The final true hands the allocator over to the base class, which deletes it.
BetterBuilder::BetterBuilder(std::size_t initial_size)
    : flatbuffers::FlatBufferBuilder(initial_size, new LargeBufferAllocator, true) {}

std::string BetterBuilder::checked_file_identifier(std::string_view fid) {
  // The length is counted in bytes: the identifier must fill bytes 4-7 exactly.
  if (fid.size() != flatbuffers::kFileIdentifierLength) raise_value_error("fid must be 4 chars");
  return std::string(fid);
}

std::vector<std::uint8_t> BetterBuilder::Output() const {
  const std::uint8_t* data = GetBufferPointer();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(GetSize());
  // The advice comes between reserve and assign, when the storage has its address but the copy has
  // not yet touched its pages.
  advise_huge_pages(bytes.data(), GetSize());
  bytes.assign(data, data + GetSize());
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
