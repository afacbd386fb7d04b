// Several outputs written as one: every file is made whole beside its place
// first, and when one cannot be put in place, those before it are taken
// back, so that every path holds what it held before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bryndal/created_files.h"
#include "bryndal/output_file.h"

namespace bryndal {
namespace {

namespace fs = std::filesystem;

// Sets or clears the immutable flag; false where the file system or the
// process's rights do not allow it.
bool set_immutable(const fs::path& file, bool on) {
  // Reading rights are enough for both ioctl calls, and a file that is already immutable could not
  // be opened for writing when the flag has to be cleared.
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that only the immutable bit changes and the file's other
  // flags are written back as they were.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  // When reading the flags failed, nothing is written, since `flags` would then not hold the
  // file's own bits.
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Gives each test an empty directory of its own, named by the process id so that test processes
// running side by side do not meet.
class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bryndal-outputs-" + std::to_string(::getpid()));
    // An earlier process with the same id may have left its directory behind, and names() would
    // list those files too.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // An immutable file cannot be unlinked, so the flag has to go before the directory does. In
    // tests without a "locked" file the open fails and the false result is ignored.
    set_immutable(dir_ / "locked", false);
    fs::remove_all(dir_);
  }

  // A missing file reads as empty text, so the tests check names() as well to tell absent from
  // empty.
  std::string text(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_))
      found.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets the tests compare the whole listing,
    // where a leftover temporary file would show up.
    std::sort(found.begin(), found.end());
    return found;
  }
  // Takes only a pointer and a size from `bytes`, so callers pass named strings that live until
  // the write is over, never temporaries.
  OutputRequest request(const std::string& name, const std::string& bytes) const {
    return {(dir_ / name).string(),
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}};
  }

  fs::path dir_;
};

TEST_F(OutputFiles, AllArePutInPlaceAndSayWhetherTheyAreNew) {
  write("a", "old a");
  const std::string new_a = "new a", new_b = "new b";
  CreatedFiles created;
  const OutputsWrite written =
      write_output_files({request("a", new_a), request("b", new_b)}, &created);
  ASSERT_EQ(written.failure, "");
  ASSERT_EQ(written.written.size(), 2u);
  EXPECT_FALSE(written.written[0].new_file);
  EXPECT_TRUE(written.written[1].new_file);
  EXPECT_EQ(text("a"), "new a");
  EXPECT_EQ(text("b"), "new b");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(created.mark(), nullptr);
}

// "locked" comes last on purpose: "a" is a replacement and "b" a new file, so taking back means
// restoring old bytes for one and removing the other.
TEST_F(OutputFiles, OneThatCannotBePutInPlaceTakesBackTheOnesBeforeIt) {
  write("a", "old a");
  write("locked", "old locked");
  // Replacing an immutable file fails with EPERM while the directory itself stays writable, so the
  // failure comes at putting in place and not at making the file.
  if (!set_immutable(dir_ / "locked", true))
    GTEST_SKIP() << "files cannot be made immutable here: " << std::strerror(errno);
  const std::string new_a = "new a", new_b = "new b", new_locked = "new locked";
  CreatedFiles created;
  const OutputsWrite written = write_output_files(
      {request("a", new_a), request("b", new_b), request("locked", new_locked)}, &created);
  EXPECT_EQ(written.failure, std::strerror(EPERM));
  // The index counts from 0 in the order of the requests, so 2 is "locked".
  EXPECT_EQ(written.failed, 2u);
  EXPECT_EQ(text("a"), "old a");
  EXPECT_EQ(text("locked"), "old locked");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "locked"}));
  EXPECT_EQ(created.mark(), nullptr);
}

// The directory "missing" does not exist, so the second file cannot even be made. "a" comes first
// in the request and must still keep its old bytes.
TEST_F(OutputFiles, OneThatCannotBeMadeLeavesEveryPathAsItWas) {
  write("a", "old a");
  const std::string new_a = "new a", picture = "picture";
  CreatedFiles created;
  const OutputsWrite written = write_output_files(
      {request("a", new_a), request("missing/picture.png", picture)}, &created);
  EXPECT_EQ(written.failure, std::strerror(ENOENT));
  EXPECT_EQ(written.failed, 1u);
  EXPECT_EQ(text("a"), "old a");
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  EXPECT_EQ(created.mark(), nullptr);
}

}  // namespace
}  // namespace bryndal
