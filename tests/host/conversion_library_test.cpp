// The hosts' conversion library: a conversion given a context prints there
// and stops there; a stopped one leaves nothing it made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "bryndal/error.h"
#include "bryndal/host_conversion.h"
#include "bryndal/host_options.h"
#include "host_run.h"

namespace bryndal::host_test {
namespace {

TEST(ConversionLibrary, AConversionPrintsToItsContextsStream) {
  std::ostringstream lines;
  std::atomic<bool> stop{false};
  OptimizerOptions options;
  options.context = {&lines, &stop};
  // Optimizer and exporter options each carry a context of their own, so the same one goes into
  // both. It holds plain pointers to `lines` and `stop`, which must outlive the conversion.
  ExporterOptions export_options;
  export_options.context = options.context;
  // Capturing starts just before the conversion, so a line sent to stdout instead of the context's
  // stream shows up in the check below.
  testing::internal::CaptureStdout();
  const host::Conversion done = host::convert(data_path("hello_world_float.tflite"), "m",
                                              options, export_options, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(lines.str().find("Imported model has 10 nodes\n"), std::string::npos) << lines.str();
  EXPECT_NE(lines.str().find("Used Greedy Planning\n"), std::string::npos) << lines.str();
  EXPECT_GT(done.bytes.size(), 0u);
}

TEST(ConversionLibrary, AStoppedConversionFailsAndDrawsNoPicture) {
  // The process id keeps test processes running at once out of each other's folder; the first
  // removal clears what an earlier run with the same id may have left.
  const fs::path folder =
      fs::temp_directory_path() / ("bryndal-stopped-conversion-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ostringstream lines;
  // Set before the conversion begins, so the outcome depends on no timing between threads.
  std::atomic<bool> stop{true};
  OptimizerOptions options;
  options.context = {&lines, &stop};
  ExporterOptions export_options;
  // The picture's path lies in the folder just emptied, so a picture drawn in spite of the stop
  // makes the emptiness check fail.
  export_options.save_map = (folder / "map.png").string();
  export_options.context = options.context;
  try {
    host::convert(data_path("bn_cnn.onnx"), "m", options, export_options, false);
    // ADD_FAILURE records and goes on, so the folder is still checked and removed when nothing was
    // thrown.
    ADD_FAILURE() << "the conversion was not stopped";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::interrupted);
  }
  EXPECT_TRUE(fs::is_empty(folder));
  fs::remove_all(folder);
}

// The package's option values are checked by the command line's rules.
TEST(ConversionLibrary, ChoicesAreRefusedInTheParsersWords) {
  EXPECT_NO_THROW(host::refuse_unlisted_value("--input-type", "int8"));
  try {
    // "arm" begins two of the listed values, so this also shows that a prefix is not taken for a
    // choice.
    host::refuse_unlisted_value("--panel-shuffle", "arm");
    ADD_FAILURE() << "not refused";
  } catch (const host::OptionError& error) {
    EXPECT_EQ(error.option, "--panel-shuffle");
    EXPECT_EQ(error.message, "arm not in {armv7,armv8,avx2,none}");
  }
}

// "none", the stated default, asks for no panels on both doors.
TEST(ConversionLibrary, PanelTargetNoneIsNoShuffle) {
  EXPECT_EQ(host::parse_panel_target("--panel-shuffle", "none"), std::nullopt);
  EXPECT_EQ(host::parse_panel_target("--panel-shuffle", "armv8"), "armv8");
  // The match is by exact case: "None" is neither the default nor a target.
  EXPECT_THROW(host::parse_panel_target("--panel-shuffle", "None"), host::OptionError);
}

TEST(ConversionLibrary, AnEmptySamplesPathIsRefused) {
  EXPECT_EQ(host::parse_samples("--samples", "x.npy"), "x.npy");
  try {
    host::parse_samples("--samples", "");
    ADD_FAILURE() << "not refused";
  } catch (const host::OptionError& error) {
    // Here the option field carries the empty value in quotes after the name, unlike the refusals
    // that give the name alone.
    EXPECT_EQ(error.option, "--samples ''");
    EXPECT_EQ(error.message, "an empty path names no file");
  }
}

// What a model's format does not read is refused by the one check both
// hosts call; what it reads passes.
TEST(ConversionLibrary, OptionsTheModelDoesNotReadAreRefused) {
  // Models are given by path or as bytes. --samples passes for m.h5 only beside --quantize. The
  // option reported need not be the first given: m.tflite refuses --quantize when it stands alone,
  // but names --model-input-type when both are given.
  const struct {
    ModelInput model;
    std::vector<std::string> given;
    std::string refused;  // the option refused; empty: none
  } cases[] = {
      {std::string("m.tflite"), {"--onnx-input-format"}, "--onnx-input-format"},
      {std::string("m.tflite"), {"--quantize"}, "--quantize"},
      {std::string("m.onnx"), {"--quantize", "--samples"}, "--quantize"},
      {std::string("m.onnx"), {"--default-shape", "--model-input-type"}, ""},
      {std::string("m.h5"), {"--quantize", "--samples", "--default-shape"}, ""},
      {std::string("m.h5"), {"--samples"}, "--samples"},
      {std::string("g.pb"), {"--quantize"}, ""},
      {make_model_bytes({1, 2, 3}), {"--quantize"}, "--quantize"},
      {make_model_bytes({1, 2, 3}), {"--onnx-input-format"}, ""},
      // The element type of the calibration inputs, which only --quantize reads.
      {std::string("m.keras"), {"--quantize", "--samples", "--model-input-type"}, ""},
      {std::string("g.pb"), {"--quantize", "--model-input-type"}, ""},
      {std::string("m.keras"), {"--model-input-type"}, "--model-input-type"},
      {std::string("m.tflite"), {"--quantize", "--model-input-type"}, "--model-input-type"},
  };
  for (const auto& c : cases) {
    const std::optional<host::OptionError> unused =
        host::option_unused_by_model(c.model, "the model", c.given);
    // No refusal is turned into an empty string, so one comparison serves the rows that pass and
    // those that do not.
    EXPECT_EQ(unused ? unused->option : std::string(), c.refused);
  }
}

TEST(ConversionLibrary, ACountIsAPositiveWholeNumber) {
  EXPECT_EQ(host::parse_count("--num-samples", "1"), 1);
  EXPECT_EQ(host::parse_count("--num-samples", "100"), 100);
  // The whole text must be digits: a leading blank or plus sign, which the standard number parsers
  // accept, is refused too. The last value is beyond 64 bits and must be refused, not wrapped or
  // clamped.
  for (const std::string value : {"0", "-2", "", "3x", "1.5", " 4", "+4", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    try {
      host::parse_count("--num-samples", value);
      ADD_FAILURE() << "not refused";
    } catch (const host::OptionError& error) {
      EXPECT_EQ(error.option, "--num-samples");
      EXPECT_EQ(error.message, "'" + value + "' is not a positive integer");
    }
  }
}

}  // namespace
}  // namespace bryndal::host_test

namespace bryndal::host_test {
namespace {

// A refusal past the most a line holds is cut, saying how much is left out,
// never inside a character; a shorter one stays whole.
TEST(ConversionLibrary, ALongFailureLineIsCutWithWhatIsLeft) {
  EXPECT_EQ(host::failure_line("m.tflite", "no layer computes X"), "m.tflite: no layer computes X");
  std::string reason;
  // Each piece holds a two-byte character, so a cut made by bytes alone could fall inside one. The
  // 200 pieces make 1890 bytes but 1690 characters.
  for (int i = 0; i < 200; ++i) reason += "op" + std::to_string(i) + " \xC3\xA9, ";
  const std::string whole = "m.tflite: " + reason;
  const std::string line = host::failure_line("m.tflite", reason);
  ASSERT_LE(line.size(), host::kMostFailureLineBytes);
  const std::size_t cut = line.find(" ... (");
  ASSERT_NE(cut, std::string::npos) << line;
  EXPECT_EQ(whole.substr(0, cut), line.substr(0, cut));
  std::size_t left = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are passed
  // over. Of C3 A9, C3 counts and A9 does not.
  for (std::size_t i = cut; i < whole.size(); ++i)
    left += (static_cast<unsigned char>(whole[i]) & 0xC0) != 0x80;
  EXPECT_EQ(line.substr(cut), " ... (" + std::to_string(left) + " more characters)");
  EXPECT_NE(static_cast<unsigned char>(whole[cut]) & 0xC0, 0x80) << "cut inside a character";
}

// The bound holds with the lead the line is printed after, whatever the
// count's digits; a line cut, then made longer, is cut again counting what
// both cuts left out.
TEST(ConversionLibrary, AFailureLineIsBoundedAsShownAndACutLineCutAgainKeepsItsCount) {
  // Lengths close together try both sides of the bound; the longer ones give the count more
  // digits, which leaves less room for the text.
  for (const std::size_t length : {995, 1000, 1001, 1005, 1017, 1100, 20000}) {
    SCOPED_TRACE(length);
    const std::string message(length, 'x');
    const std::string line = host::failure_line("m.tflite", message, host::kHostLead);
    EXPECT_LE(line.size(), host::kMostFailureLineBytes);
    EXPECT_TRUE(line.starts_with("bryndal-convert: m.tflite: xxx")) << line;
    // The line's size were nothing cut: with a lead of 17 bytes and 10 for the name, a message of
    // 995 gives 1022.
    const std::size_t shown = host::kHostLead.size() + std::string("m.tflite: ").size() + length;
    if (shown <= host::kMostFailureLineBytes) {
      EXPECT_EQ(line.size(), shown);
      continue;
    }
    const std::size_t kept = line.find(" ... (");
    ASSERT_NE(kept, std::string::npos) << line;
    // All of this text is ASCII, so bytes and characters agree and the count is a plain
    // difference.
    EXPECT_EQ(line.substr(kept),
              " ... (" + std::to_string(shown - kept) + " more characters)");
  }
  const std::string once = host::failure_line("m.tflite", std::string(3000, 'x'));
  // The 40 bytes put in front push a line already cut past the bound again.
  const std::string twice = host::bounded_line(std::string(40, 'w') + once);
  EXPECT_LE(twice.size(), host::kMostFailureLineBytes);
  const std::size_t kept = twice.find(" ... (");
  // The count is taken from the uncut text, 40 + 10 + 3000 = 3050 characters: were 990 kept, it
  // would read 2060. Comparing to the line's end also shows that the first cut's note is gone and
  // not counted as text.
  EXPECT_EQ(twice.substr(kept), " ... (" +
                                    std::to_string(40 + std::string("m.tflite: ").size() + 3000 -
                                                   kept) +
                                    " more characters)");
}

}  // namespace
}  // namespace bryndal::host_test
