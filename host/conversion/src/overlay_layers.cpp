#include "overlay_layers.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace bryndal::host {
namespace {

namespace fs = std::filesystem;

// What statfs reports for an overlay mount.
constexpr decltype(statfs::f_type) kOverlayFileSystem = 0x794c7630;

// The mount table escapes a space, a tab, a newline, a backslash and, in
// the mount's options, a comma as three octal digits after a backslash.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool octal = text[i] == '\\' && i + 3 < text.size() &&
                       text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos;
    if (!octal) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
    i += 3;
  }
  return out;
}

// The layers of a lowerdir list, separated by ':' but where "\:" stands for
// a colon in a layer's name.
std::vector<std::string> split_layers(const std::string& list) {
  std::vector<std::string> layers(1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      layers.back() += list[++i];
    } else if (list[i] == ':') {
      layers.emplace_back();
    } else {
      layers.back() += list[i];
    }
  }
  return layers;
}

struct OverlayMount {
  std::string mount_point;
  std::string root;                 // the directory of the overlay mounted there
  std::vector<std::string> layers;  // the upper first, then the lower ones in order
};

// The overlay mount of the device `device` whose mount point holds `file`,
// the deepest such one.
std::optional<OverlayMount> overlay_mount(dev_t device, const fs::path& file) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::optional<OverlayMount> found;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mount_point, word;
    fields >> id >> parent >> numbers >> root >> mount_point;
    if (numbers != wanted) continue;
    while (fields >> word && word != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (type != "overlay") continue;
    OverlayMount mount{unescape(mount_point), unescape(root), {}};
    const fs::path relative = file.lexically_relative(mount.mount_point);
    if (relative.empty() || *relative.begin() == "..") continue;
    if (found && found->mount_point.size() >= mount.mount_point.size()) continue;
    std::vector<std::string> lower;
    std::string upper;
    std::stringstream list(options);
    for (std::string option; std::getline(list, option, ',');) {
      const std::string value = unescape(option.substr(option.find('=') + 1));
      if (option.starts_with("upperdir=")) upper = value;
      if (option.starts_with("lowerdir=")) {
        for (const std::string& layer : split_layers(value)) lower.push_back(layer);
      }
      if (option.starts_with("lowerdir+=") || option.starts_with("datadir+="))
        lower.push_back(value);
    }
    if (!upper.empty()) lower.insert(lower.begin(), upper);
    // A layer named relative to where the mount was made cannot be found
    // from here.
    for (const std::string& layer : lower)
      if (layer.starts_with('/')) mount.layers.push_back(layer);
    found = std::move(mount);
  }
  return found;
}

}  // namespace

std::optional<std::string> overlay_backing_file(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0 || info.f_type != kOverlayFileSystem) return std::nullopt;
  std::error_code error;
  const fs::path file = fs::canonical(path, error);
  if (error) return std::nullopt;
  struct stat folder {};
  if (::stat(file.parent_path().c_str(), &folder) != 0) return std::nullopt;
  const std::optional<OverlayMount> mount = overlay_mount(folder.st_dev, file);
  if (!mount) return std::nullopt;
  const fs::path inside = fs::path(mount->root).relative_path() /
                          file.lexically_relative(mount->mount_point);
  for (const std::string& layer : mount->layers) {
    const fs::path candidate = (fs::path(layer) / inside).lexically_normal();
    struct stat there {};
    if (::lstat(candidate.c_str(), &there) == 0) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace bryndal::host
