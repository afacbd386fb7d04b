#pragma once
#pragma GCC visibility push(default)

// Writing a finished output (the model file, the memory-map picture) to the
// place its path names, without harming what the path names.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bryndal {

class CreatedFiles;

// The output path that names standard output.
inline constexpr std::string_view kStandardOutputPath = "-";

// Whether `path` is standard output itself: "-", or the pipe or socket that
// standard output is (/dev/stdout in a pipe). The lines a conversion prints
// then go to standard error, so that the output holds nothing else.
bool is_standard_output(const std::string& path);

struct OutputWrite {
  std::string failure;         // empty when the bytes were written
  bool replaced_file = false;  // a file was put in place (not written into a device)
  std::string file;            // that file: the path, or where its links lead
};

// Writes `bytes` by what `path` names:
// - "-": standard output;
// - a regular file, or nothing yet: a temporary file beside it, flushed to
//   disk and renamed over it, so that the path holds the old file or the
//   whole new one, never a part; two writers to one path leave one whole
//   file. The temporary file is recorded in `created` (when given) while it
//   exists, so that a signal takes it away;
// - a symbolic link: the file at its end, in the same way; the link stays;
// - a character device, a FIFO or a socket: written in place, never
//   replaced or removed (a FIFO waits for its reader);
// - a directory or a block device is never written.
OutputWrite write_output_file(const std::string& path, std::span<const std::uint8_t> bytes,
                              CreatedFiles* created);

}  // namespace bryndal

#pragma GCC visibility pop
