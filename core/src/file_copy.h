#pragma once

// Copying what a file holds without holding it: its bytes from one open
// file to another, its extended attributes from one file to another.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bryndal {

// Copies the first `size` bytes of `from` into `to`, which must be empty,
// through the kernel and never through a buffer of the file's size; holes
// stay holes where the file system shows them. 0, or the errno.
int copy_contents(int from, int to, off_t size);

// The extended attributes of the file `from_path` leads to (POSIX ACLs among
// them, which live there) onto the file open as `to`, as an editor that
// replaces a file keeps them. One warning for each that cannot be kept,
// naming `file` and the attribute. Returns the mode bits the new file may
// keep: all of `mode` where the access ACL was kept; else the group bits,
// which then no longer stand for the ACL's mask, only as far as the ACL
// granted the owning group, so that no user gains access.
mode_t copy_extended_attributes(const std::string& from_path, int to, mode_t mode,
                                const std::string& file, std::vector<std::string>& warnings);

}  // namespace bryndal
