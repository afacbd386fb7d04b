// What a newcomer meets first: the usage line, the version, the summary of
// what was written, the choices made for them, and the options that check
// the command line before any work is done.

#include <fstream>

#include "host_run.h"
#include "readme_text.h"

namespace bryndal::host_test {
namespace {

using FirstRun = HostTest;

// A bare command line ends in status 2, which sets it apart from the status 1 that the tests below
// expect of a refused request. The usage goes to standard error, so that standard output stays
// empty for a caller that captures it.
TEST_F(FirstRun, NoArgumentsPrintTheUsageAndWhereTheHelpIs) {
  const HostRun result = run("");
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.out.empty());
  EXPECT_TRUE(result.err.starts_with("Usage: bryndal-convert ")) << result.err;
  EXPECT_NE(result.err.find("bryndal-convert --help"), std::string::npos) << result.err;
}

TEST_F(FirstRun, TheVersionNamesTheCommit) {
  const HostRun result = run("--version");
  EXPECT_EQ(result.status, 0);
  // Only the start of the line is compared, since the commit after it changes from build to build.
  EXPECT_TRUE(result.out.starts_with("bryndal-convert 0.1.0 (commit ")) << result.out;
}

// The summary says what to feed the file and what it gives back, with
// labels and units; one count of layers, said once.
TEST_F(FirstRun, TheSummarySaysWhatTheFileHolds) {
  const HostRun result = run(quoted(data_path("person_detect.tflite")) + " -o " +
                             quoted(path("pd.vynx").string()));
  ASSERT_EQ(result.status, 0) << result.err;
  // The written file is read back so that the byte count in the expected text follows its real
  // size rather than a fixed number.
  const std::string file = read_text(path("pd.vynx"));
  // Everything before "Wrote " is dropped and the rest runs to the end of the output, so a line
  // added after the summary fails the comparison too. If "Wrote " is absent, substr throws and the
  // test fails there.
  const std::string summary = result.out.substr(result.out.find("Wrote "));
  // The numbers hang together: 56 + 28 + 1 + 1 + 1 + 1 gives the 88 layers, and the planned 54.0
  // KiB equals its lower bound. A change to the optimisations or to the memory planner that alters
  // this model's result has to be followed here.
  EXPECT_EQ(summary,
            "Wrote " + path("pd.vynx").string() + " (" + std::to_string(file.size()) +
                " bytes)\n"
                "  input  'input': [1, 96, 96, 1] NHWC int8, scale 0.00784314, zero point -1\n"
                "  output 'MobilenetV1/Predictions/Reshape_1': [1, 2] int8, scale 0.00390625, "
                "zero point -128\n"
                "  layers: 88 (56 constant, 28 conv2d, 1 input, 1 pool2d, 1 reshape, 1 softmax)\n"
                "  weights: 213.8 KiB\n"
                "  activation memory: 54.0 KiB in blocks of 1 KiB (lower bound 54.0 KiB; 248.0 "
                "KiB if no buffer were reused)\n");
  // This searches the whole output, including the part before "Wrote " that the comparison above
  // leaves out.
  EXPECT_EQ(result.out.find("nodes)"), std::string::npos);

  const HostRun unplanned = run(quoted(data_path("simple_add_model.tflite")) + " -o " +
                                quoted(path("add.vynx").string()) + " --no-mem-map");
  ASSERT_EQ(unplanned.status, 0) << unplanned.err;
  EXPECT_NE(unplanned.out.find("  activation memory: not planned (--no-mem-map)\n"),
            std::string::npos)
      << unplanned.out;
}

// Each choice the converter makes for the caller is a line that names it.
TEST_F(FirstRun, ChoicesMadeForTheCallerAreSaid) {
  const HostRun moved = run(quoted(data_path("bn_cnn.onnx")) + " -o " +
                            quoted(path("r.vynx").string()));
  ASSERT_EQ(moved.status, 0) << moved.err;
  // The channel axis moves from second to last, [1, 3, 32, 32] to [1, 32, 32, 3]. A caller who
  // goes on feeding the model's own order would hand over wrongly arranged data, hence a line of
  // its own besides the shape in the summary.
  EXPECT_NE(moved.out.find("input 'input': NCHW [1, 3, 32, 32] is NHWC [1, 32, 32, 3] in the "
                           "file; feed it channels last\n"),
            std::string::npos)
      << moved.out;
  EXPECT_NE(moved.out.find("  input  'input': [1, 32, 32, 3] NHWC float32\n"), std::string::npos)
      << moved.out;
}

TEST_F(FirstRun, QuietPrintsNothingAndVerbosePrintsTheGraph) {
  const std::string model = quoted(data_path("simple_add_model.tflite"));
  const HostRun quiet = run(model + " -q -o " + quoted(path("q.vynx").string()));
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.empty()) << quiet.out;
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
  // Silence alone would also fit a run that did nothing; the file shows that the conversion took
  // place.
  EXPECT_TRUE(fs::exists(path("q.vynx")));

  // -q silences the report but not the errors: a missing model still gives its reason and status
  // 1.
  const HostRun failing = run(quoted(path("missing.tflite").string()) + " -q");
  EXPECT_EQ(failing.status, 1);
  EXPECT_NE(failing.err.find("no such file or directory"), std::string::npos) << failing.err;

  const HostRun verbose = run(model + " -v -o " + quoted(path("v.vynx").string()));
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  // The leading newline requires "Graph: " to begin a line and some other line to come before it.
  EXPECT_NE(verbose.out.find("\nGraph: "), std::string::npos) << verbose.out;
  // How much is printed must not change what is written, and neither may the output's name: both
  // files hold the same bytes.
  EXPECT_EQ(read_text(path("q.vynx")), read_text(path("v.vynx")));
}

// Without -o the file goes to the model's stem in the current folder.
TEST_F(FirstRun, WithoutAnOutputTheFileIsNamedAfterTheModel) {
  // The model is copied into the test's own folder because the output lands in the current folder,
  // which the command below sets with cd.
  fs::copy_file(data_path("simple_add_model.tflite"), path("m.tflite"));
  const HostRun result =
      run_command("cd " + quoted(dir_.string()) + " && " + BRYNDAL_HOST +
                  " m.tflite >stdout.txt 2>stderr.txt");
  ASSERT_EQ(result.status, 0) << result.err;
  // The name is printed relative, as the host chose it, with no folder in front.
  EXPECT_NE(result.out.find("Wrote m.vynx ("), std::string::npos) << result.out;
  EXPECT_TRUE(fs::exists(path("m.vynx")));
}

// A command line that cannot work is refused in one line before the model
// is read: nothing of a conversion is printed.
TEST_F(FirstRun, ACommandLineThatCannotWorkIsRefusedFirst) {
  // This folder must exist for the first case to meet "Is a directory"; "none" in the second case
  // is deliberately not created.
  fs::create_directories(path("folder"));
  const std::string model = quoted(data_path("person_detect.tflite"));
  const struct {
    const char* label;
    std::string arguments;
    // The expected text without the program's name in front and the newline at the end, which the
    // loop adds.
    std::string line;
  } cases[] = {
      {"a folder as -o", model + " -o " + quoted(path("folder").string()),
       path("folder").string() + ": cannot be written: Is a directory"},
      {"a missing folder", model + " -o " + quoted(path("none/m.vynx").string()),
       path("none/m.vynx").string() + ": cannot be written: No such file or directory"},
      {"an ONNX option for a TensorFlow Lite model",
       model + " --onnx-input-format nchw -o " + quoted(path("m.vynx").string()),
       "--onnx-input-format: applies to ONNX models only, and " + data_path("person_detect.tflite") +
           " is a TensorFlow Lite model"},
      {"quantisation of a model TensorFlow's converter does not read",
       model + " --quantize -o " + quoted(path("m.vynx").string()),
       "--quantize: applies to Keras, SavedModel and TensorFlow graph models only, and " +
           data_path("person_detect.tflite") + " is a TensorFlow Lite model"},
      {"quantisation of an ONNX model",
       quoted(data_path("bn_cnn.onnx")) + " --quantize -o " + quoted(path("m.vynx").string()),
       "--quantize: applies to Keras, SavedModel and TensorFlow graph models only, and " +
           data_path("bn_cnn.onnx") + " is an ONNX model"},
      {"quantisation of an MMdnn IR model",
       quoted(data_path("mlp_ir")) + " --quantize -o " + quoted(path("m.vynx").string()),
       "--quantize: applies to Keras, SavedModel and TensorFlow graph models only, and " +
           data_path("mlp_ir") + " is an MMdnn IR model"},
      {"inputs without quantisation or a check",
       model + " --samples s.npy -o " + quoted(path("m.vynx").string()),
       "--samples: inputs are read only by --quantize and --verify, neither of which is given"},
      {"-q with -v", model + " -q -v -o " + quoted(path("m.vynx").string()),
       "-q prints nothing but errors and -v prints more: give one of them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HostRun result = run(c.arguments);
    EXPECT_EQ(result.status, 1);
    // Comparing the whole of standard error, not searching it, is what holds each refusal to a
    // single line.
    EXPECT_EQ(result.err, "bryndal-convert: " + c.line + "\n");
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  // One check after the loop serves each case that names m.vynx as its output, since a file left
  // by one of them would still be there.
  EXPECT_FALSE(fs::exists(path("m.vynx")));
}

// "+KEY" adds to the default skip list; a plain list replaces it.
TEST_F(FirstRun, APlusKeyAddsToTheDefaultSkipList) {
  const std::string model = quoted(data_path("person_detect.tflite"));
  // std::pair deduces const char* for both members whatever the length of the literals, so the
  // three entries share the one type that the braced list needs.
  for (const auto& [name, keys] : {std::pair{"added", "+fold_pad"},
                                   std::pair{"listed", "conv_mul4,fold_pad"},
                                   std::pair{"replaced", "fold_pad"}}) {
    const HostRun result = run(model + " -q -o " + quoted(path(std::string(name) + ".vynx").string()) +
                               " --skip-optimizations " + keys);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  // "+fold_pad" has to give the same file as "conv_mul4,fold_pad", which ties this test to
  // conv_mul4 as the default list. If the default changes, the "listed" entry has to change with
  // it.
  EXPECT_EQ(read_text(path("added.vynx")), read_text(path("listed.vynx")));
  const HostRun unknown = run(model + " --skip-optimizations +no_such_key -o " +
                              quoted(path("u.vynx").string()));
  EXPECT_EQ(unknown.status, 1);
  // The message quotes the key without its plus sign.
  EXPECT_NE(unknown.err.find("'no_such_key' is no skip key"), std::string::npos) << unknown.err;
}

// docs/operators.md is what --list-operators prints, so the page cannot
// drift from the dispatch tables.
TEST_F(FirstRun, TheOperatorPageIsTheListing) {
  const HostRun all = run("--list-operators");
  ASSERT_EQ(all.status, 0) << all.err;
  // The comparison is exact, so a change to the listing needs the page to be updated along with
  // it.
  EXPECT_EQ(all.out, read_text(std::string(BRYNDAL_DOCS) + "/operators.md"));
  const HostRun onnx = run("--list-operators onnx");
  ASSERT_EQ(onnx.status, 0) << onnx.err;
  // With a framework named, its table is still there and the heading of the other one is gone; a
  // name that is not known ends in status 1.
  EXPECT_NE(onnx.out.find("| `Conv` |"), std::string::npos);
  EXPECT_EQ(onnx.out.find("## TensorFlow Lite"), std::string::npos);
  EXPECT_EQ(run("--list-operators caffe").status, 1);
}

// The README's quick start runs as written and prints what it shows.
TEST_F(FirstRun, TheQuickStartPrintsWhatTheReadmeShows) {
  // Returns what stands between the first fence line and the last fence, skipping a language tag
  // and keeping the final newline. For "```sh\ncmd\n```" the text starts at 6, the last fence is
  // at 10, and the 4 characters "cmd\n" come back.
  const auto fenced = [](const std::string& block) {
    const std::size_t open = block.find("```");
    const std::size_t start = block.find('\n', open) + 1;
    return block.substr(start, block.rfind("```") - start);
  };
  std::string command = fenced(readme_block("quickstart", "command"));
  const std::string shown = fenced(readme_block("quickstart", "output"));
  // The replacement below cuts by length alone, so the command must be known to begin with exactly
  // this text.
  ASSERT_TRUE(command.starts_with("build/bin/bryndal-convert tests/data/")) << command;
  // The README's paths are relative to the repository, but the command runs from the test's
  // folder, where they would lead nowhere.
  command.replace(0, std::string("build/bin/bryndal-convert tests/data/").size(),
                  std::string(BRYNDAL_HOST) + " " + std::string(BRYNDAL_TEST_DATA) + "/");
  // Drops the newline that the fenced text ends in. Left in, it would end the shell command early,
  // and the redirections appended below would no longer apply to the converter.
  command.pop_back();
  const HostRun result = run_command("cd " + quoted(dir_.string()) + " && " + command +
                                     " >stdout.txt 2>stderr.txt");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, shown);
  EXPECT_TRUE(result.err.empty()) << result.err;
}

}  // namespace
}  // namespace bryndal::host_test
