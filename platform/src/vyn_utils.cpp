/*
 * Tells which model format a path holds from the names and kinds of files on disk, without opening
 * a model file. Depending on the format, the path is a directory, a file or a prefix that suffixes
 * are appended to.
 */
#include "bryndal/vyn_utils.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace bryndal::vyn_utils {
namespace fs = std::filesystem;
namespace {

// The error_code overload makes a missing or unreadable path answer false instead of throwing; a
// link to a regular file counts as one.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The one .pb file of a directory, or nothing when it holds none or several.
std::optional<fs::path> only_graph_file(const std::string& path) {
  if (!is_directory(path)) return std::nullopt;
  std::optional<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".pb" || !is_file(it->path())) continue;
    if (found) return std::nullopt;
    found = it->path();
  }
  return found;
}

}  // namespace

bool saved_model_exists(const std::string& path) {
  return is_directory(path) &&
         (is_file(fs::path(path) / "saved_model.pb") || is_file(fs::path(path) / "saved_model.pbtxt"));
}

bool nnef_model_exists(const std::string& path) {
  if (is_directory(path)) return is_file(fs::path(path) / "graph.nnef");
  return fs::path(path).extension() == ".nnef" && is_file(path);
}

bool mmdnn_model_exists(const std::string& path) {
  if (only_graph_file(path)) return true;
  // A graph file without its weights is an IR model too: it converts with
  // placeholder weights, as the directory form does.
  return is_file(path + ".pb") || (is_file(path + ".npy") && is_file(path + ".json"));
}

// A directory "m" whose one graph is "net.pb" gives "m/net", ready for suffixes such as ".npy";
// other paths come back unchanged.
std::string mmdnn_prefix(const std::string& path) {
  const std::optional<fs::path> graph = only_graph_file(path);
  return graph ? (graph->parent_path() / graph->stem()).string() : path;
}

bool mxnet_model_exists(const std::string& path) {
  if (!is_file(path + "-symbol.json")) return false;
  const fs::path stem(path);
  std::error_code error;
  // A bare "net" has an empty parent path, which cannot be listed, so the current directory is
  // named outright.
  const fs::path folder = stem.has_parent_path() ? stem.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The dash keeps longer names out: for "models/net", "net-0001.params" matches but
    // "network-0001.params" does not.
    const std::string prefix = stem.filename().string() + "-";
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        it->path().extension() == ".params")
      return true;
  }
  return false;
}

bool caffe_model_exists(const std::string& path) {
  return is_file(path + ".prototxt") && is_file(path + ".caffemodel");
}

}  // namespace bryndal::vyn_utils
