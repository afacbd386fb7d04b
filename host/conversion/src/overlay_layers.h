#pragma once

// The file an overlay mount shows at a path: it stands in one of the
// mount's layers under device and inode numbers the overlay does not show,
// so that a path into the layer names the same bytes unseen.

#include <optional>
#include <string>

namespace bryndal::host {

// The path, in its upper or lower layer, of the file that the overlay
// mount holding `path` shows there: the first layer that has it, as the
// overlay looks them up. Nothing where `path` is on no overlay, or its
// layers cannot be read from this process's mount table.
std::optional<std::string> overlay_backing_file(const std::string& path);

}  // namespace bryndal::host
