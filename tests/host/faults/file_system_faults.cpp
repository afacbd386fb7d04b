// Preloaded into the host by tests, it makes chosen calls that put files in
// place or remove them fail, as a file system that swaps no names, a file
// mounted on its own or a failing disk would. BRYNDAL_FS_FAULTS holds rules
// separated by ',': CALL:PART:ERROR[:FROM], where CALL is renameat2,
// renameat, linkat or unlinkat, PART a text the call's target name (the
// new name of a rename or link) contains ("*" for any), ERROR an errno name
// and FROM the first matching call to fail (1 unless given).

#include <dlfcn.h>
#include <fcntl.h>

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

int error_named(const char* name) {
  static const struct {
    const char* name;
    int error;
  } known[] = {{"EIO", EIO},       {"EBUSY", EBUSY},   {"EPERM", EPERM},
               {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EXDEV", EXDEV}};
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
    if (++r->seen >= r->from) return r->error;
  }
  return 0;
}

template <class Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) noexcept {
  const int error = fault("renameat2", newpath);
  if (error) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
      olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept {
  const int error = fault("renameat", newpath);
  if (error) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*)>("renameat")(olddirfd, oldpath,
                                                                       newdirfd, newpath);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) noexcept {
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

}  // extern "C"
