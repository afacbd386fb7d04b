#include "request_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "bryndal/output_file.h"
#include "bryndal/host_conversion.h"
#include "bryndal/host_options.h"

namespace bryndal::host {
namespace fs = std::filesystem;

std::string default_output(const std::string& model) {
  std::string stem = default_model_name(model);
  // A directory named with a trailing slash has no file name of its own.
  if (stem.empty()) stem = fs::path(model).parent_path().filename().string();
  return stem + ".vynx";
}

std::optional<Refusal> output_problem(const std::string& output) {
  // Standard output by any name (/dev/stdout into a file of a folder this
  // user cannot write) is written into, as a shell's redirection opened it:
  // the write needs nothing of its folder.
  if (output == kStandardOutputPath || is_standard_output(output)) return std::nullopt;
  // The words are those of a write that fails, said before the conversion.
  const auto refusal = [&](int error) {
    return Refusal{output, std::string("cannot be written: ") + std::strerror(error)};
  };
  struct stat info {};
  if (::stat(output.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return refusal(EISDIR);
    if (!S_ISREG(info.st_mode)) return std::nullopt;
  }
  fs::path folder = fs::path(output).parent_path();
  if (folder.empty()) folder = ".";
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) return refusal(errno);
  if (!S_ISDIR(folder_info.st_mode)) return refusal(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return refusal(errno);
  return std::nullopt;
}

std::optional<Refusal> option_not_for_format(const std::string& model,
                                             const std::vector<std::string>& given) {
  // Bytes on standard input have no format until they are read.
  if (model == kStandardInput) return std::nullopt;
  const std::optional<OptionError> unused = option_unused_by_model(ModelInput{model}, model, given);
  if (!unused) return std::nullopt;
  return Refusal{unused->option, unused->message};
}

}  // namespace bryndal::host
