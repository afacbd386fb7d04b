#pragma once
#pragma GCC visibility push(default)

// Writing a finished output (the model file, the memory-map picture) to the
// place its path names, without harming what the path names.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bryndal {

class CreatedFiles;

// The output path that names standard output.
inline constexpr std::string_view kStandardOutputPath = "-";

// Whether `path` is standard output itself: "-", or the pipe or socket that
// standard output is (/dev/stdout in a pipe). The lines a conversion prints
// then go to standard error, so that the output holds nothing else.
bool is_standard_output(const std::string& path);

// Where a file written to `path` is made: the end of its chain of symbolic
// links, a link that leads to nothing yet included; `path` itself where a
// link on the way cannot be read.
std::string output_file_target(const std::string& path);

// Why a file cannot be put at `path` by the attributes alone, which need no
// write to find out: the file there immutable or append-only (no rename
// replaces it, no write truncates it: "Operation not permitted (it is
// immutable)"), or its directory append-only (a temporary file made there
// could not be removed). Empty where its attributes allow it or do not
// show, and for a device, which is written into.
std::string refused_by_attributes(const std::string& path);

struct OutputWrite {
  std::string failure;         // empty when the bytes were written
  bool replaced_file = false;  // a file was put in place (not written into a device)
  std::string file;            // that file: the path, or where its links lead
  bool new_file = false;       // nothing stood at `file` before
};

// Writes `bytes` by what `path` names:
// - "-": standard output;
// - a regular file, or nothing yet: a temporary file beside it, made
//   through a handle of the directory, flushed to disk and renamed over it,
//   so that the path holds the old file or the whole new one, never a part;
//   two writers to one path leave one whole file; the rename is flushed
//   with the directory. The new file takes the old one's owner, group, mode
//   and extended attributes (POSIX ACLs too, never the directory's default
//   one), set after its bytes so that no write drops them, a warning naming
//   any it cannot take. The temporary file is recorded in
//   `created` (when given) while it exists, so that a signal takes it
//   away. Its name is the file's name with ".partial-XXXXXX" after it, the
//   name cut short where that would pass the longest name the directory
//   takes. An append-only directory is refused before anything is made;
// - a file that cannot be renamed over (one mounted there on its own, or
//   where the rename calls are refused): the whole file written into it,
//   once complete and flushed beside it, and once the old bytes are copied
//   to "NAME.old-XXXXXX" beside it (beside the other output where its
//   directory takes no file) and flushed with its name. They go back on any
//   failure, from that copy, held open since it was made, and the copy is
//   removed once all is written (a file another writer put at its name is
//   not); a copy that could not go back, or that a SIGKILL left, stays. The
//   target keeps its mode and file capability. One run at a time writes a
//   target in place: a second waits for the first's outputs to be in place
//   or taken back, up to 30 seconds, and then fails with nothing written;
// - a symbolic link: the file at its end, in the same way; the link stays;
//   through a link of /proc (/dev/stdout), standard output itself, and a
//   deleted file held open (/dev/fd/N) the open file itself;
// - a character device, a FIFO or a socket: written in place, never
//   replaced or removed (a FIFO waits for its reader);
// - a directory or a block device is never written.
OutputWrite write_output_file(const std::string& path, std::span<const std::uint8_t> bytes,
                              CreatedFiles* created);

struct OutputRequest {
  std::string path;
  std::span<const std::uint8_t> bytes;
};

struct OutputsWrite {
  std::string failure;     // empty when every output was written
  std::size_t failed = 0;  // the output that failed
  std::vector<OutputWrite> written;
  // Written all the same, but not wholly as asked: an owner that could not
  // be kept, an old file that could not be removed. One line each.
  std::vector<std::string> warnings;
};

// Writes several outputs as one, each by the rules of write_output_file:
// every file is first made whole beside its target, devices and pipes are
// written into, and only then are the files put in place, in order. When an
// output fails, the files put in place before it are taken back (the file
// that stood there returns, or the path is empty again), so that every path
// holds what it held before; what went into a device or a pipe stays sent.
// An old file is never removed before the outputs are all in place; one
// that cannot return is kept, and the failure says where, as it names any
// file of the run's own that could not be removed. A lack of memory
// (std::bad_alloc) while the files go into place takes them back too.
OutputsWrite write_output_files(const std::vector<OutputRequest>& outputs, CreatedFiles* created);

}  // namespace bryndal

#pragma GCC visibility pop
