#include "bryndal/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bryndal/created_files.h"
#include "bryndal/error.h"
#include "bryndal/file_descriptor.h"
#include "bryndal/shared_library.h"

namespace bryndal {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlockSize = 10240;
constexpr std::size_t kCopyBufferSize = 64 * 1024;
// Extracted files are plain data for the converter to read, whatever modes
// the archive asked for.
constexpr mode_t kFileMode = 0644;
// A few kilobytes of archive can claim terabytes; the bounds stop an archive
// from filling the disk or the directory before the converter looks at what
// it holds. A SavedModel is a graph file under 2 GiB beside its variables.
constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{4} << 30;
constexpr std::size_t kMaxMembers = 10000;
// Directories count apart, named by members or made above them: one member
// of a few kilobytes can ask for 2000 nested ones, each a block on disk.
constexpr std::size_t kMaxDirectories = 10000;

// The archive library, opened at the first file that may be an archive: it
// and the libraries it brings slowed every start of the converter.
class ArchiveLibrary {
 public:
  ArchiveLibrary() : library_("libarchive.so.13") {
    bound_ = library_.bind(entry_filetype, "archive_entry_filetype") &&
             library_.bind(entry_hardlink, "archive_entry_hardlink") &&
             library_.bind(entry_pathname, "archive_entry_pathname") &&
             library_.bind(entry_size, "archive_entry_size") &&
             library_.bind(entry_size_is_set, "archive_entry_size_is_set") &&
             library_.bind(entry_symlink, "archive_entry_symlink") &&
             library_.bind(error_string, "archive_error_string") &&
             library_.bind(read_data, "archive_read_data") &&
             library_.bind(read_free, "archive_read_free") &&
             library_.bind(read_new, "archive_read_new") &&
             library_.bind(read_next_header, "archive_read_next_header") &&
             library_.bind(read_open_filename, "archive_read_open_filename") &&
             library_.bind(support_filter_bzip2, "archive_read_support_filter_bzip2") &&
             library_.bind(support_filter_gzip, "archive_read_support_filter_gzip") &&
             library_.bind(support_filter_none, "archive_read_support_filter_none") &&
             library_.bind(support_filter_xz, "archive_read_support_filter_xz") &&
             library_.bind(support_format_tar, "archive_read_support_format_tar");
  }

  // The one library of the process; a failure to open or bind it is an
  // error naming `path`, the archive that needed it.
  static const ArchiveLibrary& get(const std::string& path) {
    static const ArchiveLibrary library;
    if (!library.bound_)
      throw Error(ErrorKind::unsupported,
                  "tar archive " + path + ": cannot be read: " + library.library_.error(), path);
    return library;
  }

  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_support_filter_bzip2) support_filter_bzip2 = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
  decltype(&::archive_read_support_filter_none) support_filter_none = nullptr;
  decltype(&::archive_read_support_filter_xz) support_filter_xz = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;

 private:
  SharedLibrary library_;
  bool bound_ = false;
};

struct ArchiveCloser {
  const ArchiveLibrary* library;
  void operator()(::archive* a) const { library->read_free(a); }
};
using ArchivePtr = std::unique_ptr<::archive, ArchiveCloser>;

bool has_tar_archive_suffix(const std::string& path) {
  for (std::string_view suffix : kTarArchiveSuffixes)
    if (path.ends_with(suffix)) return true;
  return false;
}

// Whether the file can be a tar archive at all, judged from its first block
// without the archive library: compressed with gzip, bzip2 or xz, or a tar
// header whose checksum holds (or, when `empty_counts`, the zero block that
// ends an archive). Every file the library takes for a tar archive passes; a
// model file does not, so converting one never loads the library.
bool may_be_tar_archive(const std::string& path, bool empty_counts) {
  constexpr std::size_t kHeader = 512;
  constexpr std::size_t kChecksumAt = 148;
  constexpr std::size_t kChecksumSize = 8;
  std::array<unsigned char, kHeader> block{};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return true;  // the library reports what is wrong
  const std::size_t got = std::fread(block.data(), 1, block.size(), file);
  std::fclose(file);
  if (got >= 2 && block[0] == 0x1f && block[1] == 0x8b) return true;
  if (got >= 3 && std::memcmp(block.data(), "BZh", 3) == 0) return true;
  if (got >= 6 && std::memcmp(block.data(), "\xfd" "7zXZ\0", 6) == 0) return true;
  if (got < kHeader) return true;  // too short to judge here
  unsigned long unsigned_sum = 0;
  long signed_sum = 0;
  bool all_zero = true;
  for (std::size_t i = 0; i < kHeader; ++i) {
    const bool in_field = i >= kChecksumAt && i < kChecksumAt + kChecksumSize;
    const unsigned char byte = in_field ? ' ' : block[i];
    unsigned_sum += byte;
    signed_sum += static_cast<signed char>(byte);
    all_zero = all_zero && block[i] == 0;
  }
  if (all_zero) return empty_counts;
  // The stored sum: octal digits after any leading blanks.
  std::size_t at = kChecksumAt;
  const std::size_t end = kChecksumAt + kChecksumSize;
  while (at < end && (block[at] == ' ' || block[at] == '\t')) ++at;
  long stored = 0;
  for (; at < end && block[at] >= '0' && block[at] <= '7'; ++at) stored = stored * 8 + (block[at] - '0');
  return stored == static_cast<long>(unsigned_sum) || stored == signed_sum;
}

// A reader that takes tar only, in the compressions a SavedModel archive
// comes in; anything else is not an archive here.
// On failure returns null and, when asked, says why.
ArchivePtr open_tar_reader(const ArchiveLibrary& library, const std::string& path,
                           std::string* why = nullptr) {
  ArchivePtr reader(library.read_new(), ArchiveCloser{&library});
  if (!reader) {
    if (why) *why = "out of memory";
    return nullptr;
  }
  library.support_filter_none(reader.get());
  library.support_filter_gzip(reader.get());
  library.support_filter_bzip2(reader.get());
  library.support_filter_xz(reader.get());
  library.support_format_tar(reader.get());
  if (library.read_open_filename(reader.get(), path.c_str(), kBlockSize) != ARCHIVE_OK) {
    if (why) {
      const char* text = library.error_string(reader.get());
      *why = text ? text : "unknown archive error";
    }
    return nullptr;
  }
  return reader;
}

std::string archive_message(const ArchiveLibrary& library, ::archive* a) {
  const char* text = library.error_string(a);
  return text ? text : "unknown archive error";
}

// Calls `visit` with each name of a member path but empty ones and ".".
template <class Visit>
void for_each_name(std::string_view path, Visit visit) {
  // A scan by hand: names are often a letter or two, and a search call for
  // each would cost more than the name.
  std::size_t start = 0;
  for (std::size_t at = 0; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string_view name = path.substr(start, at - start);
    if (!name.empty() && name != ".") visit(name);
    start = at + 1;
  }
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;


// A directory opened to work in, not to read: enough for the *at calls.
int open_directory(int at, const char* path) {
  return ::openat(at, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

class Extraction {
 public:
  Extraction(const ArchiveLibrary& library, ::archive* reader, const std::string& archive_path,
             fs::path root, CreatedFiles& created)
      : library_(library),
        reader_(reader),
        archive_path_(archive_path),
        root_(std::move(root)),
        root_prefix_(root_.string()),
        created_(created) {
    if (!root_prefix_.ends_with('/')) root_prefix_ += '/';
  }

  // On any failure everything made so far is removed again, so a refused
  // archive leaves the disk as it was.
  void extract_all() {
    const CreatedFiles::Mark start = created_.mark();
    try {
      make_root();
      for (std::size_t members = 0;; ++members) {
        archive_entry* entry = nullptr;
        const int status = library_.read_next_header(reader_, &entry);
        if (status == ARCHIVE_EOF) return;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
          throw Error(ErrorKind::io,
                      "tar archive " + archive_path_ + ": " + archive_message(library_, reader_),
                      archive_path_);
        if (members == kMaxMembers)
          raise_value_error("tar archive " + archive_path_ + ": it has more than " +
                                std::to_string(kMaxMembers) +
                                " members, the most an archive is extracted with",
                            archive_path_);
        extract_member(entry);
      }
    } catch (...) {
      created_.remove_since(start);
      throw;
    }
  }

 private:
  // What `directory_in` found.
  enum class Place { directory, missing, other };

  [[noreturn]] void too_many_bytes() const {
    raise_value_error("tar archive " + archive_path_ + ": its members hold more than " +
                          std::to_string(kMaxExtractedBytes) +
                          " bytes (4 GiB), the most an archive is extracted to",
                      archive_path_);
  }

  // Records `name` in the current directory (`path` in full) before it is
  // made; `make` returns false when it could not be made, and the record is
  // dropped again. The record is then the newest in `created_`.
  template <class Make>
  bool make_recorded(const char* name, const std::string& path, bool directory, Make make) {
    created_.add_in(current_mark_, name, path, directory);
    if (make()) {
      made_.insert(path);
      return true;
    }
    created_.drop_newest(path);
    return false;
  }

  [[noreturn]] void refuse(const std::string& member, const std::string& why) const {
    raise_value_error("tar archive " + archive_path_ + ": member '" + member + "' " + why,
                      archive_path_);
  }

  [[noreturn]] void io_failure(const std::string& member, const std::string& why) const {
    throw Error(ErrorKind::io,
                "tar archive " + archive_path_ + ": cannot extract member '" + member + "': " + why,
                archive_path_);
  }

  void make_root() {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(root_, error);
    if (fs::exists(status)) {
      if (!fs::is_directory(status))
        throw Error(ErrorKind::io,
                    "tar archive " + archive_path_ + ": cannot extract into " + root_.string() +
                        ": it exists and is not a directory",
                    archive_path_);
    } else {
      // Each missing level is recorded, outermost first, so that all of
      // them go again.
      std::vector<fs::path> missing;
      for (fs::path level = root_; !level.empty() && !fs::exists(fs::symlink_status(level, error));
           level = level.parent_path()) {
        missing.push_back(level);
        if (level == level.parent_path()) break;
      }
      for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        // The outermost is recorded in the folder it is made in, the others
        // in the level above, so that they go by handles.
        if (level == missing.rbegin())
          created_.add(level->string(), true);
        else
          created_.add_in(current_mark_, level->filename().string(), level->string(), true);
        const bool made = fs::create_directory(*level, error) && !error;
        if (made) {
          made_.insert(level->string());
          current_mark_ = created_.mark();
        } else {
          created_.drop_newest(level->string());
        }
        if (!made)
          throw Error(ErrorKind::io,
                      "tar archive " + archive_path_ + ": cannot create " + root_.string() + ": " +
                          (error ? error.message() : std::string("it exists")),
                      archive_path_);
      }
    }
    root_fd_.reset(open_directory(AT_FDCWD, root_.c_str()));
    if (root_fd_.get() < 0)
      throw Error(ErrorKind::io,
                  "tar archive " + archive_path_ + ": cannot extract into " + root_.string() +
                      ": " + std::strerror(errno),
                  archive_path_);
    if (!current_mark_)
      current_mark_ = created_.add_existing_directory(root_fd_.get(), root_.string());
    root_mark_ = current_mark_;
  }

  // `text` is the member's own path or the target of a hard link; `role`
  // says which in messages. The result is the path below the root, its
  // names joined by "/". Absolute paths and ".." are refused outright
  // rather than re-rooted: an archive that carries them was not made to be
  // extracted here.
  std::string path_below_root(const std::string& member, const std::string& text,
                              const std::string& role) const {
    if (text.starts_with('/')) refuse(member, role + " the absolute path " + text);
    std::string relative;
    relative.reserve(text.size());
    for_each_name(text, [&](std::string_view name) {
      if (name == "..")
        refuse(member,
               role + " the path " + text + ", which steps up out of the extraction directory");
      if (!relative.empty()) relative += '/';
      relative += name;
    });
    return relative;
  }

  // The directory members are made in now (see enter_parent).
  int here() const { return current_.get() >= 0 ? current_.get() : root_fd_.get(); }

  // Whether a real directory stands at `name` in the current directory
  // (`path` in full), made now when it is missing and `create` is set. A
  // directory found or made is recorded (`*mark`), so that what is made in
  // it is removed through it.
  Place directory_in(const std::string& member, const char* name, const std::string& path,
                     bool create, CreatedFiles::Mark* mark) {
    if (create) {
      int error = 0;
      if (make_recorded(name, path, true, [&] {
            const bool made = ::mkdirat(here(), name, 0777) == 0;
            error = errno;
            return made;
          })) {
        if (++directories_made_ > kMaxDirectories)
          raise_value_error("tar archive " + archive_path_ + ": it makes more than " +
                                std::to_string(kMaxDirectories) +
                                " directories, the most an archive is extracted with",
                            archive_path_);
        *mark = created_.mark();
        return Place::directory;
      }
      if (error != EEXIST) io_failure(member, std::strerror(error));
    }
    struct stat info {};
    if (::fstatat(here(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (create) io_failure(member, std::strerror(errno));
      return Place::missing;
    }
    if (!S_ISDIR(info.st_mode)) return Place::other;
    *mark = created_.add_existing_directory(current_mark_, name, path);
    return Place::directory;
  }

  // Makes `directory`, a path below the root whose levels are all in
  // `directories_`, the current one. It is opened from the current one when
  // it lies below it (members mostly follow their directory), else from the
  // nearest anchor above it, so that the kernel walks at most
  // kAnchorSpacing levels however deep it lies.
  void open_known(const std::string& member, std::string_view directory) {
    if (directory == current_path_) return;
    int from = root_fd_.get();
    std::string_view rest = directory;
    if (current_path_.empty() ||
        (directory.starts_with(current_path_) && directory.size() > current_path_.size() &&
         directory[current_path_.size()] == '/')) {
      from = here();
      rest.remove_prefix(current_path_.empty() ? 0 : current_path_.size() + 1);
    } else if (const std::size_t end = anchor_end(directory); end != std::string::npos) {
      if (const int anchor = anchor_fd(directory.substr(0, end)); anchor >= 0) {
        from = anchor;
        rest.remove_prefix(end + 1);
      }
    }
    current_mark_ = directory.empty() ? root_mark_ : directories_.find(directory)->second;
    if (rest.empty()) {
      current_.reset();
    } else {
      const int fd = open_directory(from, std::string(rest).c_str());
      if (fd < 0) io_failure(member, std::strerror(errno));
      current_.reset(fd);
    }
    current_path_ = directory;
  }

  // Where the name of the deepest anchor above `directory` ends (the
  // levels kAnchorSpacing, twice that, ... below the root); npos when there
  // is none.
  static std::size_t anchor_end(std::string_view directory) {
    std::size_t end = std::string::npos;
    std::size_t levels = 0;
    for (std::size_t at = 0; at < directory.size(); ++at)
      if (directory[at] == '/' && ++levels % kAnchorSpacing == 0) end = at;
    return end;
  }

  // The anchor at `path`, opened the first time it is asked for; -1 when
  // no more are kept open.
  int anchor_fd(std::string_view path) {
    if (const auto found = anchors_.find(path); found != anchors_.end()) return found->second.get();
    if (anchors_.size() == kMaxAnchors) return -1;
    const int fd = open_directory(root_fd_.get(), std::string(path).c_str());
    if (fd < 0) return -1;
    anchors_.try_emplace(std::string(path), fd);
    return fd;
  }

  // Makes the directory above `relative` the current one, checking, and
  // with `create` making, the levels on the way; false when a level is
  // missing and not to be made. Each level that exists must be a real
  // directory: going through a link the archive planted earlier could land
  // anywhere. A level found once is not looked at again (see
  // `directories_`), so a member costs a lookup of its parent and a walk of
  // at most kAnchorSpacing levels, and each new directory one look on disk.
  bool enter_parent(const std::string& member, const std::string& relative, bool create = true) {
    const std::size_t parent_end = relative.rfind('/');
    const std::string_view parent = parent_end == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(relative).substr(0, parent_end);
    if (parent == current_path_) return true;
    // Where each level's name ends, the parent's last. A level is noted
    // only after all the levels above it, so the noted ones come first and
    // bisection finds where they end.
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < parent.size(); ++at)
      if (parent[at] == '/') ends.push_back(at);
    ends.push_back(parent.size());
    std::size_t first_unknown = ends.size();
    if (!parent.empty() && !directories_.contains(parent)) {
      first_unknown = ends.size() - 1;
      for (std::size_t low = 0; low < first_unknown;) {
        const std::size_t middle = (low + first_unknown) / 2;
        if (directories_.contains(parent.substr(0, ends[middle])))
          low = middle + 1;
        else
          first_unknown = middle;
      }
    }
    open_known(member, parent.substr(0, first_unknown == 0 ? 0 : ends[first_unknown - 1]));
    for (std::size_t level = first_unknown; level < ends.size() && !parent.empty(); ++level) {
      const std::size_t start = level == 0 ? 0 : ends[level - 1] + 1;
      const std::string name(parent.substr(start, ends[level] - start));
      const std::string path = root_prefix_ + std::string(parent.substr(0, ends[level]));
      CreatedFiles::Mark mark = nullptr;
      switch (directory_in(member, name.c_str(), path, create, &mark)) {
        case Place::directory:
          break;
        case Place::missing:
          return false;  // nothing below a missing directory exists
        case Place::other:
          refuse(member, "leads through " + path + ", which is not a real directory");
      }
      const int fd = open_directory(here(), name.c_str());
      if (fd < 0) io_failure(member, std::strerror(errno));
      current_.reset(fd);
      current_path_ = parent.substr(0, ends[level]);
      current_mark_ = mark;
      directories_.emplace(current_path_, mark);
    }
    return true;
  }

  // Clears the place of a file or link member, `name` in the current
  // directory. Only what an earlier member made goes: nothing that was there
  // before the extraction is replaced, and no directory is, since that
  // would drop what was put in it.
  void clear_place(const std::string& member, const char* name, const std::string& target) const {
    struct stat info {};
    if (::fstatat(here(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(info.st_mode)) refuse(member, "would replace the directory " + target);
    if (!made_.contains(target))
      refuse(member, "would replace " + target + ", which was there before the extraction");
    if (::unlinkat(here(), name, 0) != 0 && errno != ENOENT)
      io_failure(member, std::strerror(errno));
  }

  // Makes a file or link member, `name` in the current directory, with
  // `make`, which returns false with errno set when it could not. Something
  // in the way is cleared first, when clear_place allows it.
  template <class Make>
  void make_member(const std::string& member, const char* name, const std::string& target,
                   Make make) {
    int error = 0;
    const auto attempt = [&] {
      return make_recorded(name, target, false, [&] {
        if (make()) return true;
        error = errno;
        return false;
      });
    };
    if (attempt()) return;
    if (error == EEXIST) {
      clear_place(member, name, target);
      if (attempt()) return;
    }
    io_failure(member, std::strerror(error));
  }

  // A link target may climb out of the link's own directory only at its
  // start, and no higher than the root; a ".." after a name is refused since
  // that name could itself be a link, which would make the climb end anywhere.
  void check_link_target(const std::string& member, const std::string& relative,
                         const std::string& target) const {
    if (target.empty()) refuse(member, "is a link without a target");
    if (target.starts_with('/')) refuse(member, "is a link to the absolute path " + target);
    std::ptrdiff_t depth = std::count(relative.begin(), relative.end(), '/');
    bool after_name = false;
    for_each_name(target, [&](std::string_view name) {
      if (name == "..") {
        if (after_name || depth == 0)
          refuse(member, "is a link to " + target + ", outside the extraction directory");
        --depth;
      } else {
        after_name = true;
      }
    });
  }

  // The last name of a path below the root.
  static const char* last_name(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  }

  void extract_member(archive_entry* entry) {
    const char* raw_name = library_.entry_pathname(entry);
    const std::string member = raw_name ? raw_name : "";
    const std::string relative = path_below_root(member, member, "has");
    if (const char* link = library_.entry_hardlink(entry)) {
      extract_hard_link(member, relative, link);
      return;
    }
    const mode_t type = library_.entry_filetype(entry);
    if (relative.empty()) {
      if (type == AE_IFDIR) return;  // the root itself
      refuse(member, "has no name");
    }
    enter_parent(member, relative);
    const char* name = last_name(relative);
    const std::string target = root_prefix_ + relative;
    switch (type) {
      case AE_IFDIR: {
        if (directories_.contains(relative)) return;
        CreatedFiles::Mark mark = nullptr;
        if (directory_in(member, name, target, true, &mark) != Place::directory)
          refuse(member, "would replace " + target + " by a directory");
        directories_.emplace(relative, mark);
        return;
      }
      case AE_IFREG:
        if (library_.entry_size_is_set(entry) &&
            (library_.entry_size(entry) < 0 ||
             static_cast<std::uint64_t>(library_.entry_size(entry)) >
                 kMaxExtractedBytes - extracted_bytes_))
          too_many_bytes();
        write_file(member, name, target);
        return;
      case AE_IFLNK: {
        const char* link_target = library_.entry_symlink(entry);
        check_link_target(member, relative, link_target ? link_target : "");
        make_member(member, name, target,
                    [&] { return ::symlinkat(link_target, here(), name) == 0; });
        return;
      }
      default:
        refuse(member, "is neither a file, a directory nor a link");
    }
  }

  void extract_hard_link(const std::string& member, const std::string& relative,
                         const std::string& link) {
    if (relative.empty()) refuse(member, "has no name");
    const std::string linked = path_below_root(member, link, "is a hard link to");
    if (linked.empty()) refuse(member, "is a hard link without a target");
    struct stat info {};
    if (!enter_parent(member, linked, false) ||
        ::fstatat(here(), last_name(linked), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      refuse(member, "is a hard link to " + link + ", which is not a file extracted before it");
    // By full paths: the two may be in different directories, and every
    // level of both was checked.
    const std::string source = root_prefix_ + linked;
    enter_parent(member, relative);
    const std::string target = root_prefix_ + relative;
    make_member(member, last_name(relative), target,
                [&] { return ::link(source.c_str(), target.c_str()) == 0; });
  }

  void write_file(const std::string& member, const char* name, const std::string& target) {
    // O_EXCL with O_NOFOLLOW: anything found in the place (a link included)
    // is not followed.
    FileDescriptor file;
    make_member(member, name, target, [&] {
      file.reset(::openat(here(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kFileMode));
      return file.get() >= 0;
    });
    std::array<char, kCopyBufferSize> buffer;
    for (;;) {
      const la_ssize_t got = library_.read_data(reader_, buffer.data(), buffer.size());
      if (got == 0) return;
      if (got < 0) io_failure(member, archive_message(library_, reader_));
      // Counted as written too: a member's stated size is not always its data.
      if (static_cast<std::uint64_t>(got) > kMaxExtractedBytes - extracted_bytes_) too_many_bytes();
      extracted_bytes_ += static_cast<std::uint64_t>(got);
      const char* cursor = buffer.data();
      std::size_t left = static_cast<std::size_t>(got);
      while (left > 0) {
        const ssize_t written = ::write(file.get(), cursor, left);
        if (written < 0) {
          if (errno == EINTR) continue;
          io_failure(member, std::strerror(errno));
        }
        cursor += written;
        left -= static_cast<std::size_t>(written);
      }
    }
  }

  const ArchiveLibrary& library_;
  ::archive* reader_;
  std::string archive_path_;
  fs::path root_;
  std::string root_prefix_;  // the root with a "/" after it
  CreatedFiles& created_;
  StringSet made_;  // paths made by this extraction: only these may be replaced
  // The directories below the root found or made real ones, as paths below
  // it. A directory stays a real one to the end, since no member replaces a
  // directory (clear_place and directory members refuse to), so one found
  // here is never looked at again, and a link a member plants is never
  // among them.
  std::unordered_map<std::string, CreatedFiles::Mark, StringHash, std::equal_to<>> directories_;
  // The records of the root and of the current directory: what is made is
  // recorded in them.
  CreatedFiles::Mark root_mark_ = nullptr;
  CreatedFiles::Mark current_mark_ = nullptr;
  FileDescriptor root_fd_;
  // The directory members are made in, one of `directories_` or the root
  // (""), open so that a member's own name is all the kernel looks up.
  FileDescriptor current_;
  std::string current_path_;
  // Open directories of `directories_` at every kAnchorSpacing-th level,
  // so that reaching a deep one from elsewhere costs a few levels.
  static constexpr std::size_t kAnchorSpacing = 64;
  static constexpr std::size_t kMaxAnchors = 64;
  std::unordered_map<std::string, FileDescriptor, StringHash, std::equal_to<>> anchors_;
  std::uint64_t extracted_bytes_ = 0;
  std::size_t directories_made_ = 0;
};

}  // namespace

bool is_tar_archive(const std::string& path) {
  // Zero bytes at the start are no mark of an archive: a model file may
  // begin so too, and the library reads them as an archive without members.
  const bool empty_counts = has_tar_archive_suffix(path);
  if (!may_be_tar_archive(path, empty_counts)) return false;
  const ArchiveLibrary& library = ArchiveLibrary::get(path);
  ArchivePtr reader = open_tar_reader(library, path);
  if (!reader) return false;
  archive_entry* entry = nullptr;
  const int status = library.read_next_header(reader.get(), &entry);
  return status == ARCHIVE_OK || status == ARCHIVE_WARN || (status == ARCHIVE_EOF && empty_counts);
}

TarArchive::TarArchive(std::string path) : path_(std::move(path)) {
  std::string why;
  ArchivePtr reader = open_tar_reader(ArchiveLibrary::get(path_), path_, &why);
  if (!reader) throw Error(ErrorKind::io, "cannot open tar archive " + path_ + ": " + why, path_);
  archive_ = reader.release();
}

TarArchive::~TarArchive() {
  if (archive_) ArchiveLibrary::get(path_).read_free(archive_);
}

void TarArchive::extract_to(const std::string& directory, CreatedFiles* created) {
  std::error_code error;
  fs::path root = fs::absolute(directory, error).lexically_normal();
  if (error)
    throw Error(ErrorKind::io, "cannot resolve " + directory + ": " + error.message(), directory);
  CreatedFiles own;
  Extraction(ArchiveLibrary::get(path_), archive_, path_, std::move(root), created ? *created : own)
      .extract_all();
}

}  // namespace bryndal
