// Whole-file reads for the importers.

#include "bryndal/model_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "bryndal/error.h"
#include "bryndal/large_buffer.h"

namespace bryndal {
namespace {

// Reads the whole file into a buffer that `resize(n)` grows to n bytes and
// returns the start of; returns the byte count. The file's size is a hint
// only: one byte more is asked for, so that the end of the file shows after
// one read into one buffer, and a file that grew meanwhile is still read to
// its end. (Growing chunk by chunk copied a large model several times over.)
template <class Resize>
std::size_t read_whole_file(const std::string& path, const std::string& what, Resize resize) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    throw Error(ErrorKind::io, "cannot open " + what + " '" + path + "': " + std::strerror(errno),
                path);
  }
  std::size_t expected = 0;
  struct stat status {};
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
    expected = static_cast<std::size_t>(status.st_size);
  std::size_t capacity = expected + 1;
  std::uint8_t* data = resize(capacity);
  std::size_t filled = 0;
  for (;;) {
    const std::size_t wanted = capacity - filled;
    const std::size_t got = std::fread(data + filled, 1, wanted, file);
    filled += got;
    if (got < wanted) break;  // the end of the file, or an error
    capacity *= 2;
    data = resize(capacity);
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

std::vector<std::uint8_t> read_file_bytes(const std::string& path, const std::string& what) {
  std::vector<std::uint8_t> bytes;
  const std::size_t size = read_whole_file(path, what, [&](std::size_t n) {
    bytes.resize(n);
    return bytes.data();
  });
  bytes.resize(size);
  return bytes;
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
  return buffer;
}

}  // namespace bryndal
