// A target written in place, among other writers: its old bytes go back
// from the copy this run made, whatever descriptors, umask or other
// writers of the folder allow, two runs to it take turns, and every name
// made or changed is on disk before the next step.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace in_place_writers {

const std::string kModel = data_path("simple_add_model.tflite");
const std::string kOtherModel = data_path("hello_world_float.tflite");
const std::string kOldModel(50000, 'o');
// Renames onto the model file refused, as a file mounted on its own refuses
// them: it is written in place.
const std::string kMounted = "renameat2:x.vynx:EBUSY";

class InPlaceWriters : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    fs::create_directories(path("out"));
    std::ofstream(path("out/x.vynx")) << kOldModel;
  }

  // The shell words that run the host on `model` with `faults` preloaded.
  std::string host_with_faults(const std::string& faults, const std::string& model) const {
    return "BRYNDAL_FS_FAULTS=" + quoted(faults) + " LD_PRELOAD=" + quoted(BRYNDAL_FS_FAULTS) +
           " " + BRYNDAL_HOST + " " + quoted(model);
  }

  HostRun run_with_faults(const std::string& faults, const std::string& arguments,
                          const std::string& before = "") const {
    return run_command("cd " + quoted(dir_.string()) + " && " + before +
                       host_with_faults(faults, kModel) + " " + arguments +
                       " >stdout.txt 2>stderr.txt");
  }

  // Starts `command` (variables first, then the program) in the scratch
  // folder; its process id.
  pid_t start(const std::string& command) const {
    const std::string line = "cd " + quoted(dir_.string()) + " && exec env " + command;
    std::vector<std::string> words{"/bin/sh", "-c", line};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  std::string converted(const std::string& model) const {
    const HostRun result = run(quoted(model) + " -o " + quoted(path("plain.vynx").string()));
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string bytes = read_text(path("plain.vynx"));
    fs::remove(path("plain.vynx"));
    return bytes;
  }
};

// The exit status of a process that has ended, or -1.
int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the process stopped (true) or ended first.
bool stopped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// The picture's disk is full once the model went in place, so the old
// bytes go back: from the copy made for them, even where the copy could not
// be opened again (no descriptor left, a umask that leaves its owner no
// right to read it), and under every small limit of descriptors.
TEST_F(InPlaceWriters, TheOldBytesGoBackThroughTheCopysOwnDescriptor) {
  const std::string full = kMounted + ",renameat2:map.png:ENOSPC";
  struct Case {
    const char* name;
    std::string faults;
    bool as_other_user;
    std::string before;
  };
  const Case cases[] = {
      {"no descriptor left for a second open", full + ",openat:.old-:EMFILE:2", false, ""},
      {"umask 0477", full, true, "umask 0477 && "},
      {"umask 0777", full, true, "umask 0777 && "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prefix = c.before;
    fs::path folder = path("out");
    if (c.as_other_user) {
      std::string why;
      const std::string words = as_other_user(kModel, 0777, why);
      if (words.empty()) {
        std::cout << "skipped: " << why << "\n";
        continue;
      }
      folder = path("shared");
      std::ofstream(folder / "x.vynx") << kOldModel;
      ASSERT_EQ(::chown((folder / "x.vynx").c_str(), 65534, 65534), 0);
      prefix = words + "sh -c " +
               quoted(c.before + host_with_faults(c.faults, "shared/m.tflite") +
                      " -o shared/x.vynx --save-map shared/map.png") +
               " >stdout.txt 2>stderr.txt";
      const HostRun result = run_command("cd " + quoted(dir_.string()) + " && " + prefix);
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_TRUE(result.err.starts_with("bryndal-convert: shared/map.png: the memory map "
                                         "cannot be written: No space left on device\n"))
          << result.err;
      EXPECT_TRUE(read_text(folder / "x.vynx") == kOldModel);
      EXPECT_EQ(entries(folder), (std::vector<std::string>{"m.tflite", "x.vynx"}));
      continue;
    }
    std::ofstream(folder / "x.vynx") << kOldModel;
    const HostRun result =
        run_with_faults(c.faults, "-o out/x.vynx --save-map out/map.png", prefix);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err,
              "bryndal-convert: out/map.png: the memory map cannot be written: No space left on "
              "device\n");
    EXPECT_TRUE(read_text(folder / "x.vynx") == kOldModel);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"x.vynx"}));
  }
  // Few descriptors: refused before the target is touched, or written and
  // given back; never a copy left behind.
  // (The shell's own redirections need more, hence prlimit.)
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit here";
  for (int limit = 8; limit <= 14; ++limit) {
    SCOPED_TRACE(std::to_string(limit) + " descriptors");
    std::ofstream(path("out/x.vynx")) << kOldModel;
    const HostRun result =
        run_with_faults(full, "-o out/x.vynx --save-map out/map.png",
                        "prlimit --nofile=" + std::to_string(limit) + ":" +
                            std::to_string(limit) + " env ");
    // Which output runs out first depends on the descriptors the host was
    // started with.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_TRUE(result.err.ends_with(": Too many open files\n") ||
                result.err.ends_with(": Too many open files (the limit of open files is " +
                                     std::to_string(limit) + ": ulimit -n)\n") ||
                result.err == "bryndal-convert: out/map.png: the memory map cannot be "
                              "written: No space left on device\n")
        << result.err;
    EXPECT_TRUE(read_text(path("out/x.vynx")) == kOldModel);
    EXPECT_EQ(entries(path("out")), (std::vector<std::string>{"x.vynx"}));
  }
}

// Another writer of the folder renames its own file onto the copy's name
// while the model is written: the target gets its own old bytes back, and
// the other writer's file is left where it put it.
TEST_F(InPlaceWriters, AFileRenamedOntoTheCopyIsNeitherWrittenBackNorRemoved) {
  const HostRun result =
      run_with_faults(kMounted + ",ftruncate:x.vynx:FOREIGN:2,renameat2:map.png:EIO",
                      "-o out/x.vynx --save-map out/map.png");
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err,
            "bryndal-convert: out/map.png: the memory map cannot be written: Input/output "
            "error\n");
  EXPECT_TRUE(read_text(path("out/x.vynx")) == kOldModel);
  const std::vector<std::string> left = entries(path("out"));
  ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
  EXPECT_TRUE(left[1].starts_with("x.vynx.old-")) << left[1];
  EXPECT_EQ(read_text(path("out") / left[1]), "a foreign file");
}

// Two runs in place to one target take turns: the second waits while the
// first, stopped mid-write or before its picture, holds the target, and
// then writes its own model whole; a first run whose picture then fails
// gives back the bytes it found, never over the second's model.
TEST_F(InPlaceWriters, TwoRunsToOneTargetTakeTurns) {
  const std::string second_model = converted(kOtherModel);
  struct Case {
    const char* name;
    std::string first_faults;
    int first_status;
  };
  const Case cases[] = {
      {"stopped while writing", kMounted + ",ftruncate:x.vynx:SIGSTOP:2", 0},
      {"stopped before a picture that fails",
       kMounted + ",renameat2:map.png:SIGSTOP,renameat2:map.png:EIO", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path("out/x.vynx")) << kOldModel;
    fs::remove(path("out/map.png"));
    const pid_t first = start(host_with_faults(c.first_faults, kModel) +
                              " -o out/x.vynx --save-map out/map.png >first.out 2>first.err");
    ASSERT_TRUE(stopped(first)) << read_text(path("first.err"));
    const pid_t second = start(host_with_faults(kMounted, kOtherModel) +
                               " -o out/x.vynx >second.out 2>second.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0) << "the second run did not wait";
    ::kill(first, SIGCONT);
    EXPECT_EQ(exit_status(first), c.first_status) << read_text(path("first.err"));
    EXPECT_EQ(exit_status(second), 0) << read_text(path("second.err"));
    EXPECT_NE(read_text(path("second.out")).find("Wrote out/x.vynx"), std::string::npos);
    EXPECT_TRUE(read_text(path("out/x.vynx")) == second_model);
    for (const std::string& name : entries(path("out")))
      EXPECT_EQ(name.find(".old-"), std::string::npos) << name;
  }
}

// Every name made or changed is flushed with its directory: the copy of
// the old bytes before the target is written into, and each rename before
// the run goes on (the last rename of a run that writes nothing in place is
// left to the file system: no old bytes hang on it).
TEST_F(InPlaceWriters, EachNameIsOnDiskBeforeTheNextStep) {
  struct Case {
    const char* name;
    std::string faults;
  };
  const Case cases[] = {
      {"renamed into place", ""},
      {"written in place", kMounted},
      {"written in place, taken back", kMounted + ",renameat2:map.png:EIO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path("out/x.vynx")) << kOldModel;
    fs::remove(path("calls.log"));
    run_with_faults(c.faults, "-o out/x.vynx --save-map out/map.png",
                    "BRYNDAL_FS_LOG=" + quoted(path("calls.log").string()) + " ");
    std::istringstream log(read_text(path("calls.log")));
    std::vector<std::string> calls;
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    const std::string folder = "fsync-folder " + fs::canonical(path("out")).string();
    bool copied = false;
    std::size_t last_rename = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].starts_with("rename ")) last_rename = i;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const bool copy = calls[i].starts_with("fsync-file ") &&
                        calls[i].find("x.vynx.old-") != std::string::npos;
      copied = copied || copy;
      if (!copy && !calls[i].starts_with("rename ")) continue;
      if (c.faults.empty() && i == last_rename) continue;
      EXPECT_TRUE(i + 1 < calls.size() && calls[i + 1] == folder)
          << calls[i] << "\n" << read_text(path("calls.log"));
    }
    EXPECT_EQ(copied, !c.faults.empty());
  }
}

}  // namespace in_place_writers
}  // namespace bryndal::host_test
