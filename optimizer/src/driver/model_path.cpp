#include <filesystem>
#include <string_view>
#include <system_error>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "bryndal/tar_archive.h"

namespace bryndal {
namespace fs = std::filesystem;
namespace {

// The archive's path without its archive suffix. Only the end of the last
// component is cut: a parent directory such as "old.tar/" is a real place,
// and cutting it too would extract into an unrelated directory.
std::string extraction_directory(const std::string& archive) {
  for (std::string_view suffix : kTarArchiveSuffixes) {
    if (!archive.ends_with(suffix)) continue;
    std::string directory = archive.substr(0, archive.size() - suffix.size());
    if (directory.empty() || directory.back() == '/')
      raise_value_error("tar archive " + archive +
                            ": its name is only an archive suffix, so it names no directory to "
                            "extract into",
                        archive);
    return directory;
  }
  // Without a suffix the directory is the archive itself, and extraction
  // fails because a file is in the way.
  return archive;
}

bool path_exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

ModelInput BryndalOptimizer::clean_filename(const ModelInput& filename) {
  const auto* path = std::get_if<std::string>(&filename);
  if (!path) return filename;
  std::error_code error;
  if (!fs::exists(*path, error) || !fs::is_regular_file(*path, error) || !is_tar_archive(*path))
    return filename;

  std::string directory;
  {
    TarArchive archive(*path);
    directory = extraction_directory(*path);
    print_line("EXTRACTING TAR FILE TO -> " + directory);
    archive.extract_to(directory, created_files_);
  }

  // An archive made from the model's own path stores its members under that
  // path again, with the SavedModel one level further down.
  if (!path_exists(directory + "/saved_model.pb"))
    directory = directory + "/" + directory + "/saved_model";
  if (!path_exists(directory + "/saved_model.pb"))
    raise_value_error(
        "Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
        "unzip and convert using the directory that contains 'saved_model.pb'",
        *path);
  return directory;
}

}  // namespace bryndal
