// Preloaded into the host by tests, it makes chosen calls that put files in
// place or remove them fail, as a file system that swaps no names, a file
// mounted on its own or a failing disk would. BRYNDAL_FS_FAULTS holds rules
// separated by ',': CALL:PART:ERROR[:FROM], where CALL is renameat2,
// renameat, linkat, unlinkat, ftruncate, fsetxattr, statfs, openat or fsync, PART a text
// the call's target name contains ("*" for any: the new name of a rename or
// link, the path of ftruncate's file, the attribute's name), ERROR an errno
// name and FROM the first matching call to fail (1 unless given). ERROR
// MKDIR fails nothing: just before the call, a directory holding one file is
// made at the target name (what stood there removed), as another program
// might. ERROR SIGKILL kills the process at the call, as `kill -9` would.
// ERROR FUSE fails no statfs: it reports a file system in user space.
// ERROR SIGSTOP stops the process at the call, once, as `kill -STOP` would;
// once it is continued the later rules still apply. ERROR FOREIGN fails
// nothing: once, just before the call, every entry of the call's folder
// whose name holds ".old-" is replaced by a file of another writer, holding
// "a foreign file". CALL openat matches the name opened, after the path of
// the folder it is opened in (EMFILE and ENOSPC too); CALL
// fsync matches the path of the file or folder flushed, and each call is
// logged. Where BRYNDAL_FS_LOG names a
// file, the renames and the fsync calls (of a directory or of a file, with
// its path) that were done are appended to it, one line each, in order.
//
// Threads: while BRYNDAL_THREAD_FAULTS holds a count N, the calls of
// pthread_create are counted, and the Nth and every one after it fail with
// EAGAIN, as where a thread's stack finds no room. The variable is read at
// each call, so that a Python process can set it (os.environ) just before
// the call it tests, whatever threads its start made.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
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
constexpr int kStop = -4;
constexpr int kForeign = -5;
// What statfs reports for a file system in user space.
constexpr long kFuseMagic = 0x65735546;

int error_named(const char* name) {
  if (std::strcmp(name, "MKDIR") == 0) return kMakeDirectory;
  if (std::strcmp(name, "SIGKILL") == 0) return kKill;
  if (std::strcmp(name, "FUSE") == 0) return kUserSpace;
  if (std::strcmp(name, "SIGSTOP") == 0) return kStop;
  if (std::strcmp(name, "FOREIGN") == 0) return kForeign;
  static const struct {
    const char* name;
    int error;
  } known[] = {{"EIO", EIO},       {"EBUSY", EBUSY},   {"EPERM", EPERM},
               {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EXDEV", EXDEV},
               {"ENOTSUP", ENOTSUP}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
               {"EMFILE", EMFILE}};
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
    // A directory is made once, a stop or a foreign file comes once; an
    // errno stays.
    ++r->seen;
    const bool once = r->error == kMakeDirectory || r->error == kStop || r->error == kForeign;
    if (once ? r->seen == r->from : r->seen >= r->from) {
      if (r->error == kKill) ::kill(::getpid(), SIGKILL);
      if (r->error == kStop) {
        ::kill(::getpid(), SIGSTOP);
        continue;
      }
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

// Appends one line to the log BRYNDAL_FS_LOG names, if any.
void log_call(const char* call, const char* what) {
  const char* log = getenv("BRYNDAL_FS_LOG");
  if (!log) return;
  char line[4200];
  const int length = snprintf(line, sizeof line, "%s %s\n", call, what);
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written =
      ::write(fd, line, static_cast<std::size_t>(length < 0 ? 0 : length));
  ::close(fd);
}

// What a FOREIGN rule does: another writer's file renamed onto every copy
// of old bytes in the folder of `path`.
void put_foreign_files(const char* path) {
  char folder[4096];
  snprintf(folder, sizeof folder, "%s", path);
  char* slash = strrchr(folder, '/');
  if (!slash) return;
  *slash = '\0';
  DIR* listing = ::opendir(folder);
  if (!listing) return;
  const int at = ::dirfd(listing);
  const auto rename = next<int (*)(int, const char*, int, const char*)>("renameat");
  while (const dirent* entry = ::readdir(listing)) {
    if (!strstr(entry->d_name, ".old-")) continue;
    const int fd = ::openat(at, "foreign.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    [[maybe_unused]] const ssize_t written = ::write(fd, "a foreign file", 14);
    ::close(fd);
    rename(at, "foreign.tmp", at, entry->d_name);
  }
  ::closedir(listing);
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) noexcept {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  // The folder's path before a relative name, so that a rule can name the
  // folder too.
  char where[4096 + 256];
  where[0] = '\0';
  if (path[0] != '/' && dirfd != AT_FDCWD) {
    char folder[4096];
    snprintf(where, sizeof where, "%s/", path_of(dirfd, folder, sizeof folder));
  }
  strncat(where, path, sizeof where - strlen(where) - 1);
  const int error = fault("openat", where);
  if (error > 0) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
}

int fsync(int fd) noexcept {
  char path[4096];
  struct stat info {};
  const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  log_call(folder ? "fsync-folder" : "fsync-file", path_of(fd, path, sizeof path));
  if (const int error = fault("fsync", path); error > 0) {
    errno = error;
    return -1;
  }
  return next<int (*)(int)>("fsync")(fd);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) noexcept {
  const int error = apply_fault("renameat2", newdirfd, newpath);
  if (error) {
    errno = error;
    return -1;
  }
  const int result = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
      olddirfd, oldpath, newdirfd, newpath, flags);
  if (result == 0) log_call("rename", newpath);
  return result;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept {
  const int error = apply_fault("renameat", newdirfd, newpath);
  if (error) {
    errno = error;
    return -1;
  }
  const int result = next<int (*)(int, const char*, int, const char*)>("renameat")(
      olddirfd, oldpath, newdirfd, newpath);
  if (result == 0) log_call("rename", newpath);
  return result;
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
  if (error == kForeign) put_foreign_files(path);
  if (error > 0) {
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

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  static int counted = 0;
  const char* limit = getenv("BRYNDAL_THREAD_FAULTS");
  if (limit && ++counted >= atoi(limit)) return EAGAIN;
  return next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
      "pthread_create")(thread, attributes, start, argument);
}

}  // extern "C"
