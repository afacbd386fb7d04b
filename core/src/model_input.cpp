// Whole-file reads for the importers.

#include "bryndal/model_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "bryndal/file_descriptor.h"
#include "bryndal/large_buffer.h"

namespace bryndal {
namespace {

constexpr std::size_t kFirstStreamBuffer = std::size_t{64} << 10;

std::string too_long_stream() {
  return "it goes on past " + std::to_string(kLargestStreamedModel) +
         " bytes, more than a TensorFlow Lite or ONNX model can hold";
}

// Reads the whole file into a buffer that `resize(n)` grows to n bytes and
// returns the start of; returns the byte count. The file's size is a hint
// only: one byte more is asked for, so that the end of the file shows after
// one read into one buffer, and a file that grew meanwhile is still read to
// its end. (Growing chunk by chunk copied a large model several times over.)
template <class Resize>
std::size_t read_whole_file(const std::string& path, const std::string& what, Resize resize) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    throw Error(ErrorKind::io, "cannot open " + what + " '" + path + "': " + error_reason(errno),
                path);
  }
  std::size_t expected = 0;
  bool regular = false;
  struct stat status {};
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
    regular = true;
    if (status.st_size > 0) expected = static_cast<std::size_t>(status.st_size);
  }
  // A stream grows from a page; a regular file's own size is asked for.
  std::size_t capacity = regular ? expected + 1 : kFirstStreamBuffer;
  const auto grow = [&](std::size_t size, std::size_t filled) {
    try {
      return resize(size);
    } catch (const std::bad_alloc&) {
      std::fclose(file);
      throw Error(ErrorKind::io,
                  "cannot read " + what + " '" + path + "': no memory for a buffer of " +
                      std::to_string(size) + " bytes after " + std::to_string(filled) +
                      " bytes were read",
                  path);
    }
  };
  std::uint8_t* data = grow(capacity, 0);
  std::size_t filled = 0;
  for (;;) {
    const std::size_t wanted = capacity - filled;
    const std::size_t got = std::fread(data + filled, 1, wanted, file);
    filled += got;
    if (got < wanted) break;  // the end of the file, or an error
    if (!regular && filled > kLargestStreamedModel) {
      std::fclose(file);
      throw Error(ErrorKind::io,
                  "cannot read " + what + " '" + path + "': " + too_long_stream(), path);
    }
    capacity = regular ? capacity * 2 : std::min(capacity * 2, kLargestStreamedModel + 1);
    data = grow(capacity, filled);
  }
  const bool failed = std::ferror(file) != 0;
  const int reason = errno;
  std::fclose(file);
  if (failed) {
    throw Error(ErrorKind::io, "cannot read " + what + " '" + path + "': " + std::strerror(reason),
                path);
  }
  return filled;
}

}  // namespace

std::vector<std::uint8_t> read_stream_bytes(int fd, const std::string& label) {
  const auto no_memory = [&](std::size_t size, std::size_t filled) {
    return Error(ErrorKind::io,
                 label + ": cannot be read: no memory for a buffer of " + std::to_string(size) +
                     " bytes after " + std::to_string(filled) + " bytes were read",
                 label);
  };
  // A regular file (standard input redirected from one) is measured first,
  // as a file named on the command line is, and read into one buffer of
  // its size; one byte more shows its end, or that it grew meanwhile.
  struct stat status {};
  std::size_t piece = kFirstStreamBuffer;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const std::uint64_t left = static_cast<std::uint64_t>(status.st_size) -
                               static_cast<std::uint64_t>(std::max<off_t>(at, 0));
    if (status.st_size > at && left > kLargestStreamedModel)
      throw Error(ErrorKind::io,
                  label + ": cannot be read: it holds " + std::to_string(left) +
                      " bytes, more than a TensorFlow Lite or ONNX model can hold",
                  label);
    if (status.st_size > at) piece = static_cast<std::size_t>(left) + 1;
  }
  // A pipe is read in pieces, each twice the one before up to a bound, and
  // joined once at the end: growing one buffer would hold it twice, and
  // three times its size at the last doubling, before the bound is reached.
  constexpr std::size_t kLargestPiece = std::size_t{64} << 20;
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t filled = 0;
  for (bool ended = false; !ended;) {
    if (filled > kLargestStreamedModel)
      throw Error(ErrorKind::io, label + ": cannot be read: " + too_long_stream(), label);
    std::vector<std::uint8_t>& bytes = pieces.emplace_back();
    try {
      bytes.resize(piece);
    } catch (const std::bad_alloc&) {
      throw no_memory(piece, filled);
    }
    std::size_t in_piece = 0;
    while (in_piece < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + in_piece, bytes.size() - in_piece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0)
        throw Error(ErrorKind::io, label + ": cannot be read: " + std::strerror(errno), label);
      if (got == 0) {
        ended = true;
        break;
      }
      in_piece += static_cast<std::size_t>(got);
    }
    bytes.resize(in_piece);
    filled += in_piece;
    piece = std::min(std::max(piece, kFirstStreamBuffer) * 2, kLargestPiece);
  }
  if (filled > kLargestStreamedModel)
    throw Error(ErrorKind::io, label + ": cannot be read: " + too_long_stream(), label);
  if (pieces.size() == 1) return std::move(pieces.front());
  std::vector<std::uint8_t> whole;
  try {
    whole.reserve(filled);
  } catch (const std::bad_alloc&) {
    throw no_memory(filled, filled);
  }
  // Each piece given up once copied, so that the whole is held about once.
  for (std::vector<std::uint8_t>& bytes : pieces) {
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    std::vector<std::uint8_t>().swap(bytes);
  }
  return whole;
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path, const std::string& what) {
  std::vector<std::uint8_t> bytes;
  const std::size_t size = read_whole_file(path, what, [&](std::size_t n) {
    bytes.resize(n);
    return bytes.data();
  });
  bytes.resize(size);
  return bytes;
}

namespace {

// The table of the reflected CRC-32 polynomial, by eight bytes at a time:
// kCrcTable[k][b] is the remainder of byte b followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b)
      tables[k][b] = (tables[k - 1][b] >> 8) ^ tables[0][tables[k - 1][b] & 0xFF];
  return tables;
}

constexpr std::array<std::array<std::uint32_t, 256>, 8> kCrcTable = crc_tables();

}  // namespace

std::uint32_t bytes_digest(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; left -= 8, at += 8) {
    const std::uint32_t low = crc ^ (std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 |
                                     std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24);
    crc = kCrcTable[7][low & 0xFF] ^ kCrcTable[6][(low >> 8) & 0xFF] ^
          kCrcTable[5][(low >> 16) & 0xFF] ^ kCrcTable[4][low >> 24] ^ kCrcTable[3][at[4]] ^
          kCrcTable[2][at[5]] ^ kCrcTable[1][at[6]] ^ kCrcTable[0][at[7]];
  }
  for (; left > 0; --left, ++at) crc = (crc >> 8) ^ kCrcTable[0][(crc ^ *at) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

FileBuffer read_file_buffer(const std::string& path, const std::string& what) {
  FileBuffer buffer;
  buffer.size = read_whole_file(path, what, [&](std::size_t n) {
    // Not zeroed: the read fills what is used.
    std::shared_ptr<std::uint8_t[]> grown = allocate_large_buffer(n);
    if (buffer.data) std::memcpy(grown.get(), buffer.data.get(), buffer.size);
    buffer.data = std::move(grown);
    buffer.size = n;
    return buffer.data.get();
  });
  if (std::optional<std::uint32_t>* digest = conversion_model_digest())
    *digest = bytes_digest({buffer.data.get(), buffer.size});
  return buffer;
}

}  // namespace bryndal
