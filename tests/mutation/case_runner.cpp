// The child: limits, a conversion as the host runs it, and one result
// message up a pipe. The parent: time and memory watch, and the judgement.

#include "mutation/case_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "mutation/written_graph.h"
#include "schema/vynx_generated.h"

#if defined(__SANITIZE_ADDRESS__)
// Converts model files in a forked worker and turns what comes back into a verdict. Worker::start
// forks a child if none is alive and sends it two lines; run_worker converts and answers with a
// length and a record whose first letter tells the kind of result. The caller repeats poll_case
// until it returns true, then calls finish, which decodes the record or reaps the dead child and
// reads its error file. This switch picks the memory bound: at 0 the child limits its own address
// space, at 1 the parent watches resident size.
#define BRYNDAL_MUTATION_ASAN 1
#else
#define BRYNDAL_MUTATION_ASAN 0
#endif

namespace bryndal::mutation {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutputName = "model.vynx";

// Fields are counted from 0 in pages, 0 being the total size and 1 the resident size, and the
// result is in bytes. If the process is gone and the file cannot be opened, the result is 0, which
// trips no bound.
std::size_t statm_field(pid_t pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::size_t value = 0;
  for (int i = 0; i <= field && in >> value; ++i) {
  }
  return value * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A pipe may accept fewer bytes than offered, hence the loop. An error ends it quietly; the reader
// then sees an incomplete message.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written <= 0 && errno != EINTR) return;
    if (written > 0) done += static_cast<std::size_t>(written);
  }
}

// Soft and hard limit are set together, so an unprivileged process cannot raise the bound again.
void set_limit(int resource, rlim_t value) {
  rlimit limit{value, value};
  setrlimit(resource, &limit);
}

// What the host does after parsing its options; the bytes it wrote.
std::vector<std::uint8_t> convert_as_host(const std::string& model, const std::string& output) {
  BryndalOptimizer driver(model, OptimizerOptions{});
  BryndalExporter exporter(driver, fs::path(model).stem().string(), ExporterOptions{});
  const std::vector<std::uint8_t> bytes = exporter.run();
  // Written beside the target and renamed at the end, so the final name never refers to a
  // half-written file.
  const std::string temporary = output + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because buffered bytes may only fail to reach the disk at this
    // point.
    out.close();
    if (!out) {
      // Without this the leftover would be reported by stray_files as a file left after a failure.
      std::remove(temporary.c_str());
      throw Error(ErrorKind::io, "cannot be written", output);
    }
  }
  fs::rename(temporary, output);
  return bytes;
}

// The first letter is a contract with Worker::finish: C converted, S a graph problem, E the
// converter's own error, M memory, U any other exception. The two memory handlers must stand
// before the one for std::exception, their base class, or their cases would come back as U. A
// length_error counts as memory because a container was asked for more than it can ever hold.
std::string converted_case(const std::string& model, const std::string& output,
                           bool written_graph_check) {
  try {
    const std::vector<std::uint8_t> bytes = convert_as_host(model, output);
    if (written_graph_check) {
      const std::string problem = written_graph_problem(bytes);
      if (!problem.empty()) return "S" + problem;
    }
    return "C";
  } catch (const Error& error) {
    return std::string("E") + error.what();
  } catch (const std::bad_alloc& error) {
    return std::string("M") + error.what();
  } catch (const std::length_error& error) {
    return std::string("M") + error.what();
  } catch (const std::exception& error) {
    return std::string("U") + typeid(error).name() + ": " + error.what();
  } catch (...) {
    return "Uan exception of no standard type";
  }
}

// Counts CPU time, user and system, and fires once since the interval stays zero; 2.5 becomes 2 s
// and 500000 us, and 0 disarms it. A timer can be set anew for each case, whereas RLIMIT_CPU would
// add up over the worker's whole life.
void set_cpu_timer(double seconds) {
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(seconds);
  timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
  setitimer(ITIMER_PROF, &timer, nullptr);
}

// The worker: one case per two command lines (model, output folder), one
// length-prefixed result each. SIGPROF, left at its default, ends a case
// that uses too much CPU time.
[[noreturn]] void run_worker(const Limits& limits, const std::string& stderr_path, int command_fd,
                             int result_fd) {
  const int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, STDOUT_FILENO);
  // The parent reads this same path in finish to learn why a worker died.
  const int error_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (error_fd >= 0) dup2(error_fd, STDERR_FILENO);
  set_limit(RLIMIT_CORE, 0);
  // The allowance comes on top of what the process already maps, measured once before the first
  // case. A memory_mb of 1024 adds 1073741824 bytes.
  if (!BRYNDAL_MUTATION_ASAN)
    set_limit(RLIMIT_AS, statm_field(getpid(), 0) + (limits.memory_mb << 20));
  FILE* commands = fdopen(command_fd, "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  for (;;) {
    std::string lines[2];
    for (auto& text : lines) {
      const ssize_t got = getline(&line, &capacity, commands);
      // End of input means the parent closed its end of the pipe. _exit skips the exit handlers
      // and stdio buffers inherited through the fork.
      if (got <= 0) _exit(0);
      text.assign(line, static_cast<std::size_t>(got) - (line[got - 1] == '\n' ? 1 : 0));
    }
    // Keeps the error file to the current case. Truncating does not move the file offset, so
    // without the seek the next write would land at the old position and leave a gap of zero
    // bytes.
    if (ftruncate(STDERR_FILENO, 0) == 0) lseek(STDERR_FILENO, 0, SEEK_SET);
    set_cpu_timer(limits.cpu_seconds);
    const std::string result =
        converted_case(lines[0], lines[1] + "/" + kOutputName, limits.written_graph_check);
    // Disarmed before the reply, so what is left of this case's time cannot end the worker between
    // cases.
    set_cpu_timer(0);
    std::fflush(nullptr);
    // In native byte order, as both ends run on one machine. A plain success is 5 bytes: the
    // length 1 and the letter C.
    const auto length = static_cast<std::uint32_t>(result.size());
    write_all(result_fd, std::string(reinterpret_cast<const char*>(&length), sizeof length) + result);
  }
}

// Loads the whole file and keeps its end: of 5000 bytes with a size of 3000, the first 2000 are
// dropped. A missing file gives an empty string.
std::string tail_of_file(const std::string& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.size() > size ? text.substr(text.size() - size) : text;
}

// Anything but the model file, after a failure or a success.
std::string stray_files(const std::string& output_dir, bool model_expected) {
  std::string stray;
  std::error_code error;
  // With the error code, a folder that cannot be opened yields no entries instead of an exception.
  for (const auto& entry : fs::directory_iterator(output_dir, error)) {
    const std::string name = entry.path().filename().string();
    // After a failure no file is expected, so even the model file is listed as stray.
    if (model_expected && name == kOutputName) continue;
    stray += (stray.empty() ? "" : ", ") + name;
  }
  return stray;
}

// Returns an empty string when the file passes. Verification has to come before GetModel, which
// only casts the bytes and would follow bad offsets unchecked.
std::string check_model_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "no model file was written";
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!vynx::ModelBufferHasIdentifier(bytes.data()) || !vynx::VerifyModelBuffer(verifier))
    return "the model file does not verify";
  const vynx::Model& model = *vynx::GetModel(bytes.data());
  if (!model.layers() || model.layers()->size() == 0) return "the model file has no layers";
  if (!model.outputs() || model.outputs()->size() == 0) return "the model file has no outputs";
  // Outputs are layer indices, so with 3 layers 0 to 2 are valid and 3 is not.
  for (const auto index : *model.outputs())
    if (index >= model.layers()->size()) return "an output names no layer";
  return {};
}

}  // namespace

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::converted: return "converted";
    case Verdict::refused: return "refused";
    case Verdict::crash: return "crash";
    case Verdict::hang: return "hang";
    case Verdict::memory: return "memory";
    case Verdict::bad_shape: return "bad shape";
    case Verdict::unclear_error: return "unclear error";
    case Verdict::bad_output: return "bad output";
  }
  return "?";
}

std::string refused_allocation(const std::string& errors) {
  // The sanitizer's wordings of a refused operator new, in its versions:
  // "allocator is out of memory trying to allocate 0x... bytes" (after
  // "WARNING: AddressSanitizer failed to allocate 0x... bytes"), "out of
  // memory: allocator is trying to allocate 0x... bytes", and the report of
  // a size beyond its bound (max_allocation_size_mb).
  static const char* const kReports[] = {"out of memory trying to allocate ",
                                         "allocator is trying to allocate ",
                                         "requested allocation size ",
                                         "AddressSanitizer failed to allocate "};
  // The list order decides, not the position in the text: the first wording found anywhere
  // supplies the size.
  for (const char* report : kReports) {
    const std::size_t at = errors.find(report);
    if (at == std::string::npos) continue;
    const std::size_t start = at + std::strlen(report);
    // Base 0 takes both hexadecimal and decimal, so 0x40000000 is reported as 1073741824.
    const unsigned long long bytes = std::strtoull(errors.c_str() + start, nullptr, 0);
    return "memory limit: an allocation of " + std::to_string(bytes) + " bytes was refused";
  }
  if (errors.find("std::bad_alloc") != std::string::npos)
    return "memory limit: an allocation was refused (std::bad_alloc)";
  return {};
}

// The monotonic clock does not jump when the system time is set, so differences are usable as
// timeouts.
double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Worker::Worker(const Limits& limits, std::string stderr_path)
    : limits_(limits), stderr_path_(std::move(stderr_path)) {}

Worker::~Worker() {
  if (command_fd_ >= 0) close(command_fd_);
  if (result_fd_ >= 0) close(result_fd_);
  // The test matters beyond tidiness: kill with a pid of -1 signals every process the user may
  // signal. The wait removes the zombie.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Worker::spawn() {
  int commands[2];
  int results[2];
  if (pipe(commands) != 0 || pipe(results) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered here would be copied into the child and written a second time by its own
  // flush.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(commands[1]);
    close(results[0]);
    // Does not return, so the child never reaches the parent's code below.
    run_worker(limits_, stderr_path_, commands[0], results[1]);
  }
  // The parent must drop its copies of the child's ends. While it held the write end of the
  // results, a dead child would never show up as end of file in poll_case.
  close(commands[0]);
  close(results[1]);
  command_fd_ = commands[1];
  result_fd_ = results[0];
  // poll_case reads until the pipe is empty; a blocking read would stall there and the time limit
  // would go unchecked.
  fcntl(result_fd_, F_SETFL, fcntl(result_fd_, F_GETFL) | O_NONBLOCK);
  ended_ = false;
}

// The previous case must have been finished first, since its received bytes and kill flags are
// cleared here. Neither path may contain a newline, which is what separates the two in the
// message.
void Worker::start(const std::string& model, const std::string& output_dir) {
  if (!alive()) spawn();
  output_dir_ = output_dir;
  received_.clear();
  killed_for_time_ = killed_for_memory_ = false;
  busy_ = true;
  started_ = monotonic_seconds();
  write_all(command_fd_, model + "\n" + output_dir + "\n");
}

bool Worker::poll_case() {
  char buffer[4096];
  for (;;) {
    // An empty pipe gives a negative result and leaves the loop with ended_ unchanged; only 0
    // means the child has closed its end.
    const ssize_t got = read(result_fd_, buffer, sizeof buffer);
    if (got > 0) {
      received_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) ended_ = true;
    break;
  }
  std::uint32_t length = 0;
  // A complete record is looked for before the limits, so a result that has arrived counts even if
  // the time is already over.
  if (received_.size() >= sizeof length) {
    std::memcpy(&length, received_.data(), sizeof length);
    if (received_.size() >= sizeof length + length) return true;
  }
  if (ended_) return true;
  if (monotonic_seconds() - started_ > limits_.wall_seconds) {
    // The reason is remembered because the wait status will only show SIGKILL, whichever bound was
    // broken.
    killed_for_time_ = true;
  } else if (BRYNDAL_MUTATION_ASAN && statm_field(pid_, 1) > (limits_.memory_mb << 20)) {
    killed_for_memory_ = true;
  } else {
    return false;
  }
  kill(pid_, SIGKILL);
  return true;
}

Outcome Worker::finish() {
  busy_ = false;
  std::uint32_t length = 0;
  // The comma expression copies the length only after the size test has shown that its 4 bytes are
  // there.
  const bool complete = !killed_for_time_ && !killed_for_memory_ &&
                        received_.size() >= sizeof length &&
                        (std::memcpy(&length, received_.data(), sizeof length),
                         received_.size() >= sizeof length + length);
  if (!complete) {
    // The worker died with the case, or was killed for it.
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes alive() false, so the next start forks a new worker.
    pid_ = -1;
    close(command_fd_);
    close(result_fd_);
    command_fd_ = result_fd_ = -1;
    const std::string errors = tail_of_file(stderr_path_, 3000);
    // The order of these tests matters. An uncaught bad_alloc aborts the process, so a refused
    // allocation has to be recognised before the signal is looked at, or it would be judged a
    // crash.
    if (killed_for_time_)
      return {Verdict::hang, "no result after " + std::to_string(limits_.wall_seconds) + " s"};
    if (killed_for_memory_) return {Verdict::memory, "resident size beyond the bound"};
    // The sanitizer's report opens with the size; a long stack may push it
    // out of the tail kept for the detail.
    if (const std::string refused = refused_allocation(tail_of_file(stderr_path_, 1 << 20));
        !refused.empty())
      return {Verdict::memory, refused + "\n" + errors};
    if (WIFSIGNALED(status)) {
      const int signal = WTERMSIG(status);
      // SIGPROF comes from the timer set for each case, so it means too much CPU time and not a
      // fault in the converter.
      if (signal == SIGPROF || signal == SIGXCPU)
        return {Verdict::hang, "CPU limit of " + std::to_string(limits_.cpu_seconds) + " s"};
      return {Verdict::crash, std::string("signal ") + strsignal(signal) + "\n" + errors};
    }
    return {Verdict::crash, "exit status " + std::to_string(WEXITSTATUS(status)) + "\n" + errors};
  }

  const std::string record = received_.substr(sizeof length, length);
  received_.clear();
  // An empty record becomes '?', matches no letter below and ends as an unclear error because its
  // message is empty.
  const char kind = record.empty() ? '?' : record[0];
  const std::string message = record.empty() ? record : record.substr(1);
  if (kind == 'M') return {Verdict::memory, message};
  if (kind == 'U') return {Verdict::unclear_error, message};
  if (kind == 'S') return {Verdict::bad_shape, message};
  if (kind == 'C') {
    const std::string problem = check_model_file(output_dir_ + "/" + kOutputName);
    if (!problem.empty()) return {Verdict::bad_output, problem};
    const std::string stray = stray_files(output_dir_, true);
    if (!stray.empty()) return {Verdict::bad_output, "left behind: " + stray};
    return {Verdict::converted, {}};
  }
  // What remains is the converter's own error, which is accepted only as a single line that is not
  // empty.
  if (message.empty() || message.find('\n') != std::string::npos)
    return {Verdict::unclear_error, "not one error line: '" + message + "'"};
  const std::string stray = stray_files(output_dir_, false);
  if (!stray.empty()) return {Verdict::bad_output, "failed (" + message + ") but left " + stray};
  return {Verdict::refused, message};
}

}  // namespace bryndal::mutation
