/*
 * Answers questions about element types from one constant table: a type's name, its size in bytes,
 * and the type a name stands for. Lookups by type index the table directly, lookups by name scan
 * it, and the kind predicates compare enumerators without touching it.
 */
#include "bryndal/dtype.h"

namespace bryndal {
namespace {

struct DTypeInfo {
  DType type;
  std::string_view name;
  std::size_t size;
};

// Row order must follow the enumerator values of DType, since info() uses the value as the index
// and never compares the type field. A row out of place would give another type's name and size.
constexpr DTypeInfo kDTypeInfo[] = {
    {DType::float32, "float32", 4},     {DType::float16, "float16", 2},
    {DType::float64, "float64", 8},     {DType::int8, "int8", 1},
    {DType::uint8, "uint8", 1},         {DType::int16, "int16", 2},
    {DType::uint16, "uint16", 2},       {DType::int32, "int32", 4},
    {DType::uint32, "uint32", 4},       {DType::int64, "int64", 8},
    {DType::uint64, "uint64", 8},       {DType::boolean, "bool", 1},
    {DType::complex64, "complex64", 8}, {DType::complex128, "complex128", 16},
    {DType::string, "str", 0},
};

const DTypeInfo& info(DType type) { return kDTypeInfo[static_cast<std::size_t>(type)]; }

}  // namespace

std::string_view dtype_name(DType type) { return info(type).name; }

// Exact, case-sensitive match: "bool" gives boolean, while "boolean" gives nullopt.
std::optional<DType> dtype_from_name(std::string_view name) {
  for (const auto& entry : kDTypeInfo) {
    if (entry.name == name) return entry.type;
  }
  return std::nullopt;
}

std::size_t dtype_size(DType type) { return info(type).size; }

bool is_floating(DType type) {
  return type == DType::float16 || type == DType::float32 || type == DType::float64;
}

bool is_complex(DType type) { return type == DType::complex64 || type == DType::complex128; }

bool is_signed_integer(DType type) {
  return type == DType::int8 || type == DType::int16 || type == DType::int32 ||
         type == DType::int64;
}

bool is_unsigned_integer(DType type) {
  return type == DType::uint8 || type == DType::uint16 || type == DType::uint32 ||
         type == DType::uint64;
}

bool is_integer(DType type) { return is_signed_integer(type) || is_unsigned_integer(type); }

}  // namespace bryndal
