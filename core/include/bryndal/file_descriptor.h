#pragma once

// An open file descriptor that is closed when its owner goes: the handles of
// the directories and files the host and the archive extraction work in.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace bryndal {

// The words of the system error `number`; for a process out of descriptors
// (EMFILE), with its limit, which is what to raise: "Too many open files
// (the limit of open files is 7: ulimit -n)".
inline std::string error_reason(int number) {
  std::string reason = std::strerror(number);
  rlimit limit{};
  if (number == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY)
    reason += " (the limit of open files is " + std::to_string(limit.rlim_cur) + ": ulimit -n)";
  return reason;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // 0, or the errno of the close: a file being written reports a failed
  // flush only here.
  int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

}  // namespace bryndal
