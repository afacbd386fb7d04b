#include "bryndal/better_builder.h"
#include "bryndal/element_types.h"
#include "bryndal/error.h"

namespace bryndal {

BetterBuilder::BetterBuilder(std::size_t initial_size) : flatbuffers::FlatBufferBuilder(initial_size) {}

std::string BetterBuilder::checked_file_identifier(std::string_view fid) {
  // The length is counted in bytes: the identifier must fill bytes 4-7 exactly.
  if (fid.size() != flatbuffers::kFileIdentifierLength) raise_value_error("fid must be 4 chars");
  return std::string(fid);
}

std::vector<std::uint8_t> BetterBuilder::Output() const {
  const std::uint8_t* data = GetBufferPointer();
  return {data, data + GetSize()};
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
