#include "bryndal/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "bryndal/created_files.h"

namespace bryndal {
namespace {

namespace fs = std::filesystem;

// As the kernel allows when it resolves a path itself.
constexpr int kMaxLinks = 40;

std::string reason(int error) { return std::strerror(error); }

// 0, or the errno of the failed write.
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

// The path at the end of a chain of symbolic links; the path itself when it
// is no link. A link may lead to nothing yet: the file is then made there.
bool follow_links(std::string& path, std::string& failure) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) {
      failure = error.message();
      return false;
    }
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  failure = reason(ELOOP);
  return false;
}

// Signals that end a conversion wait while a temporary file is made and
// recorded, so that none is left unrecorded, and while the files are put in
// place, so that a conversion ends with all of its files or none.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t held = ending_signals();
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

constexpr std::string_view kTemporarySuffix = ".partial-XXXXXX";

// `file` with the suffix after its name, the name cut short where the
// suffix would take it past the longest name its directory takes.
std::string temporary_pattern(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  std::string name = file.substr(folder.size());
  long longest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  const std::size_t room = static_cast<std::size_t>(longest);
  if (name.size() + kTemporarySuffix.size() > room)
    name.resize(room > kTemporarySuffix.size() ? room - kTemporarySuffix.size() : 1);
  return folder + name + std::string(kTemporarySuffix);
}

// One output on its way: a file made whole beside its target, or a device,
// pipe or socket still to be written into.
struct Staged {
  std::string path;
  std::span<const std::uint8_t> bytes;
  bool into_device = false;
  std::string file;       // the file's target, through its links
  std::string temporary;  // the whole new file; once put in place, the old one
  bool existed = false;   // something stood at `file`
  bool exchanged = false;  // the old file waits at `temporary`, and can return
  bool placed = false;
};

// The temporary file of `staged`, whole and on disk. 0, or the errno.
int make_temporary(Staged& staged, CreatedFiles* created) {
  std::string temporary = temporary_pattern(staged.file);
  int fd = -1;
  {
    const SignalsHeld held;
    // mkstemp creates the file exclusively, readable and writable by the
    // owner only; it gets the mode a newly created file would have below.
    fd = ::mkstemp(temporary.data());
    if (fd < 0) return errno;
    if (created) created->add(temporary, false);
  }
  staged.temporary = temporary;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  if (error == 0) error = write_all(fd, staged.bytes);
  // On disk before the rename: a crash after it must find the whole file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Moves the temporary file to its target. What stood there is kept at the
// temporary name where the file system can swap the two, so that it can be
// put back. 0, or the errno.
int put_in_place(Staged& staged) {
  struct stat info {};
  staged.existed = ::lstat(staged.file.c_str(), &info) == 0;
  const char* from = staged.temporary.c_str();
  const char* to = staged.file.c_str();
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to,
                  staged.existed ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
    staged.exchanged = staged.existed;
    staged.placed = true;
    return 0;
  }
  // A file system that swaps no names, or a file made there meanwhile: the
  // old file is replaced and cannot come back.
  if (errno != EINVAL && errno != ENOSYS && errno != EEXIST && errno != ENOENT) return errno;
  if (errno == EEXIST || errno == ENOENT) staged.existed = errno == EEXIST;
  if (std::rename(from, to) != 0) return errno;
  staged.placed = true;
  return 0;
}

// Takes a file put in place back: the old file returns, or the path is
// empty again. The new file is at the temporary name afterwards, or gone.
void take_back(Staged& staged) {
  if (staged.exchanged)
    ::renameat2(AT_FDCWD, staged.temporary.c_str(), AT_FDCWD, staged.file.c_str(),
                RENAME_EXCHANGE);
  else if (!staged.existed)
    ::unlink(staged.file.c_str());
  staged.placed = false;
  staged.exchanged = false;
}

// Removes the temporary files, newest first, and their records. The name of
// a file renamed into place names nothing any more, or another writer's file.
void remove_temporaries(std::vector<Staged>& staged, CreatedFiles* created) {
  for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
    if (it->temporary.empty()) continue;
    if (!it->placed || it->exchanged) ::unlink(it->temporary.c_str());
    if (created) created->drop_newest(it->temporary);
  }
}

std::string write_into(int fd, std::span<const std::uint8_t> bytes) {
  const int error = write_all(fd, bytes);
  return error == 0 ? std::string() : reason(error);
}

std::string write_into_path(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return reason(errno);
  const int error = write_all(fd, bytes);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  return error != 0 ? reason(error) : closed != 0 ? reason(closed) : std::string();
}

std::string write_into_socket(const std::string& path, std::span<const std::uint8_t> bytes) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return reason(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reason(errno);
  int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
                  ? write_all(fd, bytes)
                  : errno;
  ::close(fd);
  return error == 0 ? std::string() : reason(error);
}

// Writes a device, pipe or socket output, by what its path names.
std::string write_into_device(const Staged& staged) {
  if (staged.path == kStandardOutputPath) return write_into(STDOUT_FILENO, staged.bytes);
  // A device, a pipe or a socket is opened by the path itself: the links of
  // /proc (/dev/stdout) lead to no path of the file system.
  struct stat info {};
  if (::stat(staged.path.c_str(), &info) != 0) return reason(errno);
  // Opened anew, a socket refuses, and a pipe would be a second writer.
  if (is_standard_output_file(info)) return write_into(STDOUT_FILENO, staged.bytes);
  if (S_ISSOCK(info.st_mode)) return write_into_socket(staged.path, staged.bytes);
  return write_into_path(staged.path, staged.bytes);
}

// Sorts out what the path names; makes a file's temporary file. Empty, or
// the failure.
std::string stage(Staged& staged, CreatedFiles* created) {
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
  if (!follow_links(staged.file, failure)) return failure;
  const int error = make_temporary(staged, created);
  return error == 0 ? std::string() : reason(error);
}

}  // namespace

bool is_standard_output(const std::string& path) {
  if (path == kStandardOutputPath) return true;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) &&
         is_standard_output_file(info);
}

OutputsWrite write_output_files(const std::vector<OutputRequest>& outputs, CreatedFiles* created) {
  OutputsWrite result;
  std::vector<Staged> staged(outputs.size());
  const auto fail = [&](std::size_t index, std::string failure) {
    result.failure = std::move(failure);
    result.failed = index;
    remove_temporaries(staged, created);
    return result;
  };
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    staged[i].path = outputs[i].path;
    staged[i].bytes = outputs[i].bytes;
    if (std::string failure = stage(staged[i], created); !failure.empty())
      return fail(i, std::move(failure));
  }
  for (std::size_t i = 0; i < staged.size(); ++i)
    if (staged[i].into_device)
      if (std::string failure = write_into_device(staged[i]); !failure.empty())
        return fail(i, std::move(failure));
  {
    const SignalsHeld held;
    for (std::size_t i = 0; i < staged.size(); ++i) {
      if (staged[i].into_device) continue;
      if (const int error = put_in_place(staged[i]); error != 0) {
        for (std::size_t j = i; j-- > 0;)
          if (staged[j].placed) take_back(staged[j]);
        return fail(i, reason(error));
      }
    }
    // Every file is in place; the temporary names hold the old files.
    remove_temporaries(staged, created);
  }
  for (const Staged& output : staged) {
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
