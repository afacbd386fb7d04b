#pragma once
#pragma GCC visibility push(default)

// The two vocabularies of element types in the model file: the FlatBuffers
// number type that stores an array's elements, and the `Datatype` member
// written as a layer's element type. Both tables hold the same ten keys in
// the same order; float16, bool, complex and string have a row in neither.

#include <array>
#include <optional>
#include <string>

#include <flatbuffers/flatbuffers.h>

#include "bryndal/dtype.h"
#include "schema/vynx_generated.h"

namespace bryndal {

struct TypeFlagEntry {
  DType type;
  flatbuffers::ElementaryType flag;
};

struct DtypeFlagEntry {
  DType type;
  vynx::Datatype datatype;
};

// `type_flags`: element type to FlatBuffers number type.
inline constexpr std::array<TypeFlagEntry, 10> kTypeFlags{{
    {DType::int8, flatbuffers::ET_CHAR},
    {DType::uint8, flatbuffers::ET_UCHAR},
    {DType::int16, flatbuffers::ET_SHORT},
    {DType::uint16, flatbuffers::ET_USHORT},
    {DType::int32, flatbuffers::ET_INT},
    {DType::uint32, flatbuffers::ET_UINT},
    {DType::int64, flatbuffers::ET_LONG},
    {DType::uint64, flatbuffers::ET_ULONG},
    {DType::float32, flatbuffers::ET_FLOAT},
    {DType::float64, flatbuffers::ET_DOUBLE},
}};

// `dtype_flags`: element type to the layer's `Datatype`.
inline constexpr std::array<DtypeFlagEntry, 10> kDtypeFlags{{
    {DType::int8, vynx::Datatype::I8},
    {DType::uint8, vynx::Datatype::U8},
    {DType::int16, vynx::Datatype::I16},
    {DType::uint16, vynx::Datatype::U16},
    {DType::int32, vynx::Datatype::I32},
    {DType::uint32, vynx::Datatype::U32},
    {DType::int64, vynx::Datatype::I64},
    {DType::uint64, vynx::Datatype::U64},
    {DType::float32, vynx::Datatype::F32},
    {DType::float64, vynx::Datatype::F64},
}};

std::optional<flatbuffers::ElementaryType> find_type_flag(DType type);
std::optional<vynx::Datatype> find_dtype_flag(DType type);

// The `Datatype` of an element type; a type without a row is a lookup error
// naming the type and `subject` (the node or tensor being written).
vynx::Datatype dtype_flag(DType type, const std::string& subject);

}  // namespace bryndal

#pragma GCC visibility pop
