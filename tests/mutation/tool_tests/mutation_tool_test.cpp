// The mutation tool's own parts: which seeds a run takes, the shape-lie
// family, the written-graph check and the reading of a refused allocation.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "ir/ir_graph.pb.h"
#include "kit/conversion_fixtures.h"
#include "mutation/case_runner.h"
#include "mutation/mutation.h"
#include "mutation/written_graph.h"
#include "schema/tflite_generated.h"
#include "schema/vynx_generated.h"

namespace {

namespace fs = std::filesystem;
using namespace bryndal;
using namespace bryndal::mutation;

// Tests parts of the mutation tool by calling them directly, without its main. Seed loading runs
// on scratch folders filled with copies of the test models, and the mutators run over many case
// numbers with a format-specific predicate judging the results. The written-graph check gets files
// that converted makes from test models or from small models built here, and the same kind of file
// after one layer was damaged and packed again. The case numbers go through case_seed with fixed
// run seeds, so a failure repeats with the same numbers.
const std::string kData = BRYNDAL_TEST_DATA;

// The name keeps the tests of one process apart and the process id keeps parallel processes apart.
// A folder left by an earlier process with the same id is removed first, because fs::copy_file
// without options fails on a file that is already there.
fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("bryndal-mutation-tool-" + name + "-" +
                                                       std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// A set, so the comparisons do not depend on the order in which the directory is listed.
std::set<std::string> seed_names(const std::vector<SeedModel>& seeds) {
  std::set<std::string> names;
  for (const auto& seed : seeds) names.insert(seed.name);
  return names;
}

// One folder holds files of three formats, so each load also shows that the other formats' files
// are passed over, and the IR pair must come back as one seed. The 1 << 30 bound, 1 GiB, keeps
// size out of the question.
TEST(MutationSeeds, NamesWithDotsAreKeptAndOnlyReferencesLeftOut) {
  const fs::path folder = fresh_folder("dots");
  fs::copy_file(kData + "/bn_cnn.onnx", folder / "alexa_v0.1.onnx");
  fs::copy_file(kData + "/bn_cnn.onnx", folder / "plain.onnx");
  fs::copy_file(kData + "/bn_cnn.onnx", folder / "tiny_ir.ref.onnx");
  fs::copy_file(kData + "/simple_add_model.tflite", folder / "timer_v0.1.tflite");
  fs::copy_file(kData + "/tiny_ir.pb", folder / "net_v0.1_ir.pb");
  fs::copy_file(kData + "/tiny_ir.npy", folder / "net_v0.1_ir.npy");
  EXPECT_EQ(seed_names(load_seeds(Format::onnx, folder, 1 << 30)),
            (std::set<std::string>{"alexa_v0.1", "plain"}));
  EXPECT_EQ(seed_names(load_seeds(Format::tflite, folder, 1 << 30)),
            (std::set<std::string>{"timer_v0.1"}));
  EXPECT_EQ(seed_names(load_seeds(Format::ir_graph, folder, 1 << 30)),
            (std::set<std::string>{"net_v0.1_ir"}));
  fs::remove_all(folder);
}

// The bound is inclusive: with max_bytes one below the file's size the file is left out and
// counted, and with exactly its size it is taken and the count stays 0.
TEST(MutationSeeds, LargeSeedsAreCountedAndTakenWhenTheBoundAllows) {
  const fs::path folder = fresh_folder("large");
  fs::copy_file(kData + "/simple_add_model.tflite", folder / "small.tflite");
  fs::copy_file(kData + "/person_detect.tflite", folder / "large.tflite");
  const std::size_t large = fs::file_size(folder / "large.tflite");
  std::size_t left_out = 0;
  EXPECT_EQ(seed_names(load_seeds(Format::tflite, folder, large - 1, &left_out)),
            (std::set<std::string>{"small"}));
  EXPECT_EQ(left_out, 1u);
  // Cleared by hand, so the second count holds whether load_seeds adds to the counter or sets it.
  left_out = 0;
  EXPECT_EQ(seed_names(load_seeds(Format::tflite, folder, large, &left_out)),
            (std::set<std::string>{"large", "small"}));
  EXPECT_EQ(left_out, 0u);
  fs::remove_all(folder);
}

// The same Families goes through both lists, so the second parse must switch extents off again: a
// list replaces the earlier choice and does not add to it. One unknown name refuses the whole
// list, and so does an empty text. What families holds after a refusal is not tested.
TEST(MutationFamilies, ParsesTheFamilyList) {
  Families families;
  ASSERT_TRUE(parse_families("extents", families));
  EXPECT_TRUE(families.extents && !families.bytes && !families.fields);
  ASSERT_TRUE(parse_families("bytes,fields", families));
  EXPECT_TRUE(!families.extents && families.bytes && families.fields);
  EXPECT_FALSE(parse_families("bytes,shapes", families));
  EXPECT_FALSE(parse_families("", families));
}

// Without the extent family a case is the same mutant as before the family.
TEST(MutationFamilies, CasesWithoutExtentsAreUnchanged) {
  const Bytes seed = testkit::read_test_model("bn_cnn.onnx");
  for (std::uint64_t index = 0; index < 50; ++index) {
    // Two generators start from the same case seed, so mutate and the hand-written choice below
    // read the same numbers as long as mutate draws nothing extra for the family that is switched
    // off.
    Random a(case_seed(27, Format::onnx, index));
    Mutant without = mutate(Format::onnx, seed, a, Families{true, true, false});
    Random c(case_seed(27, Format::onnx, index));
    // The same stream, drawn as the tool did before it had the family.
    Mutant before = c.chance(45) ? mutate_bytes(seed, c) : mutate_onnx_fields(seed, c);
    // Compares only the start of the description, because mutate may stack more damage after the
    // first piece and so lengthen the text.
    EXPECT_EQ(without.what.substr(0, before.what.size()), before.what) << index;
  }
}

struct FamilyCase {
  Format format;
  const char* seed;
  std::function<Mutant(const Bytes&, Random&)> mutate;
  std::function<bool(const Bytes&)> well_formed;
};

// Checks the offsets and sizes inside the buffer. It stands first in the && of the cases below,
// since UnPack follows those offsets without checking them.
bool tflite_verifies(const Bytes& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  return tflite::VerifyModelBuffer(verifier);
}

// Every constant of a TensorFlow Lite model holds exactly the bytes its
// shape asks for.
bool tflite_constants_fill_shapes(const Bytes& bytes) {
  std::unique_ptr<tflite::ModelT> model(tflite::GetModel(bytes.data())->UnPack());
  for (const auto& graph : model->subgraphs)
    for (const auto& tensor : graph->tensors) {
      if (tensor->buffer >= model->buffers.size() || model->buffers[tensor->buffer]->data.empty())
        continue;
      std::size_t count = 1;
      for (const auto extent : tensor->shape) count *= static_cast<std::size_t>(extent);
      // Element width in bytes; the types not named here count as 4, so a seed with constants of
      // another width needs a branch of its own. For example, an INT8 tensor of [1, 3, 3, 8] needs
      // 72 bytes and an INT16 one 144.
      const std::size_t width = tensor->type == tflite::TensorType::INT8 ||
                                        tensor->type == tflite::TensorType::UINT8
                                    ? 1
                                : tensor->type == tflite::TensorType::INT16 ||
                                        tensor->type == tflite::TensorType::FLOAT16
                                    ? 2
                                : tensor->type == tflite::TensorType::INT64 ? 8
                                                                          : 4;
      if (model->buffers[tensor->buffer]->data.size() != count * width) return false;
    }
  return true;
}

bool onnx_constants_fill_shapes(const Bytes& bytes) {
  onnx::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  for (const auto& tensor : model.graph().initializer()) {
    std::size_t count = 1;
    for (const auto extent : tensor.dims()) count *= static_cast<std::size_t>(extent);
    // Width 0 marks the types whose raw bytes are not measured. ONNX can hold floats either as raw
    // bytes or in float_data, so the first check below compares bytes and the second compares
    // elements: a FLOAT tensor of [4, 3] needs 48 raw bytes or 12 entries.
    const std::size_t width = tensor.data_type() == onnx::TensorProto::INT64 ? 8
                              : tensor.data_type() == onnx::TensorProto::FLOAT ? 4
                                                                                : 0;
    if (width > 0 && !tensor.raw_data().empty() && tensor.raw_data().size() != count * width)
      return false;
    if (tensor.float_data_size() > 0 && static_cast<std::size_t>(tensor.float_data_size()) != count)
      return false;
  }
  return true;
}

bool ir_graph_decodes(const Bytes& bytes) {
  ir::GraphDef graph;
  return graph.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The family changes the model, keeps it well formed, keeps every
// constant's data filling its shape, and changes nothing but shapes.
TEST(MutationFamilies, ExtentLiesKeepTheFileWellFormed) {
  const std::vector<FamilyCase> cases = {
      {Format::tflite, "person_detect.tflite", mutate_tflite_extents,
       [](const Bytes& b) { return tflite_verifies(b) && tflite_constants_fill_shapes(b); }},
      {Format::tflite, "face_detection_short_range.tflite", mutate_tflite_extents,
       [](const Bytes& b) { return tflite_verifies(b) && tflite_constants_fill_shapes(b); }},
      {Format::onnx, "bn_cnn.onnx", mutate_onnx_extents, onnx_constants_fill_shapes},
      {Format::onnx, "gru_small.onnx", mutate_onnx_extents, onnx_constants_fill_shapes},
      {Format::ir_graph, "convnet_ir.pb", mutate_ir_graph_extents, ir_graph_decodes},
  };
  for (const auto& family_case : cases) {
    const Bytes seed = testkit::read_test_model(family_case.seed);
    // If the seed itself failed the predicate, a failing mutant would say nothing about the
    // mutator.
    ASSERT_TRUE(family_case.well_formed(seed)) << family_case.seed;
    std::size_t changed = 0;
    std::set<std::string> kinds;
    for (std::uint64_t index = 0; index < 200; ++index) {
      Random random(case_seed(5, family_case.format, index));
      const Mutant mutant = family_case.mutate(seed, random);
      ASSERT_TRUE(family_case.well_formed(mutant.model))
          << family_case.seed << " case " << index << ": " << mutant.what;
      if (mutant.model != seed) ++changed;
      // The kind is the description up to its first colon, cut to 12 characters. Two different
      // kinds must turn up, so a mutator stuck on a single sort of lie fails.
      kinds.insert(mutant.what.substr(0, mutant.what.find(':')).substr(0, 12));
    }
    EXPECT_GT(changed, 150u) << family_case.seed;
    EXPECT_GE(kinds.size(), 2u) << family_case.seed;
  }
}

// A slice's "to the end" bound (2^63 - 1) is changed to an extent the
// family makes, never stepped past the largest integer.
TEST(MutationFamilies, ExtentLiesStepFromBoundsWithoutOverflow) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  auto& graph = *model.mutable_graph();
  auto& ends = *graph.add_initializer();
  ends.set_name("ends");
  ends.set_data_type(onnx::TensorProto::INT64);
  ends.add_dims(1);
  ends.add_int64_data(std::numeric_limits<std::int64_t>::max());
  const std::string bytes = model.SerializeAsString();
  const Bytes seed(bytes.begin(), bytes.end());
  std::size_t changed = 0;
  for (std::uint64_t index = 0; index < 100; ++index) {
    Random random(case_seed(3, Format::onnx, index));
    const Mutant mutant = mutate_onnx_extents(seed, random);
    onnx::ModelProto mutated;
    ASSERT_TRUE(mutated.ParseFromArray(mutant.model.data(), static_cast<int>(mutant.model.size())));
    const auto& tensor = mutated.graph().initializer(0);
    if (tensor.int64_data_size() != 1) continue;  // its shape was changed instead
    const std::int64_t value = tensor.int64_data(0);
    if (value == std::numeric_limits<std::int64_t>::max()) continue;
    ++changed;
    // Stepping up by one from 2^63 - 1 and wrapping would give the smallest integer and fail this
    // bound; stepping down by one would leave 2^63 - 2 and fail the next, which allows at most
    // 2^21 = 2097152.
    EXPECT_GE(value, -1) << mutant.what;
    EXPECT_LE(value, std::int64_t{1} << 21) << mutant.what;
  }
  // The loop skips cases, so this makes sure that the bounds were tested on more than ten values.
  EXPECT_GT(changed, 10u);
}

// Runs the real conversion in this process: the exporter is built on the driver and returns the
// finished file's bytes. For an IR model the argument is the shared stem of the two files, without
// an extension.
std::vector<std::uint8_t> converted(const std::string& model) {
  BryndalOptimizer driver(model, OptimizerOptions{});
  BryndalExporter exporter(driver, fs::path(model).stem().string(), ExporterOptions{});
  return exporter.run();
}

// Every test model converts to a file that passes the check.
TEST(WrittenGraphCheck, TheTestModelsPass) {
  for (const char* model : {"bn_cnn.onnx", "gru_small.onnx", "qdq_cnn.onnx", "qlinear_ops.onnx",
                            "resize_cnn_opset13.onnx", "person_detect.tflite",
                            "face_detection_short_range.tflite", "micro_speech_quantized.tflite",
                            "seanet_transpose_conv0.tflite", "seanet_strided_slice0.tflite",
                            "convnet_ir", "mlp_ir", "tiny_ir"}) {
    const std::vector<std::uint8_t> file = converted(kData + "/" + model);
    EXPECT_EQ(written_graph_problem(file), "") << model;
  }
}

// An opset-13 model of one float input 'x' of the given shape.
onnx::ModelProto model_reading(const std::vector<std::int64_t>& shape) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  auto* input = model.mutable_graph()->add_input();
  input->set_name("x");
  input->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  for (const std::int64_t extent : shape)
    input->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(extent);
  return model;
}

// A five-dimensional value with a leading 1 is stored without it; its
// readers hold the stored form.
TEST(WrittenGraphCheck, AFiveDimensionalValueStoredWithoutItsLeadingOnePasses) {
  onnx::ModelProto model = model_reading({1, 2, 3, 4, 5});
  auto& graph = *model.mutable_graph();
  auto* node = graph.add_node();
  node->set_op_type("Relu");
  node->add_input("x");
  node->add_output("r");
  graph.add_output()->set_name("r");
  const fs::path folder = fresh_folder("five");
  {
    // The stream has a scope of its own so that it is closed, and the bytes are in the file,
    // before the conversion opens it.
    std::ofstream out(folder / "five.onnx", std::ios::binary);
    model.SerializeToOstream(&out);
  }
  const std::vector<std::uint8_t> file = converted((folder / "five.onnx").string());
  EXPECT_EQ(written_graph_problem(file), "");
  fs::remove_all(folder);
}

// A five-dimensional graph input that a convolution's relu reads in place
// (one channel, or one spatial element): the exporter's check of its graph
// passed it, and the file's check, by the same rules, passes it too. The
// input is written in the form the relu reads; a softmax reading it in the
// model's order reads it through a reshape.
TEST(WrittenGraphCheck, AFiveDimensionalInputReadInPlaceIsSoundToBothChecks) {
  // With one channel or one spatial element, moving the channels last does not reorder the data:
  // [1, 8, 8] and [8, 8, 1] hold the same 64 values in the same order. The extent at index 2 of
  // declared is the channel count, which the weights below must match.
  const struct {
    const char* label;
    std::vector<std::int64_t> declared;
    bool softmax;
  } cases[] = {
      {"one channel", {1, 1, 1, 8, 8}, false},
      {"one spatial element", {1, 1, 3, 1, 1}, false},
      {"read in both orders", {1, 1, 1, 8, 8}, true},
  };
  const fs::path folder = fresh_folder("five-in-place");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    onnx::ModelProto model = model_reading(c.declared);
    auto& graph = *model.mutable_graph();
    auto* weights = graph.add_initializer();
    weights->set_name("w");
    weights->set_data_type(onnx::TensorProto::FLOAT);
    // The weights are [4, channels, 1, 1]. For {1, 1, 3, 1, 1} that is 12 values, from -1.0 in
    // steps of 0.5 up to 4.5; the bound of the loop that fills them must stay equal to the product
    // of these extents.
    for (const std::int64_t extent : {std::int64_t{4}, c.declared[2], std::int64_t{1},
                                      std::int64_t{1}})
      weights->add_dims(extent);
    for (std::int64_t k = 0; k < 4 * c.declared[2]; ++k)
      weights->add_float_data(0.5f * static_cast<float>(k) - 1.0f);
    const auto add_node = [&](const char* type, std::vector<std::string> inputs,
                              const char* output) {
      auto* node = graph.add_node();
      node->set_op_type(type);
      for (const std::string& name : inputs) node->add_input(name);
      node->add_output(output);
      return node;
    };
    add_node("Relu", {"x"}, "r");
    add_node("Conv", {"r", "w"}, "y");
    graph.add_output()->set_name("y");
    if (c.softmax) {
      auto* axis = add_node("Softmax", {"x"}, "s")->add_attribute();
      axis->set_name("axis");
      axis->set_type(onnx::AttributeProto::INT);
      axis->set_i(2);
      graph.add_output()->set_name("s");
    }
    const fs::path path = folder / (std::string(c.label) + ".onnx");
    {
      std::ofstream out(path, std::ios::binary);
      model.SerializeToOstream(&out);
    }
    EXPECT_EQ(written_graph_problem(converted(path.string())), "");
  }
  fs::remove_all(folder);
}

// The vector copies the bytes out, because the builder's buffer is freed when the builder goes out
// of scope.
std::vector<std::uint8_t> packed(const vynx::ModelT& model) {
  flatbuffers::FlatBufferBuilder builder;
  vynx::FinishModelBuffer(builder, vynx::Model::Pack(builder, &model));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Returns a reference into the model, so edits change the file packed later. It throws when the
// type is missing, so a table row cannot pass by damaging nothing.
vynx::LayerT& first_layer(vynx::ModelT& model, vynx::Op type) {
  for (auto& layer : model.layers)
    if (layer->type == type) return *layer;
  throw std::runtime_error("no layer of that type");
}

// One broken layer in a sound file: the check names it and the shapes.
TEST(WrittenGraphCheck, ALayerThatDoesNotFitItsOperandsIsNamed) {
  struct Breakage {
    const char* model;
    const char* what;
    std::function<void(vynx::ModelT&)> damage;
    const char* expected;
  };
  // The texts pin the rule that must catch the damage. In the concat row the operands still make
  // 896 along the axis while the damaged shape claims 897, and the message has to quote both.
  const std::vector<Breakage> breakages = {
      {"bn_cnn.onnx", "conv2d output channels",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::conv2d).shape.back() += 1; }, "(conv2d, "},
      {"bn_cnn.onnx", "conv2d height",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::conv2d).shape[1] += 1; },
       "the window [3, 3]"},
      {"bn_cnn.onnx", "dense outputs",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::dense).shape.back() = 3; }, "(dense, [1, 3])"},
      {"bn_cnn.onnx", "pooling",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::pool2d).shape[2] -= 1; }, "(pool2d, "},
      {"bn_cnn.onnx", "broadcast",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::add).shape[3] = 5; }, "(add, [1, 16, 16, 5])"},
      {"bn_cnn.onnx", "reshape count",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::reshape).shape = {1, 801}; },
       "(reshape, [1, 801]): the input"},
      {"bn_cnn.onnx", "constant data",
       [](vynx::ModelT& m) {
         auto& layer = first_layer(m, vynx::Op::constant);
         layer.params.front()->data_f32.pop_back();
       },
       "elements for its shape"},
      {"bn_cnn.onnx", "input read before it is written",
       [](vynx::ModelT& m) {
         // The last layer's index is in range, so the check has to refuse it for its order and not
         // as an index that does not exist.
         auto& layer = first_layer(m, vynx::Op::relu);
         layer.inputs.front() = static_cast<std::uint32_t>(m.layers.size() - 1);
       },
       "not written before it"},
      {"face_detection_short_range.tflite", "concat off its axis",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::concat).shape = {1, 897, 1}; },
       "make [1, 896, 1], not its shape [1, 897, 1]"},
      {"gru_small.onnx", "slice",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::slice).shape = {1, 1, 7}; }, "(slice, "},
      {"seanet_transpose_conv0.tflite", "deconv2d channels",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::deconv2d).shape[3] = 63; }, "(deconv2d, "},
      {"qdq_cnn.onnx", "linear weights",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::linear).shape = {1, 11}; }, "(linear, "},
      {"qdq_cnn.onnx", "shuffle",
       [](vynx::ModelT& m) { first_layer(m, vynx::Op::shuffle).shape[1] = 31; }, "(shuffle, [1, 31, 32, 3]): its operands"},
  };
  for (const auto& breakage : breakages) {
    const std::vector<std::uint8_t> sound = converted(kData + "/" + breakage.model);
    std::unique_ptr<vynx::ModelT> model(vynx::GetModel(sound.data())->UnPack());
    breakage.damage(*model);
    const std::string problem = written_graph_problem(packed(*model));
    EXPECT_NE(problem.find(breakage.expected), std::string::npos)
        << breakage.what << ": '" << problem << "'";
    // Searching backwards from position 0 can only match at the start, so this asks that the text
    // begins with the layer. It also shows that the damaged file still verified, since the message
    // for a file that does not begins differently.
    EXPECT_EQ(problem.rfind("layer ", 0), 0u) << breakage.what << ": '" << problem << "'";
  }
}

TEST(WrittenGraphCheck, AFileThatDoesNotVerifyIsSaidSo) {
  // Three bytes cannot hold even the 4-byte offset to the root table, so the bytes must be
  // verified before the graph is read.
  EXPECT_EQ(written_graph_problem({1, 2, 3}), "the model file does not verify");
}

TEST(CaseRunner, ARefusedAllocationIsAMemoryLimit) {
  struct Report {
    const char* errors;
    const char* expected;
  };
  // The sizes are hexadecimal in the reports and decimal in the answers: 0x100000000 is 2^32 =
  // 4294967296, 0xa00000000 is ten times that, and 0x10000000000 is 2^40 = 1099511627776. The
  // third report names two sizes, and the requested one is wanted, not the adjusted one in
  // parentheses. The last two rows must give an empty answer, so that an ordinary crash is not
  // taken for a memory limit.
  const std::vector<Report> reports = {
      // g++ 12's sanitizer, as a worker converting an ONNX GRU with a batch
      // of 2^26 and no initial state leaves it.
      {"==16952==WARNING: AddressSanitizer failed to allocate 0x100000000 bytes\n"
       "=================================================================\n"
       "==16952==ERROR: AddressSanitizer: allocator is out of memory trying to allocate "
       "0x100000000 bytes\n    #0 0x7f7dfaab94c8 in operator new(unsigned long)\n"
       "SUMMARY: AddressSanitizer: out-of-memory asan_new_delete.cpp:95 in operator new\n",
       "memory limit: an allocation of 4294967296 bytes was refused"},
      {"==12==ERROR: AddressSanitizer: out of memory: allocator is trying to allocate "
       "0xa00000000 bytes\n    #0 0x4f in operator new(unsigned long)\n",
       "memory limit: an allocation of 42949672960 bytes was refused"},
      {"==12==ERROR: AddressSanitizer: requested allocation size 0x10000000000 (0x10000001000 "
       "after adjustments for alignment, red zones etc.) exceeds maximum supported size\n",
       "memory limit: an allocation of 1099511627776 bytes was refused"},
      {"terminate called after throwing an instance of 'std::bad_alloc'\n  what():  "
       "std::bad_alloc\n",
       "memory limit: an allocation was refused (std::bad_alloc)"},
      {"==12==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n", ""},
      {"", ""},
  };
  for (const auto& report : reports)
    EXPECT_EQ(refused_allocation(report.errors), report.expected) << report.errors;
}

}  // namespace
