// Writing a target that cannot be renamed over: one writer at a time, its
// old bytes on disk beside it first, written back from the copy this run
// made and still holds open, and its mode and capability as they were.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bryndal/created_files.h"
#include "file_copy.h"
#include "output_staging.h"

namespace bryndal::output_staging {
namespace {

constexpr char kCapability[] = "security.capability";
// How long a second run waits for the first to finish writing the same
// target in place, and how often it looks.
constexpr int kLockWaitSeconds = 30;
constexpr long kLockPollNanoseconds = 10'000'000;

// Whether a signal that ends the conversion came while signals are held:
// a wait for the lock then ends, so that the signal ends the run at once.
// One that is ignored (nohup) waits held, and is then dropped.
bool ending_signal_pending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  const sigset_t ending = ending_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&ending, signal_number) != 1 || sigismember(&pending, signal_number) != 1)
      continue;
    struct sigaction action {};
    if (::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
      continue;
    return true;
  }
  return false;
}

// Another run writing this target in place holds it from before its old
// bytes are copied until its outputs are all in place or taken back; this
// one waits for it, a bounded time. 0, or the errno.
int lock_target(Staged& staged) {
  const int fd = staged.target_fd.get();
  timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int error = errno;
    // A file system that keeps no locks cannot serialise its writers.
    if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) return 0;
    if (error != EWOULDBLOCK && error != EINTR) return error;
    if (ending_signal_pending()) return EINTR;
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= kLockWaitSeconds) {
      staged.failure = "another run of the converter is writing it in place, and still was after " +
                       std::to_string(kLockWaitSeconds) + " seconds; nothing was written";
      return EWOULDBLOCK;
    }
    const timespec pause {0, kLockPollNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// What the write dropped, put back; a warning names what cannot be.
void restore_privileges(Staged& staged) {
  const int fd = staged.target_fd.get();
  const Privileges& before = staged.privileges;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && (now.st_mode & 07777) != before.mode &&
      ::fchmod(fd, before.mode) != 0)
    staged.in_place_warnings.push_back(staged.file + " loses its mode " + octal(before.mode) +
                                       " (it is " + octal(now.st_mode & 07777) + "): " +
                                       reason(errno));
  if (!before.capability.empty() &&
      ::fsetxattr(fd, kCapability, before.capability.data(), before.capability.size(), 0) != 0)
    staged.in_place_warnings.push_back(staged.file + " loses its extended attribute " +
                                       kCapability + ": " + reason(errno));
}

// `bytes` as the whole of the file open as `fd`. 0, or the errno.
int overwrite(int fd, std::span<const std::uint8_t> bytes) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return errno;
  if (const int error = write_all(fd, bytes); error != 0) return error;
  return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 ? 0 : errno;
}

// A directory a copy of old bytes may go in.
struct Place {
  int folder;
  std::string path;
};

// A copy of the target's bytes, on disk, under a name of its own beside the
// target or, where that directory takes no new file, beside another output
// whose directory lets its names go, or else in the system's temporary
// folder: the old file whole somewhere, whatever happens to the target
// next. The copy stays open: the bytes that go back are the ones copied,
// whatever comes to stand at its name, and going back needs no descriptor
// the process may no longer get. 0, or the errno.
int make_backup(Staged& staged, const std::vector<Staged>& all, off_t size) {
  std::vector<Place> places{{staged.folder_fd.get(), staged.folder}};
  for (const Staged& other : all)
    if (&other != &staged && other.folder_fd.get() >= 0 && !other.keeps_names)
      places.push_back({other.folder_fd.get(), other.folder});
  std::error_code unknown;
  std::string system_temporary = std::filesystem::temp_directory_path(unknown).string();
  while (system_temporary.size() > 1 && system_temporary.back() == '/') system_temporary.pop_back();
  const FileDescriptor system_folder(
      unknown ? -1 : ::open(system_temporary.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (system_folder.get() >= 0) places.push_back({system_folder.get(), system_temporary});
  int error = 0;
  for (const Place& place : places) {
    const int folder = place.folder;
    // Its own handle of the directory, taken first: a copy whose name could
    // not be reached again would stay unnamed.
    staged.backup_folder.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (staged.backup_folder.get() < 0) return errno;
    const std::string pattern = temporary_pattern(place.path, staged.name, kBackupSuffix);
    FileDescriptor fd;
    for (int attempt = 0; attempt < kNameAttempts && fd.get() < 0; ++attempt) {
      staged.backup = fresh_name(pattern, attempt);
      fd.reset(::openat(folder, staged.backup.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      error = fd.get() >= 0 ? 0 : errno;
      if (error != 0 && error != EEXIST) break;
    }
    if (fd.get() < 0) continue;
    // Readable by its owner whatever the umask: a copy that stays is theirs.
    error = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
    if (error == 0) error = copy_contents(staged.target_fd.get(), fd.get(), size);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (error == 0) {
      flush_folder(folder);
      staged.backup_fd = std::move(fd);
      staged.backup_path =
          place.path == "/" ? "/" + staged.backup : place.path + "/" + staged.backup;
      return 0;
    }
    ::unlinkat(folder, staged.backup.c_str(), 0);
  }
  staged.backup.clear();
  staged.backup_folder.reset();
  return error;
}

}  // namespace

Privileges read_privileges(int fd, const struct stat& info) {
  Privileges privileges;
  privileges.mode = info.st_mode & 07777;
  const ssize_t size = ::fgetxattr(fd, kCapability, nullptr, 0);
  if (size > 0) {
    privileges.capability.resize(static_cast<std::size_t>(size));
    const ssize_t got =
        ::fgetxattr(fd, kCapability, privileges.capability.data(), privileges.capability.size());
    privileges.capability.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return privileges;
}

// A target that cannot be renamed over (a file mounted there on its own)
// gets the new bytes written into it, as a copy would, once its old bytes
// are whole on disk beside it: a failure gives them back, and a run
// killed meanwhile leaves them there. Nothing of the target is held in
// memory. The lock taken here is held until the outputs are all in place
// or taken back, so that no other run's write-back lands on this run's
// model, nor this run's on another's.
int write_in_place(Staged& staged, const std::vector<Staged>& all) {
  staged.target_fd.reset(::openat(staged.folder_fd.get(), staged.name.c_str(),
                                  O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (staged.target_fd.get() < 0) return errno;
  struct stat info {};
  if (::fstat(staged.target_fd.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EEXIST;
  if (const int error = lock_target(staged); error != 0) return error;
  // What another run wrote while this one waited is what this one keeps.
  if (::fstat(staged.target_fd.get(), &info) != 0) return errno;
  staged.privileges = read_privileges(staged.target_fd.get(), info);
  if (const int error = make_backup(staged, all, info.st_size); error != 0) return error;
  // From here on the target may hold part of the new bytes: taking it back
  // gives it the old ones.
  staged.in_place = true;
  staged.placed = true;
  const int error = overwrite(staged.target_fd.get(), staged.bytes);
  if (error != 0) return error;
  restore_privileges(staged);
  return ::fsync(staged.target_fd.get()) == 0 ? 0 : errno;
}

int write_back(Staged& staged) {
  struct stat info {};
  if (::fstat(staged.backup_fd.get(), &info) != 0) return errno;
  const int target = staged.target_fd.get();
  // Emptied first: the copy leaves the holes of the old file untouched.
  if (::ftruncate(target, 0) != 0) return errno;
  if (const int error = copy_contents(staged.backup_fd.get(), target, info.st_size); error != 0)
    return error;
  staged.in_place_warnings.clear();
  restore_privileges(staged);
  return ::fsync(target) == 0 ? 0 : errno;
}

bool backup_is_ours(const Staged& staged) {
  struct stat named {};
  struct stat made {};
  return ::fstatat(staged.backup_folder.get(), staged.backup.c_str(), &named,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(staged.backup_fd.get(), &made) == 0 && same_file(named, made);
}

}  // namespace bryndal::output_staging
