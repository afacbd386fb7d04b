// The host under the limits a shell sets (ulimit): each ends the run in one
// line that says the limit, before the conversion where it can be told then,
// and nothing is written.

#include <string>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace {

class SystemLimits : public HostTest {};

// Near its limit of open files the host has no descriptor left for the
// modules and files the conversion opens: found before the conversion, as
// for the outputs' own, whatever the model's format, and the line says the
// limit. With one more descriptor each converts.
TEST_F(SystemLimits, TooFewOpenFilesAreOneLineSayingTheLimit) {
  for (const char* model : {"hello_world_int8.tflite", "bn_cnn.onnx", "convnet_ir"}) {
    SCOPED_TRACE(model);
    bool refused = false;
    bool written = false;
    for (int limit = 5; limit <= 12 && !written; ++limit) {
      SCOPED_TRACE(limit);
      // The shell opens the outputs before the limit: it needs descriptors
      // of its own for them.
      const HostRun result = run_command(
          "(ulimit -n " + std::to_string(limit) + " && exec " + BRYNDAL_HOST + " " +
          quoted(data_path(model)) + " -o " + quoted(path("x.vynx").string()) + ") >" +
          quoted(path("stdout.txt").string()) + " 2>" + quoted(path("stderr.txt").string()));
      written = result.status == 0;
      if (written) break;
      refused = true;
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "bryndal-convert: " + path("x.vynx").string() +
                                ": cannot be written: Too many open files (the limit of open "
                                "files is " + std::to_string(limit) + ": ulimit -n)\n");
      EXPECT_EQ(entries(dir_), std::vector<std::string>{});
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(written);
    fs::remove(path("x.vynx"));
  }
}

}  // namespace
}  // namespace bryndal::host_test
