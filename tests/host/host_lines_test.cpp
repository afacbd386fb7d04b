// The host's lines as a hostile user and an unlucky machine meet them: a
// name is escaped once and fully and printed once, a model too large is
// refused before it is read, an argument that names a file but looks like an
// option is named with the way to pass it, and a lack of memory anywhere
// (before main, in the option parser, in a conversion) is one line and exit
// status 1.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bryndal/host_conversion.h"
#include "host/host_run.h"
#include "kit/tflite_builder.h"

namespace bryndal::host_test {
namespace host_lines {

using HostLines = HostTest;

const std::string kModel = data_path("person_detect.tflite");

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// `command` run by the shell in `folder`, its standard error kept.
HostRun run_in(const fs::path& folder, const std::string& command) {
  const fs::path err = folder / "stderr.txt";
  const int raw = std::system(("cd " + quoted(folder.string()) + " && " + command +
                               " </dev/null >/dev/null 2>" + quoted(err.string()))
                                  .c_str());
  HostRun result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.err = read_text(err);
  fs::remove(err);
  return result;
}

// A literal backslash, C0 and C1 controls and bytes that are not UTF-8 are
// escaped as `ls -b` escapes them, so that no two names print alike; UTF-8
// stands as it is.
TEST_F(HostLines, APrintedNameIsEscapedOnceAndFully) {
  const struct {
    std::string name;
    std::string printed;
  } cases[] = {
      {"no\\rdir/m.tflite", "no\\\\rdir/m.tflite"},
      {"no\rdir/m.tflite", "no\\rdir/m.tflite"},
      {"csi\xc2\x9b.tflite", "csi\\302\\233.tflite"},
      {"raw\x9b.tflite", "raw\\233.tflite"},
      {"bad\xff\xc3.tflite", "bad\\377\\303.tflite"},
      {"overlong\xc0\xaf.tflite", "overlong\\300\\257.tflite"},
      {"mod\xc3\xa8le \xe6\xa8\xa1.tflite", "mod\xc3\xa8le \xe6\xa8\xa1.tflite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    const HostRun missing =
        run(quoted(path(c.name).string()) + " -o " + quoted(path("m.vynx").string()));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "bryndal-convert: " + path(c.printed).string() +
                               ": no such file or directory\n");
  }
  // The line naming the written file, and a message of an importer that
  // quotes the path.
  const HostRun written = run(quoted(kModel) + " -o " + quoted(path("a\\b\x9b.vynx").string()));
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_NE(written.out.find("\nWrote " + path("a\\\\b\\233.vynx").string() + " ("),
            std::string::npos)
      << written.out;
  write_bytes(path("c\\d.onnx"), std::vector<std::uint8_t>(64, 0xff));
  const HostRun refused =
      run(quoted(path("c\\d.onnx").string()) + " -o " + quoted(path("m.vynx").string()));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(lines(refused.err), 1u) << refused.err;
  EXPECT_NE(refused.err.find("'" + path("c\\\\d.onnx").string() + "': not an ONNX model"),
            std::string::npos)
      << refused.err;
}

// A message that names the file is printed as it stands, not after the
// file's name once more.
TEST_F(HostLines, ANameWithAControlCharacterIsPrintedOnce) {
  const HostRun map = run(quoted(kModel) + " -o " + quoted(path("m.vynx").string()) +
                          " --save-map " + quoted(path("no\rdir/p.png").string()));
  EXPECT_EQ(map.status, 1);
  EXPECT_EQ(lines(map.err), 1u) << map.err;
  EXPECT_EQ(occurrences(map.err, "no\\rdir/p.png"), 1u) << map.err;
  const HostRun model = run(quoted(path("in\rput\\.tflite").string()) + " -o " +
                            quoted(path("m.vynx").string()));
  EXPECT_EQ(lines(model.err), 1u) << model.err;
  EXPECT_EQ(occurrences(model.err, "in\\rput\\\\.tflite"), 1u) << model.err;
}

// A sparse file over the bound is refused from its size: under a limit on
// the address space far below its size, reading it first would end in a
// lack of memory instead.
TEST_F(HostLines, AModelOverTwoGigabytesIsRefusedBeforeItIsRead) {
  constexpr std::uintmax_t kSize = 2200000000;
  const struct {
    const char* file;
    std::string refusal;
  } cases[] = {
      {"big.onnx", ": an ONNX model cannot exceed 2 GB (2200000000 bytes)"},
      {"big.tflite", ": a flatbuffer cannot exceed 2 GB (2200000000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(path(c.file), std::ios::binary) << "sparse";
    fs::resize_file(path(c.file), kSize);
    const auto start = std::chrono::steady_clock::now();
    const HostRun result = run_in(
        dir_, "ulimit -v 400000 && " + std::string(BRYNDAL_HOST) + " " + c.file + " -o m.vynx");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("bryndal-convert: '") + c.file + "'" + c.refusal + "\n");
    EXPECT_FALSE(fs::exists(path("m.vynx")));
    fs::remove(path(c.file));
  }
}

// The parser takes "-m.tflite" for an option; when it refuses the command
// line, the line names the file and says how to pass it, and both ways
// convert it.
TEST_F(HostLines, AFileNamedLikeAnOptionIsNamedWithTheWayToPassIt) {
  fs::copy_file(kModel, path("-m.tflite"));
  const std::string host = BRYNDAL_HOST;
  const HostRun refused = run_in(dir_, host + " -m.tflite -o x.vynx");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "bryndal-convert: -m.tflite: looks like an option but names a file; to name the "
            "file, write ./-m.tflite or put it after -- (bryndal-convert -o OUTPUT.vynx -- "
            "-m.tflite)\n");
  EXPECT_EQ(run_in(dir_, host + " -o x.vynx -- -m.tflite").status, 0);
  EXPECT_EQ(run_in(dir_, host + " ./-m.tflite -o y.vynx").status, 0);
  EXPECT_EQ(read_text(path("x.vynx")), read_text(path("y.vynx")));
  // An argument that names no file, and an option that happens to name
  // one, keep the parser's own line.
  const HostRun unknown = run_in(dir_, host + " -q.tflite -o z.vynx");
  EXPECT_NE(unknown.status, 0);
  EXPECT_EQ(unknown.err.find("looks like an option"), std::string::npos) << unknown.err;
  std::ofstream(path("--summary")) << "";
  const HostRun option = run_in(dir_, host + " --summary -o z.vynx");
  EXPECT_NE(option.status, 0);
  EXPECT_EQ(option.err.find("looks like an option"), std::string::npos) << option.err;
  EXPECT_FALSE(fs::exists(path("z.vynx")));
}

// Limits on the address space from below what the host needs to start up
// to what a conversion needs: every run either converts or ends in one line
// about memory with exit status 1 and leaves nothing, and some of them fail
// during the conversion itself. The models: a TFLite model with a 16 MB
// constant, whose memory map is drawn (the drawing library is opened when
// the picture is drawn), and an ONNX model (its importer is opened when the
// model needs it). The limits are stepped through from far below what any
// start needs, not fixed, so that the steps cross the conversion on any
// machine.
TEST_F(HostLines, ALackOfMemoryAnywhereIsOneLine) {
  testkit::TfliteBuilder builder;
  const std::vector<std::int32_t> shape{1, 512, 512, 16};
  const int x = builder.add_input("x", shape);
  const int c = builder.add_constant("c", Tensor::full(DType::float32, {1, 512, 512, 16}, 0.5));
  const int y = builder.add_tensor("y", shape);
  builder.add_operator(tflite::BuiltinOperator::ADD, {x, c}, {y});
  builder.mark_output(y);
  write_bytes(path("big.tflite"), builder.finish());
  fs::copy_file(data_path("gru_small.onnx"), path("gru.onnx"));
  const struct {
    std::string arguments;
    int step_kb;
  } cases[] = {
      {"big.tflite -o m.vynx --save-map map.png", 2 << 10},
      {"gru.onnx -o m.vynx", 1 << 10},
  };
  const std::string host = BRYNDAL_HOST;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    int refusals_while_converting = 0;
    int refusals_while_starting = 0;
    int converted = 0;
    for (int limit_kb = 8 << 10; limit_kb < (4 << 20) && converted == 0; limit_kb += c.step_kb) {
      SCOPED_TRACE(limit_kb);
      const HostRun result =
          run_in(dir_, "ulimit -v " + std::to_string(limit_kb) + " && " + host + " " + c.arguments);
      if (result.status == 0) {
        ++converted;
        continue;
      }
      // Below what the dynamic loader needs to map and relocate the
      // libraries, no code of the host runs: the loader's own words end it.
      if (result.status == 127 &&
          (result.err.find("error while loading shared libraries") != std::string::npos ||
           result.err == "out of memory\n"))
        continue;
      // A few pages above that, the loader can die silently setting up
      // thread-local storage, still before any code of the host: the host
      // asked only for its version dies alike at that limit.
      // (The shell names the signal; the host wrote nothing.)
      const auto died_silently = [](const HostRun& run) {
        return run.status > 128 && run.out.empty() &&
               run.err.find("bryndal-convert") == std::string::npos;
      };
      if (died_silently(result) &&
          died_silently(run_in(dir_, "ulimit -v " + std::to_string(limit_kb) + " && " + host +
                                         " --version")))
        continue;
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_EQ(lines(result.err), 1u) << result.err;
      EXPECT_TRUE(result.err.starts_with("bryndal-convert: ")) << result.err;
      const bool about_memory = result.err.find("out of memory") != std::string::npos ||
                                result.err.find("no memory") != std::string::npos ||
                                result.err.find("Cannot allocate memory") != std::string::npos;
      EXPECT_TRUE(about_memory) << result.err;
      // Before main, where a library's initialiser finds no memory, the
      // line still says the limit.
      if (result.err.find("while starting") != std::string::npos) {
        ++refusals_while_starting;
        EXPECT_EQ(result.err, "bryndal-convert: out of memory while starting under its "
                              "address-space limit of " + std::to_string(limit_kb >> 10) +
                                  " MiB (ulimit -v)\n");
      } else {
        ++refusals_while_converting;
      }
      EXPECT_EQ(entries(dir_), (std::vector<std::string>{"big.tflite", "gru.onnx"}));
    }
    EXPECT_EQ(converted, 1) << "no limit below 4 GB let the host convert";
    EXPECT_GE(refusals_while_converting, 2);
    EXPECT_GE(refusals_while_starting, 1);
    for (const char* made : {"m.vynx", "map.png"}) fs::remove(path(made));
  }
}

// A path that leads to standard input reads it, whatever is redirected
// there, as `-` does; a directory that holds no model says so.
TEST_F(HostLines, StandardInputByPathAndAnEmptyDirectory) {
  const std::string model = data_path("simple_add_model.tflite");
  const HostRun plain = run(quoted(model) + " -o " + quoted(path("plain.vynx").string()));
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
    SCOPED_TRACE(name);
    const HostRun result = run(std::string(name) + " --name simple_add_model -o " +
                                   quoted(path("x.vynx").string()),
                               model);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_text(path("x.vynx")) == read_text(path("plain.vynx")));
    fs::remove(path("x.vynx"));
  }
  fs::create_directories(path("empty"));
  const HostRun empty = run(quoted(path("empty").string()) + " -o " +
                            quoted(path("x.vynx").string()));
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "bryndal-convert: " + path("empty").string() +
                           ": the directory holds no model the converter reads: no "
                           "saved_model.pb (a SavedModel) and no IR graph (a .pb or .json graph "
                           "with its .npy weights)\n");
  EXPECT_FALSE(fs::exists(path("x.vynx")));
}

// A refusal past the most a line holds is cut to it as printed, the
// program's name in: a model refused naming a tensor of 1500 characters
// and an option value of 1200. A path of 1100 that names no file is shown
// by its start and its end instead, so that the reason stays.
TEST_F(HostLines, EveryFailureLineIsAtMostTheMostALineHoldsAsPrinted) {
  testkit::TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_tensor(std::string(1500, 'y'), {1, 2});
  b.add_operator(tflite::BuiltinOperator::SLICE,
                 {x, b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, -2}, {2})),
                  b.add_constant("size", Tensor::from_vector<std::int32_t>({1, 2}, {2}))},
                 {y});
  b.mark_output(y);
  write_bytes(path("long.tflite"), b.finish());
  std::string missing = path("").string();
  while (missing.size() < 1100) missing += std::string(200, 'd') + "/";
  const std::string output = " -o " + quoted(path("m.vynx").string());
  for (const std::string& arguments :
       {quoted(path("long.tflite").string()) + output,
        quoted(path("long.tflite").string()) + output + " --default-shape " +
            std::string(1200, '9')}) {
    SCOPED_TRACE(arguments.substr(0, 80));
    const HostRun refused = run(arguments);
    EXPECT_EQ(refused.status, 1);
    ASSERT_EQ(lines(refused.err), 1u) << refused.err;
    const std::string line = refused.err.substr(0, refused.err.size() - 1);
    EXPECT_LE(line.size(), host::kMostFailureLineBytes) << line;
    EXPECT_GE(line.size(), host::kMostFailureLineBytes - 8) << line;
    EXPECT_TRUE(line.starts_with("bryndal-convert: ")) << line;
    EXPECT_TRUE(line.ends_with(" more characters)")) << line;
    EXPECT_FALSE(fs::exists(path("m.vynx")));
  }
  const HostRun refused = run(quoted(missing + "m.tflite") + output);
  EXPECT_EQ(refused.status, 1);
  ASSERT_EQ(lines(refused.err), 1u) << refused.err;
  const std::string line = refused.err.substr(0, refused.err.size() - 1);
  EXPECT_LE(line.size(), host::kMostFailureLineBytes) << line;
  EXPECT_TRUE(line.starts_with("bryndal-convert: " + missing.substr(0, 150))) << line;
  EXPECT_NE(line.find(" more characters) ... "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(std::string(150, 'd') + "/m.tflite: no such file or directory"))
      << line;
  EXPECT_FALSE(fs::exists(path("m.vynx")));
}

}  // namespace host_lines
}  // namespace bryndal::host_test
