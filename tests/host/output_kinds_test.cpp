// Every kind of path the host writes to or reads from: devices, FIFOs, links
// and standard output are written into, never replaced; a signal or a closed
// pipe leaves nothing but a whole model file; archives are bounded and never
// replace what was there; an endless model is refused in one line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace {

using HostOutputKinds = HostTest;

const std::string kModel = data_path("person_detect.tflite");

// A ustar header for one regular file member that claims `size` bytes.
std::string tar_header(const std::string& name, std::uint64_t size) {
  std::string header(512, '\0');
  std::memcpy(header.data(), name.data(), name.size());
  std::snprintf(header.data() + 100, 8, "%07o", 0644);
  std::snprintf(header.data() + 108, 8, "%07o", 0);
  std::snprintf(header.data() + 116, 8, "%07o", 0);
  std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(header.data() + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header.data() + 257, "ustar", 6);
  std::memcpy(header.data() + 263, "00", 2);
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char byte : header) sum += byte;
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  return header;
}

std::string tar_file(const std::string& name, const std::string& content) {
  std::string archive = tar_header(name, content.size()) + content;
  archive.resize((archive.size() + 511) / 512 * 512, '\0');
  return archive + std::string(1024, '\0');
}

class OutputKinds : public HostOutputKinds {
 protected:
  void SetUp() override {
    HostOutputKinds::SetUp();
    const HostRun reference = run(quoted(kModel) + " -o " + quoted(path("ref.vynx").string()));
    ASSERT_EQ(reference.status, 0) << reference.err;
    reference_ = read_text(path("ref.vynx"));
    ASSERT_FALSE(reference_.empty());
    fs::remove(path("ref.vynx"));
  }

  std::string reference_;
};

TEST_F(OutputKinds, ACharacterDeviceIsWrittenIntoAndStays) {
  // The kernel's null and full devices, made afresh in the scratch folder.
  if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "mknod is not permitted here: " << std::strerror(errno);
  const HostRun to_null = run(quoted(kModel) + " -o " + quoted(path("null").string()));
  EXPECT_EQ(to_null.status, 0) << to_null.err;
  const HostRun to_full = run(quoted(kModel) + " -o " + quoted(path("full").string()));
  EXPECT_EQ(to_full.status, 1);
  EXPECT_EQ(lines(to_full.err), 1u) << to_full.err;
  EXPECT_NE(to_full.err.find("full: cannot be written: No space left on device"),
            std::string::npos)
      << to_full.err;
  for (const auto& [name, minor] : {std::pair{"null", 3u}, std::pair{"full", 7u}}) {
    struct stat info {};
    ASSERT_EQ(::lstat(path(name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << name;
    EXPECT_EQ(::minor(info.st_rdev), minor) << name;
  }
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"full", "null"}));
}

TEST_F(OutputKinds, AFifoIsWrittenIntoAndStays) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] {
    const int fd = ::open(path("pipe").c_str(), O_RDONLY);
    received = read_all(fd);
    ::close(fd);
  });
  const HostRun result = run(quoted(kModel) + " -o " + quoted(path("pipe").string()));
  reader.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(received == reference_) << received.size() << " bytes";
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path("pipe"))));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"pipe"});
}

TEST_F(OutputKinds, ASocketIsWrittenIntoAndStays) {
  // A listening socket at a path, and standard output as one end of a pair.
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string where = path("socket").string();
  ASSERT_LT(where.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  std::string received;
  std::thread reader([&] {
    const int peer = ::accept(server, nullptr, nullptr);
    received = read_all(peer);
    ::close(peer);
  });
  const HostRun to_path = run(quoted(kModel) + " -o " + quoted(where));
  reader.join();
  ::close(server);
  EXPECT_EQ(to_path.status, 0) << to_path.err;
  EXPECT_TRUE(received == reference_) << received.size() << " bytes";
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(where)));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const pid_t pid = spawn_host({kModel, "-o", "/dev/stdout"}, pair[1], path("stderr.txt"));
  ::close(pair[1]);
  const std::string piped = read_all(pair[0]);
  ::close(pair[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(path("stderr.txt"));
  EXPECT_TRUE(piped == reference_) << piped.size() << " bytes";
}

TEST_F(OutputKinds, ALinkStaysALinkAndItsFileIsReplaced) {
  fs::create_directories(path("real"));
  write_bytes(path("real/model.vynx"), {1, 2, 3});
  fs::create_symlink("real/model.vynx", path("link.vynx"));
  // A chain of links, and a link to a file not there yet.
  fs::create_symlink("link.vynx", path("chain.vynx"));
  fs::create_symlink("real/new.vynx", path("dangling.vynx"));
  for (const char* link : {"link.vynx", "chain.vynx", "dangling.vynx"}) {
    SCOPED_TRACE(link);
    const HostRun result = run(quoted(kModel) + " -o " + quoted(path(link).string()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(path(link)));
    EXPECT_TRUE(read_text(path(link)) == reference_);
  }
  EXPECT_EQ(fs::read_symlink(path("link.vynx")), "real/model.vynx");
  EXPECT_TRUE(read_text(path("real/new.vynx")) == reference_);
  EXPECT_EQ(entries(path("real")), (std::vector<std::string>{"model.vynx", "new.vynx"}));
}

// A file deleted while a process holds it open, named through the
// descriptor: the open file gets the model, as a device would, and no file
// is made at the name /proc shows for it ("NAME (deleted)").
TEST_F(OutputKinds, ADeletedFileBehindADescriptorIsWrittenThroughIt) {
  for (const char* output : {"/dev/fd/7", "/proc/self/fd/7"}) {
    SCOPED_TRACE(output);
    std::ofstream(path("held.vynx")) << std::string(1000000, 'o');
    const HostRun result = run_command(
        "cd " + quoted(dir_.string()) + " && exec 7<>held.vynx && rm held.vynx && { " +
        BRYNDAL_HOST + " " + quoted(kModel) + " -o " + output +
        " >stdout.txt 2>stderr.txt; status=$?; cat <&7 >got.vynx; exit $status; }");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_text(path("got.vynx")) == reference_);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"got.vynx"});
    fs::remove(path("got.vynx"));
  }
}

// In a pipe, "-" and /dev/stdout carry the model file alone; every line goes
// to standard error.
TEST_F(OutputKinds, StandardOutputInAPipeCarriesOnlyTheModelFile) {
  for (const char* output : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(output);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t pid = spawn_host({kModel, "-o", output, "--summary"}, ends[1], path("stderr.txt"));
    ::close(ends[1]);
    const std::string piped = read_all(ends[0]);
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = read_text(path("stderr.txt"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_TRUE(piped == reference_) << piped.size() << " bytes on standard output";
    EXPECT_NE(err.find("Current Blocks:"), std::string::npos) << err;
    EXPECT_NE(err.find("Graph: "), std::string::npos) << err;
    const std::string wrote = std::string("Wrote ") + (output == std::string("-") ? "standard output" : output);
    EXPECT_NE(err.find(wrote), std::string::npos) << err;
  }
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

TEST_F(OutputKinds, TheMemoryMapFollowsTheSameRules) {
  ASSERT_EQ(::mkfifo(path("map.fifo").c_str(), 0644), 0);
  std::string picture;
  std::thread reader([&] {
    const int fd = ::open(path("map.fifo").c_str(), O_RDONLY);
    picture = read_all(fd);
    ::close(fd);
  });
  const HostRun to_fifo = run(quoted(kModel) + " -o " + quoted(path("m.vynx").string()) +
                              " --save-map " + quoted(path("map.fifo").string()));
  reader.join();
  EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
  EXPECT_TRUE(picture.starts_with("\x89PNG")) << picture.size() << " bytes";
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path("map.fifo"))));

  // On standard output, the lines move to standard error.
  const HostRun to_out = run(quoted(kModel) + " -o " + quoted(path("m.vynx").string()) +
                             " --save-map -");
  EXPECT_EQ(to_out.status, 0) << to_out.err;
  EXPECT_TRUE(to_out.out == picture) << to_out.out.size() << " bytes";
  EXPECT_NE(to_out.err.find("Saving Map..."), std::string::npos) << to_out.err;

  // Both on standard output would mix them.
  const HostRun both = run(quoted(kModel) + " -o - --save-map -");
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "bryndal-convert: --save-map: standard output already takes the model file "
                      "(-o)\n");

  fs::create_symlink("map.png", path("map.link"));
  const HostRun to_link = run(quoted(kModel) + " -o " + quoted(path("m.vynx").string()) +
                              " --save-map " + quoted(path("map.link").string()));
  EXPECT_EQ(to_link.status, 0) << to_link.err;
  EXPECT_TRUE(fs::is_symlink(path("map.link")));
  EXPECT_TRUE(read_text(path("map.png")) == picture);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"m.vynx", "map.fifo", "map.link", "map.png"}));
}

TEST_F(OutputKinds, AClosedStandardOutputIsOneLine) {
  for (const char* output : {"-", "file"}) {
    SCOPED_TRACE(output);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const std::string target = output == std::string("-") ? "-" : path("m.vynx").string();
    const pid_t pid = spawn_host({kModel, "-o", target}, ends[1], path("stderr.txt"));
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = read_text(path("stderr.txt"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << err;
    // With "-" the conversion's lines are on standard error too; the error
    // is one line, the last.
    const std::size_t last = err.rfind('\n', err.size() - 2) + 1;
    EXPECT_EQ(err.find("bryndal-convert:"), last) << err;
    EXPECT_NE(err.find("standard output: cannot be written", last), std::string::npos) << err;
  }
  // Its lines were lost before the file was written, so nothing was.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

// Each signal that ends the process, at many points of a conversion: at
// most a whole model file stays, beside the picture that belongs to it.
TEST_F(OutputKinds, ASignalLeavesNothingButAWholeModelFile) {
  const fs::path out = path("out");
  fs::create_directories(out);
  const NoCoreFiles no_core;
  int stopped = 0;
  int finished = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const int signal_number = kEndingSignals[round % std::size(kEndingSignals)];
    const pid_t pid = spawn_host({kModel, "-o", (out / "m.vynx").string(), "--save-map",
                                  (out / "map.png").string()},
                                 -1, path("stderr.txt"));
    std::this_thread::sleep_for(std::chrono::microseconds(round * 2500));
    ::kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal_number);
      ++stopped;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(path("stderr.txt"));
      ++finished;
    }
    const std::vector<std::string> left = entries(out);
    if (fs::exists(out / "m.vynx")) {
      EXPECT_TRUE(read_text(out / "m.vynx") == reference_);
      // A signal just as the file was renamed may still take the picture.
      if (left.size() != 1) {
        EXPECT_EQ(left, (std::vector<std::string>{"m.vynx", "map.png"}));
      }
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
    fs::remove_all(out);
    fs::create_directories(out);
  }
  EXPECT_GT(stopped, 0);
}

// An archive extracted while the signal comes: nothing of it stays, for
// each signal that ends the process.
TEST_F(OutputKinds, ASignalDuringAnExtractionLeavesOnlyTheArchive) {
  const std::string member(std::size_t{48} << 20, 'x');
  std::ofstream(path("m.tar"), std::ios::binary) << tar_file("saved_model.pb", member);
  const NoCoreFiles no_core;
  int stopped = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int signal_number = kEndingSignals[round % std::size(kEndingSignals)];
    const pid_t pid = spawn_host({path("m.tar").string(), "-o", path("m.vynx").string()}, -1,
                                 path("stderr.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 8));
    ::kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++stopped;
    // Stopped or refused (the SavedModel converter is not part of this
    // system), the extraction is gone.
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"m.tar"});
  }
  EXPECT_GT(stopped, 0);
}

TEST_F(OutputKinds, AnArchiveOfAHugeMemberIsRefusedAndLeavesNothing) {
  // 2 KB of archive whose member claims 5 GiB.
  std::ofstream(path("big.tar"), std::ios::binary)
      << tar_header("saved_model.pb", std::uint64_t{5} << 30) + std::string(1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  const HostRun result = run(quoted(path("big.tar").string()) + " -o " +
                             quoted(path("m.vynx").string()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find("tar archive " + path("big.tar").string() +
                            ": its members hold more than 4294967296 bytes"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"big.tar"});
}

TEST_F(OutputKinds, AnArchiveNeverReplacesWhatWasThere) {
  fs::create_directories(path("m/variables"));
  std::ofstream(path("m/saved_model.pb")) << "mine";
  std::string archive = tar_file("variables/new.index", "new");
  archive.resize(archive.size() - 1024);  // the end blocks follow the last member
  archive += tar_file("saved_model.pb", "theirs");
  std::ofstream(path("m.tar"), std::ios::binary) << archive;
  const HostRun result =
      run(quoted(path("m.tar").string()) + " -o " + quoted(path("m.vynx").string()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find("member 'saved_model.pb' would replace " +
                            path("m/saved_model.pb").string() +
                            ", which was there before the extraction"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(read_text(path("m/saved_model.pb")), "mine");
  EXPECT_EQ(entries(path("m")), (std::vector<std::string>{"saved_model.pb", "variables"}));
  EXPECT_EQ(entries(path("m/variables")), std::vector<std::string>{});
}

TEST_F(OutputKinds, AnArchiveOfARefusedConversionLeavesNothing) {
  std::ofstream(path("m.tar"), std::ios::binary) << tar_file("saved_model.pb", "graph");
  const HostRun result =
      run(quoted(path("m.tar").string()) + " -o " + quoted(path("m.vynx").string()));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("EXTRACTING TAR FILE TO -> " + path("m").string()), std::string::npos);
  EXPECT_EQ(lines(result.err), 1u) << result.err;
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"m.tar"});
}

// A model that is no regular file is read as standard input is.
TEST_F(OutputKinds, AModelInAFifoConvertsAsItsFileDoes) {
  ASSERT_EQ(::mkfifo(path("model").c_str(), 0644), 0);
  std::thread writer([&] {
    const std::string bytes = read_text(kModel);
    std::ofstream(path("model"), std::ios::binary) << bytes;
  });
  const HostRun result = run(quoted(path("model").string()) + " --name person_detect -o " +
                             quoted(path("m.vynx").string()));
  writer.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_text(path("m.vynx")) == reference_);
}

// /dev/zero never ends: the read stops at a bound (here the memory a limit
// on the address space leaves) and says so in one line of its own words.
TEST_F(OutputKinds, ALinkToDevZeroIsRefusedInOneLine) {
  fs::create_symlink("/dev/zero", path("zero.tflite"));
  const auto start = std::chrono::steady_clock::now();
  const int raw = std::system(("ulimit -v 400000 && " + std::string(BRYNDAL_HOST) + " " +
                               quoted(path("zero.tflite").string()) + " -o " +
                               quoted(path("m.vynx").string()) + " >/dev/null 2>" +
                               quoted(path("stderr.txt").string()))
                                  .c_str());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string err = read_text(path("stderr.txt"));
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << err;
  EXPECT_EQ(lines(err), 1u) << err;
  EXPECT_NE(err.find(path("zero.tflite").string() + ": cannot be read: no memory for a buffer of "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("bad_alloc"), std::string::npos) << err;
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"zero.tflite"});
}

}  // namespace
}  // namespace bryndal::host_test
