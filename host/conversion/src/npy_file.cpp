// The .npy reader of the external constants: the shared header reader, then the
// element type, the size check and the data in C or Fortran order.

#include "bryndal/host_options.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/npy_header.h"

namespace bryndal::host {
namespace {

[[noreturn]] void bad(const std::string& problem) { throw Error(ErrorKind::value, problem); }

// '<f4', '|u1', '<i8', '|b1' and the like: the element type, or nothing.
std::optional<DType> element_type(const std::string& descr) {
  if (descr.size() < 3) return std::nullopt;
  const char order = descr[0];
  const std::string code = descr.substr(1);
  struct Entry {
    std::string_view code;
    DType type;
  };
  constexpr Entry kTypes[] = {
      {"f2", DType::float16}, {"f4", DType::float32}, {"f8", DType::float64},
      {"i1", DType::int8},    {"i2", DType::int16},   {"i4", DType::int32},
      {"i8", DType::int64},   {"u1", DType::uint8},   {"u2", DType::uint16},
      {"u4", DType::uint32},  {"u8", DType::uint64},  {"b1", DType::boolean}};
  for (const Entry& entry : kTypes) {
    if (code != entry.code) continue;
    const bool one_byte = dtype_size(entry.type) == 1;
    // Multi-byte values must be little-endian; '=' is the native order,
    // which this build requires to be little-endian as well.
    if (order == '<' || order == '=' || (one_byte && order == '|')) return entry.type;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Tensor read_npy_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(ErrorKind::io, "cannot be read");
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  if (in.bad()) throw Error(ErrorKind::io, "cannot be read");
  return read_npy_bytes(bytes);
}

Tensor read_npy_bytes(std::span<const std::uint8_t> bytes) {
  const NpyHeader header = read_npy_header(bytes);
  const std::optional<DType> type = element_type(header.descr);
  if (!type)
    bad("the element type '" + header.descr +
        "' is not a little-endian number type (float, int, uint or bool)");

  std::size_t count = 1;
  for (const std::int64_t extent : header.shape) {
    const auto size = static_cast<std::size_t>(extent);
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size / dtype_size(*type))
      bad("the header's shape is too large");
    count *= size;
  }
  const std::size_t expected = count * dtype_size(*type);
  const std::size_t stored = bytes.size() - header.data_offset;
  if (stored != expected)
    bad("the header's shape and element type make " + std::to_string(expected) +
        " bytes of data, but the file holds " + std::to_string(stored));

  const std::span<const std::uint8_t> data(bytes.data() + header.data_offset, stored);
  if (!header.fortran_order) return Tensor::from_bytes(*type, header.shape, data);
  // Column-major data is the row-major array of the reversed shape,
  // transposed.
  const Shape reversed(header.shape.rbegin(), header.shape.rend());
  return Tensor::from_bytes(*type, reversed, data).transpose();
}

}  // namespace bryndal::host
