#include "file_copy.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace bryndal {
namespace {

// Through a buffer, where the kernel copies nothing between the two (file
// systems that do not take copy_file_range across them).
int copy_by_reads(int from, int to, off_t at, off_t end) {
  std::uint8_t buffer[65536];
  while (at < end) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(sizeof buffer)));
    const ssize_t got = ::pread(from, buffer, wanted, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;  // the file shrank meanwhile: the copy ends with it
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(to, buffer + done, static_cast<std::size_t>(got - done),
                                   at + done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      if (put == 0) return EIO;
      done += put;
    }
    at += got;
  }
  return 0;
}

int copy_range(int from, int to, off_t at, off_t end) {
  while (at < end) {
    off_t in = at;
    off_t out = at;
    const ssize_t copied =
        ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - at), 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP || errno == EBADF))
      return copy_by_reads(from, to, at, end);
    if (copied < 0) return errno;
    if (copied == 0) return 0;
    at += copied;
  }
  return 0;
}

// The entries of an access ACL as the kernel stores it in
// "system.posix_acl_access": a version, then (tag, permissions, id).
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;
constexpr std::uint16_t kAclGroupOwner = 0x04;
constexpr std::uint16_t kAclMask = 0x10;

// The permissions the ACL grants the owning group: its entry, within the
// mask. None where the ACL cannot be read.
mode_t acl_group_bits(const std::vector<char>& acl) {
  if (acl.size() < kAclHeader) return 0;
  mode_t group = 0;
  mode_t mask = 07;
  for (std::size_t at = kAclHeader; at + kAclEntry <= acl.size(); at += kAclEntry) {
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::memcpy(&tag, acl.data() + at, 2);
    std::memcpy(&permissions, acl.data() + at + 2, 2);
    if (tag == kAclGroupOwner) group = permissions & 07;
    if (tag == kAclMask) mask = permissions & 07;
  }
  return group & mask;
}

// The whole answer of a listxattr or getxattr call; an empty one where
// there is nothing, and `error` set where the call fails.
template <class Call>
std::vector<char> whole_answer(Call call, int& error) {
  std::vector<char> bytes;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) {
      error = errno;
      return {};
    }
    bytes.resize(static_cast<std::size_t>(size));
    const ssize_t got = size == 0 ? 0 : call(bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      error = 0;
      return bytes;
    }
    if (errno != ERANGE) {
      error = errno;
      return {};
    }
  }
  error = ERANGE;
  return {};
}

}  // namespace

int copy_contents(int from, int to, off_t size) {
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end
    off_t hole = size;
    if (data < 0) {
      data = at;  // no holes shown: all of it is data
    } else {
      hole = ::lseek(from, data, SEEK_HOLE);
      if (hole < 0 || hole > size) hole = size;
    }
    if (data >= size) break;
    if (const int error = copy_range(from, to, data, hole); error != 0) return error;
    at = hole;
  }
  return ::ftruncate(to, size) == 0 ? 0 : errno;
}

mode_t copy_extended_attributes(const std::string& from_path, int to, mode_t mode,
                                const std::string& file, std::vector<std::string>& warnings) {
  int error = 0;
  const std::vector<char> names = whole_answer(
      [&](char* out, std::size_t size) { return ::listxattr(from_path.c_str(), out, size); },
      error);
  if (error != 0) {
    if (error != ENOTSUP)
      warnings.push_back(file + " keeps none of its extended attributes: they cannot be read (" +
                         std::strerror(error) + ")");
    return mode;
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    const std::vector<char> value = whole_answer(
        [&](char* out, std::size_t size) {
          return ::getxattr(from_path.c_str(), name.c_str(), out, size);
        },
        error);
    if (error == 0 && ::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
      error = errno;
    // One removed meanwhile is no longer the old file's.
    if (error == 0 || error == ENODATA) continue;
    warnings.push_back(file + " loses its extended attribute " + name + ": " +
                       std::strerror(error));
    if (name == kAccessAcl)
      mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | (acl_group_bits(value) << 3);
  }
  return mode;
}

}  // namespace bryndal
