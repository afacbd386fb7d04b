// Whole-file reads for the importers.

#include "bryndal/model_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bryndal/error.h"

namespace bryndal {

std::vector<std::uint8_t> read_file_bytes(const std::string& path, const std::string& what) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    throw Error(ErrorKind::io, "cannot open " + what + " '" + path + "': " + std::strerror(errno),
                path);
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  const bool failed = std::ferror(file) != 0;
  const int reason = errno;
  std::fclose(file);
  if (failed) {
    throw Error(ErrorKind::io, "cannot read " + what + " '" + path + "': " + std::strerror(reason),
                path);
  }
  return bytes;
}

}  // namespace bryndal
