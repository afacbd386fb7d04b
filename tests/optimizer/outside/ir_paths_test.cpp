// The PyTorch, MXNet, Caffe and MMdnn paths into the IR loader.

#include <filesystem>

#include "bryndal/framework_probe.h"
#include "bryndal/importer_choice.h"
#include "outside_fakes.h"

namespace bryndal::outside_test {
namespace {

using Path = void (BryndalOptimizer::*)(const std::string&, const std::vector<std::any>&);

// The test compares the whole text, so the space that ends a piece matters: adjacent literals are
// joined with nothing between them.
constexpr const char kTorchMissing[] =
    "torch module not found, please install PyTorch 0.4 by running pip install torch===0.4.0 "
    "torchvision===0.2.1 -f https://download.pytorch.org/whl/torch_stable.html if that does not "
    "work consult PyTorch's instructions: https://pytorch.org/get-started/locally/";

TEST(IrConverterPaths, MissingFrameworkGivesItsInstallAdviceBeforeAnyConversion) {
  const struct {
    // A pointer to a member function lets one loop body run every row, whichever import method the
    // row names.
    Path path;
    std::string model;
    std::string module;
    std::string message;
  } cases[] = {
      {&BryndalOptimizer::import_pytorch_model, "m.pth", "torch", kTorchMissing},
      {&BryndalOptimizer::import_mxnet_model, "mx/net", "mxnet",
       "mxnet module not found, please install mxnet by using 'pip install mxnet'"},
      {&BryndalOptimizer::import_caffe_model, "c/net", "caffe",
       "caffe module not found, please install caffe. Consult "
       "https://caffe.berkeleyvision.org/installation.html for help."},
  };
  for (const auto& c : cases) {
    // A new Fakes for each row starts with an empty log and an empty frameworks map, and the empty
    // map is what makes the probe report the module as not found. It is declared before the driver
    // because the components refer to it and it must be destroyed after them.
    Fakes fakes;
    auto driver = idle_driver(fakes.components());
    // The inner parentheses are needed: a call binds tighter than .*, and unique_ptr offers no ->*
    // of its own.
    const Error error = error_of([&] { ((*driver).*c.path)(c.model, {}); });
    EXPECT_EQ(error.kind(), ErrorKind::unsupported) << c.model;
    EXPECT_EQ(std::string(error.what()), c.message);
    // The log has this one entry, so the search for model files, which would log a get_ line for
    // MXNet and Caffe, has not begun either.
    EXPECT_EQ(fakes.log, std::vector<std::string>{"load " + c.module});
    EXPECT_EQ(driver->importer, nullptr);
  }
}

// Any other failure while loading is the framework's own, not a missing one.
TEST(IrConverterPaths, OtherLoadFailurePassesThrough) {
  Fakes fakes;
  // A non-empty probe_failure makes the fake probe throw right after it logs the load. The message
  // has to come out unchanged, with no install advice put in its place.
  fakes.probe_failure = "python3 failed while loading module mxnet: OSError: libmxnet.so";
  auto driver = idle_driver(fakes.components());
  const Error error = error_of([&] { driver->import_mxnet_model("mx/net", {}); });
  EXPECT_EQ(std::string(error.what()), fakes.probe_failure);
}

TEST(IrConverterPaths, PytorchVersionMustBeExactly040) {
  // The module counts as found in these rows, so the version alone causes the refusal. The row
  // 0.4.0+cu92 shows that a matching beginning is not enough.
  for (const std::string version : {"0.4.1", "0.4.0+cu92", "1.13.1", ""}) {
    Fakes fakes;
    fakes.frameworks["torch"] = {true, version};
    auto driver = idle_driver(fakes.components());
    const Error error = error_of([&] { driver->import_pytorch_model("m.pth", {}); });
    EXPECT_EQ(error.kind(), ErrorKind::assertion) << version;
    EXPECT_EQ(std::string(error.what()),
              "MMdnn only supports PyTorch 0.4.0. Please downgrade pytorch to version 0.4.0 and "
              "torchvision to 0.2.1");
    // The version is checked straight after the load, before any convert_to_mmdnn entry could
    // appear.
    EXPECT_EQ(fakes.log, std::vector<std::string>{"load torch"});
  }
}

// The third argument is always the network file, the fourth the weights;
// the MXNet pair arrives the other way round.
TEST(IrConverterPaths, ConverterGetsNetworkFileThenWeightsAndTheDriversShape) {
  const struct {
    Path path;
    std::string model;
    // PyTorch has a single file, which goes in as the network, and its weights argument is logged
    // as ''. For the other two a get_ call comes first, and its two files fill both arguments.
    std::vector<std::string> log;
  } cases[] = {
      {&BryndalOptimizer::import_pytorch_model, "m.pth",
       {"load torch", "convert_to_mmdnn [1, 96, 96, 1] pytorch m.pth ''"}},
      {&BryndalOptimizer::import_mxnet_model, "mx/net",
       {"load mxnet", "get_mxnet_model mx/net",
        "convert_to_mmdnn [1, 96, 96, 1] mxnet mx/net-symbol.json 'mx/net-0003.params'"}},
      {&BryndalOptimizer::import_caffe_model, "c/net",
       {"load caffe", "get_caffe_model c/net",
        "convert_to_mmdnn [1, 96, 96, 1] caffe c/net.prototxt 'c/net.caffemodel'"}},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    // All three frameworks are present for every row, so the log also shows that a path loads its
    // own module and no other.
    fakes.frameworks = {{"torch", {true, "0.4.0"}}, {"mxnet", {true, "1.9"}}, {"caffe", {true, ""}}};
    OptimizerOptions options;
    // The shape differs from anything the fakes hold, so finding [1, 96, 96, 1] in the log proves
    // that it came from the options.
    options.default_shape = std::vector<std::int64_t>{1, 96, 96, 1};
    auto driver = idle_driver(fakes.components(), options);
    ((*driver).*c.path)(c.model, {});
    EXPECT_EQ(fakes.log, c.log) << c.model;
    // An assertion, because importer is dereferenced below.
    ASSERT_NE(driver->importer, nullptr);
    // The converter's output was private and is gone; the loader read it
    // while it was built and still imports.
    EXPECT_FALSE(fs::exists(fakes.last_output_directory)) << fakes.last_output_directory;
    // run() comes after the directory check on purpose: it can succeed only if the loader no
    // longer needs the files.
    EXPECT_GT(driver->importer->run().graph.node_count(), 0u);
  }
}

TEST(IrConverterPaths, PairOfOtherThanTwoFilesIsRefusedBeforeConverting) {
  // The vectors are spelled out with their type so that the outer braces form a list of vectors;
  // one row has a file too few and one a file too many.
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b", "c"}}) {
    Fakes fakes;
    fakes.frameworks["caffe"] = {true, ""};
    fakes.caffe_files = files;
    auto driver = idle_driver(fakes.components());
    const Error error = error_of([&] { driver->import_caffe_model("c/net", {}); });
    EXPECT_EQ(error.kind(), ErrorKind::value);
    // The last entry is the file lookup, so no convert_to_mmdnn call followed it.
    EXPECT_EQ(fakes.log.back(), "get_caffe_model c/net");
  }
}

TEST(IrConverterPaths, PrivateDirectoryGoesAlsoWhenTheLoaderFails) {
  Fakes fakes;
  fakes.frameworks["torch"] = {true, "0.4.0"};
  // No fixture has this name, so copy_file inside the fake converter throws, after the output
  // directory has been recorded. The importer is therefore not yet set when the directory has to
  // be cleaned up.
  fakes.ir_fixture = "no_such_ir";
  auto driver = idle_driver(fakes.components());
  EXPECT_ANY_THROW(driver->import_pytorch_model("m.pth", {}));
  // Needed for the next check to mean something: an empty path does not exist either, so that
  // check would pass even if no directory had been handed out.
  ASSERT_FALSE(fakes.last_output_directory.empty());
  EXPECT_FALSE(fs::exists(fakes.last_output_directory));
  EXPECT_EQ(driver->importer, nullptr);
}

TEST(MmdnnPath, MissingWeightsWarnOnceAndStillImport) {
  TempDir dir;
  // Only the .pb file is copied; the absent net.npy is what brings the warning.
  fs::copy_file(std::string(BRYNDAL_TEST_DATA) + "/tiny_ir.pb", dir / "net.pb");
  Fakes fakes;
  auto driver = idle_driver(fakes.components());
  testing::internal::CaptureStdout();
  driver->import_mmdnn_model(dir / "net", {});
  // The comparison is exact, so a second warning or any other line fails it. Calling the path
  // directly prints no success line, unlike constructing a driver from a model name, as a later
  // test does.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning! No weights were found. Converting without weights.\n");
  // The log has no load entry: this path asks the probe for no framework.
  EXPECT_EQ(fakes.log, std::vector<std::string>{"get_mmdnn_model " + (dir / "net")});
  EXPECT_NE(driver->importer, nullptr);

  // A directory named like the weights file is no weights file: the
  // warning comes, and the loader then names what is in the way.
  fs::create_directories(dir / "net.npy");
  testing::internal::CaptureStdout();
  // If the call does not throw, this stays empty, the search for net.npy finds nothing and the
  // last check fails, so a missing exception is noticed too.
  std::string failure;
  try {
    driver->import_mmdnn_model(dir / "net", {});
  } catch (const Error& error) {
    failure = error.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning! No weights were found. Converting without weights.\n");
  EXPECT_NE(failure.find("net.npy"), std::string::npos) << failure;
}

// The IR prefix route goes through the real loader with this build's
// components.
TEST(MmdnnPath, IrPrefixConvertsWithTheBuiltinComponents) {
  testing::internal::CaptureStdout();
  BryndalOptimizer driver(std::string(BRYNDAL_TEST_DATA) + "/tiny_ir");
  // Both tiny_ir.pb and tiny_ir.npy are in the test data, so the warning about weights must not
  // appear.
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Warning!"), std::string::npos);
  EXPECT_GT(driver.qz_nx_graph.node_count(), 0u);
  EXPECT_FALSE(driver.orig_outputs.empty());
}

// A graph file without its weights file is an IR model whether it is named
// by its path prefix or by a directory holding it: both take this route,
// warn, and import with placeholder weights.
TEST(MmdnnPath, AGraphFileAloneImportsAsPrefixAndAsDirectory) {
  TempDir dir;
  fs::copy_file(std::string(BRYNDAL_TEST_DATA) + "/tiny_ir.pb", dir / "net.pb");
  fs::create_directories(dir / "only");
  // The file's base name differs from the directory's, so the graph file has to be found by
  // looking inside the directory.
  fs::copy_file(std::string(BRYNDAL_TEST_DATA) + "/tiny_ir.pb", dir / "only/tiny_ir.pb");
  for (const std::string& model : {dir / "net", dir / "only"}) {
    EXPECT_EQ(choose_import_route(model), ImportRoute::mmdnn) << model;
    testing::internal::CaptureStdout();
    BryndalOptimizer driver(model);
    // The whole output is compared, which fixes the order as well: the warning comes while
    // importing, the success line after it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning! No weights were found. Converting without weights.\n"
              "Model imported successfully\n")
        << model;
    EXPECT_EQ(driver.orig_outputs, std::vector<std::string>{"prob"}) << model;
  }
}

TEST(BuiltinIrUtilities, ConverterIsRefusedByName) {
  const auto utils = builtin_ir_utilities();
  // The refusal comes before any file is used, so the paths given here need not exist.
  const Error error = error_of([&] { utils->convert_to_mmdnn({1}, "caffe", "c/net.prototxt", "w", "/x"); });
  EXPECT_EQ(error.kind(), ErrorKind::unsupported);
  EXPECT_NE(std::string(error.what()).find("Caffe import needs the MMdnn converter"),
            std::string::npos)
      << error.what();
  // The subject is the network file, not the weights or the output directory.
  EXPECT_EQ(error.subject(), "c/net.prototxt");
}

TEST(BuiltinIrUtilities, MxnetModelIsTheNewestCheckpoint) {
  TempDir dir;
  dir.write("net-symbol.json");
  dir.write("net-0009.params");
  dir.write("net-0010.params");
  // This name also begins with net and has the highest number, so a lookup that matched the bare
  // prefix without the dash would pick it.
  dir.write("network-0099.params");
  const auto files = builtin_ir_utilities()->get_mxnet_model(dir / "net");
  // Parameters come first and the symbol file second, the same order as mxnet_files in the fakes;
  // the MXNet path swaps them for the converter.
  EXPECT_EQ(files, (std::vector<std::string>{dir / "net-0010.params", dir / "net-symbol.json"}));
  // Nothing creates these two files, so the Caffe names are formed from the prefix without looking
  // on disk.
  EXPECT_EQ(builtin_ir_utilities()->get_caffe_model("c/n"),
            (std::vector<std::string>{"c/n.prototxt", "c/n.caffemodel"}));
}

// The module name is an argument of the probe program, never program text.
TEST(PythonProbe, AnswersWhetherAModuleLoads) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  EXPECT_TRUE(vyn_utils::probe_python_module("json").found);
  EXPECT_FALSE(vyn_utils::probe_python_module("bryndal_no_such_module").found);
  // Pasted behind an import keyword, this text would be a working program that prints a version.
  // Taken as a module name, it matches nothing.
  EXPECT_FALSE(vyn_utils::probe_python_module("os; print('1.0')").found);
}

}  // namespace
}  // namespace bryndal::outside_test
