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
#include <vector>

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

// A run of `size` bytes after an answer's header. `room(n)` makes room for
// its first n bytes and returns where the run starts (its earlier bytes
// kept); it is asked again as more come, never for more than twice what
// came or kMostAnswerLineBytes, so that a size the process does not send
// takes no memory. Without `room` the bytes are read and dropped.
struct DataPiece {
  std::function<std::uint8_t*(std::size_t)> room;
  std::size_t size = 0;
};

// Where the bytes after an answer's header go, given the header and their
// count: pieces in order that take them all. A caller that reads them into
// its own objects (every tensor of a check's inputs, hundreds of megabytes)
// holds them once, not also in one buffer they are copied out of.
using DataPlacer =
    std::function<std::vector<DataPiece>(const nlohmann::json& header, std::size_t size)>;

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
  // started or ends without answering, naming `runtime` as what the
  // process runs. With `place`, the bytes after the header go where it
  // says, and the reply's `data` is empty.
  PythonReply request(const std::string& line, const ModelBytes& payload,
                      const std::string& model, const ProgressHandler& on_progress = {},
                      const DataPlacer& place = {}, std::string_view runtime = "TensorFlow");

 private:
  void start(const std::string& model);
  PythonReply exchange(const std::string& line, const ModelBytes& payload,
                       const std::string& model, const ProgressHandler& on_progress,
                       const DataPlacer& place);
  // Reads the next bytes of the answer into `piece`.
  void read_data(const DataPiece& piece, const std::string& model);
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
  std::string runtime_;  // what the request under way runs, for its lines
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
