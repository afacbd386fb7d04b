#pragma once
#pragma GCC visibility push(default)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bryndal {

// Element type of a tensor or of a node's output.
enum class DType : std::uint8_t {
  float32,
  float16,
  float64,
  int8,
  uint8,
  int16,
  uint16,
  int32,
  uint32,
  int64,
  uint64,
  boolean,
  complex64,
  complex128,
  string,
};

inline constexpr DType kAllDTypes[] = {
    DType::float32, DType::float16, DType::float64,   DType::int8,
    DType::uint8,   DType::int16,   DType::uint16,    DType::int32,
    DType::uint32,  DType::int64,   DType::uint64,    DType::boolean,
    DType::complex64, DType::complex128, DType::string};

// The numpy spelling: "float32", "int8", "bool", "complex64", "str".
std::string_view dtype_name(DType type);
std::optional<DType> dtype_from_name(std::string_view name);

// Bytes per element; 0 for string, whose elements are variable-length text.
std::size_t dtype_size(DType type);

bool is_floating(DType type);   // float16, float32, float64
bool is_complex(DType type);    // complex64, complex128
bool is_integer(DType type);    // signed and unsigned integers, not bool
bool is_signed_integer(DType type);
bool is_unsigned_integer(DType type);

}  // namespace bryndal

#pragma GCC visibility pop
