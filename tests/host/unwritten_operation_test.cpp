// A node that the importer made but no layer writer serves is skipped; the
// conversion then stops where its result is needed, and the one line it
// prints names the operation, as the importers name the operator they could
// not import.

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_run.h"
#include "kit/tflite_builder.h"
#include "schema/tflite_generated.h"

namespace bryndal::host_test {
namespace {

using testkit::TfliteBuilder;
using tflite::BuiltinOperator;

class UnwrittenOperation : public HostTest {};

TEST_F(UnwrittenOperation, TheRefusalNamesTheOperationWithoutALayer) {
  struct Case {
    const char* what;
    BuiltinOperator op;
    bool read_by_a_layer;
    bool with_svm;
    std::string line;
  };
  const Case cases[] = {
      {"a model output", BuiltinOperator::FLOOR, false, false,
       "model output 'u' has no layer: its operation, floor, has no layer writer"},
      {"a model output", BuiltinOperator::L2_NORMALIZATION, false, false,
       "model output 'u' has no layer: its operation, l2_normalization, has no layer writer"},
      {"read by a layer", BuiltinOperator::FLOOR, true, false,
       "node 'sum' reads 'u' through 'y', which has no layer: its operation, floor, has no layer "
       "writer"},
      {"read by the SVM head", BuiltinOperator::FLOOR, false, true,
       "the SVM classifier head reads model output 'u', which has no layer: its operation, "
       "floor, has no layer writer"},
  };
  // D = 4: the head fits the output [1, 4], which has no layer.
  write_svm_directory(path("svm"), 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + tflite::EnumNameBuiltinOperator(c.op));
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4});
    const int u = b.add_tensor("u", {1, 4});
    b.add_operator(c.op, {x}, {u});
    if (c.read_by_a_layer) {
      const int sum = b.add_tensor("sum", {1, 4});
      b.add_operator(BuiltinOperator::ADD, {x, u}, {sum});
      b.mark_output(sum);
    } else {
      b.mark_output(u);
    }
    write_bytes(path("net.tflite"), b.finish());
    const HostRun result =
        run(quoted(path("net.tflite").string()) + " -o " + quoted(path("out.vynx").string()) +
            (c.with_svm ? " --svm " + quoted(path("svm").string()) : std::string()));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_FALSE(fs::exists(path("out.vynx")));
    EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

}  // namespace
}  // namespace bryndal::host_test
