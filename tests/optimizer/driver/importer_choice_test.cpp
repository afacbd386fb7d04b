#include "bryndal/importer_choice.h"

#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"
#include "driver_fixtures.h"

namespace bryndal {
namespace {

using namespace driver_test;

// The rules in order, each case with the files that make it match. The
// scratch directory is prefixed to every relative path of a case.
TEST(ImporterChoice, FirstMatchingRuleDecides) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::string model;  // relative to the scratch directory unless absolute
    std::optional<ImportRoute> route;
  } cases[] = {
      {"h5 ending, no file needed", {}, "m.h5", ImportRoute::keras},
      {"hdf5 ending", {}, "m.hdf5", ImportRoute::keras},
      {"three Keras files, though also a SavedModel",
       {"k/fingerprint.pb", "k/keras_metadata.pb", "k/saved_model.pb"},
       "k",
       ImportRoute::keras},
      {"two Keras files are a SavedModel",
       {"s/keras_metadata.pb", "s/saved_model.pb"},
       "s",
       ImportRoute::saved_model},
      {"SavedModel directory", {"s/saved_model.pb"}, "s", ImportRoute::saved_model},
      {"model-hub handle",
       {},
       std::string(kModelHubPrefix) + "google/net/1",
       ImportRoute::saved_model},
      {"vyn ending", {}, "m.vyn", ImportRoute::vyn},
      {"pb ending", {}, "m.pb", ImportRoute::tf_1_x},
      {"the graph file inside a SavedModel",
       {"s/saved_model.pb"},
       "s/saved_model.pb",
       ImportRoute::tf_1_x},
      {"tflite ending, no file needed", {}, "m.tflite", ImportRoute::tflite},
      {"onnx ending", {}, "m.onnx", ImportRoute::onnx},
      {"pth ending", {}, "m.pth", ImportRoute::pytorch},
      {"NNEF directory", {"n/graph.nnef"}, "n", ImportRoute::nnef},
      {"MMdnn IR prefix", {"ir/net.json", "ir/net.npy"}, "ir/net", ImportRoute::mmdnn},
      {"MXNet prefix", {"mx/net-symbol.json", "mx/net-0007.params"}, "mx/net", ImportRoute::mxnet},
      {"Caffe prefix", {"c/net.prototxt", "c/net.caffemodel"}, "c/net", ImportRoute::caffe},
      {"endings compare case and all", {}, "m.TFLITE", std::nullopt},
      {"a file of no known kind", {"m.bin"}, "m.bin", std::nullopt},
      {"an empty directory", {"e/"}, "e", std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    for (const std::string& file : c.files) {
      if (file.ends_with('/'))
        fs::create_directories(dir.path() / file);
      else
        dir.write(file);
    }
    const std::string model = c.model.starts_with("https:") ? c.model : dir / c.model;
    EXPECT_EQ(choose_import_route(model), c.route) << c.what;
  }
  EXPECT_EQ(choose_import_route(make_model_bytes({0})), ImportRoute::binary);
}

TEST(ImporterChoice, EveryRouteNamesItsFormat) {
  for (int r = 0; r <= static_cast<int>(ImportRoute::caffe); ++r)
    EXPECT_NE(format_name(static_cast<ImportRoute>(r)), "unknown") << r;
}

TEST(ImporterChoice, ChosenImporterGetsThePreparedModelAndTheOptions) {
  FakeImports imports;
  OptimizerOptions options;
  options.subgraph_names = SubgraphNames{{"in"}, {"out"}};
  options.nnef_format = "nchw";
  options.num_samples = 3;
  BryndalOptimizer driver("net.tflite", options, imports.setup());
  ASSERT_EQ(imports.calls.size(), 1u);
  EXPECT_EQ(imports.calls[0].route, ImportRoute::tflite);
  EXPECT_EQ(std::get<std::string>(imports.calls[0].model), "net.tflite");
  EXPECT_EQ(imports.calls[0].options.subgraph_names, options.subgraph_names);
  EXPECT_EQ(imports.calls[0].options.nnef_format, "nchw");
  EXPECT_EQ(imports.calls[0].options.num_samples, 3);
}

// A registry entry can be taken away, as when a module is missing; the rule
// still matches, so the model is refused by format instead of going on to
// a later rule.
TEST(ImporterChoice, MissingImporterStopsAtItsRule) {
  FakeImports imports;
  DriverSetup setup = imports.setup();
  setup.importers.erase(ImportRoute::tflite);
  try {
    BryndalOptimizer driver("net.tflite", {}, std::move(setup));
    FAIL() << "constructed without an importer";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::unsupported);
    EXPECT_EQ(std::string(error.what()),
              "Cannot convert net.tflite: TensorFlow Lite import is not available in this version");
  }
  EXPECT_TRUE(imports.calls.empty());
}

// The ONNX and IR importers are opened when a model needs them; a module
// that is not there, or lacks the entry, refuses the model as a route
// without an importer does, with the loader's reason.
TEST(ImporterChoice, MissingImporterModuleIsRefusedWithTheLoadersReason) {
  struct Case {
    const char* module;
    const char* entry;
  };
  for (const Case& c : {Case{"no_such_loader", "bryndal_protograph_importer"},
                        Case{"protograph_loader", "bryndal_no_such_entry"}}) {
    try {
      importer_entry_address(c.module, c.entry, ImportRoute::onnx, "net.onnx");
      ADD_FAILURE() << c.module << " " << c.entry << " was found";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::unsupported);
      const std::string text = error.what();
      EXPECT_TRUE(text.starts_with(
          "Cannot convert net.onnx: ONNX import is not available in this version ("))
          << text;
      EXPECT_NE(text.find(c.module == std::string("no_such_loader") ? "libno_such_loader.so"
                                                                    : "bryndal_no_such_entry"),
                std::string::npos)
          << text;
    }
  }
  EXPECT_NE(importer_entry_address("protograph_loader", "bryndal_protograph_importer",
                                   ImportRoute::onnx, "net.onnx"),
            nullptr);
}

// With the real loader, a .tflite path is handed to it without an existence
// test, so a missing file fails there, with the loader's own error.
TEST(ImporterChoice, MissingTfliteFileFailsInTheLoader) {
  ScratchDir dir;
  const std::string missing = dir / "missing.tflite";
  try {
    BryndalOptimizer driver(missing);
    FAIL() << "constructed from a missing file";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find("missing.tflite"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("Incorrect model format"), std::string::npos);
  }
}

}  // namespace
}  // namespace bryndal
