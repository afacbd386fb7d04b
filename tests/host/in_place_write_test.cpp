// A target that cannot be renamed over is written into, and its old bytes
// are on disk beside it until the new ones are whole: a failure gives them
// back, a SIGKILL leaves them under a name of their own, a failed
// write-back names where they are, and the target is never held in memory.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace in_place_write {

const std::string kModel = data_path("simple_add_model.tflite");
// Longer than the new model file, so that a target cut short or written
// over only in part shows.
const std::string kOldModel(50000, 'o');
const std::string kOldPicture = "the old picture";
// Renames onto the model file refused, as a file mounted on its own refuses
// them: it is written in place.
const std::string kMounted = "renameat2:x.vynx:EBUSY";

class InPlaceWrite : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    fs::create_directories(path("out"));
    std::ofstream(path("out/x.vynx")) << kOldModel;
  }

  HostRun run_with_faults(const std::string& faults, const std::string& arguments,
                          const std::string& limits = "") const {
    const std::string command =
        "cd " + quoted(dir_.string()) + " && " + limits + "BRYNDAL_FS_FAULTS=" + quoted(faults) +
        " LD_PRELOAD=" + quoted(BRYNDAL_FS_FAULTS) + " " + BRYNDAL_HOST + " " + quoted(kModel) +
        " " + arguments + " >stdout.txt 2>stderr.txt";
    return run_command(command);
  }

  // The entries of out/ whose names start with `prefix`.
  std::vector<std::string> named(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& name : entries(path("out")))
      if (name.starts_with(prefix)) found.push_back(name);
    return found;
  }
};

// Killed once the new bytes went in, before the target was cut to their
// length: the target is neither file, and the old one waits whole as
// NAME.old-XXXXXX (the new one, whole, as NAME.partial-XXXXXX).
TEST_F(InPlaceWrite, ASigkillDuringTheWriteLeavesTheOldBytesOnDisk) {
  // The first truncation is the copy's, the second the target's.
  const HostRun result =
      run_with_faults(kMounted + ",ftruncate:x.vynx:SIGKILL:2", "-o out/x.vynx");
  EXPECT_NE(result.status, 0) << result.err;
  const std::vector<std::string> old_copies = named("x.vynx.old-");
  ASSERT_EQ(old_copies.size(), 1u) << testing::PrintToString(entries(path("out")));
  EXPECT_TRUE(read_text(path("out") / old_copies.front()) == kOldModel);
  EXPECT_EQ(named("x.vynx.partial-").size(), 1u);
}

// What each failure leaves: the old bytes back where they can go back, and
// else one line naming the copy that holds them.
TEST_F(InPlaceWrite, AFailedWriteGivesTheOldBytesBackOrNamesThem) {
  struct Case {
    const char* name;
    std::string faults;
    std::string line_start;
    bool returns;
  };
  const Case cases[] = {
      {"the picture fails", kMounted + ",renameat2:map.png:EIO",
       "bryndal-convert: out/map.png: the memory map cannot be written: Input/output error", true},
      {"the write fails, and so does the write-back", kMounted + ",ftruncate:x.vynx:EIO:2",
       "bryndal-convert: out/x.vynx: cannot be written: Input/output error; the old out/x.vynx "
       "is kept as out/x.vynx.old-",
       false},
      {"the picture fails, and the write-back",
       kMounted + ",renameat2:map.png:EIO,ftruncate:x.vynx:EIO:3",
       "bryndal-convert: out/map.png: the memory map cannot be written: Input/output error; the "
       "old out/x.vynx is kept as out/x.vynx.old-",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    std::ofstream(path("out/x.vynx")) << kOldModel;
    std::ofstream(path("out/map.png")) << kOldPicture;
    const HostRun result = run_with_faults(c.faults, "-o out/x.vynx --save-map out/map.png");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_TRUE(result.err.starts_with(c.line_start)) << result.err;
    EXPECT_EQ(read_text(path("out/map.png")), kOldPicture);
    if (c.returns) {
      EXPECT_TRUE(read_text(path("out/x.vynx")) == kOldModel);
      EXPECT_EQ(entries(path("out")), (std::vector<std::string>{"map.png", "x.vynx"}));
      continue;
    }
    const std::vector<std::string> kept = named("x.vynx.old-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(result.err.find("kept as out/" + kept.front() +
                              ", since its bytes could not be written back (Input/output "
                              "error)\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(read_text(path("out") / kept.front()) == kOldModel);
    EXPECT_EQ(entries(path("out")).size(), 3u) << testing::PrintToString(entries(path("out")));
  }
}

// The old bytes are copied file to file, never read into memory: a
// gigabyte target (sparse, so that the test writes little) is written in
// place, with the picture, under a limit of memory far below its size.
TEST_F(InPlaceWrite, ALargeTargetIsNeverHeldInMemory) {
  constexpr off_t kGigabyte = off_t{1} << 30;
  for (const char* file : {"out/x.vynx", "out/map.png"}) {
    fs::remove(path(file));
    std::ofstream(path(file)) << "";
    ASSERT_EQ(::truncate(path(file).c_str(), kGigabyte), 0);
  }
  const HostRun result = run_with_faults(kMounted + ",renameat2:map.png:EBUSY",
                                         "-o out/x.vynx --save-map out/map.png",
                                         "ulimit -v 700000 && ");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_text(path("out/map.png")).starts_with("\x89PNG"));
  EXPECT_LT(fs::file_size(path("out/x.vynx")), 10000u);
  EXPECT_EQ(entries(path("out")), (std::vector<std::string>{"map.png", "x.vynx"}));
}

// Another user's file in a sticky directory, which this user may write but
// not replace: written in place, with no second link left that this user
// could not remove, and no warning about an owner it kept.
TEST_F(InPlaceWrite, AnotherUsersFileInAStickyDirectoryLeavesNothing) {
  std::string why;
  const std::string as_other_user = this->as_other_user(kModel, 01777, why);
  if (as_other_user.empty()) GTEST_SKIP() << why;
  std::ofstream(path("shared/x.vynx")) << kOldModel;
  ASSERT_EQ(::chown(path("shared/x.vynx").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path("shared/x.vynx").c_str(), 0666), 0);
  const HostRun result = run_command(as_other_user + BRYNDAL_HOST +
                                     " shared/m.tflite -o shared/x.vynx >stdout.txt 2>stderr.txt");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
  EXPECT_EQ(entries(path("shared")), (std::vector<std::string>{"m.tflite", "x.vynx"}));
  struct stat info {};
  ASSERT_EQ(::stat(path("shared/x.vynx").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
  const HostRun plain =
      run(quoted(path("shared/m.tflite").string()) + " -o " + quoted(path("plain.vynx").string()));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(read_text(path("shared/x.vynx")) == read_text(path("plain.vynx")));
}

}  // namespace in_place_write
}  // namespace bryndal::host_test
