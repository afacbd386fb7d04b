#pragma once

// Runs the command-line host as a user would, in a scratch directory of its
// own, and reads back what it wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "kit/vyn_reader.h"

extern char** environ;

namespace bryndal::host_test {

namespace fs = std::filesystem;

inline std::string data_path(const std::string& name) {
  return std::string(BRYNDAL_TEST_DATA) + "/" + name;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Single quotes for the shell.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The smallest SVM parameter directory: K = 2, L = 1, D = `features`, all
// zeros.
inline void write_svm_directory(const fs::path& directory, std::size_t features = 1) {
  fs::create_directories(directory);
  std::ofstream(directory / "kld.json")
      << R"({"K": 2, "L": 1, "D": )" << features << "}";
  const auto zeros = [&](const char* file, std::size_t count) {
    std::ofstream(directory / file, std::ios::binary) << std::string(count * 4, '\0');
  };
  for (const char* file : {"alpha.bin", "a.bin", "b.bin", "rho.bin"}) zeros(file, 1);
  zeros("sv.bin", features);
  for (const char* file : {"nsv.bin", "label.bin"}) zeros(file, 2);
}

// Every entry of the directory but the runs' captured output.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("std")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The host started with its standard output on `out_fd`, its standard
// error in `err_path` and no standard input.
inline pid_t spawn_host(const std::vector<std::string>& arguments, int out_fd,
                        const fs::path& err_path) {
  std::vector<std::string> words{BRYNDAL_HOST};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, BRYNDAL_HOST, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline std::string read_all(int fd) {
  std::string text;
  std::array<char, 65536> buffer;
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}

// The signals whose default action ends the process, that a user, a
// terminal or a limit may send during a conversion.
inline constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,  SIGUSR1,
                                         SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

// No core file while it lives, so that a signal whose default action writes
// one leaves the folders as the conversion found them.
class NoCoreFiles {
 public:
  NoCoreFiles() {
    ::getrlimit(RLIMIT_CORE, &before_);
    const struct rlimit none {0, before_.rlim_max};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { ::setrlimit(RLIMIT_CORE, &before_); }
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  struct rlimit before_ {};
};

// An ACL as the kernel stores it in "system.posix_acl_access" or
// "system.posix_acl_default": the header, then one entry per tag (0x01 the
// owner, 0x02 a user, 0x04 the group, 0x10 the mask, 0x20 others), in the
// order of their tags.
inline const std::string kAclHeader("\x02\0\0\0", 4);
inline std::string acl_entry(std::uint16_t tag, std::uint16_t permissions,
                             std::uint32_t id = 0xffffffff) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &tag, 2);
  std::memcpy(bytes.data() + 2, &permissions, 2);
  std::memcpy(bytes.data() + 4, &id, 4);
  return bytes;
}

// The value of an extended attribute; empty where there is none.
inline std::string attribute(const fs::path& file, const char* name) {
  std::string value(256, '\0');
  const ssize_t size = ::getxattr(file.c_str(), name, value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return value;
}

struct HostRun {
  int status = -1;  // the exit status, -1 when the host did not exit normally
  std::string out;
  std::string err;
};

// A scratch directory per test, removed afterwards.
class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("bryndal-host-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
            info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // `arguments` are put on the command line as they stand (quote what needs
  // it); `input` names a file fed to standard input.
  HostRun run(const std::string& arguments, const std::string& input = "/dev/null") const {
    const std::string command = std::string(BRYNDAL_HOST) + " " + arguments + " <" +
                                quoted(input) + " >" + quoted(path("stdout.txt").string()) +
                                " 2>" + quoted(path("stderr.txt").string());
    return run_command(command);
  }

  // Runs a shell command line that sends its standard output and error to
  // stdout.txt and stderr.txt of the scratch folder, and reads them back.
  HostRun run_command(const std::string& command) const {
    const int raw = std::system(command.c_str());
    HostRun result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_text(path("stdout.txt"));
    result.err = read_text(path("stderr.txt"));
    return result;
  }

  // Converts `model` with `options` to `out_name` and reads the file back;
  // a failed conversion or an unreadable file fails the test.
  testkit::VynFile convert(const std::string& model, const std::string& options,
                           const std::string& out_name = "model.vynx") const {
    const HostRun result =
        run(quoted(model) + " -o " + quoted(path(out_name).string()) + " " + options);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string text = read_text(path(out_name));
    testkit::VynFile file(std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_TRUE(file.ok()) << file.problem();
    return file;
  }

  // The shell words that run what follows in the scratch folder as the
  // unprivileged user 65534, who finds there a folder "shared" of `mode`
  // holding a copy of `model` ("m.tflite"); empty, with `why` set, where
  // that cannot be done here.
  std::string as_other_user(const std::string& model, mode_t mode, std::string& why) const {
    if (::geteuid() != 0) why = "needs root to run the converter as another user";
    if (why.empty() && std::system("setpriv --help >/dev/null 2>&1") != 0) why = "no setpriv here";
    if (!why.empty()) return {};
    fs::create_directories(path("shared"));
    ::chmod(path("shared").c_str(), mode);
    fs::copy_file(model, path("shared/m.tflite"), fs::copy_options::overwrite_existing);
    const std::string words = "cd " + quoted(dir_.string()) +
                              " && setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // The host itself that user can run only where no folder above the
    // build keeps it out (a checkout in root's home does).
    if (std::system((words + BRYNDAL_HOST + " --help >/dev/null 2>&1").c_str()) != 0) {
      why = std::string("another user cannot run ") + BRYNDAL_HOST + " here";
      return {};
    }
    return words;
  }

  fs::path dir_;
};

}  // namespace bryndal::host_test
