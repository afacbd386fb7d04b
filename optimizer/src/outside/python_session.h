#pragma once

// The Python process that TensorFlow's converter runs in. TensorFlow is
// never loaded into this process: a conversion that needs it starts one
// interpreter, runs the text of tensorflow_paths.py in it and trades
// requests with it until the conversion ends, so the Keras loader, the
// converter and the calibration data share one TensorFlow start-up.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bryndal/model_input.h"

namespace bryndal::outside {

// The program text of tensorflow_paths.py, embedded by the build.
std::string_view tensorflow_paths_program();

// The pinned TensorFlow the conversions are made with.
inline constexpr std::string_view kTensorflowRequirement = "tensorflow-cpu==2.21.0";

// The interpreter a conversion uses: the option, else BRYNDAL_CONVERT_PYTHON,
// else a python3 beside the running program (a virtual environment's bin/),
// else python3 on PATH.
std::string python_interpreter(const std::string& configured);

// What one request answered: the JSON header (an object; its texts may
// hold bytes that are no UTF-8, a file name's) and the bytes after it.
struct PythonReply {
  nlohmann::json header;
  ModelBytes data;
};

// A progress line the process wrote while it worked on a request: its
// "progress" value.
using ProgressHandler = std::function<void(const nlohmann::json&)>;

// The most bytes an answer's header or progress line may take, and the most
// bytes an answer may say follow its header: more than any answer of the
// program needs (every tensor of a large model's input is some hundreds of
// megabytes), so that a process that answers wrongly is one line, not a
// converter that takes the machine's memory. A text on such a line (a
// reason, a stage) is kept to its first 8192 characters, with a count of
// the rest.
inline constexpr std::size_t kMostAnswerLineBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMostAnswerDataBytes = std::size_t{16} << 30;

class PythonSession {
 public:
  // `idle_seconds` above zero: the process ends on its own after that long
  // without a request (a process kept between conversions).
  explicit PythonSession(std::string interpreter, double idle_seconds = 0);
  ~PythonSession();
  PythonSession(const PythonSession&) = delete;
  PythonSession& operator=(const PythonSession&) = delete;

  const std::string& interpreter() const { return interpreter_; }
  // Reaps a process that ended between requests; true when none runs now.
  bool ended();
  // Whether the process, if any, is this process's: a fork() of the process
  // that started it shares its socket and must never talk over it (the two
  // would read each other's answers), nor end it. Such a process is let go
  // (its descriptors closed here, nothing sent) and another started.
  bool started_here() const;
  // No request is under way: every answer was read whole, so the process
  // can serve another conversion.
  bool between_requests() const { return !busy_; }
  // Sends one request line, then `payload`, and waits for the answer,
  // handing each progress line to `on_progress` as it comes. The process is
  // started by the first request, and again when it has ended since the
  // last. Fails with an I/O error naming `model` when the process cannot be
  // started or ends without answering.
  PythonReply request(const std::string& line, const ModelBytes& payload,
                      const std::string& model, const ProgressHandler& on_progress = {});

 private:
  void start(const std::string& model);
  PythonReply exchange(const std::string& line, const ModelBytes& payload,
                       const std::string& model, const ProgressHandler& on_progress);
  // Reaps a process that ended between requests (its idle time ran out).
  void forget_ended();
  // Ends the process: asked by closing its input, then told by signals.
  void stop(bool waiting_on_answer);
  [[noreturn]] void fail_ended(const std::string& model);
  // Ends the process, whose answers can no longer be told apart, and fails
  // with one line naming the interpreter and `what` is wrong.
  [[noreturn]] void fail_malformed(const std::string& model, const std::string& what);
  std::string read_line(const std::string& model);
  // Returns once the process has written or closed its end; a conversion
  // asked to stop meanwhile ends the process and fails as interrupted.
  void wait_for_answer();

  // Removes the process's TMPDIR, once the process has ended.
  void remove_folder();
  // Forgets a process another process started, leaving it as it is.
  void let_go();

  std::string interpreter_;
  std::string folder_;  // the process's TMPDIR, removed when it ends
  int sweeper_ = -1;    // closed: the sweeper may remove folder_
  double idle_seconds_ = 0;
  pid_t child_ = -1;
  pid_t parent_ = -1;  // the process that started child_
  bool answered_ = false;  // the process wrote something since the last request
  bool busy_ = false;      // a request was sent and its answer not read whole
  bool exited_ = false;    // the last process ended by exiting, not by a signal
  int socket_ = -1;
  std::string buffered_;
  int stderr_fd_ = -1;
};

}  // namespace bryndal::outside
