// Preloaded into the host by tests, it makes chosen calls that put files in
// place or remove them fail, as a file system that swaps no names, a file
// mounted on its own or a failing disk would. BRYNDAL_FS_FAULTS holds rules
// separated by ',': CALL:PART:ERROR[:FROM], where CALL is renameat2,
// renameat, linkat, unlinkat, ftruncate, fsetxattr or statfs, PART a text
// the call's target name contains ("*" for any: the new name of a rename or
// link, the path of ftruncate's file, the attribute's name), ERROR an errno
// name and FROM the first matching call to fail (1 unless given). ERROR
// MKDIR fails nothing: just before the call, a directory holding one file is
// made at the target name (what stood there removed), as another program
// might. ERROR SIGKILL kills the process at the call, as `kill -9` would.
// ERROR FUSE fails no statfs: it reports a file system in user space.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxRules = 8;

struct Rule {
  char call[16];
  char part[256];
  int error;
  int from;
  int seen;
};

Rule rules[kMaxRules];
int rule_count = -1;

constexpr int kMakeDirectory = -1;
constexpr int kKill = -2;
constexpr int kUserSpace = -3;
// What statfs reports for a file system in user space.
constexpr long kFuseMagic = 0x65735546;

int error_named(const char* name) {
  if (std::strcmp(name, "MKDIR") == 0) return kMakeDirectory;
  if (std::strcmp(name, "SIGKILL") == 0) return kKill;
  if (std::strcmp(name, "FUSE") == 0) return kUserSpace;
  static const struct {
    const char* name;
    int error;
  } known[] = {{"EIO", EIO},       {"EBUSY", EBUSY},   {"EPERM", EPERM},
               {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EXDEV", EXDEV},
               {"ENOTSUP", ENOTSUP}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}};
  for (std::size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (strcmp(known[i].name, name) == 0) return known[i].error;
  return EIO;
}

void read_rules() {
  rule_count = 0;
  const char* text = getenv("BRYNDAL_FS_FAULTS");
  if (!text) return;
  char copy[2048];
  snprintf(copy, sizeof copy, "%s", text);
  char* save = nullptr;
  for (char* item = strtok_r(copy, ",", &save); item && rule_count < kMaxRules;
       item = strtok_r(nullptr, ",", &save)) {
    Rule* r = &rules[rule_count];
    char error[32] = "";
    r->from = 1;
    if (sscanf(item, "%15[^:]:%255[^:]:%31[^:]:%d", r->call, r->part, error, &r->from) >= 3) {
      r->error = error_named(error);
      ++rule_count;
    }
  }
}

// The errno the call is to fail with, or 0.
int fault(const char* call, const char* name) {
  if (rule_count < 0) read_rules();
  for (int i = 0; i < rule_count; ++i) {
    Rule* r = &rules[i];
    if (strcmp(r->call, call) != 0) continue;
    if (strcmp(r->part, "*") != 0 && !strstr(name, r->part)) continue;
    // A directory is made once; an errno stays.
    ++r->seen;
    if (r->error == kMakeDirectory ? r->seen == r->from : r->seen >= r->from) {
      if (r->error == kKill) ::kill(::getpid(), SIGKILL);
      return r->error;
    }
  }
  return 0;
}

// The path the open file `fd` was reached by, as /proc shows it.
const char* path_of(int fd, char* path, std::size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, size - 1);
  path[length < 0 ? 0 : length] = '\0';
  return path;
}

template <class Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

// The errno a call on `name` in `folder` is to fail with, or 0, after
// doing what a MKDIR rule asks.
int apply_fault(const char* call, int folder, const char* name) {
  const int error = fault(call, name);
  if (error != kMakeDirectory) return error;
  next<int (*)(int, const char*, int)>("unlinkat")(folder, name, 0);
  ::mkdirat(folder, name, 0755);
  const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY);
  const int file = ::openat(inner, "inside", O_WRONLY | O_CREAT, 0644);
  ::close(file);
  ::close(inner);
  return 0;
}

}  // namespace

extern "C" {

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) noexcept {
  const int error = apply_fault("renameat2", newdirfd, newpath);
  if (error) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
      olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept {
  const int error = apply_fault("renameat", newdirfd, newpath);
  if (error) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*)>("renameat")(olddirfd, oldpath, newdirfd,
                                                                       newpath);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
           int flags) noexcept {
  const int error = fault("linkat", newpath);
  if (error) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*, int)>("linkat")(olddirfd, oldpath,
                                                                          newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  const int error = fault("unlinkat", path);
  if (error) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int ftruncate(int fd, off_t length) noexcept {
  char path[4096];
  const int error = fault("ftruncate", path_of(fd, path, sizeof path));
  if (error) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  const int error = fault("fsetxattr", name);
  if (error) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                              size, flags);
}

int statfs(const char* path, struct statfs* info) noexcept {
  const int result = next<int (*)(const char*, struct statfs*)>("statfs")(path, info);
  const int error = fault("statfs", path);
  if (result == 0 && error == kUserSpace) info->f_type = kFuseMagic;
  return result;
}

}  // extern "C"
