// The SVM classifier head: a parameter directory converted with the host's
// --svm and read back, and the directories that must be refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "kit/vyn_reader.h"
#include "kit/emitter_fixture.h"

namespace bryndal::svm_test {
namespace {

namespace fs = std::filesystem;
using testkit::VynFile;

const std::string kAddModel = std::string(BRYNDAL_TEST_DATA) + "/simple_add_model.tflite";

struct Parameter {
  std::string key;
  std::vector<std::int32_t> shape;
};

// K = 3, L = 10, D = 16384 (the add model's output [1, 128, 128, 1]), so
// P = 3 class pairs.
const std::vector<Parameter> kParameters = {{"alpha", {2, 10}}, {"a", {3, 1}},   {"b", {3, 1}},
                                            {"sv", {10, 16384}},    {"nsv", {3, 1}}, {"rho", {3, 1}},
                                            {"label", {3, 1}}};

// Distinct values per file and position, so that a swapped file or a
// transposed read shows.
std::vector<float> parameter_values(std::size_t key_number, std::size_t count) {
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i)
    values.push_back(static_cast<float>(key_number) * 100.0f + static_cast<float>(i) * 0.5f - 3.0f);
  return values;
}

std::size_t element_count(const std::vector<std::int32_t>& shape) {
  std::size_t count = 1;
  for (auto extent : shape) count *= static_cast<std::size_t>(extent);
  return count;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> little_endian(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes;
  for (float value : values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return bytes;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh parameter directory of the K = 3, L = 10, D = 16384 head, removed
// with the fixture.
class SvmDirectory : public testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/bryndal-svm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    write_counts(R"({"D": 16384, "extra": "ignored", "L": 10, "K": 3})");
    for (std::size_t k = 0; k < kParameters.size(); ++k)
      write_bytes(dir_ / (kParameters[k].key + ".bin"),
                  little_endian(parameter_values(k, element_count(kParameters[k].shape))));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_counts(const std::string& json) {
    std::ofstream(dir_ / "kld.json", std::ios::trunc) << json;
  }
  void resize_file(const std::string& name, std::ptrdiff_t change) {
    std::vector<std::uint8_t> bytes = read_bytes(dir_ / name);
    if (change < 0) bytes.resize(bytes.size() - static_cast<std::size_t>(-change));
    else bytes.insert(bytes.end(), static_cast<std::size_t>(change), 0);
    write_bytes(dir_ / name, bytes);
  }

  // The export of the add model with the head, through the library.
  std::vector<std::uint8_t> export_with_head(const std::string& svm, ExporterOptions options = {}) {
    test::StdoutCapture capture;
    BryndalOptimizer driver(kAddModel);
    options.svm = svm;
    BryndalExporter exporter(driver, "model", test::no_map(std::move(options)));
    return exporter.run();
  }

  fs::path dir_;
};

// Runs the host; returns its exit status and what it wrote to stderr.
std::pair<int, std::string> run_host(const std::string& arguments, const fs::path& errors) {
  const std::string command =
      std::string(BRYNDAL_HOST) + " " + arguments + " >/dev/null 2>" + errors.string();
  const int status = std::system(command.c_str());
  const std::vector<std::uint8_t> text = read_bytes(errors);
  return {status, std::string(text.begin(), text.end())};
}

// Checks the ten layers of the head in the runtime's order (their names,
// operations and shapes); `head_input` is the layer the kernel must read.
void expect_head(const VynFile& file, std::uint32_t head_input) {
  ASSERT_TRUE(file.ok()) << file.problem();
  ASSERT_GE(file.layer_count(), 10u);
  const auto n = static_cast<std::uint32_t>(file.layer_count() - 10);
  const std::vector<std::string> names = {"svm_alpha", "svm_a",     "svm_b",      "svm_sv",
                                          "svm_nsv",   "svm_rho",   "svm_label",  "svm_kernel",
                                          "svm_decision", "svm_output"};
  for (std::uint32_t i = 0; i < 7; ++i) {
    const vynx::LayerT& layer = file.layer(n + i);
    SCOPED_TRACE(layer.name);
    EXPECT_EQ(layer.name, names[i]);
    EXPECT_EQ(layer.type, vynx::Op::constant);
    EXPECT_EQ(layer.shape, kParameters[i].shape);
    EXPECT_TRUE(layer.inputs.empty());
    ASSERT_EQ(layer.params.size(), 1u);
    EXPECT_EQ(layer.params[0]->name, "data");
    EXPECT_EQ(layer.params[0]->shape, kParameters[i].shape);
    EXPECT_EQ(layer.params[0]->data_f32, parameter_values(i, element_count(kParameters[i].shape)));
  }
  struct Computing {
    vynx::Op type;
    std::vector<std::int32_t> shape;
    std::vector<std::uint32_t> inputs;
  };
  const Computing computing[] = {
      {vynx::Op::svm_update_kernel, {3, 10}, {head_input, n + 3, n + 4}},
      {vynx::Op::svm_decision_stats, {3, 1}, {n + 7, n + 0, n + 5}},
      {vynx::Op::svm_soft_probability, {3, 1}, {n + 8, n + 1, n + 2}}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const vynx::LayerT& layer = file.layer(n + 7 + i);
    SCOPED_TRACE(layer.name);
    EXPECT_EQ(layer.name, names[7 + i]);
    EXPECT_EQ(layer.type, computing[i].type);
    EXPECT_EQ(layer.shape, computing[i].shape);
    EXPECT_EQ(layer.inputs, computing[i].inputs);
    EXPECT_TRUE(layer.params.empty());
  }
  // No SVM layer claims an element type or quantisation of its own.
  for (std::uint32_t i = n; i < n + 10; ++i) {
    const vynx::Layer& raw = *file.model().layers()->Get(i);
    EXPECT_EQ(raw.scale(), nullptr);
    EXPECT_EQ(raw.zero(), nullptr);
    // Generated tables hide their field lookup; the layout is a plain table.
    const auto& table = reinterpret_cast<const flatbuffers::Table&>(raw);
    EXPECT_FALSE(table.CheckField(vynx::Layer::VT_DATATYPE)) << raw.name()->str();
  }
}

// The head follows the network's layers, and the model's outputs stay those
// of the graph: a runtime reading the output list finds the network's output
// alone, and the head's result in its last layer.
TEST_F(SvmDirectory, HostAppendsTheHeadAndKeepsTheGraphsOutputs) {
  const fs::path out = dir_ / "with_head.vynx";
  const auto [status, errors] =
      run_host(kAddModel + " -o " + out.string() + " --svm " + dir_.string(), dir_ / "errors.txt");
  ASSERT_EQ(status, 0) << errors;
  const VynFile file(read_bytes(out));
  ASSERT_TRUE(file.ok()) << file.problem();

  const vynx::ModelT& model = file.unpacked();
  ASSERT_EQ(model.outputs.size(), 1u);
  expect_head(file, model.outputs[0]);
  EXPECT_LT(model.outputs[0], file.layer_count() - 10);
  EXPECT_EQ(file.layer(file.layer_count() - 1).name, "svm_output");
  const std::string outputs = file.meta("outputs").value_or("");
  EXPECT_EQ(outputs.find("svm"), std::string::npos) << outputs;
  EXPECT_EQ(outputs, file.layer(model.outputs[0]).name);
}

// With memory mapping on, the network is planned as without the head: no
// layer of the head carries a block, and the block count and the network's
// blocks are those of the same conversion without --svm. The driver's graph
// keeps none of the head's nodes.
TEST_F(SvmDirectory, MemoryMappingLeavesTheHeadWithoutBlocks) {
  test::StdoutCapture capture;
  BryndalOptimizer plain_driver(kAddModel);
  const VynFile plain(BryndalExporter(plain_driver, "model", ExporterOptions{}).run());
  BryndalOptimizer driver(kAddModel);
  ExporterOptions options;
  options.svm = dir_.string();
  const VynFile file(BryndalExporter(driver, "model", options).run());
  ASSERT_TRUE(plain.ok()) << plain.problem();
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::ModelT& model = file.unpacked();
  expect_head(file, model.outputs.at(0));
  ASSERT_TRUE(plain.unpacked().block_count.has_value());
  EXPECT_EQ(model.block_count, plain.unpacked().block_count);
  ASSERT_EQ(file.layer_count(), plain.layer_count() + 10);
  bool any_block = false;
  for (std::size_t i = 0; i < plain.layer_count(); ++i) {
    EXPECT_EQ(file.layer(i).block, plain.layer(i).block) << plain.layer(i).name;
    any_block = any_block || plain.layer(i).block.has_value();
  }
  EXPECT_TRUE(any_block) << "the network's layers are planned";
  for (std::size_t i = plain.layer_count(); i < file.layer_count(); ++i) {
    EXPECT_FALSE(file.layer(i).block.has_value()) << file.layer(i).name;
    EXPECT_FALSE(file.layer(i).datatype.has_value()) << file.layer(i).name;
  }
  for (const char* name : {"svm_alpha", "svm_kernel", "svm_output"})
    EXPECT_FALSE(driver.qz_nx_graph.has_node(name)) << name;
}

// The writer on its own: the layers follow those already in the list, and
// the kernel reads the layer of the driver's output.
TEST_F(SvmDirectory, ExportSvmAppendsTenLayersAfterTheOthers) {
  test::FakeDriver driver;
  driver.orig_outputs = {"net"};
  BetterBuilder builder(0);
  std::vector<LayerOffset> layers;
  LayersMap layers_map;
  for (const char* name : {"in", "net"}) {
    const auto text = builder.CreateString(name);
    vynx::LayerBuilder layer(builder);
    layer.add_name(text);
    layers.push_back(layer.Finish());
    layers_map[name] = static_cast<std::uint32_t>(layers.size() - 1);
  }
  BryndalExporter exporter(driver, "model", test::no_map());
  exporter.export_svm(builder, driver, layers_map, layers, dir_.string());
  ASSERT_EQ(layers.size(), 12u);
  EXPECT_EQ(layers_map.at("svm_alpha"), 2u);
  EXPECT_EQ(layers_map.at("svm_output"), 11u);
  EXPECT_THROW(exporter.export_svm(builder, driver, layers_map, layers, dir_.string()), Error)
      << "a second head would give its layers' names twice";
  EXPECT_EQ(layers.size(), 12u);
  expect_head(test::read_layers(builder, layers), 1);
}

TEST_F(SvmDirectory, TrailingSlashesReadTheSameFiles) {
  const std::vector<std::uint8_t> plain = export_with_head(dir_.string());
  EXPECT_EQ(export_with_head(dir_.string() + "/"), plain);
  EXPECT_EQ(export_with_head(dir_.string() + "//"), plain);
}

// A constant that happens to be named "output" is not what the head reads:
// it reads the model's output.
TEST_F(SvmDirectory, HeadReadsTheModelOutputNotALayerNamedOutput) {
  ExporterOptions options;
  options.ext_constants = ExternalConstants{{"output", Tensor::from_vector<float>({1, 2}, {2})}};
  const VynFile file(export_with_head(dir_.string(), options));
  ASSERT_TRUE(file.ok()) << file.problem();
  ASSERT_EQ(file.layer(0).name, "output");
  expect_head(file, file.unpacked().outputs.at(0));
  EXPECT_NE(file.unpacked().outputs.at(0), 0u);
}

// Two layers of one name would let the model's outputs be found at the wrong
// layer; the head refuses instead of replacing the earlier entry.
TEST_F(SvmDirectory, HeadNamesAlreadyBorneAreRefused) {
  for (const std::string taken : {"svm_alpha", "svm_output"}) {
    ExporterOptions options;
    options.ext_constants = ExternalConstants{{taken, Tensor::from_vector<float>({1}, {1})}};
    try {
      export_with_head(dir_.string(), options);
      ADD_FAILURE() << taken << " accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value);
      EXPECT_NE(std::string(e.what()).find("'" + taken + "'"), std::string::npos) << e.what();
    }
  }
}

TEST_F(SvmDirectory, BadDirectoriesAreClearErrorsNamingTheFile) {
  struct Case {
    const char* what;
    std::function<void(SvmDirectory&)> spoil;
    ErrorKind kind;
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"a file one byte short", [](SvmDirectory& d) { d.resize_file("sv.bin", -1); },
       ErrorKind::value, "sv.bin", "holds 655359 bytes; its shape needs 655360"},
      {"a file one byte long", [](SvmDirectory& d) { d.resize_file("alpha.bin", 1); },
       ErrorKind::value, "alpha.bin", "holds 81 bytes; its shape needs 80"},
      {"a missing file", [](SvmDirectory& d) { fs::remove(d.dir_ / "rho.bin"); }, ErrorKind::io,
       "rho.bin", "cannot open"},
      {"a missing key", [](SvmDirectory& d) { d.write_counts(R"({"K": 3, "D": 4})"); },
       ErrorKind::lookup, "kld.json", "no member \"L\""},
      {"K = 3.0", [](SvmDirectory& d) { d.write_counts(R"({"K": 3.0, "L": 10, "D": 4})"); },
       ErrorKind::value, "kld.json", "\"K\" must be an integer, not 3.0"},
      {"K = 1", [](SvmDirectory& d) { d.write_counts(R"({"K": 1, "L": 10, "D": 4})"); },
       ErrorKind::value, "kld.json", "\"K\" is 1; it must be between 2"},
      {"D = 0", [](SvmDirectory& d) { d.write_counts(R"({"K": 3, "L": 10, "D": 0})"); },
       ErrorKind::value, "kld.json", "\"D\" is 0; it must be between 1"},
      {"L = -1", [](SvmDirectory& d) { d.write_counts(R"({"K": 3, "L": -1, "D": 4})"); },
       ErrorKind::value, "kld.json", "\"L\" is -1"},
      {"text that is no JSON", [](SvmDirectory& d) { d.write_counts("K = 3"); },
       ErrorKind::value, "kld.json", "not valid JSON"},
      {"no kld.json", [](SvmDirectory& d) { fs::remove(d.dir_ / "kld.json"); }, ErrorKind::io,
       "kld.json", "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.spoil(*this);
    try {
      export_with_head(dir_.string());
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.subject(), (dir_ / c.file).string());
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(export_with_head(""), Error);
}

TEST_F(SvmDirectory, HostReportsABadDirectoryAndWritesNothing) {
  resize_file("sv.bin", -1);
  const fs::path out = dir_ / "refused.vynx";
  const auto [status, errors] =
      run_host(kAddModel + " -o " + out.string() + " --svm " + dir_.string(), dir_ / "errors.txt");
  EXPECT_NE(status, 0);
  EXPECT_NE(errors.find((dir_ / "sv.bin").string() + "' holds 655359 bytes"), std::string::npos)
      << errors;
  EXPECT_FALSE(fs::exists(out));
}

// The kernel reads D values from the model's output: an output of another
// size would be read past its end or cut short, so the host refuses it with
// one line and writes nothing.
TEST_F(SvmDirectory, HostRefusesAnOutputThatDoesNotHoldDValues) {
  for (const std::int64_t features : {4, 16383, 16385}) {
    SCOPED_TRACE(features);
    write_counts(R"({"K": 3, "L": 10, "D": )" + std::to_string(features) + "}");
    write_bytes(dir_ / "sv.bin",
                little_endian(parameter_values(3, 10 * static_cast<std::size_t>(features))));
    const fs::path out = dir_ / "refused.vynx";
    const auto [status, errors] = run_host(
        kAddModel + " -o " + out.string() + " --svm " + dir_.string(), dir_ / "errors.txt");
    EXPECT_NE(status, 0);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("the SVM classifier head reads D = " + std::to_string(features) +
                          " values from model output 'PartitionedCall:0', which holds 16384 "
                          "(shape [1, 128, 128, 1])"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The head classifies one feature vector; with two outputs it cannot tell
// which, so it refuses rather than pick one.
TEST(SvmHead, ModelWithoutExactlyOneOutputIsRefused) {
  test::FakeDriver driver;
  driver.add_input("a", {1, 4});
  driver.add_input("b", {1, 4});
  driver.orig_outputs = {"a", "b"};
  char pattern[] = "/tmp/bryndal-svm-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // D = 4: each output holds the four values the head reads.
  std::ofstream(dir / "kld.json") << R"({"K": 2, "L": 1, "D": 4})";
  for (const char* key : {"alpha", "a", "b", "sv", "nsv", "rho", "label"}) {
    const std::string name = key;
    const std::size_t count = name == "nsv" || name == "label" ? 2 : name == "sv" ? 4 : 1;
    write_bytes(dir / (name + ".bin"), little_endian(std::vector<float>(count, 1.0f)));
  }
  ExporterOptions options;
  options.svm = dir.string();
  BryndalExporter exporter(driver, "model", test::no_map(options));
  try {
    test::StdoutCapture capture;
    exporter.run();
    ADD_FAILURE() << "two outputs accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("exactly one output; this one has 2"), std::string::npos)
        << e.what();
  }
  driver.orig_outputs = {"a"};
  {
    test::StdoutCapture capture;
    const VynFile file(exporter.run());
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer("svm_kernel").inputs.at(0), *file.layer_index("a"));
    // K = 2: one class pair, alpha one row of L values.
    EXPECT_EQ(file.layer("svm_alpha").shape, (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(file.layer("svm_decision").shape, (std::vector<std::int32_t>{1, 1}));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bryndal::svm_test
