#include "bryndal/shared_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <new>
#include <string_view>

#include "bryndal/error.h"
#include "bryndal/file_descriptor.h"

namespace bryndal {
namespace {

std::string last_loader_error(const std::string& fallback) {
  const char* why = dlerror();
  return why ? why : fallback;
}

// The folder of the library this function is part of, with a trailing
// separator; empty when the loader cannot say.
std::string core_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&core_folder), &info) == 0 || !info.dli_fname)
    return {};
  const std::filesystem::path folder = std::filesystem::path(info.dli_fname).parent_path();
  return folder.empty() ? std::string() : (folder / "").string();
}

// The dynamic loader's words for a segment it could not map: with the
// library found and readable, the address space (a limit on it) or the
// memory ran out.
constexpr std::string_view kUnmappedSegment = "failed to map segment from shared object";

std::atomic<bool> modules_bound_to_themselves{false};

}  // namespace

SharedLibrary::SharedLibrary(const std::string& file, int extra_flags) : file_(file) {
  // Bound at once, so that a library missing a symbol fails here and not at
  // a later call; never unloaded, so that no function taken from it dangles.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE | extra_flags);
  if (handle_) return;
  error_ = last_loader_error(file + ": cannot be opened");
  if (error_.find(kUnmappedSegment) != std::string::npos) throw std::bad_alloc();
  // Out of descriptors, no library can be opened, whichever it was: the
  // limit is the reason, not a missing part of this version.
  for (const int number : {ENFILE, EMFILE})
    if (error_.ends_with(std::strerror(number)))
      throw Error(ErrorKind::io, "cannot open " + file + ": " + error_reason(number));
}

SharedLibrary SharedLibrary::module(std::string_view name) {
  if (modules_bound_to_themselves.load()) return module_bound_to_itself(name);
  static const std::string folder = core_folder();
  return SharedLibrary(folder + "lib" + std::string(name) + ".so");
}

void SharedLibrary::bind_modules_to_themselves() { modules_bound_to_themselves.store(true); }

SharedLibrary SharedLibrary::module_bound_to_itself(std::string_view name) {
  static const std::string folder = core_folder();
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer's runtime refuses deep binding: a sanitizer build
  // (for tests without TensorFlow beside it) opens the module as the host does.
  return SharedLibrary(folder + "lib" + std::string(name) + ".so");
#else
  return SharedLibrary(folder + "lib" + std::string(name) + ".so", RTLD_DEEPBIND);
#endif
}

void* SharedLibrary::address(const char* name) {
  if (!handle_) return nullptr;
  dlerror();
  void* found = dlsym(handle_, name);
  if (!found) error_ = last_loader_error(file_ + ": no function " + name);
  return found;
}

}  // namespace bryndal
