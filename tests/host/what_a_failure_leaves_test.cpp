// A conversion that fails, is refused or is stopped leaves every path as it
// was: the memory-map picture replaces nothing unless the model file is
// written too, no output replaces a file the conversion reads, every signal
// that ends the process takes away what was made, and the lines that say
// so are one line each, about the paths the user gave.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace what_a_failure_leaves {

using FailureLeaves = HostTest;

const std::string kModel = data_path("person_detect.tflite");

// A copy of the model and of the IR model in the scratch folder, since the
// cases aim outputs at them.
class InputsInTheFolder : public FailureLeaves {
 protected:
  void SetUp() override {
    FailureLeaves::SetUp();
    fs::copy_file(kModel, path("m.tflite"));
    // A one-element float32 array.
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }";
    header.resize(117, ' ');
    std::ofstream(path("c.npy"), std::ios::binary)
        << std::string("\x93NUMPY\x01\x00\x76\x00", 10) << header << '\n'
        << std::string(4, '\0');
    for (const char* ending : {".pb", ".npy"})
      fs::copy_file(data_path(std::string("tiny_ir") + ending), path(std::string("ir") + ending));
    model_ = read_text(path("m.tflite"));
    graph_ = read_text(path("ir.pb"));
    weights_ = read_text(path("ir.npy"));
  }
  void expect_inputs_unchanged() const {
    EXPECT_TRUE(read_text(path("m.tflite")) == model_);
    EXPECT_TRUE(read_text(path("ir.pb")) == graph_);
    EXPECT_TRUE(read_text(path("ir.npy")) == weights_);
  }

  std::string model_, graph_, weights_;
};

TEST_F(InputsInTheFolder, AFailedConversionLeavesThePictureTargetAsItWas) {
  std::ofstream(path("notes.txt")) << "my notes";
  fs::create_directories(path("maps"));
  std::ofstream(path("maps/mem_map.png")) << "the old picture";
  fs::create_directories(path("out"));
  struct Case {
    const char* name;
    std::string arguments;
    std::string line;
  };
  const Case cases[] = {
      {"model file into a full device", "--save-map notes.txt -o /dev/full",
       "bryndal-convert: /dev/full: cannot be written: No space left on device\n"},
      {"model file into a missing folder", "--save-map notes.txt -o missing/x.vynx",
       "bryndal-convert: missing/x.vynx: cannot be written: No such file or directory\n"},
      {"picture folder, model file a folder", "--save-map maps -o out",
       "bryndal-convert: out: cannot be written: Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = "cd " + quoted(dir_.string()) + " && " + BRYNDAL_HOST +
                                " m.tflite " + c.arguments + " >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
    EXPECT_EQ(read_text(path("stderr.txt")), c.line);
    EXPECT_EQ(read_text(path("notes.txt")), "my notes");
    EXPECT_EQ(read_text(path("maps/mem_map.png")), "the old picture");
    EXPECT_EQ(entries(path("maps")), std::vector<std::string>{"mem_map.png"});
    EXPECT_EQ(entries(path("out")), std::vector<std::string>{});
    expect_inputs_unchanged();
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"c.npy", "ir.npy", "ir.pb", "m.tflite",
                                                       "maps", "notes.txt", "out"}));
  }
  // Written together, both replace what stood there.
  const HostRun written = run(quoted(path("m.tflite").string()) + " --save-map " +
                              quoted(path("maps").string()) + " -o " +
                              quoted(path("out/m.vynx").string()));
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(read_text(path("maps/mem_map.png")).starts_with("\x89PNG"));
  EXPECT_EQ(entries(path("out")), std::vector<std::string>{"m.vynx"});
}

TEST_F(InputsInTheFolder, AnOutputNamingAFileReadIsRefusedBeforeAnythingIsWritten) {
  fs::create_symlink("m.tflite", path("link.vynx"));
  fs::create_hard_link(path("m.tflite"), path("hard.vynx"));
  struct Case {
    std::string arguments;
    std::string line;
  };
  const Case cases[] = {
      {"m.tflite -o m.tflite",
       "-o m.tflite and the model m.tflite are the same file; nothing is written"},
      {"m.tflite -o ./link.vynx",
       "-o ./link.vynx and the model m.tflite are the same file; nothing is written"},
      {"./m.tflite -o hard.vynx",
       "-o hard.vynx and the model ./m.tflite are the same file; nothing is written"},
      {"m.tflite -o x.vynx --save-map link.vynx",
       "--save-map link.vynx and the model m.tflite are the same file; nothing is written"},
      {"m.tflite -o missing/x.vynx --save-map m.tflite",
       "--save-map m.tflite and the model m.tflite are the same file; nothing is written"},
      {"ir -o ir.npy", "-o ir.npy and the model's weights ir.npy are the same file; nothing is "
                       "written"},
      {"ir -o x.vynx --save-map ir.pb",
       "--save-map ir.pb and the model's graph ir.pb are the same file; nothing is written"},
      {"- -o m.tflite <m.tflite",
       "-o m.tflite and the model on standard input are the same file; nothing is written"},
      {"m.tflite -o x.vynx --save-map ./x.vynx",
       "--save-map ./x.vynx and -o x.vynx are the same file; nothing is written"},
      {"m.tflite -o x.vynx --ext-constant c=c.npy --save-map c.npy",
       "--save-map c.npy and the constant file c.npy are the same file; nothing is written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string command = "cd " + quoted(dir_.string()) + " && " + BRYNDAL_HOST + " " +
                                c.arguments + " >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
    EXPECT_EQ(read_text(path("stderr.txt")), "bryndal-convert: " + c.line + "\n");
    EXPECT_EQ(read_text(path("stdout.txt")), "");
    expect_inputs_unchanged();
    EXPECT_TRUE(fs::is_symlink(path("link.vynx")));
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"c.npy", "hard.vynx", "ir.npy", "ir.pb",
                                                       "link.vynx", "m.tflite"}));
  }
  // Devices take both outputs, and a file that only looks alike is no input.
  const HostRun to_null = run(quoted(path("m.tflite").string()) +
                              " -o /dev/null --save-map /dev/null");
  EXPECT_EQ(to_null.status, 0) << to_null.err;
  fs::copy_file(path("m.tflite"), path("copy.tflite"));
  const HostRun over_copy = run(quoted(path("m.tflite").string()) + " -o " +
                                quoted(path("copy.tflite").string()));
  EXPECT_EQ(over_copy.status, 0) << over_copy.err;
}

// A link that leads to nothing yet names the file it would make: two
// outputs that would make one file are refused, whichever is the link.
TEST_F(InputsInTheFolder, AnAliasThroughALinkToNothingIsRefused) {
  fs::create_directories(path("real"));
  fs::create_symlink("real/x.vynx", path("dl"));
  fs::create_symlink("real/x.vynx", path("dl2"));
  fs::create_symlink("../real/x.vynx", path("real/up"));
  const char* const cases[][2] = {
      {"dl", "real/x.vynx"}, {"real/x.vynx", "dl"}, {"dl", "dl2"}, {"dl", "real/up"}};
  for (const auto& [model_file, picture] : cases) {
    SCOPED_TRACE(std::string(model_file) + " and " + picture);
    const HostRun result = run_command("cd " + quoted(dir_.string()) + " && " + BRYNDAL_HOST +
                                       " m.tflite -o " + model_file + " --save-map " + picture +
                                       " >stdout.txt 2>stderr.txt");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "bryndal-convert: --save-map " + std::string(picture) + " and -o " +
                              model_file + " are the same file; nothing is written\n");
    EXPECT_EQ(entries(path("real")), std::vector<std::string>{"up"});
  }
}

// Through a file system in user space (a view of another folder), device
// and inode numbers tell nothing: two files whose open files show the same
// size and time, or two places of one name where neither file is there
// yet, are one. A test cannot mount one, so the fault library makes statfs
// report one for the folder "view", which holds copies as a view would.
TEST_F(InputsInTheFolder, AnAliasInUserSpaceIsRefusedWhenInDoubt) {
  fs::create_directories(path("view"));
  ASSERT_EQ(std::system(("cp -p " + quoted(path("m.tflite").string()) + " " +
                         quoted(path("view/m.tflite").string()))
                            .c_str()),
            0);
  struct Case {
    const char* arguments;
    const char* line;  // empty: written
  };
  const Case cases[] = {
      {"view/m.tflite -o m.tflite",
       "-o m.tflite and the model view/m.tflite are the same file; nothing is written"},
      {"m.tflite -o view/m.tflite",
       "-o view/m.tflite and the model m.tflite are the same file; nothing is written"},
      {"m.tflite -o view/x.vynx --save-map x.vynx",
       "--save-map x.vynx and -o view/x.vynx are the same file; nothing is written"},
      {"m.tflite -o view/y.vynx --save-map x.vynx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const HostRun result = run_command(
        "cd " + quoted(dir_.string()) + " && BRYNDAL_FS_FAULTS=statfs:view:FUSE LD_PRELOAD=" +
        quoted(BRYNDAL_FS_FAULTS) + " " + BRYNDAL_HOST + " " + c.arguments +
        " >stdout.txt 2>stderr.txt");
    if (*c.line == '\0') {
      EXPECT_EQ(result.status, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "bryndal-convert: " + std::string(c.line) + "\n");
    expect_inputs_unchanged();
    EXPECT_EQ(entries(path("view")), std::vector<std::string>{"m.tflite"});
  }
}

// Each signal whose default ends the process, sent while the model file
// waits whole beside its place (the picture goes to a FIFO that nobody
// reads yet): nothing stays.
class EndingSignal : public FailureLeaves, public testing::WithParamInterface<int> {};

TEST_P(EndingSignal, TakesAwayTheWaitingModelFile) {
  const int signal_number = GetParam();
  const fs::path out = path("out");
  const NoCoreFiles no_core;
  const int null = ::open("/dev/null", O_WRONLY);

  fs::create_directories(out);
  ASSERT_EQ(::mkfifo(path("map.fifo").c_str(), 0644), 0);
  const pid_t waiting = spawn_host(
      {kModel, "-o", (out / "m.vynx").string(), "--save-map", path("map.fifo").string()}, null,
      path("stderr.txt"));
  // The model file waits once it holds its bytes: the first file made in
  // the folder is made empty and removed at once, then made again.
  const auto waits = [&] {
    const std::vector<std::string> names = entries(out);
    std::error_code gone;
    return names.size() == 1 && fs::file_size(out / names[0], gone) > 0 && !gone;
  };
  const auto start = std::chrono::steady_clock::now();
  while (!waits() && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(entries(out).size(), 1u);
  ::kill(waiting, signal_number);
  int status = 0;
  ASSERT_EQ(::waitpid(waiting, &status, 0), waiting);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
  EXPECT_EQ(entries(out), std::vector<std::string>{});
  ::close(null);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::ValuesIn(kEndingSignals),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A limit on the size of a file is a failed write, in one line.
TEST_F(FailureLeaves, AFileSizeLimitIsOneLineAndLeavesNothing) {
  const std::string command = "ulimit -f 64 && " + std::string(BRYNDAL_HOST) + " " +
                              quoted(kModel) + " -o " + quoted(path("m.vynx").string()) +
                              " >" + quoted(path("stdout.txt").string()) + " 2>" +
                              quoted(path("stderr.txt").string());
  const int raw = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
  EXPECT_EQ(read_text(path("stderr.txt")),
            "bryndal-convert: " + path("m.vynx").string() +
                ": cannot be written: File too large\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

TEST_F(FailureLeaves, AnOutputNameOfTheLongestLengthIsWritten) {
  for (const std::size_t length : {240u, 241u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 5, 'n') + ".vynx";
    const HostRun result = run(quoted(kModel) + " -o " + quoted(path(name).string()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(entries(dir_), std::vector<std::string>{name});
    fs::remove(path(name));
  }
  // One byte more is the user's own name, too long.
  const std::string name = std::string(256, 'n');
  const HostRun result = run(quoted(kModel) + " -o " + quoted(path(name).string()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bryndal-convert: " + path(name).string() +
                            ": cannot be written: File name too long\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

// A regular file on standard input is measured before it is read, as a
// file named on the command line is: one past the bound is refused at
// once, under a limit of memory far below its size (a sparse file).
TEST_F(FailureLeaves, StandardInputOverTheBoundIsRefusedBeforeItIsRead) {
  constexpr off_t kSize = 2200000000;
  std::ofstream(path("big.tflite")) << "";
  ASSERT_EQ(::truncate(path("big.tflite").c_str(), kSize), 0);
  const HostRun result = run_command(
      "ulimit -v 1000000 && " + std::string(BRYNDAL_HOST) + " - -o " +
      quoted(path("m.vynx").string()) + " <" + quoted(path("big.tflite").string()) + " >" +
      quoted(path("stdout.txt").string()) + " 2>" + quoted(path("stderr.txt").string()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "bryndal-convert: standard input: cannot be read: it holds 2200000000 bytes, more "
            "than a TensorFlow Lite or ONNX model can hold\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"big.tflite"});
}

// The line starts with the output's name once, whatever the failure says,
// and standard output is called so.
TEST_F(FailureLeaves, AFailedOutputIsNamedAtTheStartOfItsLine) {
  const std::string in_folder = "cd " + quoted(dir_.string()) + " && ";
  const std::string faults =
      "BRYNDAL_FS_FAULTS=renameat2:e:EIO LD_PRELOAD=" + quoted(BRYNDAL_FS_FAULTS) + " ";
  const HostRun named = run_command(in_folder + faults + BRYNDAL_HOST + " " + quoted(kModel) +
                                    " -o e >stdout.txt 2>stderr.txt");
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "bryndal-convert: e: cannot be written: Input/output error\n");
  const HostRun picture = run_command(in_folder + BRYNDAL_HOST + " " + quoted(kModel) +
                                      " -o m.vynx --save-map - >/dev/full 2>stderr.txt");
  EXPECT_EQ(picture.status, 1);
  // The conversion's lines go to standard error, which standard output is
  // not; the failure is the last.
  EXPECT_TRUE(picture.err.ends_with(
      "\nbryndal-convert: standard output: the memory map cannot be written: No space left on "
      "device\n"))
      << picture.err;
  EXPECT_EQ(picture.err.find("bryndal-convert:"), picture.err.rfind("bryndal-convert:"));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

TEST_F(FailureLeaves, AnEmptyOutputPathIsNamed) {
  const HostRun to_empty = run(quoted(kModel) + " -o ''");
  EXPECT_EQ(to_empty.status, 1);
  EXPECT_EQ(to_empty.err, "bryndal-convert: -o '': an empty path names no file\n");
  const HostRun map_empty = run(quoted(kModel) + " -o " + quoted(path("m.vynx").string()) +
                                " --save-map ''");
  EXPECT_EQ(map_empty.status, 1);
  EXPECT_EQ(map_empty.err, "bryndal-convert: --save-map '': an empty path names no file\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

// A control character in a path is escaped in the line, as `ls -b` writes
// it: the line stays one line.
TEST_F(FailureLeaves, AControlCharacterInAPathStaysInItsLine) {
  const HostRun missing = run(quoted(path("a\nb\x1b[2J.tflite").string()) + " -o " +
                              quoted(path("m.vynx").string()));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "bryndal-convert: " + path("").string() +
                             "a\\nb\\033[2J.tflite: no such file or directory\n");
  const std::string name = "tab\there\\.vynx";
  const HostRun written = run(quoted(kModel) + " -o " + quoted(path(name).string()));
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_NE(written.out.find("\nWrote " + path("").string() + "tab\\there\\\\.vynx ("),
            std::string::npos)
      << written.out;
  EXPECT_EQ(entries(dir_), std::vector<std::string>{name});
  // A message of the importer that quotes the path is escaped once too.
  const std::string damaged = "c\nd.onnx";
  write_bytes(path(damaged), std::vector<std::uint8_t>(64, 0xff));
  const HostRun refused =
      run(quoted(path(damaged).string()) + " -o " + quoted(path("m.vynx").string()));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find("'" + path("").string() + "c\\nd.onnx': not an ONNX model"),
            std::string::npos)
      << refused.err;
}

// A model in a folder the user may not enter: as root, the host runs under
// the unprivileged user nobody.
TEST_F(FailureLeaves, AFolderThatMayNotBeEnteredIsAPermissionError) {
  fs::create_directories(path("locked"));
  fs::copy_file(kModel, path("locked/m.tflite"));
  fs::create_directories(path("open"));
  fs::permissions(path("open"), fs::perms::all);
  const bool as_root = ::geteuid() == 0;
  fs::permissions(path("locked"), as_root ? fs::perms::owner_all : fs::perms::none);
  const std::string model = path("locked/m.tflite").string();
  const std::string output = path("open/m.vynx").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = ::open(path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    constexpr uid_t kNobody = 65534;
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                    ::setuid(kNobody) != 0))
      ::_exit(126);
    ::execl(BRYNDAL_HOST, BRYNDAL_HOST, model.c_str(), "-o", output.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  fs::permissions(path("locked"), fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 126)
    GTEST_SKIP() << "the host cannot be run as an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_text(path("stderr.txt")),
            "bryndal-convert: " + model + ": cannot be read: Permission denied\n");
  EXPECT_EQ(entries(path("open")), std::vector<std::string>{});
}

}  // namespace what_a_failure_leaves
}  // namespace bryndal::host_test
