#pragma once
#pragma GCC visibility push(default)

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace bryndal {

// The bytes of a model held in memory. Shared, because constants read from a
// model view its buffer instead of copying it.
using ModelBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A TensorFlow graph definition handed over in memory, serialised. Only the
// outside graph importer reads it.
struct GraphDefinition {
  ModelBytes serialized;
  friend bool operator==(const GraphDefinition&, const GraphDefinition&) = default;
};

// A model as a host hands it over: a path of a file or directory, model
// bytes, or a graph definition.
using ModelInput = std::variant<std::string, ModelBytes, GraphDefinition>;

inline ModelBytes make_model_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The most bytes a model read from a stream (standard input, a pipe, a
// device) may have: a FlatBuffers buffer and a protobuf message both hold
// less than 2 GiB. Reading stops past it, so an endless source ends in one
// error instead of taking all memory.
inline constexpr std::size_t kLargestStreamedModel = (std::size_t{1} << 31) - 1;

// Reads a stream to its end: at most kLargestStreamedModel bytes. A failure
// is an I/O error "<label>: cannot be read: ..." saying what went wrong, how
// much was read and, for a lack of memory, how large a buffer was wanted.
std::vector<std::uint8_t> read_stream_bytes(int fd, const std::string& label);

// Reads a whole file. A file that is not regular is read as a stream, at
// most kLargestStreamedModel bytes. A failure is an I/O error naming the file and the
// platform's reason: "cannot open <what> '<path>': ..." or "cannot read ...".
std::vector<std::uint8_t> read_file_bytes(const std::string& path, const std::string& what);

// The size of the regular file `path` names, known before it is read, so that
// a bound on a model is checked without reading it (a sparse file of many
// gigabytes is read in no time and fills memory). Nothing for a path that
// names no regular file, which is read as a stream to its own bound, or that
// cannot be examined, which reading it then reports.
std::optional<std::uint64_t> regular_file_size(const std::string& path);

// The CRC-32 of `bytes`, as zlib computes it (Python's zlib.crc32): a
// model file read twice, by the conversion and by the check's runtime,
// is the same file only where both reads have the same digest.
std::uint32_t bytes_digest(std::span<const std::uint8_t> bytes);

// A whole file in a buffer that was not zeroed before the read: for a large
// file that is parsed once and dropped. Fails as read_file_bytes does. The
// current conversion's model digest, where it asks for one
// (conversion_model_digest), is that of the bytes read.
struct FileBuffer {
  std::shared_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};
FileBuffer read_file_buffer(const std::string& path, const std::string& what);

// A requested cut of the imported graph: empty, or two lists of tensor names
// [names that become the inputs, names that become the outputs].
using SubgraphNames = std::vector<std::vector<std::string>>;

}  // namespace bryndal

#pragma GCC visibility pop
