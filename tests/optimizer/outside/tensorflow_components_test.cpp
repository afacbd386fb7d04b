// The TensorFlow components of this build, with stand-ins for the Python
// interpreter they start, so that no test here needs TensorFlow.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <sstream>
#include <thread>

#include "outside_fakes.h"

namespace bryndal::outside_test {
namespace {

std::string fake_python(const std::string& name) {
  return std::string(BRYNDAL_TEST_DATA) + "/fake_python/" + name;
}

Error conversion_error(const ModelInput& model, const std::string& python,
                       OptimizerOptions options = {}) {
  options.python_executable = python;
  return error_of([&] { BryndalOptimizer driver(model, options); });
}

// A Python without TensorFlow: each TensorFlow format ends in one line that
// names the format, the interpreter and the command that installs it.
TEST(TensorflowComponents, MissingTensorflowNamesTheInterpreterAndTheInstall) {
  TempDir dir;
  dir.write("saved/saved_model.pb");
  dir.write("g.pb");
  dir.write("samples.npy");
  const std::string python = fake_python("no_tensorflow");
  OptimizerOptions quantised;
  quantised.quantize = true;
  quantised.samples = std::any(std::string(dir / "samples.npy"));
  quantised.subgraph_names = {{"in"}, {"out"}};
  const struct {
    ModelInput model;
    std::string format;
    OptimizerOptions options;
  } cases[] = {
      {std::string("m.h5"), "Keras import", {}},
      {std::string("m.keras"), "Keras import", {}},
      {std::string(dir / "saved"), "TensorFlow SavedModel import", {}},
      {std::string(dir / "saved"), "TensorFlow SavedModel import", quantised},
      {std::string(dir / "g.pb"), "TensorFlow graph import", {}},
      {std::string(dir / "g.pb"), "frozen TensorFlow 1.x graph import", quantised},
      {GraphDefinition{make_model_bytes({1, 2, 3})}, "TensorFlow graph import", {}},
  };
  for (const auto& c : cases) {
    const Error error = conversion_error(c.model, python, c.options);
    const std::string line = error.what();
    EXPECT_EQ(error.kind(), ErrorKind::unsupported) << line;
    EXPECT_NE(line.find(c.format + " needs TensorFlow, which " + python + " cannot import"),
              std::string::npos)
        << line;
    // The Python was named by the caller, who reads no environment variable.
    EXPECT_NE(line.find(python + " -m pip install tensorflow-cpu==2.21.0, or convert from a "
                                 "Python that has it"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("BRYNDAL_CONVERT_PYTHON"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// Refusals that need no Python: no interpreter is started for them.
TEST(TensorflowComponents, RefusalsBeforeTensorflowStartsNoInterpreter) {
  TempDir dir;
  dir.write("saved/saved_model.pb");
  dir.write("graph.pb");
  dir.write("graph.npy");
  const std::string absent = dir / "no_python";
  OptimizerOptions without_samples;
  without_samples.quantize = true;
  OptimizerOptions missing_samples = without_samples;
  missing_samples.samples = std::any(std::string(dir / "none.npy"));
  const struct {
    std::string model;
    OptimizerOptions options;
    std::string text;
  } cases[] = {
      {std::string(kModelHubPrefix) + "google/net/1", {},
       "a model-hub handle that names a site needs the network"},
      {dir / "saved", without_samples, "quantised conversion needs calibration samples"},
      {dir / "saved", missing_samples, "none.npy: no such file or directory"},
      {dir / "graph.pb", {}, "name the model as " + std::string(dir / "graph")},
  };
  for (const auto& c : cases) {
    const Error error = conversion_error(c.model, absent, c.options);
    EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("no_python"), std::string::npos) << error.what();
  }
}

// TF_CPP_MIN_LOG_LEVEL set for a scope, or unset (nullptr); the user's own
// comes back after it.
class LogLevel {
 public:
  explicit LogLevel(const char* level) {
    if (const char* before = std::getenv(kName)) before_ = before;
    if (level != nullptr)
      ::setenv(kName, level, 1);
    else
      ::unsetenv(kName);
  }
  ~LogLevel() {
    if (before_)
      ::setenv(kName, before_->c_str(), 1);
    else
      ::unsetenv(kName);
  }
  LogLevel(const LogLevel&) = delete;
  LogLevel& operator=(const LogLevel&) = delete;

 private:
  static constexpr const char* kName = "TF_CPP_MIN_LOG_LEVEL";
  std::optional<std::string> before_;
};

// A process that ends without answering is one error naming the model, how
// the process ended and its last line; an interpreter that cannot start says
// so and where to name another.
TEST(TensorflowComponents, AnInterpreterThatFailsIsOneLine) {
  // Its standard error is kept out of sight, and so read, at the level a
  // user asks for quiet with.
  const LogLevel quiet("3");
  const Error ended = conversion_error(std::string("m.h5"), fake_python("ends_without_answering"));
  EXPECT_EQ(ended.kind(), ErrorKind::io);
  EXPECT_NE(std::string(ended.what()).find("ended with status 139 without answering: Fatal "
                                           "Python error: Segmentation fault"),
            std::string::npos)
      << ended.what();
  // Killed by a signal, it wrote no reason: its last line is not quoted.
  const Error killed = conversion_error(std::string("m.h5"), fake_python("dies_by_signal"));
  EXPECT_NE(std::string(killed.what()).find(") died by signal 9 (Killed) without answering"),
            std::string::npos)
      << killed.what();
  EXPECT_EQ(std::string(killed.what()).find("warning"), std::string::npos) << killed.what();

  const Error absent = conversion_error(std::string("m.h5"), "/nonexistent/python3");
  EXPECT_NE(std::string(absent.what()).find("cannot start the Python interpreter "
                                            "/nonexistent/python3"),
            std::string::npos)
      << absent.what();
  EXPECT_NE(std::string(absent.what()).find("BRYNDAL_CONVERT_PYTHON"), std::string::npos);
}

// The process's standard error reaches the user only when TF_CPP_MIN_LOG_LEVEL,
// read as TensorFlow reads it, asks for more than errors (below 3); else it
// is kept out of sight, and the last line of a process that ends without
// answering is quoted in the error. The levels are those TensorFlow 2.21
// itself took from each text (its start-up lines shown or not, and the
// minimum level its logging kept): the whole text between blanks is one
// decimal integer of 32 bits with an optional sign, else level 0.
TEST(TensorflowComponents, TensorflowsOutputShowsOnlyBelowLevelThree) {
  const struct {
    const char* level;
    bool shown;
  } cases[] = {{nullptr, false},    {"3", false},        {"4", false},   {"9", false},
               {"3 ", false},       {" 3", false},       {"\t3\n", false}, {"03", false},
               {"+3", false},       {"2147483647", false}, {"2", true},  {"1", true},
               {"0", true},         {"", true},          {" ", true},    {"-1", true},
               {"3x", true},        {"abc", true},       {"0x3", true},  {"3.0", true},
               {"+-3", true},       {"3 3", true},       {"2147483648", true},
               {"99999999999999999999", true},           {"-2147483648", true}};
  for (const auto& c : cases) {
    const LogLevel level(c.level);
    const std::string line =
        conversion_error(std::string("m.h5"), fake_python("ends_without_answering")).what();
    const bool quoted = line.find("without answering: Fatal Python error") != std::string::npos;
    EXPECT_EQ(quoted, !c.shown) << (c.level ? c.level : "unset") << ": " << line;
  }
}

// The program runs whatever its length: one argument of a command line
// holds 128 KiB at most, and the program is near that (it was over once, and
// the process could not start). Debian's Python, without TensorFlow, runs
// it and answers that TensorFlow is missing.
TEST(TensorflowComponents, TheProgramStartsInARealPython) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const Error missing = conversion_error(std::string("m.h5"), "/usr/bin/python3");
  EXPECT_NE(std::string(missing.what()).find("needs TensorFlow, which /usr/bin/python3 cannot "
                                             "import"),
            std::string::npos)
      << missing.what();
}

// A TensorFlow Lite model starts no Python: an interpreter that would fail
// is never asked.
TEST(TensorflowComponents, OtherFormatsStartNoPython) {
  OptimizerOptions options;
  options.python_executable = fake_python("ends_without_answering");
  BryndalOptimizer driver(tflite_fixture(), options);
  EXPECT_GT(driver.qz_nx_graph.node_count(), 0u);
}

// The option names the interpreter first, then the environment variable.
TEST(TensorflowComponents, TheInterpreterIsTheOptionsThenTheEnvironments) {
  const std::string named = fake_python("no_tensorflow");
  ::setenv("BRYNDAL_CONVERT_PYTHON", named.c_str(), 1);
  const Error from_environment = conversion_error(std::string("m.h5"), "");
  const Error from_option = conversion_error(std::string("m.h5"), "/nonexistent/python3");
  ::unsetenv("BRYNDAL_CONVERT_PYTHON");
  EXPECT_NE(std::string(from_environment.what()).find("which " + named + " cannot import"),
            std::string::npos)
      << from_environment.what();
  EXPECT_NE(std::string(from_environment.what())
                .find(", or name a Python that has it with BRYNDAL_CONVERT_PYTHON"),
            std::string::npos)
      << from_environment.what();
  EXPECT_NE(std::string(from_option.what()).find("/nonexistent/python3"), std::string::npos)
      << from_option.what();
}

// Conversions given one set of kept processes share one TensorFlow
// process, which prints each stage it reports; one left idle past its time
// has ended, and the next conversion starts another.
TEST(TensorflowComponents, KeptProcessesServeTheNextConversions) {
  const auto ask = [](const std::shared_ptr<TensorflowProcesses>& processes,
                      std::ostream& printed) {
    OptimizerOptions options;
    options.tensorflow_processes = processes;
    options.context.output = &printed;
    const std::string line = conversion_error(std::string("m.h5"), fake_python("counts_requests"),
                                              options).message();
    // "process PID, request N"
    return std::pair{line.substr(0, line.find(',')), line.substr(line.find(',') + 2)};
  };
  std::ostringstream printed;
  const auto kept = std::make_shared<TensorflowProcesses>(60.0);
  const auto first = ask(kept, printed);
  const auto second = ask(kept, printed);
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(first.second, "request 1");
  EXPECT_EQ(second.second, "request 2");
  // Only the conversion that starts the process says TensorFlow starts.
  EXPECT_EQ(printed.str(),
            "Starting TensorFlow (a few seconds the first time) ...\nWorking on request 1\n"
            "Working on request 2\n");

  const auto brief = std::make_shared<TensorflowProcesses>(0.2);
  const auto before = ask(brief, printed);
  // Ended of idleness, it is reaped without a conversion to ask: no zombie
  // waits for the next one.
  const std::string status = "/proc/" + before.first.substr(8) + "/status";
  // A guard against a hang only: it is reaped within a second on an idle
  // machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (fs::exists(status) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(status)) << "process " << before.first << " is not reaped";
  const auto after = ask(brief, printed);
  EXPECT_NE(before.first, after.first);
  EXPECT_EQ(after.second, "request 1");
}

// A fork() of the process never talks to the processes its parent keeps:
// it starts its own, and the parent's goes on serving the parent alone.
TEST(TensorflowComponents, AForkNeverTakesItsParentsProcess) {
  const auto kept = std::make_shared<TensorflowProcesses>(60.0);
  OptimizerOptions options;
  options.tensorflow_processes = kept;
  std::ostringstream printed;
  options.context.output = &printed;
  const auto ask = [&] {
    return conversion_error(std::string("m.h5"), fake_python("counts_requests"), options)
        .message();
  };
  const std::string first = ask();
  const std::string process = first.substr(0, first.find(','));
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string in_child = ask();
    const bool own = in_child.find(process + ",") == std::string::npos &&
                     in_child.ends_with(", request 1");
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took " << process;
  EXPECT_EQ(ask(), process + ", request 2");
}

// The command a missing runtime's line gives runs as written from a shell,
// also for a Python in a folder whose name holds a space.
TEST(TensorflowComponents, TheInstallCommandQuotesThePython) {
  TempDir dir;
  const std::string python = dir / "my env/bin/python3";
  fs::create_directories(fs::path(python).parent_path());
  fs::copy_file(fake_python("no_tensorflow"), python);
  const std::string line = conversion_error(std::string("m.h5"), python).message();
  EXPECT_NE(line.find("which " + python + " cannot import"), std::string::npos) << line;
  EXPECT_NE(line.find("install it with '" + python + "' -m pip install tensorflow-cpu==2.21.0"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace bryndal::outside_test
