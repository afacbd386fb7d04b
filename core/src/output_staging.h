#pragma once

// One output on its way to its place, as the code that puts files in place
// by rename and the code that writes a target in place both see it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/file_descriptor.h"

namespace bryndal::output_staging {

// The mode bits and the file capability of a file written in place: a
// write or a truncation makes the kernel drop the capability, and the
// set-user and set-group bits where the writer may not keep them.
struct Privileges {
  mode_t mode = 0;
  std::vector<char> capability;  // empty: none
};

// One output on its way: a file made whole beside its target, or a device,
// pipe or socket still to be written into.
struct Staged {
  std::string path;
  std::span<const std::uint8_t> bytes;
  bool into_device = false;
  std::string file;       // the file's target, through its links
  std::string folder;     // its directory, as a path
  std::string name;       // its name in the directory
  FileDescriptor folder_fd;   // the directory, open: every name below is in it
  std::string temporary;  // the whole new file; once exchanged, the old one
  bool temporary_there = false;  // `temporary` names a file of this output
  bool existed = false;          // something stood at `file`
  bool exchanged = false;        // the old file waits at `temporary`, and can return
  std::string kept;              // a second link to the old file, while the new replaces it
  bool kept_is_target = false;   // `kept` links the file written into, which holds the new bytes
  bool in_place = false;         // the bytes went into the target itself
  FileDescriptor target_fd;      // that target, open and locked
  Privileges privileges;         // what the target had before it was written into
  FileDescriptor backup_folder;  // the directory of `backup`
  std::string backup;            // the target's old bytes, copied before the new went in
  FileDescriptor backup_fd;      // that copy, open since it was made
  std::string backup_path;       // `backup` as a path, for a line
  // Its directory keeps every name made in it (append-only, seen through a
  // view that hides the flag): the first file made there could not be
  // removed again. Nothing but the one temporary file is made there, and
  // that one goes in place by a plain rename, which takes its name along.
  bool keeps_names = false;
  int kept_name_error = 0;       // why that first file could not be removed
  FileDescriptor made_fd;        // the temporary file, still open, in such a directory
  // The temporary file went in place by a plain rename over the old file,
  // which `backup_fd` holds open; `target_fd` is the new file. Taking it back
  // writes the old bytes into the new file.
  bool renamed_over = false;
  bool placed = false;
  bool keep_temporary = false;   // `temporary` holds the old file, which did not return
  bool keep_backup = false;      // so does `backup`
  std::string failure;           // why it could not be put in place, where errno says too little
  // About the temporary file's owner, mode and attributes: they matter only
  // once it replaces the target, not when the bytes go into the target.
  std::vector<std::string> attribute_warnings;
  // About what the target itself could not keep when written into.
  std::vector<std::string> in_place_warnings;
};

inline constexpr std::string_view kTemporarySuffix = ".partial-XXXXXX";
// The old bytes of a target written in place, kept until the new are whole.
inline constexpr std::string_view kBackupSuffix = ".old-XXXXXX";
// As mkstemp tries before it gives up.
inline constexpr int kNameAttempts = 100;

// The words of a system error, with the limit of open files for EMFILE.
std::string reason(int error);
bool same_file(const struct stat& a, const struct stat& b);
// Whether `info` is the file standard output is open on.
bool is_standard_output_file(const struct stat& info);
std::string in_folder(const Staged& staged, const std::string& name);
// 0, or the errno of the failed write.
int write_all(int fd, std::span<const std::uint8_t> bytes);
// `name` with the suffix after it, cut short where the suffix would take it
// past the longest name `folder` takes.
std::string temporary_pattern(const std::string& folder, const std::string& name,
                              std::string_view suffix = kTemporarySuffix);
// The pattern with fresh letters in place of its last X's.
std::string fresh_name(const std::string& pattern, int attempt);
// The directory open as `folder` on disk with the names made in it, so that
// a power cut cannot take back a rename or the name of a copy.
void flush_folder(int folder);

// The owner, group, mode and extended attributes of the file `staged`
// replaces, given to the new file open as `fd`; a new file gets the mode a
// newly created one would. 0, or the errno.
int copy_attributes(Staged& staged, int fd);
// Writes a device, pipe or socket output, by what its path names. Empty,
// or the failure.
std::string write_into_device(const Staged& staged);

// A target that cannot be renamed over gets the new bytes written into it
// once its old bytes are whole on disk beside it. 0, or the errno.
int write_in_place(Staged& staged, const std::vector<Staged>& all);
// The old bytes of a target written in place, or of a file renamed over,
// back in it. 0, or the errno.
int write_back(Staged& staged);
// The mode bits and the file capability of the file open as `fd`.
Privileges read_privileges(int fd, const struct stat& info);
// Whether the name of the copy of the old bytes still leads to the copy
// this run made, and not to a file another writer put there meanwhile.
bool backup_is_ours(const Staged& staged);

}  // namespace bryndal::output_staging
