// The check's report (--verify-report) is an output like -o: refused over a
// file the conversion reads and over another output, its folder tried
// before the conversion, written as the model file is; and an interrupted
// or failing check's process ends the conversion in one line. The check's
// process is a stand-in (tests/data/fake_python/answers_checks), so no
// source runtime is needed.

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace {

const std::string kCheckedModel = data_path("bn_cnn.onnx");

class CheckReport : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    fs::copy_file(kCheckedModel, path("m.onnx"));
  }

  // The host in the scratch folder, its check answered as `answer` says, at
  // a TensorFlow log level of the test's own: quiet (3) unless `log_level`
  // says otherwise ("" leaves it unset).
  std::string host(const std::string& answer, const std::string& log_level = "3") const {
    return "cd " + quoted(dir_.string()) + " && " +
           (log_level.empty() ? "unset TF_CPP_MIN_LOG_LEVEL && "
                              : "TF_CPP_MIN_LOG_LEVEL=" + quoted(log_level) + " ") +
           "BRYNDAL_CONVERT_PYTHON=" + quoted(data_path("fake_python/answers_checks")) +
           " BRYNDAL_TEST_ANSWER=" + answer + " ";
  }

  HostRun run_here(const std::string& arguments, const std::string& answer = "skip",
                   const std::string& log_level = "3") const {
    return run_command(host(answer, log_level) + BRYNDAL_HOST + " " + arguments +
                       " >stdout.txt 2>stderr.txt");
  }
};

TEST_F(CheckReport, AReportOverAFileTheConversionReadsOrWritesIsRefused) {
  std::ofstream(path("old.vynx")) << "old model";
  fs::create_symlink("m.onnx", path("link.onnx"));
  struct Case {
    std::string arguments;
    std::string line;
  };
  const Case cases[] = {
      {"m.onnx -o x.vynx --verify --verify-report m.onnx",
       "--verify-report m.onnx and the model m.onnx are the same file"},
      {"m.onnx -o x.vynx --verify --verify-report link.onnx",
       "--verify-report link.onnx and the model m.onnx are the same file"},
      {"m.onnx -o old.vynx --verify --verify-report ./old.vynx",
       "--verify-report ./old.vynx and -o old.vynx are the same file"},
      // Not there yet: one place all the same.
      {"m.onnx -o new.vynx --verify --verify-report ./new.vynx",
       "--verify-report ./new.vynx and -o new.vynx are the same file"},
      {"m.onnx -o x.vynx --save-map map.png --verify --verify-report map.png",
       "--verify-report map.png and --save-map map.png are the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const HostRun result = run_here(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "bryndal-convert: " + c.line + "; nothing is written\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(read_text(path("m.onnx")) == read_text(kCheckedModel));
    EXPECT_EQ(read_text(path("old.vynx")), "old model");
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"link.onnx", "m.onnx", "old.vynx"}));
  }
}

TEST_F(CheckReport, StandardOutputTakesOneOutput) {
  for (const char* arguments : {"-o - --verify --verify-report -",
                                "-o /dev/stdout --verify --verify-report /dev/stdout",
                                "-o x.vynx --save-map - --verify --verify-report -"}) {
    SCOPED_TRACE(arguments);
    // Standard output a pipe, as /dev/stdout is one file only there.
    const HostRun result = run_command(host("skip") + BRYNDAL_HOST + " m.onnx " + arguments +
                                       " 2>stderr.txt | cat >stdout.txt");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("bryndal-convert: --verify-report: standard output "
                                       "already takes the "))
        << result.err;
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"m.onnx"});
  }
  // The report alone there: the lines go to standard error.
  const HostRun alone = run_here("m.onnx -o x.vynx --verify --verify-report -");
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_TRUE(alone.out.starts_with("{\n  \"checked\": false,")) << alone.out;
  EXPECT_NE(alone.err.find("Not verified: the stand-in computes no source"), std::string::npos);
  EXPECT_NE(alone.err.find("Wrote x.vynx"), std::string::npos);
}

TEST_F(CheckReport, AReportThatCannotBeWrittenIsRefusedBeforeTheConversion) {
  for (const char* report : {"none/r.json", "m.onnx/r.json", ".", "''"}) {
    SCOPED_TRACE(report);
    const HostRun result = run_here(std::string("m.onnx -o x.vynx --verify --verify-report ") +
                                    report);
    EXPECT_EQ(result.status, 1);
    // No line of the conversion: nothing was read.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("bryndal-convert: ")) << result.err;
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"m.onnx"});
  }
}

// An ending signal while the report is made leaves the old report and no
// temporary file; a report that cannot go in place takes the model file
// back with it.
TEST_F(CheckReport, TheReportIsWrittenAsTheModelFileIs) {
  std::ofstream(path("r.json")) << "old report";
  std::ofstream(path("x.vynx")) << "old model";
  const std::string faults = "BRYNDAL_FS_FAULTS=fsync:r.json.partial-:SIGSTOP LD_PRELOAD=" +
                             quoted(BRYNDAL_FS_FAULTS) + " ";
  const std::string line = host("skip") + faults + "exec " + BRYNDAL_HOST +
                           " m.onnx -o x.vynx --verify --verify-report r.json >/dev/null 2>&1";
  std::vector<std::string> words{"/bin/sh", "-c", line};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(read_text(path("r.json")), "old report");
  EXPECT_TRUE(read_text(path("x.vynx")) == "old model");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"m.onnx", "r.json", "x.vynx"}));

  const HostRun failed = run_command(
      host("skip") + "BRYNDAL_FS_FAULTS=renameat2:r.json:EIO LD_PRELOAD=" +
      quoted(BRYNDAL_FS_FAULTS) + " " + BRYNDAL_HOST +
      " m.onnx -o x.vynx --verify --verify-report r.json >stdout.txt 2>stderr.txt");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "bryndal-convert: r.json: cannot be written: Input/output error\n");
  EXPECT_TRUE(read_text(path("x.vynx")) == "old model");
  EXPECT_EQ(read_text(path("r.json")), "old report");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"m.onnx", "r.json", "x.vynx"}));

  const HostRun written = run_here("m.onnx -o x.vynx --verify --verify-report r.json");
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(read_text(path("r.json")).starts_with("{\n  \"checked\": false,"));
}

// The two outputs are put in place one after the other: a report names the
// size and SHA-256 of the model file it describes, which a reader compares
// with the file beside it.
TEST_F(CheckReport, AReportNamesTheModelFileItDescribes) {
  const HostRun written = run_here("m.onnx -o x.vynx --verify --verify-report r.json");
  ASSERT_EQ(written.status, 0) << written.err;
  const HostRun summed = run_command("cd " + quoted(dir_.string()) +
                                     " && sha256sum x.vynx >stdout.txt 2>stderr.txt");
  ASSERT_EQ(summed.status, 0) << summed.err;
  const std::string report = read_text(path("r.json"));
  EXPECT_NE(report.find("\"model_file\": {\n    \"sha256\": \"" + summed.out.substr(0, 64) +
                        "\",\n    \"size\": " + std::to_string(fs::file_size(path("x.vynx"))) +
                        "\n  }"),
            std::string::npos)
      << report;
}

// Ctrl-C that reached only the check's process is an interrupted
// conversion: nothing written, the status of an interruption.
TEST_F(CheckReport, AnInterruptedCheckIsAnInterruptedConversion) {
  std::ofstream(path("r.json")) << "old report";
  const HostRun result = run_here("m.onnx -o x.vynx --verify --verify-report r.json", "sigint");
  EXPECT_EQ(result.status, 128 + SIGINT);
  EXPECT_EQ(result.err,
            "bryndal-convert: m.onnx: the conversion was interrupted; nothing was written\n");
  EXPECT_EQ(result.out.find("Not verified"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Wrote"), std::string::npos) << result.out;
  EXPECT_EQ(read_text(path("r.json")), "old report");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"m.onnx", "r.json"}));
}

// An answer no source runtime gives is one line naming the interpreter,
// and the check is not made: a line that never ends is cut at its bound.
// At every log level: where the user asks for TensorFlow's output (below
// 3), the process given up on is ended before it could meet its closed
// input, and no traceback of its own comes beside the line.
TEST_F(CheckReport, AnAnswerThatCannotBeReadIsOneLineNamingTheInterpreter) {
  const std::string python = data_path("fake_python/answers_checks");
  const std::pair<const char*, std::string> cases[] = {
      {"no_samples", "gave an answer that cannot be read: key 'samples' not found"},
      {"huge_size", "answered with a size that is no count of bytes up to 17179869184"},
      {"bad_json", "answered with a line that is no JSON object"},
      {"endless_line", "answered with a line of more than 67108864 bytes"},
  };
  for (const char* level : {"", "3", "2", "1", "0"}) {
    for (const auto& [answer, what] : cases) {
      SCOPED_TRACE(std::string(answer) + " at TF_CPP_MIN_LOG_LEVEL '" + level + "'");
      const HostRun result = run_here("m.onnx -o x.vynx --verify", answer, level);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_NE(result.out.find("\nNot verified: ONNX Runtime's Python process (" + python + ") " +
                                what + "\nWrote x.vynx"),
                std::string::npos)
          << result.out;
      EXPECT_EQ(result.err, "");
    }
  }
}

// Where the user asks for TensorFlow's output, TensorFlow's own lines show,
// but a failure the check's process did not expect (here its TensorFlow's
// import fails with a fault no handler catches) is the check's one line,
// never the process's traceback beside it.
TEST_F(CheckReport, AnUnexpectedFailureOfTheCheckIsItsLineNotATraceback) {
  fs::copy_file(data_path("hello_world_float.tflite"), path("m.tflite"));
  const std::string python = data_path("fake_python/fails_loading_tensorflow");
  for (const char* level : {"0", "3"}) {
    SCOPED_TRACE(std::string("at TF_CPP_MIN_LOG_LEVEL ") + level);
    const HostRun result = run_command(
        "cd " + quoted(dir_.string()) + " && TF_CPP_MIN_LOG_LEVEL=" + level +
        " BRYNDAL_CONVERT_PYTHON=" + quoted(python) + " " + BRYNDAL_HOST +
        " m.tflite -o x.vynx --verify >stdout.txt 2>stderr.txt");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\nNot verified: the stand-in's TensorFlow failed as it loaded\n"
                              "Wrote x.vynx"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err.find("Traceback"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("StandInFault"), std::string::npos) << result.err;
    // TensorFlow's start-up lines are the user's to see below level 3 only.
    EXPECT_EQ(result.err.find("oneDNN custom operations are on") != std::string::npos,
              level == std::string("0"))
        << result.err;
  }
}

// A runtime that dies (a kernel's SIGFPE) is named with the signal that
// ended it: the check's line names what ran, not the TensorFlow of the
// conversions.
TEST_F(CheckReport, ARuntimeThatDiesIsNamedWithItsSignal) {
  const HostRun result = run_here("m.onnx -o x.vynx --verify", "sigfpe");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\nNot verified: ONNX Runtime's Python process (" +
                            data_path("fake_python/answers_checks") +
                            ") died by signal 8 (Floating point exception) without answering\n"
                            "Wrote x.vynx"),
            std::string::npos)
      << result.out;
}

// The check computes the source by its name: a model swapped in there
// after the conversion read it is not what was converted, and the
// conversion is refused.
TEST_F(CheckReport, AModelSwappedBeforeTheCheckIsRefused) {
  const HostRun result = run_here("m.onnx -o x.vynx --verify --verify-report r.json", "swap");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bryndal-convert: m.onnx: the model file changed during the conversion; "
                        "nothing is written\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"m.onnx"});
}

// A process near its limit of open files: the check's process would take
// the descriptors the outputs' writing needs, after the whole check. Found
// before the conversion instead, in one line, and nothing is written; with
// a few more descriptors the same run writes its three outputs.
TEST_F(CheckReport, TooFewFreeDescriptorsAreFoundBeforeTheConversion) {
  const std::string arguments = "m.onnx -o x.vynx --save-map x.png --verify --verify-report x.json";
  const HostRun refused = run_command("ulimit -n 13 && " + host("skip") + BRYNDAL_HOST + " " +
                                      arguments + " >stdout.txt 2>stderr.txt");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "bryndal-convert: x.vynx: cannot be written: Too many open files (the limit "
                         "of open files is 13: ulimit -n)\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"m.onnx"});
  const HostRun written = run_command("ulimit -n 64 && " + host("skip") + BRYNDAL_HOST + " " +
                                      arguments + " >stdout.txt 2>stderr.txt");
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"m.onnx", "x.json", "x.png", "x.vynx"}));
}

TEST_F(CheckReport, VerifySamplesHasAnUpperBound) {
  const HostRun result = run_here("m.onnx -o x.vynx --verify --verify-samples 1001");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bryndal-convert: --verify-samples: '1001' is more than the 1000 inputs "
                        "the check draws at most\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"m.onnx"});
}

}  // namespace
}  // namespace bryndal::host_test
