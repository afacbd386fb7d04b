// Writing the model file: a temporary file of the conversion's own beside
// the target, renamed over it, so that conversions to one path at once never
// mix their bytes and a failure leaves nothing behind.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace {

using HostOutput = HostTest;

// Every entry of the directory other than the files the runs themselves
// write (their captured output).
std::vector<std::string> leftovers(const fs::path& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> extra;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("std")) continue;
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

TEST_F(HostOutput, ConversionsToOnePathAtOnceLeaveOneWholeFile) {
  // The two models differ, so a file mixed from both would fail to verify
  // or match neither.
  const std::string models[] = {data_path("person_detect.tflite"),
                                data_path("face_detection_short_range.tflite")};
  for (int i = 0; i < 2; ++i) {
    const HostRun alone = run(quoted(models[i]) + " --name m -o " +
                              quoted(path("alone" + std::to_string(i) + ".vynx").string()));
    ASSERT_EQ(alone.status, 0) << alone.err;
  }
  const std::string wanted[] = {read_text(path("alone0.vynx")), read_text(path("alone1.vynx"))};
  const std::string target = path("shared.vynx").string();

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int status[4] = {-1, -1, -1, -1};
    std::vector<std::thread> runs;
    for (int i = 0; i < 4; ++i) {
      runs.emplace_back([&, i] {
        const std::string command = std::string(BRYNDAL_HOST) + " " + quoted(models[i % 2]) +
                                    " --name m -o " + quoted(target) + " >/dev/null 2>&1";
        const int raw = std::system(command.c_str());
        status[i] = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      });
    }
    for (auto& thread : runs) thread.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(status[i], 0) << "run " << i;
    const std::string written = read_text(target);
    EXPECT_TRUE(written == wanted[0] || written == wanted[1]) << "the file is no run's whole file";
    EXPECT_EQ(leftovers(dir_, {"alone0.vynx", "alone1.vynx", "shared.vynx"}),
              std::vector<std::string>{});
  }
}

// Under a limit on its address space the host's allocator cannot reserve
// ranges far beyond what it uses; the host still writes the same file.
TEST_F(HostOutput, ALimitOnTheAddressSpaceGivesTheSameFile) {
  for (const char* model : {"person_detect.tflite", "gru_small.onnx", "tiny_ir"}) {
    SCOPED_TRACE(model);
    const std::string source = quoted(data_path(model));
    const HostRun free_run = run(source + " -o " + quoted(path("free.vynx").string()));
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    const std::string command = "ulimit -v 3000000 && " + std::string(BRYNDAL_HOST) + " " +
                                source + " -o " + quoted(path("limited.vynx").string()) +
                                " >/dev/null 2>" + quoted(path("limited.txt").string());
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << read_text(path("limited.txt"));
    EXPECT_EQ(read_text(path("limited.vynx")), read_text(path("free.vynx")));
  }
}

TEST_F(HostOutput, TheFileHasTheModeOfANewlyCreatedFile) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const HostRun result = run(quoted(data_path("simple_add_model.tflite")) + " -o " +
                             quoted(path("mode.vynx").string()));
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat info {};
  ASSERT_EQ(::stat(path("mode.vynx").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(HostOutput, AFailedWriteLeavesNoTemporaryAndKeepsTheTarget) {
  // The target is a directory: the rename fails after the bytes were written.
  fs::create_directories(path("taken.vynx"));
  const HostRun onto_directory = run(quoted(data_path("simple_add_model.tflite")) + " -o " +
                                     quoted(path("taken.vynx").string()));
  EXPECT_NE(onto_directory.status, 0);
  EXPECT_NE(onto_directory.err.find("taken.vynx: cannot be written"), std::string::npos)
      << onto_directory.err;
  EXPECT_TRUE(fs::is_directory(path("taken.vynx")));

  // A model that fails to convert writes nothing and keeps an older file.
  write_bytes(path("old.vynx"), {1, 2, 3});
  write_bytes(path("broken.tflite"), {0, 1, 2, 3, 4, 5, 6, 7});
  const HostRun broken =
      run(quoted(path("broken.tflite").string()) + " -o " + quoted(path("old.vynx").string()));
  EXPECT_NE(broken.status, 0);
  EXPECT_EQ(read_text(path("old.vynx")), std::string("\x01\x02\x03", 3));

  // A directory that does not exist: one line, nothing created.
  const HostRun nowhere = run(quoted(data_path("simple_add_model.tflite")) + " -o " +
                              quoted(path("missing/out.vynx").string()));
  EXPECT_NE(nowhere.status, 0);
  EXPECT_NE(nowhere.err.find("out.vynx: cannot be written"), std::string::npos) << nowhere.err;

  EXPECT_EQ(leftovers(dir_, {"taken.vynx", "old.vynx", "broken.tflite"}),
            std::vector<std::string>{});
}

// Another user's file in a sticky folder, which this user may neither
// replace nor write into, as the model file or the check's report: refused
// before the conversion, as a folder that cannot be written is, in one line
// and with nothing written.
TEST_F(HostOutput, AnotherUsersFileInAStickyFolderIsRefusedBeforeTheConversion) {
  std::string why;
  const std::string as_other_user =
      this->as_other_user(data_path("simple_add_model.tflite"), 01777, why);
  if (as_other_user.empty()) GTEST_SKIP() << why;
  std::ofstream(path("shared/x.vynx")) << "old";
  ASSERT_EQ(::chown(path("shared/x.vynx").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path("shared/x.vynx").c_str(), 0644), 0);
  for (const char* options : {"-o shared/x.vynx", "-o shared/y.vynx --verify --verify-report "
                                                  "shared/x.vynx"}) {
    SCOPED_TRACE(options);
    const HostRun result = run_command(as_other_user + BRYNDAL_HOST + " shared/m.tflite " +
                                       options + " >stdout.txt 2>stderr.txt");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "bryndal-convert: shared/x.vynx: cannot be written: Permission denied\n");
    EXPECT_EQ(read_text(path("shared/x.vynx")), "old");
    EXPECT_EQ(leftovers(path("shared"), {"m.tflite", "x.vynx"}), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace bryndal::host_test
