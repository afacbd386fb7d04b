#pragma once

// One conversion of a hostile file, in a child process under CPU, wall-time
// and memory limits, judged by what it left behind.

#include <sys/types.h>

#include <string>

namespace bryndal::mutation {

struct Limits {
  double cpu_seconds = 5;
  double wall_seconds = 30;
  // Beyond the address space the process has when the case starts; under
  // AddressSanitizer (which reserves terabytes of shadow) the resident size
  // is watched instead.
  std::size_t memory_mb = 1024;
  // Whether a converted case must also pass written_graph_problem.
  bool written_graph_check = true;
};

enum class Verdict {
  converted,  // a valid model file with layers and outputs
  refused,    // one error line and no file
  crash,
  hang,
  memory,         // an allocation beyond the bound, refused or watched
  bad_shape,      // a written file whose layers do not fit their operands
  unclear_error,  // a failure that is not the converter's error (or not one line)
  bad_output,     // a file that is not a valid model, or a file left after a failure
};

const char* verdict_name(Verdict verdict);
inline bool is_finding(Verdict verdict) {
  return verdict != Verdict::converted && verdict != Verdict::refused;
}

struct Outcome {
  Verdict verdict = Verdict::crash;
  std::string detail;  // the error message, or what went wrong
};

// A worker process that converts one case after another, each as the
// command-line host does (driver, exporter, temporary file, rename) into
// `output_dir`/model.vynx. Forking a process per case costs more than most
// conversions (every page the conversion touches is a fresh fault), so a
// worker lives until a case kills it; the case that was running is then the
// finding, and a new worker takes the next case. The converter keeps no
// state between conversions, so a case sees the same process it would see
// alone (repeat a finding alone with --first N --cases 1 to be sure).
class Worker {
 public:
  explicit Worker(const Limits& limits, std::string stderr_path);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  bool alive() const { return pid_ > 0; }
  bool busy() const { return busy_; }
  int result_fd() const { return result_fd_; }
  void start(const std::string& model, const std::string& output_dir);
  // Reads what the worker sent or kills it when the case has run too long
  // or grown too large. Returns true when the case is over.
  bool poll_case();
  // Judges the finished case; a worker that died is reaped.
  Outcome finish();

 private:
  void spawn();

  Limits limits_;
  std::string stderr_path_;
  std::string output_dir_;
  pid_t pid_ = -1;
  int command_fd_ = -1;
  int result_fd_ = -1;
  std::string received_;
  bool busy_ = false;
  bool ended_ = false;  // the worker closed its end
  double started_ = 0;
  bool killed_for_time_ = false;
  bool killed_for_memory_ = false;
};

double monotonic_seconds();

// What a dead worker's error output tells of a refused allocation: a
// sanitizer's out-of-memory report or an uncaught std::bad_alloc. Empty
// when it tells of none.
std::string refused_allocation(const std::string& errors);

}  // namespace bryndal::mutation
