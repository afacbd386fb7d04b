// The owner, mode and extended attributes a new file takes from the file it
// replaces.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bryndal/file_descriptor.h"
#include "file_copy.h"
#include "output_staging.h"

namespace bryndal::output_staging {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

}  // namespace

// The owner, group, mode and extended attributes (POSIX ACLs among them)
// of the file the output replaces go to the new file, as an editor that
// replaces a file by rename keeps them; a new file gets the mode a newly
// created one would. A set-user or set-group bit goes only with the owner
// or group it stands for; a warning names what could not be kept.
int copy_attributes(Staged& staged, int fd) {
  struct stat old {};
  if (::fstatat(staged.folder_fd.get(), staged.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(old.st_mode)) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  }
  std::vector<std::string>& warnings = staged.attribute_warnings;
  mode_t mode = old.st_mode & 07777;
  struct stat made {};
  if (::fstat(fd, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    const int error = errno;
    // Each alone, where one of the two may be kept (a group the user is in).
    if (made.st_gid != old.st_gid) ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    if (made.st_uid != old.st_uid) ::fchown(fd, old.st_uid, static_cast<gid_t>(-1));
    ::fstat(fd, &made);
    const bool owner = made.st_uid == old.st_uid;
    const bool group = made.st_gid == old.st_gid;
    const std::string ids = std::to_string(old.st_uid) + ":" + std::to_string(old.st_gid);
    const std::string what = !owner && !group ? "keeps neither its owner nor its group"
                             : !owner         ? "keeps its group but not its owner"
                                              : "keeps its owner but not its group";
    warnings.push_back(staged.file + " " + what + " (" + ids + "): " + reason(error));
    if (!owner) mode &= ~static_cast<mode_t>(S_ISUID);
    if (!group) mode &= ~static_cast<mode_t>(S_ISGID);
  }
  // An access ACL the file inherited from the directory's default ACL would
  // grant what the old file did not; the old one's own ACL, if any, is
  // copied below.
  if (::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return errno;
  // After the owner: changing it clears the set-group bit.
  if (::fchmod(fd, mode) != 0) return errno;
  // Read through a handle where /proc gives one: the path may be longer
  // than a call takes.
  const FileDescriptor handle(::openat(staged.folder_fd.get(), staged.name.c_str(),
                                       O_PATH | O_NOFOLLOW | O_CLOEXEC));
  const std::string through_proc = "/proc/self/fd/" + std::to_string(handle.get());
  struct stat seen {};
  const bool by_handle = handle.get() >= 0 && ::stat(through_proc.c_str(), &seen) == 0 &&
                         same_file(seen, old);
  const mode_t kept =
      copy_extended_attributes(by_handle ? through_proc : in_folder(staged, staged.name), fd, mode,
                               staged.file, warnings);
  return kept == mode || ::fchmod(fd, kept) == 0 ? 0 : errno;
}

}  // namespace bryndal::output_staging
