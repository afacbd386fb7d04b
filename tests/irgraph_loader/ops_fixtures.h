#pragma once

// Fixtures of the operation-handler tests: an import that may fail, with
// what it left behind, and a whole conversion of an IR graph built in the
// test.

#include <exception>
#include <optional>

#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "bryndal/rt.h"
#include "ir_fixtures.h"
#include "kit/mutation_seeds.h"
#include "kit/vyn_reader.h"

namespace bryndal::ir_test {

// One import: the graph it made (the result, or what the loader held when
// it failed) and the failure, if any.
struct Outcome {
  std::unique_ptr<TestLoader> loader;
  std::optional<ImportResult> result;
  std::string printed;
  std::string error;  // empty when the import succeeded
  std::optional<ErrorKind> kind;
  bool shape_error = false;  // a ShapePropagationError
  std::string cause;         // the failed check it carries

  const ModelGraph& graph() const { return result ? result->graph : loader->nxgraph; }
  const NodeAttributes& node(const std::string& name) const { return graph().node(name); }
  bool has(const std::string& name) const { return graph().has_node(name); }
};

inline Outcome import_graph(const IrGraph& g) {
  Outcome outcome;
  outcome.loader = loader_for(g);
  StdoutCapture capture;
  try {
    outcome.result = outcome.loader->run();
    std::string graph;
    if (g.graph.SerializeToString(&graph))
      testkit::keep_ir_as_seed(graph, file_text(data_path("tiny_ir.npy")));
  } catch (const Error& error) {
    outcome.error = error.what();
    outcome.kind = error.kind();
    outcome.shape_error = dynamic_cast<const rt::ShapePropagationError*>(&error) != nullptr;
    try {
      std::rethrow_if_nested(error);
    } catch (const Error& cause) {
      outcome.cause = cause.what();
    }
  }
  outcome.printed = capture.take();
  return outcome;
}

// The import succeeded; the test fails with the error otherwise.
inline Outcome import_ok(const IrGraph& g) {
  Outcome outcome = import_graph(g);
  EXPECT_TRUE(outcome.error.empty()) << outcome.error;
  return outcome;
}

// The import failed with a ShapePropagationError at `name`, carrying a
// failed check that holds `reason`, after adding `name` with an empty
// record and edges from `inputs`.
inline void expect_shape_failure(const Outcome& outcome, const std::string& name,
                                 const std::vector<std::string>& inputs,
                                 const std::string& reason) {
  ASSERT_TRUE(outcome.shape_error) << "error: " << outcome.error;
  EXPECT_EQ(outcome.kind, ErrorKind::value);
  EXPECT_NE(outcome.cause.find(reason), std::string::npos) << outcome.cause;
  EXPECT_NE(outcome.error.find(reason), std::string::npos)
      << "the message quotes the failed check: " << outcome.error;
  ASSERT_TRUE(outcome.has(name));
  EXPECT_TRUE(outcome.node(name).empty());
  EXPECT_EQ(outcome.graph().predecessors(name), inputs);
}

// The import failed with an error of `kind` holding `text`, and added no
// node under `name`.
inline void expect_refusal(const Outcome& outcome, const std::string& name, ErrorKind kind,
                           const std::string& text) {
  ASSERT_FALSE(outcome.error.empty()) << "no error";
  EXPECT_FALSE(outcome.shape_error) << outcome.error;
  EXPECT_EQ(outcome.kind, kind) << outcome.error;
  EXPECT_NE(outcome.error.find(text), std::string::npos) << outcome.error;
  EXPECT_FALSE(outcome.has(name));
}

// A whole conversion of the graph as the host runs it, memory mapping on:
// the graph goes to a scratch PREFIX.pb beside a weights file.
struct IrConversion {
  testkit::VynFile file;
  std::string printed;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

inline IrConversion convert_ir(const IrGraph& g) {
  ScratchDir dir;
  std::string bytes;
  EXPECT_TRUE(g.graph.SerializeToString(&bytes));
  dir.write("net.pb", bytes);
  // The handlers under test read no weights; any weights file will do.
  const std::string weights = file_text(data_path("tiny_ir.npy"));
  dir.write("net.npy", weights);
  StdoutCapture capture;
  BryndalOptimizer driver(dir / "net");
  BryndalExporter exporter(driver, "model", ExporterOptions{});
  std::vector<std::uint8_t> file = exporter.run();
  testkit::keep_ir_as_seed(bytes, weights);
  IrConversion converted{testkit::VynFile(std::move(file)), capture.take(), driver.orig_inputs,
                         driver.orig_outputs};
  return converted;
}

}  // namespace bryndal::ir_test
