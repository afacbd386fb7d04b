#include "bryndal/same_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <system_error>

#include "bryndal/memory_map_picture.h"
#include "bryndal/output_file.h"
#include "bryndal/vyn_utils.h"
#include "overlay_layers.h"

namespace bryndal::host {
namespace {

namespace fs = std::filesystem;

// A file, known by its device and inode, so that a link to it or another
// spelling of its path is known too.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// The regular file a path names ("-": standard input); nothing for a path
// that names no regular file (a device, a pipe, nothing yet).
std::optional<FileId> regular_file(const std::string& path) {
  struct stat info {};
  const int found =
      path == kStandardInput ? ::fstat(STDIN_FILENO, &info) : ::stat(path.c_str(), &info);
  if (found != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// The regular files a path reaches: the one it names and, on an overlay
// mount, the file in the layer the overlay shows there. Empty for a path
// that names no regular file.
std::vector<FileId> files_reached(const std::string& path) {
  std::vector<FileId> files;
  const std::optional<FileId> named = regular_file(path);
  if (!named) return files;
  files.push_back(*named);
  if (path == kStandardInput) return files;
  if (const std::optional<std::string> layer = overlay_backing_file(path))
    if (const std::optional<FileId> backing = regular_file(*layer)) files.push_back(*backing);
  return files;
}

// Whether two paths reach one regular file, through an overlay or not.
bool reach_one_file(const std::string& a, const std::string& b) {
  const std::vector<FileId> first = files_reached(a);
  const std::vector<FileId> second = files_reached(b);
  return std::any_of(first.begin(), first.end(), [&](const FileId& file) {
    return std::find(second.begin(), second.end(), file) != second.end();
  });
}

// Where a file is or would be made: its directory and its name there, its
// links resolved. Two paths through different mounts of one directory name
// one file, whether it is there yet or not. Nothing for a path that names
// something other than a regular file: a device may well take both outputs.
struct FilePlace {
  FileId folder;
  std::string name;
  bool operator==(const FilePlace&) const = default;
};

std::optional<FilePlace> file_place(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) return std::nullopt;
  // A link that leads to nothing yet names the place at its end.
  const std::string target = output_file_target(path);
  const fs::path resolved = fs::weakly_canonical(fs::absolute(target, error), error);
  if (error) return std::nullopt;
  struct stat info {};
  if (::stat(resolved.parent_path().c_str(), &info) != 0) return std::nullopt;
  return FilePlace{FileId{info.st_dev, info.st_ino}, resolved.filename().string()};
}

// What statfs reports for a file system in user space.
constexpr decltype(statfs::f_type) kUserSpaceFileSystem = 0x65735546;

// Whether the file `path` names, or the folder it would be made in, is on a
// file system in user space: one that may show another file system's files
// under device and inode numbers of its own, so that neither tells them
// apart.
bool in_user_space(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) {
    fs::path folder = fs::path(output_file_target(path)).parent_path();
    if (folder.empty()) folder = ".";
    if (::statfs(folder.c_str(), &info) != 0) return false;
  }
  return info.f_type == kUserSpaceFileSystem;
}

// What an open file shows of itself: its size and the time it last changed.
std::optional<std::pair<off_t, timespec>> opened_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat info {};
  const int found = fd >= 0 ? ::fstat(fd, &info) : ::stat(path.c_str(), &info);
  if (fd >= 0) ::close(fd);
  if (found != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return std::pair{info.st_size, info.st_mtim};
}

// Whether two paths may name one file without their numbers showing it:
// one of them is in user space, and the two files, opened, show the same
// size and time. Refused then, since nothing else can tell them apart.
bool may_be_one_file(const std::string& a, const std::string& b) {
  if (a == kStandardInput || b == kStandardInput || (!in_user_space(a) && !in_user_space(b)))
    return false;
  const auto first = opened_file(a);
  const auto second = opened_file(b);
  return first && second && first->first == second->first &&
         first->second.tv_sec == second->second.tv_sec &&
         first->second.tv_nsec == second->second.tv_nsec;
}

// The regular files in the folder `folder` and its folders, each named as
// `what` and its path; nothing for a path that is no folder. Bounded, so
// that a huge tree cannot hold the conversion up.
void add_files_in(const std::string& what, const std::string& folder,
                  std::vector<FileRead>& files) {
  constexpr std::size_t kMostFiles = 10000;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                           error),
       end;
       !error && it != end && seen < kMostFiles; it.increment(error), ++seen) {
    const std::string path = it->path().string();
    if (it->is_regular_file(error)) files.push_back({what + path, path});
  }
}

}  // namespace

std::vector<FileRead> files_read(const std::string& model,
                                 const std::vector<std::string>& constant_files,
                                 const OptimizerOptions& options,
                                 const ExporterOptions& export_options) {
  std::vector<FileRead> files;
  if (model == kStandardInput) files.push_back({"the model on standard input", model});
  if (!model.empty() && model != kStandardInput) {
    files.push_back({"the model " + model, model});
    // An IR model is a graph file and a weights file.
    if (vyn_utils::mmdnn_model_exists(model)) {
      const std::string prefix = vyn_utils::mmdnn_prefix(model);
      for (const char* graph : {".pb", ".json"})
        files.push_back({"the model's graph " + prefix + graph, prefix + graph});
      files.push_back({"the model's weights " + prefix + ".npy", prefix + ".npy"});
    }
    // A SavedModel (or IR) folder: its graph, variables and assets.
    add_files_in("the model's file ", model, files);
  }
  for (const std::string& file : constant_files)
    files.push_back({"the constant file " + file, file});
  if (options.samples)
    if (const auto* samples = std::any_cast<std::string>(&*options.samples)) {
      files.push_back({"the calibration samples " + *samples, *samples});
      add_files_in("the calibration sample ", *samples, files);
    }
  if (export_options.svm) add_files_in("the SVM parameter file ", *export_options.svm, files);
  return files;
}

std::optional<SameFile> output_over_input(const std::string& model,
                                          const std::string& model_file,
                                          const OptimizerOptions& options,
                                          const ExporterOptions& export_options,
                                          const std::vector<std::string>& constant_files,
                                          const std::optional<std::string>& report) {
  std::vector<OutputPath> outputs;
  if (!model_file.empty() && model_file != kStandardOutputPath)
    outputs.push_back({"-o", model_file});
  if (export_options.save_map && export_options.mem_map) {
    const std::string target = memory_map_target(*export_options.save_map);
    if (target != kStandardOutputPath) outputs.push_back({"--save-map", target});
  }
  if (report && !report->empty() && *report != kStandardOutputPath)
    outputs.push_back({"--verify-report", *report});
  if (outputs.empty()) return std::nullopt;
  return output_over_file_read(outputs,
                               files_read(model, constant_files, options, export_options));
}

namespace {

// Whether two outputs would be made as one file: one regular file by its
// numbers, one place (folder and name) where a file is not there yet, or,
// in user space, where a folder's numbers cannot be trusted, two places of
// one name unless what stands there shows they differ: a view shows the
// files of what it views.
bool one_output(const std::string& first, const std::string& second) {
  const std::optional<FilePlace> first_place = file_place(first);
  const std::optional<FilePlace> second_place = file_place(second);
  const bool first_there = regular_file(first).has_value();
  const bool second_there = regular_file(second).has_value();
  const bool doubtful_place =
      first_place && second_place && first_place->name == second_place->name &&
      (in_user_space(first) || in_user_space(second)) && first_there == second_there &&
      (!first_there || may_be_one_file(first, second));
  return reach_one_file(first, second) || (first_place && second_place == first_place) ||
         doubtful_place;
}

}  // namespace

std::optional<SameFile> output_over_file_read(const std::vector<OutputPath>& outputs,
                                              const std::vector<FileRead>& inputs) {
  for (const auto& [option, path] : outputs) {
    const std::optional<FileId> output = regular_file(path);
    if (!output) continue;
    for (const FileRead& input : inputs)
      if (reach_one_file(path, input.path) || may_be_one_file(path, input.path))
        return SameFile{option, path, input.what};
  }
  for (std::size_t later = 1; later < outputs.size(); ++later)
    for (std::size_t earlier = 0; earlier < later; ++earlier)
      if (one_output(outputs[earlier].path, outputs[later].path))
        return SameFile{outputs[later].option, outputs[later].path,
                        outputs[earlier].option + " " + outputs[earlier].path};
  return std::nullopt;
}

}  // namespace bryndal::host
