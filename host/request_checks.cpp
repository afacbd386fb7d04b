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

std::optional<Refusal> option_not_for_format(const std::string& model,
                                             const std::vector<std::string>& given) {
  // Bytes on standard input have no format until they are read.
  if (model == kStandardInput) return std::nullopt;
  const std::optional<OptionError> unused = option_unused_by_model(ModelInput{model}, model, given);
  if (!unused) return std::nullopt;
  return Refusal{unused->option, unused->message};
}

}  // namespace bryndal::host
