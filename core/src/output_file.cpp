#include "bryndal/output_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/created_files.h"
#include "bryndal/file_descriptor.h"
#include "output_staging.h"

namespace bryndal {
namespace output_staging {

std::string reason(int error) { return error_reason(error); }

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_standard_output_file(const struct stat& info) {
  struct stat out {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && same_file(info, out);
}

std::string in_folder(const Staged& staged, const std::string& name) {
  return staged.folder == "/" ? "/" + name : staged.folder + "/" + name;
}

std::string temporary_pattern(const std::string& folder, const std::string& name,
                              std::string_view suffix) {
  long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  const std::size_t room = static_cast<std::size_t>(longest);
  std::string pattern = name;
  if (pattern.size() + suffix.size() > room)
    pattern.resize(room > suffix.size() ? room - suffix.size() : 1);
  return pattern + std::string(suffix);
}

// Where the kernel gives no random bytes, the clock, the process and the
// attempt still make names that differ; an exclusive create catches any
// that do not.
std::string fresh_name(const std::string& pattern, int attempt) {
  constexpr std::size_t kRandomLetters = 6;
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t random[kRandomLetters] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^
                               (static_cast<std::uint64_t>(::getpid()) << 20) ^
                               (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ULL);
    for (std::size_t i = 0; i < kRandomLetters; ++i)
      random[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  }
  std::string name = pattern;
  for (std::size_t i = 0; i < kRandomLetters; ++i)
    name[name.size() - kRandomLetters + i] = kLetters[random[i] % kLetters.size()];
  return name;
}

// A directory that cannot be opened for reading (mode 0333) is flushed
// with the file system's next commit, as nothing here can ask for sooner.
void flush_folder(int folder) {
  const FileDescriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() >= 0) ::fsync(readable.get());
}

}  // namespace output_staging

namespace {

namespace fs = std::filesystem;
using namespace output_staging;

// As the kernel allows when it resolves a path itself.
constexpr int kMaxLinks = 40;

// Whether the link `path` is one of /proc's (/proc/self/fd/N, or /dev/fd/N
// through the link /dev/fd), which names an open file rather than a path.
bool is_proc_link(const std::string& path) {
  if (path.starts_with("/proc/")) return true;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct statfs info {};
  return ::statfs(folder.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// The path at the end of a chain of symbolic links; the path itself when it
// is no link. A link may lead to nothing yet: the file is then made there.
// `through_proc` is set when a link on the way is one of /proc's.
bool follow_links(std::string& path, std::string& failure, bool* through_proc) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    if (is_proc_link(path)) *through_proc = true;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) {
      failure = error.message();
      return false;
    }
    path =
        target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  failure = reason(ELOOP);
  return false;
}

// Signals that end a conversion wait (MakingFiles) while a temporary file is
// made and recorded, so that none is left unrecorded or made after a
// handler's removal, and while the files are put in place, so that a
// conversion ends with all of its files or none.

// Opens the directory of `staged.file`; 0, or the errno.
int open_folder(Staged& staged) {
  const std::size_t slash = staged.file.rfind('/');
  staged.folder = slash == std::string::npos ? "."
                  : slash == 0               ? "/"
                                             : staged.file.substr(0, slash);
  staged.name = staged.file.substr(slash == std::string::npos ? 0 : slash + 1);
  if (staged.name.empty() || staged.name == "." || staged.name == "..") return EISDIR;
  staged.folder_fd.reset(::open(staged.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return staged.folder_fd.get() >= 0 ? 0 : errno;
}

// Empty, or why nothing should be written into the folder: in an
// append-only directory a temporary file, once made, could not be removed.
// The flag is read by statx where the file system reports it, which needs
// no right to read the directory (one of mode 0333 shows it too).
std::string refuse_append_only(const Staged& staged) {
  struct statx seen {};
  bool append_only = false;
  if (::statx(staged.folder_fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &seen) == 0 &&
      (seen.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
    append_only = (seen.stx_attributes & STATX_ATTR_APPEND) != 0;
  } else {
    const FileDescriptor readable(
        ::openat(staged.folder_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    append_only = readable.get() >= 0 && ::ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags & FS_APPEND_FL) != 0;
  }
  if (!append_only) return {};
  return "its directory " + staged.folder +
         " is append-only, so the temporary file made there could not be removed again";
}

// The new bytes in the temporary file open as `fd`, with the old file's
// owner, mode and attributes, on disk. In a directory that keeps its names
// the file stays open, to take the old bytes should it have to give them
// back. 0, or the errno.
int fill_temporary(Staged& staged, FileDescriptor& fd) {
  // The bytes before the owner, mode and attributes: a write drops a file
  // capability and, for a writer who may not keep them, the set-user and
  // set-group bits.
  int error = write_all(fd.get(), staged.bytes);
  if (error == 0) error = copy_attributes(staged, fd.get());
  // On disk before the rename: a crash after it must find the whole file.
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error == 0 && staged.keeps_names) {
    staged.made_fd = std::move(fd);
    return 0;
  }
  const int closed = fd.close();
  return error != 0 ? error : closed;
}

// The temporary file of `staged`, whole and on disk. 0, or the errno.
// With `probe`, the first file made in its directory, which nothing else
// has been made in yet: made empty and removed at once, to find out whether
// the directory lets its names go, then made again. Where it does not
// (append-only, seen through a view that hides the flag), the file stays,
// and becomes the temporary file: no other name is made there.
int make_temporary(Staged& staged, CreatedFiles* created, bool probe) {
  const int folder = staged.folder_fd.get();
  const std::string pattern = temporary_pattern(staged.folder, staged.name);
  FileDescriptor fd;
  for (int attempt = 0; attempt < kNameAttempts && fd.get() < 0; ++attempt) {
    const std::string name = fresh_name(pattern, attempt);
    const MakingFiles held;
    if (created) created->add_at(folder, name, in_folder(staged, name), false);
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fd.reset(::openat(folder, name.c_str(), kCreate, 0600));
    int error = errno;
    if (fd.get() >= 0 && probe) {
      if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        probe = false;
        fd.reset(::openat(folder, name.c_str(), kCreate, 0600));
        error = errno;
      } else {
        staged.keeps_names = true;
        staged.kept_name_error = errno;
      }
    }
    if (fd.get() >= 0) {
      staged.temporary = name;
      staged.temporary_there = true;
      break;
    }
    if (created) created->drop_newest(in_folder(staged, name));
    if (error != EEXIST) return error;
  }
  if (fd.get() < 0) return EEXIST;
  return fill_temporary(staged, fd);
}

// A refused swap may come from a directory that keeps every name made in
// it (append-only, seen through a view that hides the flag): a second link
// or a copy made there now would stay for good. The temporary file is
// removed to find out, before anything else is made, and made again under
// its recorded name from the bytes still at hand. 0, or the errno.
int check_names_can_go(Staged& staged) {
  const int folder = staged.folder_fd.get();
  if (::unlinkat(folder, staged.temporary.c_str(), 0) != 0) {
    const int error = errno;
    if (error == EPERM)
      staged.failure = "its directory " + staged.folder +
                       " keeps every name made in it (append-only, though it does not show "
                       "it), so nothing was put in place";
    return error;
  }
  staged.temporary_there = false;
  FileDescriptor fd(::openat(folder, staged.temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  staged.temporary_there = true;
  return fill_temporary(staged, fd);
}

// Why a rename cannot put a file in place where a copy still could: the
// target is mounted on its own (EBUSY), or a filter refuses the call.
bool rename_refused(int error) { return error == EBUSY || error == EPERM; }

// Why nothing was put in place in a directory that keeps its names.
std::string kept_names_failure(const Staged& staged) {
  const int error = staged.kept_name_error;
  if (error == EPERM || error == EACCES || error == ENOSYS || error == EROFS)
    return "its directory " + staged.folder +
           " keeps every name made in it (append-only, though it does not show it), so "
           "nothing was put in place";
  return "its directory " + staged.folder + " could not remove a file made in it (" +
         reason(error) + "), so nothing was put in place";
}

// Whether this user could remove a second link to the target again: in a
// sticky directory, not to another user's file in another user's folder.
bool second_link_removable(const Staged& staged) {
  const uid_t user = ::geteuid();
  struct stat folder {};
  struct stat file {};
  if (user == 0 || ::fstat(staged.folder_fd.get(), &folder) != 0 ||
      (folder.st_mode & S_ISVTX) == 0 ||
      ::fstatat(staged.folder_fd.get(), staged.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0)
    return true;
  return file.st_uid == user || folder.st_uid == user;
}

// Replaces the old file by a plain rename, where the file system swaps no
// names: a second link keeps the old file until the conversion ends, so
// that it can return. 0, or the errno.
int replace_keeping_old(Staged& staged, const std::vector<Staged>& all) {
  // Nor could such a rename replace another user's file there.
  if (!second_link_removable(staged)) return write_in_place(staged, all);
  const int folder = staged.folder_fd.get();
  const std::string pattern = temporary_pattern(staged.folder, staged.name);
  bool linked = false;
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && !linked && error == EEXIST; ++attempt) {
    staged.kept = fresh_name(pattern, attempt);
    linked = ::linkat(folder, staged.name.c_str(), folder, staged.kept.c_str(), 0) == 0;
    error = linked ? 0 : errno;
  }
  if (!linked) {
    staged.kept.clear();
    // A file system without hard links: rather than lose the old file to
    // a rename, the new bytes go into it.
    return error == EPERM || error == ENOTSUP || error == EMLINK ? write_in_place(staged, all)
                                                                 : error;
  }
  if (::renameat(folder, staged.temporary.c_str(), folder, staged.name.c_str()) != 0) {
    error = errno;
    // A link that cannot be removed now is tried again, and named, with
    // the temporary files.
    staged.kept_is_target = true;
    if (::unlinkat(folder, staged.kept.c_str(), 0) == 0) staged.kept.clear();
    return rename_refused(error) ? write_in_place(staged, all) : error;
  }
  staged.temporary_there = false;
  staged.placed = true;
  return 0;
}

// Fails with EISDIR or EEXIST when what stands at the target is not a
// regular file: a directory or a link made there meanwhile is never taken
// out.
int check_still_a_file(const Staged& staged, const std::string& name) {
  struct stat info {};
  if (::fstatat(staged.folder_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  return S_ISREG(info.st_mode) ? 0 : EEXIST;
}

// Errors of a rename that a directory keeping its names gives for what it
// will not do, rather than for a failing disk.
bool rename_not_allowed(int error) {
  return rename_refused(error) || error == EACCES || error == EINVAL || error == ENOSYS ||
         error == ENOTSUP || error == EXDEV;
}

// In a directory that keeps every name made in it, the temporary file goes
// in place by a plain rename, which takes its name along: no swap (the old
// file would stay at the temporary name), no second link, no copy of the
// old bytes there. The old file, held open, can still be given back, its
// bytes written into the new one. An output whose directory was found out
// by an earlier one makes its temporary file only now, once the earlier one
// is in place: where the renames are refused, one file stays, not two.
// 0, or the errno.
int rename_into_place(Staged& staged, CreatedFiles* created) {
  const int folder = staged.folder_fd.get();
  if (staged.temporary.empty())
    if (const int error = make_temporary(staged, created, false); error != 0) return error;
  const char* from = staged.temporary.c_str();
  const char* to = staged.name.c_str();
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (const int found = check_still_a_file(staged, staged.name); found != 0) return found;
    struct stat info {};
    staged.existed = ::fstatat(folder, to, &info, AT_SYMLINK_NOFOLLOW) == 0;
    FileDescriptor old;
    if (staged.existed) {
      old.reset(::openat(folder, to, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
      if (old.get() < 0 && errno == ENOENT) continue;
      if (old.get() < 0 || ::fstat(old.get(), &info) != 0) return errno;
      if (!S_ISREG(info.st_mode)) return EEXIST;
      staged.privileges = read_privileges(old.get(), info);
    }
    if (staged.existed) {
      error = ::renameat(folder, from, folder, to) == 0 ? 0 : errno;
    } else {
      error = ::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
      if (error == EINVAL || error == ENOSYS || error == EPERM)
        error = ::renameat(folder, from, folder, to) == 0 ? 0 : errno;
    }
    if (error == 0) {
      staged.temporary_there = false;
      staged.placed = true;
      staged.renamed_over = staged.existed;
      staged.target_fd = std::move(staged.made_fd);
      staged.backup_fd = std::move(old);
      return 0;
    }
    // Something came or went meanwhile: once more, the other way.
    if (error == EEXIST || (error == ENOENT && staged.existed)) continue;
    if (rename_not_allowed(error)) staged.failure = kept_names_failure(staged);
    return error;
  }
  return error;
}

// Moves the temporary file to its target. What stood there is kept, at the
// temporary name where the file system can swap the two, else as a second
// link or a copy, so that it can be put back. 0, or the errno.
int put_in_place(Staged& staged, const std::vector<Staged>& all, CreatedFiles* created) {
  const int folder = staged.folder_fd.get();
  const char* from = staged.temporary.c_str();
  const char* to = staged.name.c_str();
  // The directory the output names must still be the one the file was made
  // in: one moved away takes the file with it.
  struct stat named {};
  struct stat opened {};
  if (::stat(staged.folder.c_str(), &named) != 0 || ::fstat(folder, &opened) != 0 ||
      !same_file(named, opened))
    return ENOENT;
  if (staged.keeps_names) return rename_into_place(staged, created);
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (const int found = check_still_a_file(staged, staged.name); found != 0) return found;
    struct stat info {};
    staged.existed = ::fstatat(folder, to, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat2(folder, from, folder, to,
                    staged.existed ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
      staged.placed = true;
      staged.exchanged = staged.existed;
      staged.temporary_there = staged.existed;
      return staged.existed ? check_still_a_file(staged, staged.temporary) : 0;
    }
    error = errno;
    // Something came or went meanwhile: once more, the other way.
    if (error == EEXIST || error == ENOENT) continue;
    if (error == EBUSY) return write_in_place(staged, all);
    if (error != EINVAL && error != ENOSYS && error != EPERM) return error;
    if (staged.existed && error == EPERM)
      if (const int kept = check_names_can_go(staged); kept != 0) return kept;
    if (staged.existed) return replace_keeping_old(staged, all);
    if (::renameat(folder, from, folder, to) != 0) return errno;
    staged.temporary_there = false;
    staged.placed = true;
    return 0;
  }
  return error;
}

// Takes a file put in place back: the old file returns, or the path is
// empty again. Empty, or where the old file is when it cannot return. The
// files are dealt with before any text is made, so that a lack of memory
// for the text cannot keep the old file from returning.
std::string take_back(Staged& staged) {
  const int folder = staged.folder_fd.get();
  std::string left;
  if (staged.in_place) {
    if (const int error = write_back(staged); error != 0) {
      staged.keep_backup = true;
      left = backup_is_ours(staged)
                 ? "the old " + staged.file + " is kept as " + staged.backup_path +
                       ", since its bytes could not be written back (" + reason(error) + ")"
                 : "the old bytes of " + staged.file + " could not be written back (" +
                       reason(error) + "), and their copy " + staged.backup_path +
                       " was replaced by another file meanwhile";
    }
  } else if (staged.exchanged) {
    if (::renameat2(folder, staged.temporary.c_str(), folder, staged.name.c_str(),
                    RENAME_EXCHANGE) != 0) {
      staged.keep_temporary = true;
      left = "the old " + staged.file + " is kept as " + in_folder(staged, staged.temporary);
    }
  } else if (!staged.kept.empty()) {
    if (::renameat(folder, staged.kept.c_str(), folder, staged.name.c_str()) != 0)
      left = "the old " + staged.file + " is kept as " + in_folder(staged, staged.kept);
    staged.kept.clear();
  } else if (staged.renamed_over) {
    // The old file has no name left: its bytes go into the new one.
    if (const int error = write_back(staged); error != 0)
      left = "the old bytes of " + staged.file + " could not be written back (" +
             reason(error) + ")";
  } else if (!staged.existed) {
    if (::unlinkat(folder, staged.name.c_str(), 0) != 0 && errno != ENOENT)
      left = "the new " + staged.file + " stays, since it could not be removed: " +
             reason(errno);
  }
  if (!staged.in_place) flush_folder(folder);
  staged.placed = false;
  staged.exchanged = false;
  staged.renamed_over = false;
  return left;
}

// Removes the temporary files, newest first, and their records; the name
// of a file renamed into place names nothing any more, or another writer's
// file. A file that holds an old file which could not return stays. What
// cannot be removed is named in `left`, by what it holds.
void remove_temporaries(std::vector<Staged>& staged, CreatedFiles* created,
                        std::vector<std::string>& left) {
  for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
    const auto remove = [&](int folder, const std::string& name, const std::string& path,
                            const std::string& what) {
      if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
        left.push_back(what + " stays as " + path + ", which could not be removed: " +
                       reason(errno));
    };
    const int folder = it->folder_fd.get();
    const std::string old_file = "the old " + it->file;
    if (!it->kept.empty())
      remove(folder, it->kept, in_folder(*it, it->kept),
             it->kept_is_target ? "a second link of " + it->file : old_file);
    if (it->temporary_there && !it->keep_temporary)
      remove(folder, it->temporary, in_folder(*it, it->temporary),
             it->exchanged ? old_file : "a copy of the new " + it->file);
    // Another writer's file renamed onto the copy's name is not this run's.
    if (!it->backup.empty() && !it->keep_backup && backup_is_ours(*it))
      remove(it->backup_folder.get(), it->backup, it->backup_path, old_file);
    if (created && !it->temporary.empty()) created->drop_newest(in_folder(*it, it->temporary));
  }
}

// Whether the regular file `info` that a link of /proc leads to stands at
// no path any more: a deleted file that a process holds open.
bool deleted_behind_proc(const std::string& file, const struct stat& info) {
  struct stat there {};
  return ::lstat(file.c_str(), &there) != 0 || !same_file(there, info);
}

// Whether the files of two outputs go in one directory.
bool same_folder(const Staged& a, const Staged& b) {
  struct stat one {};
  struct stat other {};
  return &a != &b && a.folder_fd.get() >= 0 && b.folder_fd.get() >= 0 &&
         ::fstat(a.folder_fd.get(), &one) == 0 && ::fstat(b.folder_fd.get(), &other) == 0 &&
         same_file(one, other);
}

// The earlier output whose file goes in the same directory, if any.
const Staged* same_folder(const Staged& staged, const std::vector<Staged>& earlier) {
  for (const Staged& other : earlier)
    if (same_folder(staged, other)) return &other;
  return nullptr;
}

// Sorts out what the path names; makes a file's temporary file, the first
// in its directory a probe of whether the directory lets names go. In one
// that does not, a later output's temporary file waits until it goes in
// place. Empty, or the failure.
std::string stage(Staged& staged, CreatedFiles* created, const std::vector<Staged>& earlier) {
  if (staged.path == kStandardOutputPath) {
    staged.into_device = true;
    return {};
  }
  struct stat info {};
  const bool exists = ::stat(staged.path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) return reason(EISDIR);
  if (exists && S_ISBLK(info.st_mode)) return "it is a block device, which is never written";
  if (exists && !S_ISREG(info.st_mode)) {
    staged.into_device = true;
    return {};
  }
  std::string failure;
  staged.file = staged.path;
  bool through_proc = false;
  if (!follow_links(staged.file, failure, &through_proc)) return failure;
  // A link of /proc (/dev/stdout, /dev/fd/N) names an open file, not a
  // place: standard output, or a file deleted since it was opened, is
  // written through it, as a shell's redirection opened it; a rename would
  // make a new file at the name /proc shows for it.
  if (exists && through_proc &&
      (is_standard_output_file(info) || deleted_behind_proc(staged.file, info))) {
    staged.into_device = true;
    return {};
  }
  if (const int error = open_folder(staged); error != 0) return reason(error);
  if (std::string refused = refuse_append_only(staged); !refused.empty()) return refused;
  const Staged* beside = same_folder(staged, earlier);
  if (beside && beside->keeps_names) {
    staged.keeps_names = true;
    staged.kept_name_error = beside->kept_name_error;
    return {};
  }
  const int error = make_temporary(staged, created, beside == nullptr);
  return error == 0 ? std::string() : reason(error);
}

}  // namespace

bool is_standard_output(const std::string& path) {
  if (path == kStandardOutputPath) return true;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !is_standard_output_file(info)) return false;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return true;
  std::string file = path;
  std::string failure;
  bool through_proc = false;
  return S_ISREG(info.st_mode) && follow_links(file, failure, &through_proc) && through_proc;
}

std::string refused_by_attributes(const std::string& path) {
  Staged staged;
  staged.file = output_file_target(path);
  struct statx seen {};
  const bool exists = ::statx(AT_FDCWD, staged.file.c_str(), 0, STATX_TYPE, &seen) == 0;
  if (exists && !S_ISREG(seen.stx_mode)) return {};
  const auto has = [&](std::uint64_t attribute) {
    return exists && (seen.stx_attributes_mask & attribute) != 0 &&
           (seen.stx_attributes & attribute) != 0;
  };
  if (has(STATX_ATTR_IMMUTABLE)) return reason(EPERM) + " (it is immutable)";
  if (has(STATX_ATTR_APPEND)) return reason(EPERM) + " (it is append-only)";
  if (open_folder(staged) != 0) return {};
  return refuse_append_only(staged);
}

std::string output_file_target(const std::string& path) {
  std::string file = path;
  std::string failure;
  bool through_proc = false;
  return follow_links(file, failure, &through_proc) ? file : path;
}

OutputsWrite write_output_files(const std::vector<OutputRequest>& outputs, CreatedFiles* created) {
  OutputsWrite result;
  std::vector<Staged> staged(outputs.size());
  const auto fail = [&](std::size_t index, std::string failure) {
    result.warnings.clear();
    std::vector<std::string> left;
    remove_temporaries(staged, created, left);
    for (const std::string& file : left) failure += "; " + file;
    result.failure = std::move(failure);
    result.failed = index;
    return result;
  };
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    staged[i].path = outputs[i].path;
    staged[i].bytes = outputs[i].bytes;
    if (std::string failure = stage(staged[i], created, staged); !failure.empty())
      return fail(i, std::move(failure));
  }
  for (std::size_t i = 0; i < staged.size(); ++i)
    if (staged[i].into_device)
      if (std::string failure = write_into_device(staged[i]); !failure.empty())
        return fail(i, std::move(failure));
  {
    const MakingFiles held;
    // In a directory that keeps every name, a file that replaces one goes
    // in place first, since taken back it leaves nothing there, whereas its
    // temporary file would stay were a later output to fail first; a new
    // file goes last, since taken back it could not be removed. An output
    // whose temporary file is still to be made there goes after the one
    // whose file is made: were it refused first, both would stay.
    const auto rank = [&](const Staged& output) {
      struct stat info {};
      if (!output.keeps_names) return 1;
      return ::fstatat(output.folder_fd.get(), output.name.c_str(), &info,
                       AT_SYMLINK_NOFOLLOW) == 0
                 ? 0
                 : 2;
    };
    std::vector<std::size_t> order(staged.size());
    std::vector<int> ranks(staged.size());
    for (std::size_t i = 0; i < staged.size(); ++i) {
      order[i] = i;
      ranks[i] = rank(staged[i]);
      if (staged[i].keeps_names && staged[i].temporary.empty())
        for (std::size_t j = 0; j < i; ++j)
          if (same_folder(staged[i], staged[j]))
            ranks[i] = std::max(ranks[i], ranks[j]);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
    // The failed one too: an exchange that took out something other than a
    // file puts it back, and a target written into gets its old bytes.
    const auto take_all_back = [&](std::size_t failed, std::string& failure) {
      for (std::size_t k = failed + 1; k-- > 0;)
        if (Staged& output = staged[order[k]]; output.placed)
          if (std::string left = take_back(output); !left.empty()) failure += "; " + left;
    };
    // A directory made append-only since its file was made would keep
    // every name made in it now: refused before any file goes into place.
    for (std::size_t i = 0; i < staged.size(); ++i)
      if (!staged[i].into_device)
        if (std::string refused = refuse_append_only(staged[i]); !refused.empty())
          return fail(i, std::move(refused));
    // Whether an output is written in place is found as it is put there.
    const auto any_in_place = [&] {
      return std::any_of(staged.begin(), staged.end(),
                         [](const auto& output) { return output.in_place; });
    };
    std::size_t at = 0;
    try {
      for (; at < staged.size(); ++at) {
        Staged& output = staged[order[at]];
        if (output.into_device) continue;
        if (const int error = put_in_place(output, staged, created); error != 0) {
          std::string failure = output.failure.empty() ? reason(error) : output.failure;
          take_all_back(at, failure);
          return fail(order[at], std::move(failure));
        }
        // The rename on disk before the next step: the next output, or the
        // removal of the copy of an output written in place. The last rename
        // of a run that has no such copy needs no flush of its own: the file
        // system commits it, and a flush per run would cost a small
        // conversion a tenth of its time.
        if (!output.in_place && (at + 1 < staged.size() || any_in_place()))
          flush_folder(output.folder_fd.get());
      }
    } catch (const std::bad_alloc&) {
      // Every output as it was, then the lack of memory as the caller's.
      std::string ignored;
      take_all_back(std::min(at, staged.size() - 1), ignored);
      std::vector<std::string> left;
      remove_temporaries(staged, created, left);
      throw;
    }
    // Every file is in place; the temporary names hold the old files.
    remove_temporaries(staged, created, result.warnings);
  }
  for (const Staged& output : staged) {
    // An owner or attribute that the temporary file could not take matters
    // not where the bytes went into the target itself.
    const std::vector<std::string>& lost =
        output.in_place ? output.in_place_warnings : output.attribute_warnings;
    result.warnings.insert(result.warnings.end(), lost.begin(), lost.end());
    OutputWrite& written = result.written.emplace_back();
    written.replaced_file = !output.into_device;
    written.file = output.file;
    written.new_file = written.replaced_file && !output.existed;
  }
  return result;
}

OutputWrite write_output_file(const std::string& path, std::span<const std::uint8_t> bytes,
                              CreatedFiles* created) {
  OutputsWrite all = write_output_files({OutputRequest{path, bytes}}, created);
  if (!all.failure.empty()) {
    OutputWrite failed;
    failed.failure = std::move(all.failure);
    return failed;
  }
  return std::move(all.written.front());
}

}  // namespace bryndal
