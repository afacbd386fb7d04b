// The host under the limits a shell sets (ulimit): each ends the run in one
// line that says the limit, before the conversion where it can be told then,
// and nothing is written.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace {

class SystemLimits : public HostTest {
 protected:
  void TearDown() override {
    for (const fs::path& flagged : flagged_) set_flags(flagged, 0);
    HostTest::TearDown();
  }

  // Sets the inode flags of `target` (FS_IMMUTABLE_FL, FS_APPEND_FL), to be
  // cleared after the test; false where the file system takes none.
  bool set_flags(const fs::path& target, int flags) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int now = 0;
    bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    now = (now & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
    set = set && ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    ::close(fd);
    if (set && flags != 0) flagged_.push_back(target);
    return set;
  }

 private:
  std::vector<fs::path> flagged_;
};

// Near its limit of open files the host has no descriptor left for the
// modules and files the conversion opens: found before the conversion, as
// for the outputs' own, whatever the model's format, and the line says the
// limit. With one more descriptor each converts.
TEST_F(SystemLimits, TooFewOpenFilesAreOneLineSayingTheLimit) {
  for (const char* model : {"hello_world_int8.tflite", "bn_cnn.onnx", "convnet_ir"}) {
    SCOPED_TRACE(model);
    bool refused = false;
    bool written = false;
    for (int limit = 5; limit <= 12 && !written; ++limit) {
      SCOPED_TRACE(limit);
      // The shell opens the outputs before the limit: it needs descriptors
      // of its own for them.
      const HostRun result = run_command(
          "(ulimit -n " + std::to_string(limit) + " && exec " + BRYNDAL_HOST + " " +
          quoted(data_path(model)) + " -o " + quoted(path("x.vynx").string()) + ") >" +
          quoted(path("stdout.txt").string()) + " 2>" + quoted(path("stderr.txt").string()));
      written = result.status == 0;
      if (written) break;
      // Below what the dynamic loader needs to start the host at all, with
      // the descriptors the test was started with.
      if (result.status == 127 &&
          result.err.find("error while loading shared libraries") != std::string::npos)
        continue;
      refused = true;
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "bryndal-convert: " + path("x.vynx").string() +
                                ": cannot be written: Too many open files (the limit of open "
                                "files is " + std::to_string(limit) + ": ulimit -n)\n");
      EXPECT_EQ(entries(dir_), std::vector<std::string>{});
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(written);
    fs::remove(path("x.vynx"));
  }
}

// An immutable or append-only target, or an append-only folder, is refused
// before the conversion by its attributes, as a folder its mode refuses is,
// not by the write after the whole conversion and check; so is a name
// longer than its folder takes. The memory-map picture is refused as the
// model file is. Nothing changes.
TEST_F(SystemLimits, TargetsTheirAttributesRefuseAreRefusedBeforeTheConversion) {
  fs::copy_file(data_path("bn_cnn.onnx"), path("m.onnx"));
  const char* const kept[] = {"immutable.vynx", "append.vynx", "report.json", "immutable.png",
                              "append.png"};
  for (const char* name : kept) std::ofstream(path(name)) << "old";
  fs::create_directory(path("folder"));
  if (!set_flags(path("immutable.vynx"), FS_IMMUTABLE_FL) ||
      !set_flags(path("append.vynx"), FS_APPEND_FL) ||
      !set_flags(path("report.json"), FS_IMMUTABLE_FL) ||
      !set_flags(path("immutable.png"), FS_IMMUTABLE_FL) ||
      !set_flags(path("append.png"), FS_APPEND_FL) || !set_flags(path("folder"), FS_APPEND_FL))
    GTEST_SKIP() << "the file system here takes no immutable or append-only flag";
  const std::string long_name(300, 'n');
  struct Case {
    std::string arguments;
    std::string line;
  };
  const Case cases[] = {
      {"-o x.vynx --save-map immutable.png",
       "immutable.png: the memory map cannot be written: Operation not permitted (it is "
       "immutable)"},
      {"-o x.vynx --save-map append.png",
       "append.png: the memory map cannot be written: Operation not permitted (it is "
       "append-only)"},
      {"-o x.vynx --save-map folder/map.png",
       "folder/map.png: the memory map cannot be written: its directory folder is append-only, "
       "so the temporary file made there could not be removed again"},
      // A folder takes the picture as mem_map.png in it.
      {"-o x.vynx --save-map folder",
       "folder/mem_map.png: the memory map cannot be written: its directory folder is "
       "append-only, so the temporary file made there could not be removed again"},
      {"-o x.vynx --save-map " + long_name + ".png",
       long_name + ".png: the memory map cannot be written: File name too long"},
      {"-o " + long_name + ".vynx", long_name + ".vynx: cannot be written: File name too long"},
      {"-o immutable.vynx", "immutable.vynx: cannot be written: Operation not permitted (it is "
                            "immutable)"},
      {"-o append.vynx", "append.vynx: cannot be written: Operation not permitted (it is "
                         "append-only)"},
      {"-o folder/x.vynx", "folder/x.vynx: cannot be written: its directory folder is "
                           "append-only, so the temporary file made there could not be removed "
                           "again"},
      {"-o x.vynx --verify --verify-report report.json",
       "report.json: cannot be written: Operation not permitted (it is immutable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // No Python is started: the check's interpreter does not exist.
    const HostRun result = run_command("cd " + quoted(dir_.string()) +
                                       " && BRYNDAL_CONVERT_PYTHON=/nonexistent " +
                                       BRYNDAL_HOST + " m.onnx " + c.arguments +
                                       " >stdout.txt 2>stderr.txt");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "bryndal-convert: " + c.line + "\n");
    for (const char* name : kept) EXPECT_EQ(read_text(path(name)), "old") << name;
    EXPECT_TRUE(fs::is_empty(path("folder")));
    EXPECT_FALSE(fs::exists(path("x.vynx")));
  }
}

}  // namespace
}  // namespace bryndal::host_test
