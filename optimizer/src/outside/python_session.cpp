#include "python_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "bryndal/file_descriptor.h"
#include "bryndal/outside_components.h"
#include "bryndal/process_limits.h"

namespace bryndal::outside {
namespace fs = std::filesystem;
namespace python_session_cpp {

// How long a process asked to end may take before it is told by signals.
constexpr auto kGraceToEnd = std::chrono::seconds(3);

bool is_executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// Writes all of `data`; a process that has gone is a failed send, not a
// SIGPIPE that would end the caller.
bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The last non-empty line of what the process wrote to standard error: the
// end of the file is enough for it.
std::string last_line_of(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) return {};
  const off_t size = std::min<off_t>(info.st_size, 8192);
  std::string text(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), info.st_size - size);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::istringstream lines(text);
  std::string line;
  std::string last;
  while (std::getline(lines, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return last;
}

// TF_CPP_MIN_LOG_LEVEL as TensorFlow reads it: the whole text, between
// blanks (space, tab, line ends), one decimal integer with an optional sign
// that fits in 32 bits; anything else ("3x", "0x3", "3.0", "", "abc") is
// level 0.
long tensorflow_log_level(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) text.remove_prefix(1);
  if (text.empty()) return 0;
  long level = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return 0;
    level = level * 10 + (digit - '0');
    if (level > 2147483648L) return 0;
  }
  if (negative) level = -level;
  return level < -2147483648L || level > 2147483647L ? 0 : level;
}

// Whether the user asked for TensorFlow's own output: TF_CPP_MIN_LOG_LEVEL
// below 3, which keeps errors. At 3, or unset, the process's standard error
// stays out of sight: TensorFlow prints some start-up lines whatever the
// level (which ones depends on the processor), and Keras prints its own
// ("Saved artifact at ...") beside the log.
bool shows_tensorflow_output() {
  const char* level = std::getenv("TF_CPP_MIN_LOG_LEVEL");
  if (level == nullptr) return false;
  return tensorflow_log_level(level) < 3;
}

// A file for the process's standard error that has no name: nothing is left
// behind however the conversion ends.
int unnamed_file() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "bryndal-tensorflow-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

// How often a wait for the process looks at the conversion's stop flag.
constexpr int kStopCheckMilliseconds = 100;

// The line of a conversion stopped by Ctrl-C, whichever process got it.
constexpr const char* kInterrupted = "the conversion was interrupted; nothing was written";

// Waits up to `grace` for the child to end; true when it did.
bool reaped_within(pid_t child, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A folder only this user can use, for the files TensorFlow makes itself
// (its converter saves a Keras model there on the way): the process's
// TMPDIR. Empty where none could be made; the process then uses the
// system's.
std::string private_folder() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "bryndal-tensorflow-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// Starts a process that removes `folder` once both this process has closed
// the other end of `ends` (or ended, however) and the TensorFlow process
// `worker` has ended: a signal that ends the converter, which no handler can
// clean a tree after, leaves nothing there either. It is no child of this
// process (an intermediate one ends at once), so no one waits for it, and
// it ignores the terminal's signals so that its removal is not cut short.
void start_folder_sweeper(const std::string& folder, pid_t worker, int ends[2]) {
  // A process that has ended but is not yet reaped (a zombie) writes
  // nothing more.
  const std::string status = "/proc/" + std::to_string(worker) + "/status";
  const std::string script = "cat >/dev/null; while [ -e " + status + " ] && ! grep -qs "
                             "'^State:.*Z' " + status + "; do sleep 0.05; done; "
                             "exec rm -rf -- \"$0\"";
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string name = folder;
  std::string text = script;
  char* argv[] = {shell.data(), flag.data(), text.data(), name.data(), nullptr};
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) {
      ::setsid();
      for (const int ignored : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE})
        ::signal(ignored, SIG_IGN);
      ::dup2(ends[0], STDIN_FILENO);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      // It holds nothing of its caller's open: a pipe a caller waits on
      // ends when the caller's processes end.
      ::close_range(3, ~0U, 0);
      ::execv(shell.c_str(), argv);
    }
    ::_exit(0);
  }
  if (middle > 0)
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  ::close(ends[0]);
}

// A PYTHONPATH of its absolute entries only. An empty or relative entry
// ("", ".", "lib", "../here") is looked up from the current folder: Python
// would look there for every module, also at start-up for sitecustomize,
// and a file planted in the folder the converter runs in would stand in
// for one. Such an entry meant the folder the user was in when they set
// it, which no one here knows. The program drops the current folder that
// -c puts first for the same reason.
std::string without_relative_entries(std::string_view path) {
  std::string kept;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view entry = path.substr(start, end - start);
    if (entry.starts_with('/')) {
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    start = end + 1;
  }
  return kept;
}

// The key of a text whose bytes are no UTF-8 on an answer line, the hex of
// its bytes (tensorflow_paths.py's wire()).
constexpr std::string_view kWireBytes = "__bytes_hex__";

// `value` with each {kWireBytes: hex} in it made the text of its bytes
// again; a hex that is none is left as it came.
nlohmann::json bytes_restored(nlohmann::json value) {
  if (value.is_array())
    for (nlohmann::json& item : value) item = bytes_restored(std::move(item));
  if (!value.is_object()) return value;
  const auto hex = value.find(kWireBytes);
  if (value.size() == 1 && hex != value.end() && hex->is_string()) {
    const std::string& digits = hex->get_ref<const std::string&>();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
      const auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      const int high = nibble(digits[i]), low = nibble(digits[i + 1]);
      if (high < 0 || low < 0) return value;
      bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
  }
  for (auto item : value.items()) item.value() = bytes_restored(std::move(item.value()));
  return value;
}

// The most characters of one text on an answer line (a reason, a stage, a
// name) that are kept: every path, even as the hex of its bytes, and more
// than any line a user reads; the rest is counted, never held.
constexpr std::size_t kMostTextCharacters = 8192;

// One answer line as it is read, its texts cut to kMostTextCharacters with
// a count of the characters left out. It follows the JSON strings of the
// line byte by byte, so that a cut falls between two characters: never in
// an escape, a UTF-8 sequence or between the two escapes of a surrogate
// pair.
class CutLine {
 public:
  // Takes the bytes of `bytes` up to and including the line's end; returns
  // how many it took.
  std::size_t take(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && !complete_) take_byte(bytes[used++]);
    read_ += used;
    return used;
  }
  bool complete() const { return complete_; }
  // The bytes read for the line, kept or not.
  std::size_t read() const { return read_; }
  std::string& text() { return text_; }

 private:
  void take_byte(char c) {
    if (c == '\n') {
      // Ends the line, also inside a text (JSON has no raw line break there).
      complete_ = true;
      return;
    }
    if (!in_text_) {
      text_ += c;
      if (c == '"') begin_text();
      return;
    }
    if (hex_left_ > 0) {
      escape_ += c;
      if (--hex_left_ == 0) end_escape();
      return;
    }
    if (!escape_.empty()) {
      escape_ += c;
      if (c == 'u') {
        hex_left_ = 4;
      } else {
        end_escape();
      }
      return;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      if (left_out_ > 0) text_ += "... (" + std::to_string(left_out_) + " more characters)";
      text_ += c;
      in_text_ = false;
      return;
    }
    if (byte >= 0x80 && byte < 0xc0) {
      // The rest of a UTF-8 sequence goes where its first byte went.
      if (left_out_ == 0) text_ += c;
      return;
    }
    if (c == '\\') {
      escape_ = c;
      return;
    }
    keep_or_count(std::string_view(&c, 1), false);
  }

  void begin_text() {
    in_text_ = true;
    characters_ = 0;
    left_out_ = 0;
    after_high_surrogate_ = false;
  }

  void end_escape() {
    const bool low = escape_.size() == 6 && (escape_[2] == 'd' || escape_[2] == 'D') &&
                     std::string_view("cdefCDEF").find(escape_[3]) != std::string_view::npos;
    const bool high = escape_.size() == 6 && (escape_[2] == 'd' || escape_[2] == 'D') &&
                      std::string_view("89abAB").find(escape_[3]) != std::string_view::npos;
    keep_or_count(escape_, low && after_high_surrogate_);
    after_high_surrogate_ = high;
    escape_.clear();
  }

  // One character: kept while the text is short, else counted. The second
  // half of a surrogate pair goes where its first half went.
  void keep_or_count(std::string_view character, bool second_half) {
    if (!second_half) {
      after_high_surrogate_ = false;
      if (left_out_ == 0 && characters_ < kMostTextCharacters) {
        ++characters_;
        text_ += character;
      } else {
        ++left_out_;
      }
      return;
    }
    if (left_out_ == 0) text_ += character;
  }

  std::string text_;
  std::string escape_;  // an escape under way, from its backslash
  std::size_t read_ = 0;
  std::size_t characters_ = 0;  // kept of the text under way
  std::size_t left_out_ = 0;    // counted of it
  int hex_left_ = 0;
  bool in_text_ = false;
  bool after_high_surrogate_ = false;
  bool complete_ = false;
};

// One argument of a command line holds at most 128 KiB (MAX_ARG_STRLEN),
// and the program is near that: it goes over in pieces below it, split
// between characters, which a short program joins and runs.
constexpr std::size_t kProgramPiece = 64 * 1024;
constexpr const char* kJoinPieces =
    "import sys\n"
    "exec(compile(''.join(sys.argv.pop(1) for _ in range(int(sys.argv.pop(1)))),"
    " '<bryndal-convert>', 'exec'))\n";

std::vector<std::string> program_pieces(std::string_view program) {
  std::vector<std::string> pieces;
  while (!program.empty()) {
    std::size_t size = std::min(program.size(), kProgramPiece);
    // Not within a character of several bytes: each argument is decoded
    // alone.
    while (size < program.size() && size > 0 &&
           (static_cast<unsigned char>(program[size]) & 0xc0) == 0x80)
      --size;
    pieces.emplace_back(program.substr(0, size));
    program.remove_prefix(size);
  }
  return pieces;
}

}  // namespace python_session_cpp

namespace psc = python_session_cpp;

std::string python_interpreter(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const char* named = std::getenv("BRYNDAL_CONVERT_PYTHON"); named && *named) return named;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = program.parent_path() / "python3";
    if (psc::is_executable(beside)) return beside.string();
  }
  return "python3";
}

PythonSession::PythonSession(std::string interpreter, double idle_seconds)
    : interpreter_(std::move(interpreter)), idle_seconds_(idle_seconds) {}

PythonSession::~PythonSession() {
  if (!started_here()) let_go();
  stop(false);
  remove_folder();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void PythonSession::start(const std::string& model) {
  int ends[2] = {-1, -1};
  // A process that serves the conversions of this one is started for none
  // in particular, and the line that leads with the model names none.
  // A process the system has no room for (the user's processes at their
  // limit, the address space) says the limit it most likely met.
  const auto cannot_start = [&](int error) {
    const std::string process = interpreter_ + (model.empty() ? "" : " for " + model);
    if (error == EAGAIN || error == ENOMEM)
      throw WantingResources(ErrorKind::io,
                             "cannot start " + process + thread_limit_words() + ": " +
                                 error_reason(error),
                             model);
    throw Error(ErrorKind::io, "cannot start " + process + ": " + error_reason(error), model);
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) cannot_start(errno);
  int exec_report[2] = {-1, -1};
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    cannot_start(error);
  }
  // TensorFlow's messages stay out of sight unless the user asks for them;
  // their last line is kept for a process that ends without answering.
  const bool show_logging = psc::shows_tensorflow_output();
  if (!show_logging && stderr_fd_ < 0) stderr_fd_ = psc::unnamed_file();

  // Everything the child needs is made before fork: after it only calls
  // that are safe in a forked copy of a threaded process are made.
  // Not -I: the process finds TensorFlow where the user's Python does (the
  // user site, PYTHONPATH); the program drops the current folder from its
  // path before it imports anything.
  std::vector<std::string> pieces = psc::program_pieces(tensorflow_paths_program());
  std::string flag = "-c";
  std::string join = psc::kJoinPieces;
  std::string count = std::to_string(pieces.size());
  std::string idle = std::to_string(idle_seconds_);
  std::vector<char*> argv = {interpreter_.data(), flag.data(), join.data(), count.data()};
  for (std::string& piece : pieces) argv.push_back(piece.data());
  if (idle_seconds_ > 0) argv.push_back(idle.data());
  argv.push_back(nullptr);
  const int log = show_logging ? -1 : stderr_fd_;
  const bool search_path = interpreter_.find('/') == std::string::npos;
  const pid_t parent = ::getpid();
  const bool kept = idle_seconds_ > 0;
  if (folder_.empty()) folder_ = psc::private_folder();
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("TMPDIR=")) continue;
    if (variable.starts_with("PYTHONPATH=")) {
      const std::string path = psc::without_relative_entries(variable.substr(11));
      if (!path.empty()) environment.push_back("PYTHONPATH=" + path);
      continue;
    }
    environment.emplace_back(variable);
  }
  if (!folder_.empty()) environment.push_back("TMPDIR=" + folder_);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int sweeper[2] = {-1, -1};
  if (!folder_.empty() && ::pipe2(sweeper, O_CLOEXEC) != 0) sweeper[0] = sweeper[1] = -1;

  const pid_t child = ::fork();
  if (child == 0) {
    // The process ends with the conversion, also when a signal ends the
    // converter before it could ask. The signal comes when the thread that
    // started it ends, so a process kept between conversions, which other
    // threads go on using, ends instead when its input closes: at the
    // latest when this process ends.
    if (!kept) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(ends[1], STDIN_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    if (log >= 0) ::dup2(log, STDERR_FILENO);
    if (search_path)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    const int reason = errno;
    [[maybe_unused]] const ssize_t written = ::write(exec_report[1], &reason, sizeof reason);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(ends[1]);
  ::close(exec_report[1]);
  if (child < 0) {
    for (const int end : sweeper)
      if (end >= 0) ::close(end);
    remove_folder();
    ::close(ends[0]);
    ::close(exec_report[0]);
    cannot_start(fork_error);
  }
  int reason = 0;
  ssize_t got = 0;
  while ((got = ::read(exec_report[0], &reason, sizeof reason)) < 0 && errno == EINTR) {
  }
  ::close(exec_report[0]);
  if (got == sizeof reason) {
    ::close(ends[0]);
    for (const int end : sweeper)
      if (end >= 0) ::close(end);
    remove_folder();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw Error(ErrorKind::unsupported,
                "cannot start the Python interpreter " + interpreter_ +
                    (model.empty() ? "" : " for " + model) + ": " + error_reason(reason) +
                    "; name one with BRYNDAL_CONVERT_PYTHON",
                model);
  }
  child_ = child;
  parent_ = parent;
  socket_ = ends[0];
  if (sweeper[0] >= 0) {
    psc::start_folder_sweeper(folder_, child, sweeper);
    sweeper_ = sweeper[1];
  }
}

void PythonSession::remove_folder() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  folder_.clear();
  // The sweeper finds nothing left and ends.
  if (sweeper_ >= 0) ::close(sweeper_);
  sweeper_ = -1;
}

bool PythonSession::started_here() const { return child_ < 0 || parent_ == ::getpid(); }

void PythonSession::let_go() {
  for (int* fd : {&socket_, &stderr_fd_, &sweeper_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  child_ = -1;
  busy_ = false;
  buffered_.clear();
  // The folder is the other process's to remove.
  folder_.clear();
}

bool PythonSession::ended() {
  if (!started_here()) let_go();
  forget_ended();
  return child_ < 0;
}

void PythonSession::forget_ended() {
  if (child_ < 0) return;
  int status = 0;
  if (::waitpid(child_, &status, WNOHANG) != child_) return;
  child_ = -1;
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  buffered_.clear();
  remove_folder();
}

void PythonSession::stop(bool waiting_on_answer) {
  if (child_ < 0) return;
  // One still converting or answering is stopped at once, and before its
  // input closes: it never meets the closed end (a write that fails, whose
  // traceback would reach a user who asked for TensorFlow's output).
  if (waiting_on_answer) ::kill(child_, SIGTERM);
  if (socket_ >= 0) {
    ::shutdown(socket_, SHUT_WR);
    ::close(socket_);
    socket_ = -1;
  }
  // A process between requests ends on its own once its input closes.
  if (waiting_on_answer || !psc::reaped_within(child_, psc::kGraceToEnd)) {
    if (!waiting_on_answer) ::kill(child_, SIGTERM);
    if (!psc::reaped_within(child_, psc::kGraceToEnd)) {
      ::kill(child_, SIGKILL);
      while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  child_ = -1;
  buffered_.clear();
  remove_folder();
}

void PythonSession::fail_ended(const std::string& model) {
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
  }
  child_ = -1;
  exited_ = done > 0 && WIFEXITED(status);
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  remove_folder();
  // Ctrl-C that reached the process (the terminal's, to the whole group)
  // ends the conversion as one that reached the converter does.
  if (done > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
    throw Error(ErrorKind::interrupted, psc::kInterrupted, model);
  std::string how = "ended";
  // A process a signal ended wrote no reason: its last line is whatever it
  // logged before (a warning), not why it died.
  const bool signalled = done > 0 && WIFSIGNALED(status);
  if (signalled)
    how = "died by signal " + std::to_string(WTERMSIG(status)) + " (" +
          ::strsignal(WTERMSIG(status)) + ")";
  else if (done > 0 && WIFEXITED(status))
    how = "ended with status " + std::to_string(WEXITSTATUS(status));
  const std::string last = signalled ? std::string() : psc::last_line_of(stderr_fd_);
  // A process that ends without a word of its own under an address-space
  // limit, or the user's limit of processes, has most likely met it (a
  // library that gives up on an allocation exits, one whose thread cannot
  // start aborts): the limit is said, and a check it stops is refused.
  how += " without answering";
  const std::string limit = thread_limit_words();
  const std::string line = (model.empty() ? "" : model + ": ") + runtime_ +
                           "'s Python process (" + interpreter_ + ") " + how +
                           (limit.empty() ? "" : "," + limit) +
                           (last.empty() ? std::string() : ": " + last);
  if (!limit.empty()) throw WantingResources(ErrorKind::io, line, model);
  throw Error(ErrorKind::io, line, model);
}

void PythonSession::fail_malformed(const std::string& model, const std::string& what) {
  stop(true);
  throw Error(ErrorKind::io,
              (model.empty() ? "" : model + ": ") + runtime_ + "'s Python process (" +
                  interpreter_ + ") " + what,
              model);
}

void PythonSession::wait_for_answer() {
  pollfd ready{socket_, POLLIN, 0};
  for (;;) {
    // A conversion stopped (Ctrl-C in Python) stops the process as the
    // end of the conversion would: TensorFlow may be blocked for long.
    try {
      check_stopped();
    } catch (...) {
      stop(true);
      throw;
    }
    const int seen = ::poll(&ready, 1, psc::kStopCheckMilliseconds);
    if (seen > 0 || (seen < 0 && errno != EINTR)) return;
  }
}

std::string PythonSession::read_line(const std::string& model) {
  psc::CutLine line;
  for (;;) {
    buffered_.erase(0, line.take(buffered_));
    if (line.complete()) return std::move(line.text());
    if (line.read() > kMostAnswerLineBytes)
      fail_malformed(model, "answered with a line of more than " +
                                std::to_string(kMostAnswerLineBytes) + " bytes");
    wait_for_answer();
    char chunk[65536];
    const ssize_t got = ::read(socket_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail_ended(model);
    answered_ = true;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

PythonReply PythonSession::request(const std::string& line, const ModelBytes& payload,
                                   const std::string& model, const ProgressHandler& on_progress,
                                   const DataPlacer& place, std::string_view runtime) {
  runtime_ = runtime;
  if (!started_here()) let_go();
  forget_ended();
  if (child_ < 0) return exchange(line, payload, model, on_progress, place);
  // A kept process may end of idleness just as a request goes to it: one
  // that exits before it answers anything is started again, once. One a
  // signal ended was ended by someone (Ctrl-C, a kill): no other starts.
  try {
    return exchange(line, payload, model, on_progress, place);
  } catch (const Error&) {
    if (answered_ || child_ >= 0 || !exited_) throw;
  }
  return exchange(line, payload, model, on_progress, place);
}

PythonReply PythonSession::exchange(const std::string& line, const ModelBytes& payload,
                                    const std::string& model, const ProgressHandler& on_progress,
                                    const DataPlacer& place) {
  if (child_ < 0) start(model);
  answered_ = false;
  busy_ = true;
  const std::string framed = line + "\n";
  if (!psc::send_all(socket_, reinterpret_cast<const std::uint8_t*>(framed.data()),
                     framed.size()) ||
      (payload && !psc::send_all(socket_, payload->data(), payload->size())))
    fail_ended(model);
  PythonReply reply;
  // Progress lines come before the answer's header, which says how many
  // bytes follow it.
  for (;;) {
    reply.header = psc::bytes_restored(nlohmann::json::parse(read_line(model), nullptr, false));
    if (!reply.header.is_object())
      fail_malformed(model, "answered with a line that is no JSON object");
    if (!reply.header.contains("progress")) break;
    if (on_progress) on_progress(reply.header["progress"]);
  }
  const nlohmann::json* const given = reply.header.contains("size") ? &reply.header["size"]
                                                                    : nullptr;
  if (given && (!given->is_number_unsigned() || given->get<std::size_t>() > kMostAnswerDataBytes))
    fail_malformed(model, "answered with a size that is no count of bytes up to " +
                              std::to_string(kMostAnswerDataBytes));
  const std::size_t size = given ? given->get<std::size_t>() : 0;
  if (place) {
    std::size_t placed = 0;
    for (const DataPiece& piece : place(reply.header, size)) {
      read_data(piece, model);
      placed += piece.size;
    }
    // Whatever the pieces left is read all the same: the next answer
    // starts after it.
    if (placed < size) read_data({{}, size - placed}, model);
    busy_ = false;
    return reply;
  }
  std::vector<std::uint8_t> data;
  // Made room for as the bytes come: a size the process does not send
  // takes no memory.
  data.reserve(std::min(size, kMostAnswerLineBytes));
  const std::size_t from_buffer = std::min(size, buffered_.size());
  data.insert(data.end(), buffered_.begin(), buffered_.begin() + static_cast<long>(from_buffer));
  buffered_.erase(0, from_buffer);
  while (data.size() < size) {
    std::uint8_t chunk[65536];
    const std::size_t want = std::min(sizeof chunk, size - data.size());
    wait_for_answer();
    const ssize_t got = ::read(socket_, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail_ended(model);
    data.insert(data.end(), chunk, chunk + got);
  }
  reply.data = make_model_bytes(std::move(data));
  busy_ = false;
  return reply;
}

void PythonSession::read_data(const DataPiece& piece, const std::string& model) {
  std::uint8_t dropped[65536];
  std::size_t done = 0;
  while (done < piece.size) {
    const std::size_t room =
        std::min(piece.size, std::max(2 * done, std::min(piece.size, kMostAnswerLineBytes)));
    std::uint8_t* const at = piece.room ? piece.room(room) : nullptr;
    while (done < room) {
      std::uint8_t* const into = at ? at + done : dropped;
      const std::size_t want = at ? room - done : std::min(sizeof dropped, room - done);
      const std::size_t from_buffer = std::min(want, buffered_.size());
      if (from_buffer > 0) {
        std::memcpy(into, buffered_.data(), from_buffer);
        buffered_.erase(0, from_buffer);
        done += from_buffer;
        continue;
      }
      wait_for_answer();
      const ssize_t got = ::read(socket_, into, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail_ended(model);
      done += static_cast<std::size_t>(got);
    }
  }
}

}  // namespace bryndal::outside
