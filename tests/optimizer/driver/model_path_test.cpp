#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"
#include "bryndal/tar_archive.h"
#include "driver_fixtures.h"

namespace bryndal {
namespace {

using namespace driver_test;

struct Prepared {
  std::string model;
  std::string printed;
};

// The error of a preparation that fails, with what it printed before.
struct Failed {
  Error error{ErrorKind::value, ""};
  std::string printed;
};

// Calls path preparation on a driver whose fake importer reads nothing.
class ModelPath : public ::testing::Test {
 protected:
  Prepared prepare(const ModelInput& path) {
    ::testing::internal::CaptureStdout();
    try {
      const ModelInput model = driver_.clean_filename(path);
      const std::string printed = ::testing::internal::GetCapturedStdout();
      return {std::get<std::string>(model), printed};
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
  }

  Failed failing_prepare(const std::string& path) {
    ::testing::internal::CaptureStdout();
    try {
      driver_.clean_filename(path);
    } catch (const Error& error) {
      return {error, ::testing::internal::GetCapturedStdout()};
    }
    ::testing::internal::GetCapturedStdout();
    ADD_FAILURE() << path << " was prepared without an error";
    return {};
  }

  FakeImports imports_;
  BryndalOptimizer driver_{"m.tflite", {}, imports_.setup()};
};

using TarExtraction = ModelPath;

TEST_F(ModelPath, ArchiveIsExtractedNextToItWithoutItsSuffix) {
  const struct {
    const char* name;
    Compression compression;
    const char* directory;
  } cases[] = {
      {"m.tar", Compression::none, "m"},  {"m.tar.gz", Compression::gzip, "m"},
      {"m.tgz", Compression::gzip, "m"},  {"m.tar.bz2", Compression::bzip2, "m"},
      {"m.tar.xz", Compression::xz, "m"}, {"m.v2.tar.gz", Compression::gzip, "m.v2"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_tar(dir / c.name, saved_model_members(), c.compression);
    const Prepared prepared = prepare(dir / c.name);
    EXPECT_EQ(prepared.model, dir / c.directory) << c.name;
    EXPECT_EQ(prepared.printed, "EXTRACTING TAR FILE TO -> " + (dir / c.directory) + "\n");
    EXPECT_EQ(read_file(dir.path() / c.directory / "saved_model.pb"), "graph") << c.name;
    EXPECT_EQ(read_file(dir.path() / c.directory / "variables/variables.index"), "index");
  }
}

// The constructor prepares the path before choosing an importer, so the
// importer gets the extracted directory.
TEST_F(ModelPath, RelativeArchiveGivesRelativeDirectory) {
  ScratchDir dir;
  write_tar(dir / "m.tar.gz", saved_model_members(), Compression::gzip);
  WorkingDirectory cwd(dir.path());
  FakeImports imports;
  ::testing::internal::CaptureStdout();
  BryndalOptimizer constructed("m.tar.gz", {}, imports.setup());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "EXTRACTING TAR FILE TO -> m\n");
  ASSERT_EQ(imports.calls.size(), 1u);
  EXPECT_EQ(imports.calls[0].route, ImportRoute::saved_model);
  EXPECT_EQ(std::get<std::string>(imports.calls[0].model), "m");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "m/saved_model.pb"));
}

// An archive made from the model's own path keeps that path inside it.
TEST_F(ModelPath, SavedModelStoredUnderTheArchivePathIsFound) {
  ScratchDir dir;
  const std::string directory = dir / "m";
  // Member names are relative: the archive's path without its leading "/".
  const std::string inside = directory.substr(1) + "/saved_model/";
  write_tar(dir / "m.tar", saved_model_members(inside));
  EXPECT_EQ(prepare(dir / "m.tar").model, directory + "/" + directory + "/saved_model");

  ScratchDir relative;
  write_tar(relative / "m.tar", saved_model_members("m/saved_model/"));
  WorkingDirectory cwd(relative.path());
  EXPECT_EQ(prepare("m.tar").model, "m/m/saved_model");
}

// Only the last component loses its suffix: the parent is a real directory
// and must not be redirected to another one.
TEST_F(ModelPath, ParentDirectoriesKeepTheirNames) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "old.tar");
  write_tar(dir / "old.tar/m.tar", saved_model_members());
  EXPECT_EQ(prepare(dir / "old.tar/m.tar").model, dir / "old.tar/m");
  EXPECT_FALSE(fs::exists(dir.path() / "old"));
}

TEST_F(ModelPath, AnythingButAnArchivePassesUnchangedAndSilently) {
  const ModelBytes bytes = make_model_bytes({1, 2});
  EXPECT_EQ(std::get<ModelBytes>(driver_.clean_filename(bytes)), bytes);

  ScratchDir dir;
  dir.write("text.tar", "not an archive at all");
  dir.write("empty.tar", "");
  fs::create_directories(dir.path() / "folder.tar");
  // Model files whose first block is all zero bytes, as an archive's end is.
  dir.write("zeros.tflite", std::string(512, '\0') + "TFL3");
  dir.write("zeros.onnx", std::string(1024, '\0'));
  for (const std::string& path : {dir / "text.tar", dir / "empty.tar", dir / "folder.tar",
                                  dir / "missing.tar", dir / "zeros.tflite", dir / "zeros.onnx"}) {
    const Prepared prepared = prepare(path);
    EXPECT_EQ(prepared.model, path);
    EXPECT_EQ(prepared.printed, "") << path;
  }
}

TEST_F(ModelPath, ArchiveWithoutSavedModelIsExtractedThenRefused) {
  ScratchDir dir;
  write_tar(dir / "m.tar", {file_member("readme.txt", "hello")});
  const Failed failed = failing_prepare(dir / "m.tar");
  EXPECT_EQ(failed.error.kind(), ErrorKind::value);
  EXPECT_EQ(std::string(failed.error.what()),
            "Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
            "unzip and convert using the directory that contains 'saved_model.pb'");
  EXPECT_EQ(read_file(dir.path() / "m/readme.txt"), "hello");
}

TEST_F(ModelPath, ArchiveWhoseNameGivesNoDirectoryIsRefused) {
  ScratchDir dir;
  // No suffix: the directory would be the archive itself.
  write_tar(dir / "model.bin", saved_model_members());
  const Failed no_suffix = failing_prepare(dir / "model.bin");
  EXPECT_EQ(no_suffix.error.kind(), ErrorKind::io);
  EXPECT_EQ(no_suffix.printed, "EXTRACTING TAR FILE TO -> " + (dir / "model.bin") + "\n");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "model.bin"));

  // Only a suffix: cutting it would leave the parent directory.
  write_tar(dir / ".tar", saved_model_members());
  const Failed bare = failing_prepare(dir / ".tar");
  EXPECT_EQ(bare.error.kind(), ErrorKind::value);
  EXPECT_FALSE(fs::exists(dir.path() / "saved_model.pb"));
}

// A second extraction into the directory the first one filled would replace
// its files: it is refused, and what the first one made stays as it was.
TEST_F(ModelPath, ExtractingTheSameArchiveAgainReplacesNothing) {
  ScratchDir dir;
  std::vector<TarMember> members = saved_model_members();
  members.push_back(symlink_member("latest", "variables/variables.index"));
  write_tar(dir / "m.tar", members);
  EXPECT_EQ(prepare(dir / "m.tar").model, dir / "m");
  dir.write("m/saved_model.pb", "edited");
  const Failed again = failing_prepare(dir / "m.tar");
  EXPECT_EQ(std::string(again.error.what()),
            "tar archive " + (dir / "m.tar") + ": member 'saved_model.pb' would replace " +
                (dir / "m/saved_model.pb") + ", which was there before the extraction");
  EXPECT_EQ(read_file(dir.path() / "m/saved_model.pb"), "edited");
  EXPECT_EQ(read_file(dir.path() / "m/latest"), "index");
}

// Within one extraction a later member of the same name replaces an earlier
// one, as tar does.
TEST_F(ModelPath, ALaterMemberReplacesAnEarlierOneOfTheSameArchive) {
  ScratchDir dir;
  std::vector<TarMember> members = saved_model_members();
  members.push_back(file_member("saved_model.pb", "newer"));
  write_tar(dir / "m.tar", members);
  EXPECT_EQ(prepare(dir / "m.tar").model, dir / "m");
  EXPECT_EQ(read_file(dir.path() / "m/saved_model.pb"), "newer");
}

// Refused for a member too many; everything made before is gone again, the
// directory the extraction created included.
TEST_F(TarExtraction, MoreThanTenThousandMembersAreRefusedAndLeaveNothing) {
  ScratchDir dir;
  std::vector<TarMember> members = saved_model_members();
  for (int i = 0; members.size() <= 10000; ++i)
    members.push_back(file_member("f" + std::to_string(i), ""));
  write_tar(dir / "m.tar", members);
  const Failed failed = failing_prepare(dir / "m.tar");
  EXPECT_EQ(std::string(failed.error.what()),
            "tar archive " + (dir / "m.tar") +
                ": it has more than 10000 members, the most an archive is extracted with");
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
}

// Directories count apart from members: 51 members, each below 200 nested
// directories of its own, would make 10200 of them.
TEST_F(TarExtraction, MoreThanTenThousandDirectoriesAreRefusedAndLeaveNothing) {
  ScratchDir dir;
  std::vector<TarMember> members = saved_model_members();
  std::string nested;
  for (int level = 0; level < 199; ++level) nested += "d/";
  for (int i = 0; i < 51; ++i)
    members.push_back(file_member("x" + std::to_string(i) + "/" + nested + "f"));
  write_tar(dir / "m.tar", members, Compression::gzip);
  const Failed failed = failing_prepare(dir / "m.tar");
  EXPECT_EQ(std::string(failed.error.what()),
            "tar archive " + (dir / "m.tar") +
                ": it makes more than 10000 directories, the most an archive is extracted with");
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
}

// A construction that fails after the extraction (here the SavedModel
// converter is missing) removes it; one that succeeds keeps it.
TEST_F(ModelPath, AFailedConstructionRemovesTheExtraction) {
  ScratchDir dir;
  write_tar(dir / "m.tar", saved_model_members());
  dir.write("kept/mine.txt", "mine");
  write_tar(dir / "kept.tar", saved_model_members());
  for (const char* archive : {"m.tar", "kept.tar"}) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(BryndalOptimizer(dir / archive), Error) << archive;
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
  // Into a directory that was there: only what was made goes.
  EXPECT_EQ(read_file(dir.path() / "kept/mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir.path() / "kept/saved_model.pb"));
  EXPECT_FALSE(fs::exists(dir.path() / "kept/variables"));

  FakeImports imports;
  ::testing::internal::CaptureStdout();
  BryndalOptimizer constructed(dir / "m.tar", {}, imports.setup());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(dir.path() / "m/saved_model.pb"), "graph");
}

// What the extraction made goes however long its full paths are: here
// under a folder 2000 bytes long, members 3000 bytes long, and members 2000
// levels deep, both past the longest path the kernel resolves at once.
TEST_F(ModelPath, AFailedConstructionRemovesMembersOfAnyPathLength) {
  ScratchDir dir;
  fs::path base = dir.path();
  while (base.string().size() < 2000) base /= std::string(250, 'b');
  fs::create_directories(base);
  std::string long_names;
  while (long_names.size() < 3000) long_names += std::string(249, 'm') + "/";
  std::string deep;
  for (int level = 0; level < 2000; ++level) deep += "d/";
  for (const std::string& folder : {long_names, deep}) {
    SCOPED_TRACE(folder.size());
    std::vector<TarMember> members = saved_model_members();
    for (int i = 0; i < 20; ++i) members.push_back(file_member(folder + "f" + std::to_string(i)));
    write_tar((base / "m.tar").string(), members);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(BryndalOptimizer((base / "m.tar").string()), Error);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(base / "m"));
  }
}

// Members that would put anything outside the extraction directory. Each
// archive also carries a SavedModel, so only the refusal stops it.
TEST_F(TarExtraction, RefusesEveryWayOut) {
  const struct {
    const char* what;
    std::vector<TarMember> members;
    const char* why;  // part of the message
  } cases[] = {
      {"absolute path",
       {file_member("/tmp/bryndal-escape")},
       "member '/tmp/bryndal-escape' has the absolute path"},
      {"steps up",
       {file_member("../escape")},
       "member '../escape' has the path ../escape, which steps up"},
      {"steps up from inside", {dir_member("a"), file_member("a/../../escape")}, "steps up"},
      {"link to an absolute path",
       {symlink_member("out", "/etc")},
       "member 'out' is a link to the absolute path /etc"},
      {"link that climbs out",
       {symlink_member("out", "../escape")},
       "member 'out' is a link to ../escape, outside"},
      {"link that climbs out from below",
       {dir_member("a"), symlink_member("a/out", "../../escape")},
       "member 'a/out' is a link to ../../escape, outside"},
      {"climb after a name",
       {symlink_member("self", "."), symlink_member("out", "self/..")},
       "member 'out' is a link to self/.., outside"},
      {"write through a link",
       {dir_member("sub"), symlink_member("s", "sub"), file_member("s/f")},
       "member 's/f' leads through"},
      {"write through a link made after a file of that name",
       {file_member("s"), symlink_member("s", "variables"), file_member("s/f")},
       "member 's/f' leads through"},
      {"link in place of a directory used before",
       {dir_member("sub"), file_member("sub/f"), symlink_member("sub", "variables")},
       "member 'sub' would replace the directory"},
      {"hard link through a link",
       {dir_member("sub"), file_member("sub/f"), symlink_member("s", "sub"),
        hardlink_member("h", "s/f")},
       "member 'h' leads through"},
      {"hard link out",
       {hardlink_member("h", "../escape")},
       "member 'h' is a hard link to the path ../escape, which steps up"},
      {"hard link to nothing extracted",
       {hardlink_member("h", "saved_model.pbx")},
       "member 'h' is a hard link to saved_model.pbx, which is not a file"},
      {"special file",
       {{"pipe", TarMember::Kind::fifo, {}}},
       "member 'pipe' is neither a file, a directory nor a link"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("escape", "outside");
    std::vector<TarMember> members = saved_model_members();
    members.insert(members.end(), c.members.begin(), c.members.end());
    write_tar(dir / "m.tar", members);
    const Failed failed = failing_prepare(dir / "m.tar");
    EXPECT_EQ(failed.error.kind(), ErrorKind::value) << c.what << ": " << failed.error.what();
    EXPECT_NE(std::string(failed.error.what()).find(c.why), std::string::npos)
        << failed.error.what();
    EXPECT_EQ(read_file(dir.path() / "escape"), "outside") << c.what;
    EXPECT_FALSE(fs::exists("/tmp/bryndal-escape")) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "f")) << c.what;
    // Nothing of the refused archive stays.
    EXPECT_FALSE(fs::exists(dir.path() / "m")) << c.what;
  }
}

// Each member costs its own depth: the directories above it are looked at on
// disk once for the whole archive, not again for every member below them.
// 2000 nested directories, then a file in each, in an order that changes
// directory at every member.
TEST_F(TarExtraction, DeepArchiveTakesTimeLinearInItsSize) {
  ScratchDir dir;
  std::vector<TarMember> members = saved_model_members();
  std::vector<std::string> levels;
  for (std::string path = "d"; levels.size() < 2000; path += "/d") {
    members.push_back(dir_member(path));
    levels.push_back(path);
  }
  for (std::size_t i = 0; i < levels.size(); ++i)
    members.push_back(file_member(levels[i * 7 % levels.size()] + "/f" + std::to_string(i), ""));
  write_tar(dir / "m.tar", members);

  const std::clock_t start = std::clock();
  EXPECT_EQ(prepare(dir / "m.tar").model, dir / "m");
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  // Well under a second unloaded; the bound leaves room for a loaded
  // machine and still fails the per-member walk from the root (over 60 s).
  EXPECT_LT(seconds, 5.0) << "processor seconds for " << members.size() << " members";
  EXPECT_TRUE(fs::is_directory(dir.path() / "m" / levels.back()));
  // Each file in its own directory, wherever the one before it went.
  for (std::size_t i = members.size() - levels.size(); i < members.size(); ++i) {
    struct stat info {};
    const std::string path = dir.path().string() + "/m/" + members[i].name;
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << members[i].name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << members[i].name;
  }
}

TEST_F(TarExtraction, KeepsLinksThatStayInside) {
  ScratchDir dir;
  std::vector<TarMember> members = saved_model_members();
  members.push_back(symlink_member("variables/up", "../saved_model.pb"));
  members.push_back(symlink_member("index", "./variables/variables.index"));
  members.push_back(hardlink_member("copy.pb", "saved_model.pb"));
  members.push_back(hardlink_member("variables/graph.pb", "saved_model.pb"));
  members.push_back(hardlink_member("index.copy", "variables/variables.index"));
  write_tar(dir / "m.tar", members);
  EXPECT_EQ(prepare(dir / "m.tar").model, dir / "m");
  EXPECT_EQ(read_file(dir.path() / "m/variables/up"), "graph");
  EXPECT_EQ(read_file(dir.path() / "m/index"), "index");
  EXPECT_EQ(read_file(dir.path() / "m/copy.pb"), "graph");
  EXPECT_EQ(read_file(dir.path() / "m/variables/graph.pb"), "graph");
  EXPECT_EQ(read_file(dir.path() / "m/index.copy"), "index");
}

TEST_F(TarExtraction, RestoresNoPermissionBits) {
  ScratchDir dir;
  // A member marked set-user-id and world-writable, owned by someone else.
  struct archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, (dir / "p.tar").c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "saved_model.pb");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 04777);
  archive_entry_set_uid(entry, 4242);
  archive_entry_set_size(entry, 5);
  archive_write_header(writer, entry);
  archive_write_data(writer, "graph", 5);
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);

  prepare(dir / "p.tar");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "p/saved_model.pb").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & S_ISUID, 0u);
  EXPECT_EQ(info.st_mode & S_IWOTH, 0u);
  EXPECT_NE(info.st_uid, 4242u);
}

// An archive of one empty file in the old tar layout, with no format magic:
// only the header's checksum marks it. `checksum_offset` spoils the sum.
std::string old_style_tar(int checksum_offset) {
  std::string header(512, '\0');
  auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  put(0, "saved_model.pb");
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, "00000000000");
  put(136, "00000000000");
  put(156, "0");
  unsigned sum = 0;
  for (std::size_t i = 0; i < header.size(); ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum + checksum_offset);
  put(148, std::string(field, 6) + std::string("\0 ", 2));
  return header + std::string(1024, '\0');
}

TEST_F(TarExtraction, RecognisesArchivesByContent) {
  ScratchDir dir;
  write_tar(dir / "plain.bin", saved_model_members());
  write_tar(dir / "gzip.bin", saved_model_members(), Compression::gzip);
  write_tar(dir / "bzip2.bin", saved_model_members(), Compression::bzip2);
  write_tar(dir / "xz.bin", saved_model_members(), Compression::xz);
  dir.write("old.bin", old_style_tar(0));
  dir.write("spoilt.bin", old_style_tar(1));
  dir.write("text.tar", "saved_model.pb");
  for (const char* archive : {"plain.bin", "gzip.bin", "bzip2.bin", "xz.bin", "old.bin"})
    EXPECT_TRUE(is_tar_archive(dir / archive)) << archive;
  EXPECT_FALSE(is_tar_archive(dir / "spoilt.bin"));
  EXPECT_FALSE(is_tar_archive(dir / "text.tar"));
  EXPECT_FALSE(is_tar_archive(dir / "missing.tar"));
  // A model file is told apart without the archive library.
  EXPECT_FALSE(is_tar_archive(std::string(BRYNDAL_TEST_DATA) + "/simple_add_model.tflite"));
}

// An archive without members is all zero bytes, plain or compressed, and so
// is the start of many a file: only an archive's name makes it one.
TEST_F(TarExtraction, ZeroBytesAreAnArchiveOnlyUnderAnArchiveName) {
  ScratchDir dir;
  const std::string zeros(1024, '\0');
  write_tar(dir / "empty.tgz", {}, Compression::gzip);
  const std::string gzip_zeros = read_file(dir.path() / "empty.tgz");
  const struct {
    const char* name;
    std::string content;
    bool archive;
  } cases[] = {
      {"empty.tar", zeros, true},
      {"empty.tar.gz", gzip_zeros, true},
      {"empty.tgz", gzip_zeros, true},
      {"empty.bin", zeros, false},
      {"zeros.tflite", std::string(512, '\0') + "TFL3" + std::string(508, '\1'), false},
      {"zeros.onnx", zeros, false},
      {"gzip.onnx", gzip_zeros, false},
      {"tar.tflite", zeros, false},
  };
  for (const auto& c : cases) {
    dir.write(c.name, c.content);
    EXPECT_EQ(is_tar_archive(dir / c.name), c.archive) << c.name;
  }
}

}  // namespace
}  // namespace bryndal
