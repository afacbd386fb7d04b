#pragma once
#pragma GCC visibility push(default)

#include <string>
#include <string_view>

struct archive;

namespace bryndal {

class CreatedFiles;

// The endings that name a file as a tar archive.
inline constexpr std::string_view kTarArchiveSuffixes[] = {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz",
                                                           ".tar"};

// Whether the file's content is a tar archive, plain or compressed with gzip,
// bzip2 or xz, whose first header is a real one. An archive without members
// (nothing but the zero blocks that end one) counts only when the file's name
// ends in one of kTarArchiveSuffixes. Unreadable files are not archives.
bool is_tar_archive(const std::string& path);

// A tar archive open for reading; closed when the object goes.
class TarArchive {
 public:
  // Fails with an io error when the file cannot be opened as an archive.
  explicit TarArchive(std::string path);
  ~TarArchive();
  TarArchive(const TarArchive&) = delete;
  TarArchive& operator=(const TarArchive&) = delete;

  // Extracts every member into `directory`, creating it when missing.
  // Archives come from users, so nothing is written outside the directory:
  // absolute member paths, ".." components, links that would resolve
  // outside, writes through links and members that are neither files,
  // directories nor links fail with an error naming the member, and so does
  // a member that would replace anything that was there before. More than
  // 10000 members, 10000 directories made (listed or above a member) or
  // 4 GiB of member data are refused. Owners and permission bits are not
  // restored. After a failure nothing extracted stays on disk.
  // What is made is recorded in `created` when it is given.
  void extract_to(const std::string& directory, CreatedFiles* created = nullptr);

 private:
  std::string path_;
  ::archive* archive_ = nullptr;
};

}  // namespace bryndal

#pragma GCC visibility pop
