// Writing an output that is no file of its own: standard output, a device,
// a pipe or a socket, written into as it stands, a pipe so that a stop asked
// meanwhile is heard.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "bryndal/output_file.h"
#include "output_staging.h"

namespace bryndal::output_staging {
namespace {

// Whether the caller asked the write to stop (Ctrl-C in the Python
// package); the command line never does, its signals end the process.
bool stop_asked() {
  try {
    check_stopped();
    return false;
  } catch (const Error&) {
    return true;
  }
}

// How long a write into a pipe waits before it looks at the stop flag.
constexpr int kStopCheckMilliseconds = 100;

// Writes into a pipe or socket a page at a time, each once the reader has
// room for it, so that a reader that reads nothing cannot hold a stopped
// write; a device or file in one go. A signal whose handler returns is no
// failure (EINTR is retried). 0, or the errno.
int write_stoppable(int fd, std::span<const std::uint8_t> bytes) {
  struct stat info {};
  const bool pipe = ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
  if (!pipe) return write_all(fd, bytes);
  for (std::size_t done = 0; done < bytes.size();) {
    pollfd room{fd, POLLOUT, 0};
    const int seen = ::poll(&room, 1, kStopCheckMilliseconds);
    if (stop_asked()) return ECANCELED;
    if (seen == 0 || (seen < 0 && errno == EINTR)) continue;
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
    const ssize_t written = ::send(fd, bytes.data() + done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int error = errno;
    if (written < 0 && error == ENOTSOCK) {
      const ssize_t into_pipe = ::write(fd, bytes.data() + done, chunk);
      if (into_pipe < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (into_pipe < 0) return errno;
      done += static_cast<std::size_t>(into_pipe);
      continue;
    }
    if (written < 0 && (error == EINTR || error == EAGAIN)) continue;
    if (written < 0) return error;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

std::string write_into(int fd, std::span<const std::uint8_t> bytes) {
  const int error = write_stoppable(fd, bytes);
  return error == 0 ? std::string() : reason(error);
}

// Opens a device or pipe for writing. A pipe is opened without waiting, and
// tried again while no reader has opened it, until one does or the write is
// asked to stop.
int open_for_writing(const std::string& path) {
  struct stat info {};
  const bool pipe = ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
  for (;;) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (pipe ? O_NONBLOCK : 0));
    if (fd >= 0 || (errno != EINTR && !(pipe && errno == ENXIO))) return fd;
    if (errno == ENXIO) ::poll(nullptr, 0, kStopCheckMilliseconds);
    if (stop_asked()) {
      errno = ECANCELED;
      return -1;
    }
  }
}

std::string write_into_path(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = open_for_writing(path);
  if (fd < 0) return reason(errno);
  int error = write_stoppable(fd, bytes);
  // A deleted file reached through /proc: the new bytes are all it holds.
  struct stat info {};
  if (error == 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    error = errno;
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
  int connected = 0;
  while ((connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                sizeof(address))) != 0 &&
         errno == EINTR) {
  }
  int error = connected == 0 ? write_stoppable(fd, bytes) : errno;
  ::close(fd);
  return error == 0 ? std::string() : reason(error);
}

}  // namespace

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

}  // namespace bryndal::output_staging
