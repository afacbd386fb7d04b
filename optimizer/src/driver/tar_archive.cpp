#include "bryndal/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "bryndal/created_files.h"
#include "bryndal/error.h"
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

// Whether the file can be a tar archive at all, judged from its first block
// without the archive library: compressed with gzip, bzip2 or xz, or a tar
// header whose checksum holds (or the zero block that ends an archive).
// Every file the library takes for a tar archive passes; a model file does
// not, so converting one never loads the library.
bool may_be_tar_archive(const std::string& path) {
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
  if (all_zero) return true;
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

class Extraction {
 public:
  Extraction(const ArchiveLibrary& library, ::archive* reader, const std::string& archive_path,
             fs::path root, CreatedFiles& created)
      : library_(library),
        reader_(reader),
        archive_path_(archive_path),
        root_(std::move(root)),
        created_(created) {}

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
  [[noreturn]] void too_many_bytes() const {
    raise_value_error("tar archive " + archive_path_ + ": its members hold more than " +
                          std::to_string(kMaxExtractedBytes) +
                          " bytes (4 GiB), the most an archive is extracted to",
                      archive_path_);
  }

  // Records a path before it is made; `make` returns false when it could
  // not be made, and the record is dropped again.
  template <class Make>
  bool make_recorded(const fs::path& path, bool directory, Make make) {
    created_.add(path.string(), directory);
    if (make()) {
      made_.insert(path);
      return true;
    }
    created_.drop_newest(path.string());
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
      if (fs::is_directory(status)) return;
      throw Error(ErrorKind::io,
                  "tar archive " + archive_path_ + ": cannot extract into " + root_.string() +
                      ": it exists and is not a directory",
                  archive_path_);
    }
    // Each missing level is recorded, outermost first, so that all of them
    // go again.
    std::vector<fs::path> missing;
    for (fs::path level = root_; !level.empty() && !fs::exists(fs::symlink_status(level, error));
         level = level.parent_path()) {
      missing.push_back(level);
      if (level == level.parent_path()) break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
      const bool made = make_recorded(*level, true, [&] {
        return fs::create_directory(*level, error) && !error;
      });
      if (!made)
        throw Error(ErrorKind::io,
                    "tar archive " + archive_path_ + ": cannot create " + root_.string() + ": " +
                        (error ? error.message() : std::string("it exists")),
                    archive_path_);
    }
  }

  // The member's path below the root, without "." and empty components.
  // Absolute paths and ".." are refused outright rather than re-rooted:
  // an archive that carries them was not made to be extracted here.
  fs::path member_path(const std::string& member) const {
    return path_below_root(member, member, "has");
  }

  // `text` is the member's own path or the target of a hard link; `role`
  // says which in messages.
  fs::path path_below_root(const std::string& member, const std::string& text,
                           const std::string& role) const {
    const fs::path path(text);
    if (path.has_root_directory() || path.has_root_name())
      refuse(member, role + " the absolute path " + text);
    fs::path relative;
    for (const fs::path& part : path) {
      const std::string name = part.string();
      if (name.empty() || name == ".") continue;
      if (name == "..")
        refuse(member,
               role + " the path " + text + ", which steps up out of the extraction directory");
      relative /= part;
    }
    return relative;
  }

  // Checks, and with `create` makes, the directories above a path. Each one
  // that exists must be a real directory: going through a link the archive
  // planted earlier could land anywhere.
  void make_parents(const std::string& member, const fs::path& relative, bool create = true) {
    fs::path current = root_;
    for (const fs::path& part : relative.parent_path()) {
      current /= part;
      std::error_code error;
      const fs::file_status status = fs::symlink_status(current, error);
      if (fs::is_directory(status)) continue;
      if (fs::exists(status))
        refuse(member, "leads through " + current.string() + ", which is not a real directory");
      if (!create) return;  // nothing below a missing directory exists
      if (!make_recorded(current, true,
                         [&] { return fs::create_directory(current, error) && !error; }))
        io_failure(member, error ? error.message() : "it exists");
    }
  }

  // Clears the place of a file or link member. Only what an earlier member
  // made goes: nothing that was there before the extraction is replaced, and
  // no directory is, since that would drop what was put in it.
  void clear_place(const std::string& member, const fs::path& target) const {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(target, error);
    if (!fs::exists(status)) return;
    if (fs::is_directory(status)) refuse(member, "would replace the directory " + target.string());
    if (!made_.contains(target))
      refuse(member, "would replace " + target.string() + ", which was there before the extraction");
    if (!fs::remove(target, error) && error) io_failure(member, error.message());
  }

  // A link target may climb out of the link's own directory only at its
  // start, and no higher than the root; a ".." after a name is refused since
  // that name could itself be a link, which would make the climb end anywhere.
  void check_link_target(const std::string& member, const fs::path& relative,
                         const std::string& target) const {
    const fs::path path(target);
    if (target.empty()) refuse(member, "is a link without a target");
    if (path.has_root_directory() || path.has_root_name())
      refuse(member, "is a link to the absolute path " + target);
    std::ptrdiff_t depth =
        std::distance(relative.parent_path().begin(), relative.parent_path().end());
    bool after_name = false;
    for (const fs::path& part : path) {
      const std::string text = part.string();
      if (text.empty() || text == ".") continue;
      if (text == "..") {
        if (after_name || depth == 0)
          refuse(member, "is a link to " + target + ", outside the extraction directory");
        --depth;
      } else {
        after_name = true;
      }
    }
  }

  void extract_member(archive_entry* entry) {
    const char* raw_name = library_.entry_pathname(entry);
    const std::string member = raw_name ? raw_name : "";
    const fs::path relative = member_path(member);
    if (const char* link = library_.entry_hardlink(entry)) {
      extract_hard_link(member, relative, link);
      return;
    }
    const mode_t type = library_.entry_filetype(entry);
    if (relative.empty()) {
      if (type == AE_IFDIR) return;  // the root itself
      refuse(member, "has no name");
    }
    make_parents(member, relative);
    const fs::path target = root_ / relative;
    switch (type) {
      case AE_IFDIR: {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(target, error);
        if (fs::is_directory(status)) return;
        if (fs::exists(status))
          refuse(member, "would replace " + target.string() + " by a directory");
        if (!make_recorded(target, true,
                           [&] { return fs::create_directory(target, error) && !error; }))
          io_failure(member, error ? error.message() : "it exists");
        return;
      }
      case AE_IFREG:
        if (library_.entry_size_is_set(entry) &&
            (library_.entry_size(entry) < 0 ||
             static_cast<std::uint64_t>(library_.entry_size(entry)) >
                 kMaxExtractedBytes - extracted_bytes_))
          too_many_bytes();
        clear_place(member, target);
        write_file(member, target);
        return;
      case AE_IFLNK: {
        const char* link_target = library_.entry_symlink(entry);
        check_link_target(member, relative, link_target ? link_target : "");
        clear_place(member, target);
        std::error_code error;
        if (!make_recorded(target, false, [&] {
              fs::create_symlink(link_target, target, error);
              return !error;
            }))
          io_failure(member, error.message());
        return;
      }
      default:
        refuse(member, "is neither a file, a directory nor a link");
    }
  }

  void extract_hard_link(const std::string& member, const fs::path& relative,
                         const std::string& link) {
    if (relative.empty()) refuse(member, "has no name");
    const fs::path linked = path_below_root(member, link, "is a hard link to");
    if (linked.empty()) refuse(member, "is a hard link without a target");
    make_parents(member, linked, false);
    const fs::path source = root_ / linked;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(source, error)))
      refuse(member, "is a hard link to " + link + ", which is not a file extracted before it");
    make_parents(member, relative);
    const fs::path target = root_ / relative;
    clear_place(member, target);
    if (!make_recorded(target, false, [&] {
          fs::create_hard_link(source, target, error);
          return !error;
        }))
      io_failure(member, error.message());
  }

  void write_file(const std::string& member, const fs::path& target) {
    // O_EXCL with O_NOFOLLOW: the place was just cleared, so anything found
    // there now (a link included) is not followed.
    int fd = -1;
    int error = 0;
    if (!make_recorded(target, false, [&] {
          fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kFileMode);
          error = errno;
          return fd >= 0;
        }))
      io_failure(member, std::strerror(error));
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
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
        const ssize_t written = ::write(fd, cursor, left);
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
  CreatedFiles& created_;
  std::set<fs::path> made_;  // by this extraction: only these may be replaced
  std::uint64_t extracted_bytes_ = 0;
};

}  // namespace

bool is_tar_archive(const std::string& path) {
  if (!may_be_tar_archive(path)) return false;
  const ArchiveLibrary& library = ArchiveLibrary::get(path);
  ArchivePtr reader = open_tar_reader(library, path);
  if (!reader) return false;
  archive_entry* entry = nullptr;
  const int status = library.read_next_header(reader.get(), &entry);
  return status == ARCHIVE_OK || status == ARCHIVE_WARN || status == ARCHIVE_EOF;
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
