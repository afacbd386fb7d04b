#include "bryndal/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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
// recorded, so that none is left unrecorded.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

std::string replace_file(const std::string& path, std::span<const std::uint8_t> bytes,
                         CreatedFiles* created) {
  std::string temporary = path + ".partial-XXXXXX";
  int fd = -1;
  {
    const SignalsHeld held;
    // mkstemp creates the file exclusively, readable and writable by the
    // owner only; it gets the mode a newly created file would have below.
    fd = ::mkstemp(temporary.data());
    if (fd < 0) return reason(errno);
    if (created) created->add(temporary, false);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  if (error == 0) error = write_all(fd, bytes);
  // On disk before the rename: a crash after it must find the whole file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  if (created) created->drop_newest(temporary);
  return error == 0 ? std::string() : reason(error);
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

}  // namespace

bool is_standard_output(const std::string& path) {
  if (path == kStandardOutputPath) return true;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) &&
         is_standard_output_file(info);
}

OutputWrite write_output_file(const std::string& path, std::span<const std::uint8_t> bytes,
                              CreatedFiles* created) {
  OutputWrite result;
  if (path == kStandardOutputPath) {
    result.failure = write_into(STDOUT_FILENO, bytes);
    return result;
  }
  // What the path names, through its links. A device, a pipe or a socket
  // is opened by the path itself: the links of /proc (/dev/stdout) lead to
  // no path of the file system.
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  std::string file = path;
  if ((!exists || S_ISREG(info.st_mode)) && !follow_links(file, result.failure)) return result;
  if (!exists || S_ISREG(info.st_mode)) {
    result.failure = replace_file(file, bytes, created);
    result.replaced_file = result.failure.empty();
    result.file = file;
    return result;
  }
  if (S_ISDIR(info.st_mode)) {
    result.failure = reason(EISDIR);
  } else if (S_ISBLK(info.st_mode)) {
    result.failure = "it is a block device, which is never written";
  } else if (is_standard_output_file(info)) {
    // Opened anew, a socket refuses, and a pipe would be a second writer.
    result.failure = write_into(STDOUT_FILENO, bytes);
  } else if (S_ISSOCK(info.st_mode)) {
    result.failure = write_into_socket(path, bytes);
  } else {
    result.failure = write_into_path(path, bytes);
  }
  return result;
}

}  // namespace bryndal
