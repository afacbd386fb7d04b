// Loader construction: messages and defaults, subgraph choice, operator-code
// names, and the rejection of bytes that are no sound model.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

// x -> DEPTH_TO_SPACE -> y, with a quantised constant beside it: enough
// tables for the corruption tests to hit every kind of field.
TfliteBuilder small_model() {
  // The rejection tests reach into this model by position: tensor 0 is x, 1 is w, 2 is y, and
  // operator 0 is the ADD of x and w.
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 4}, TensorType::INT8, Quant{{0.5f}, {1}, 0});
  const int w = b.add_constant("w", raw_bytes(std::vector<std::int8_t>{1, 2, 3, 4}), {4},
                               TensorType::INT8, Quant{{0.25f}, {0}, 0});
  const int y = b.add_tensor("y", {1, 2, 2, 4}, TensorType::INT8, Quant{{0.5f}, {1}, 0});
  b.add_operator(BuiltinOperator::ADD, {x, w}, {y});
  b.mark_output(y);
  return b;
}

TEST(LoaderConstruction, SetsMessagesAndDefaults) {
  TfliteBuilder b;
  FlatgraphLoader loader(make_model_bytes(b.finish()));
  // Each message is a single line with 17 spaces where its text breaks; %d and %s are still
  // unfilled here and take their value when the message is printed.
  const std::string gap(17, ' ');
  EXPECT_EQ(loader.calc_warning_message,
            "WARNING: Calculations are unable to provide" + gap +
                "output shape, using tensor shape, which may" + gap +
                "be incorrect in specific cases.");
  EXPECT_EQ(loader.fuse_act_warning_message,
            "WARNING: Fused Activation Code %d not supported" + gap + "defaulting to no activation.");
  EXPECT_EQ(loader.calc_not_implemented_message, "Calculation not implemented for %s");
  EXPECT_EQ(loader.op_not_supported_message, "Operation %s not supported");
  EXPECT_EQ(loader.input_format, "none");
  EXPECT_EQ(loader.batch, 1);
  EXPECT_TRUE(loader.trim_input_names.empty());
  EXPECT_TRUE(loader.trim_output_names.empty());
  EXPECT_EQ(loader.nxgraph.node_count(), 0u);
  EXPECT_TRUE(loader.tensor_map.empty());
}

TEST(LoaderConstruction, SubgraphNamesGiveTheTrimLists) {
  const auto bytes = small_model().finish();
  // An empty list of names asks for no trimming and is accepted, as two lists are.
  EXPECT_TRUE(loader_for(bytes, SubgraphNames{})->trim_output_names.empty());
  // The first list holds the inputs and the second the outputs; either may be empty.
  const auto outputs_only = loader_for(bytes, SubgraphNames{{}, {"y"}});
  EXPECT_TRUE(outputs_only->trim_input_names.empty());
  EXPECT_EQ(outputs_only->trim_output_names, (Names{"y"}));
  // A name given twice is kept twice, so the trim list mirrors the request exactly.
  const auto both = loader_for(bytes, SubgraphNames{{"x"}, {"y", "y"}});
  EXPECT_EQ(both->trim_input_names, (Names{"x"}));
  EXPECT_EQ(both->trim_output_names, (Names{"y", "y"}));
  // One list and three lists are both refused, as it would be unclear which names are inputs and
  // which outputs.
  for (const SubgraphNames& bad : {SubgraphNames{{"x"}}, SubgraphNames{{"x"}, {"y"}, {"z"}}}) {
    try {
      loader_for(bytes, bad);
      ADD_FAILURE() << "a subgraph_names of " << bad.size() << " lists was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value);
      EXPECT_NE(std::string(e.what()).find("two lists"), std::string::npos) << e.what();
    }
  }
}

TEST(LoaderConstruction, InputFormatAndBatchDoNotChangeTheResult) {
  const auto bytes = small_model().finish();
  FlatgraphLoader plain(make_model_bytes(bytes));
  // Both arguments differ from the defaults "none" and 1, which the first loader uses.
  FlatgraphLoader other(make_model_bytes(bytes), "nchw", 8);
  // The results are declared outside because printed_by hands back the printed lines, not what its
  // callable computes.
  ImportResult a, b;
  printed_by([&] { a = plain.run(); });
  printed_by([&] { b = other.run(); });
  EXPECT_EQ(a.graph.node_names(), b.graph.node_names());
  EXPECT_EQ(a.inputs, b.inputs);
  EXPECT_EQ(a.outputs, b.outputs);
}

TEST(LoaderConstruction, ImportsOnlyTheFirstOfSeveralSubgraphs) {
  TfliteBuilder b;
  b.add_input("main_in", {1, 4});
  b.add_subgraph("body");
  b.add_input("body_in", {2});
  b.add_tensor("body_extra", {2});
  // The tensors added since add_subgraph belong to "body"; this makes the first subgraph current
  // again.
  b.select_subgraph(0);
  std::unique_ptr<FlatgraphLoader> loader;
  // The warning comes while the loader is being built, before any import runs.
  const Lines lines = printed_by([&] { loader = loader_for(b); });
  const std::string gap(17, ' ');
  EXPECT_EQ(lines, (Lines{"WARNING: The Flatgraph Loader does not support" + gap +
                          "multiple subgraphs, the first subgraph will be imported"}));
  // The first subgraph has one tensor and "body" has two, so a count of 1 shows that the right one
  // was chosen and that they were not merged.
  EXPECT_EQ(loader->tensor_count(), 1u);
  EXPECT_EQ(loader->tensor_name(0), "main_in");
}

TEST(LoaderConstruction, GenEnumDictKeepsTheLaterNameOfAValueAndSkipsPrivateNames) {
  std::map<std::int64_t, std::string> dict;
  // Later means later by name, not by place in the list: B wins over A for value 1 although it is
  // listed first. _HIDDEN sorts after D, so it would take value 2 if names with a leading
  // underscore were not skipped.
  FlatgraphLoader::gen_enum_dict({{"B", 1}, {"A", 1}, {"_HIDDEN", 2}, {"D", 2}, {"C", 3}}, dict);
  EXPECT_EQ(dict, (std::map<std::int64_t, std::string>{{1, "B"}, {2, "D"}, {3, "C"}}));
}

TEST(LoaderConstruction, OperatorCodesAreNamedByTheLargerOfTheirTwoFields) {
  struct Case {
    const char* what;
    std::int8_t deprecated_code;
    BuiltinOperator code;
    const char* name;
  };
  // The old field is one signed byte and ends at 127, so a higher code stands only in the new
  // field. For 4 and ADD, which is 0, the larger is 4, DEPTHWISE_CONV_2D; for 127 and GELU it is
  // GELU. A code that the schema has no name for is written as its number, here "250".
  const Case cases[] = {
      {"current converter", 3, BuiltinOperator::CONV_2D, "CONV_2D"},
      {"old file, new field left at ADD", 4, BuiltinOperator::ADD, "DEPTHWISE_CONV_2D"},
      {"code above the byte field", 127, BuiltinOperator::GELU, "GELU"},
      {"plain ADD", 0, BuiltinOperator::ADD, "ADD"},
      {"custom", 32, BuiltinOperator::CUSTOM, "CUSTOM"},
      {"newer than this schema", 127, static_cast<BuiltinOperator>(250), "250"},
  };
  TfliteBuilder b;
  for (const Case& c : cases) b.add_raw_opcode(c.deprecated_code, c.code);
  // The dictionary is keyed by position in the model's list, not by the code, so a repeated code
  // still needs its own entry: operators refer to it by that position.
  b.add_raw_opcode(3, BuiltinOperator::CONV_2D);  // the same code listed twice
  const auto loader = loader_for(b);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(loader->opcode_dict.at(static_cast<std::int64_t>(i)), cases[i].name) << cases[i].what;
  EXPECT_EQ(loader->opcode_dict.at(static_cast<std::int64_t>(std::size(cases))), "CONV_2D");
}

TEST(LoaderConstruction, BytesAndAFileGiveTheSameGraph) {
  const auto bytes = small_model().finish();
  // The process id keeps test processes that run at the same time from writing to each other's
  // file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("flatgraph_loader_" + std::to_string(::getpid()) + ".tflite");
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the loader opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ImportResult from_file, from_bytes;
  printed_by([&] { from_file = FlatgraphLoader(path.string()).run(); });
  printed_by([&] { from_bytes = FlatgraphLoader(make_model_bytes(bytes)).run(); });
  // Removed ahead of the first ASSERT, which would leave the test early and the file behind.
  std::filesystem::remove(path);
  // Equal name lists come first, since the loop looks up each name in both graphs.
  ASSERT_EQ(from_file.graph.node_names(), from_bytes.graph.node_names());
  for (const auto& name : from_file.graph.node_names())
    EXPECT_TRUE(from_file.graph.node(name) == from_bytes.graph.node(name)) << name;
  EXPECT_EQ(from_file.inputs, from_bytes.inputs);
  EXPECT_EQ(from_file.outputs, from_bytes.outputs);
}

// The file's size is a hint only: a model read from a pipe, whose size shows
// only at its end, reads as the file itself does, and so do an empty and a
// tiny file, which are refused as their bytes are. The constants keep the
// buffer they view once the loader is gone.
TEST(LoaderConstruction, AFileReadsAsItsBytesWhateverItsSizeTells) {
  const std::string model = std::string(BRYNDAL_TEST_DATA) + "/person_detect.tflite";
  std::ifstream in(model, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  // An absent data file would read as no bytes at all. The bound also makes sure that the pipe is
  // fed in at least 25 pieces of up to 4096 bytes.
  ASSERT_GT(bytes.size(), 100000u);
  const auto dir = std::filesystem::temp_directory_path();
  const auto pipe = dir / ("flatgraph_loader_" + std::to_string(::getpid()) + ".fifo");
  // The pipe has to exist before the writer starts, or opening the path for output would create an
  // ordinary file there.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Written in small pieces, so that the reader sees the pipe run dry often.
  std::thread writer([&] {
    // Opening a pipe for writing waits until someone opens it for reading, so this has to run
    // beside the loader and not before it. The stream closes when the thread's function returns,
    // and that is what tells the reader the model has ended.
    std::ofstream out(pipe, std::ios::binary);
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
      out.write(reinterpret_cast<const char*>(bytes.data() + at),
                static_cast<std::streamsize>(std::min<std::size_t>(4096, bytes.size() - at)))
          .flush();
  });
  ImportResult from_pipe, from_file, from_bytes;
  printed_by([&] { from_pipe = FlatgraphLoader(pipe.string()).run(); });
  // The thread uses bytes and pipe by reference and must be joined before it is destroyed, or the
  // program would terminate.
  writer.join();
  std::filesystem::remove(pipe);
  printed_by([&] { from_file = FlatgraphLoader(model).run(); });
  printed_by([&] { from_bytes = FlatgraphLoader(make_model_bytes(bytes)).run(); });
  ASSERT_EQ(from_pipe.graph.node_names(), from_bytes.graph.node_names());
  ASSERT_EQ(from_file.graph.node_names(), from_bytes.graph.node_names());
  // Counts the nodes that hold a tensor, so that the comparison is known to have covered constants
  // and not just operators.
  std::size_t constants = 0;
  for (const auto& name : from_bytes.graph.node_names()) {
    EXPECT_TRUE(from_pipe.graph.node(name) == from_bytes.graph.node(name)) << name;
    EXPECT_TRUE(from_file.graph.node(name) == from_bytes.graph.node(name)) << name;
    constants += from_file.graph.node(name).has("np_tensor");
  }
  EXPECT_GT(constants, 10u);

  const auto tiny = dir / ("flatgraph_loader_" + std::to_string(::getpid()) + ".tflite");
  // Both contents go to the same path; opening it for output empties it first, so nothing of an
  // earlier round remains.
  for (const std::vector<std::uint8_t>& content : {std::vector<std::uint8_t>{},
                                                   std::vector<std::uint8_t>{1, 2, 3}}) {
    std::ofstream(tiny, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    try {
      FlatgraphLoader loader(tiny.string());
      ADD_FAILURE() << content.size() << " bytes were read as a model";
    } catch (const Error& e) {
      // A file that can be read but holds no model is a value error, unlike one that cannot be
      // read, which is an io error.
      EXPECT_EQ(e.kind(), ErrorKind::value) << e.what();
      // The count must be what was really read: 0 for the empty file and 3 for the tiny one.
      EXPECT_NE(std::string(e.what()).find("not a TensorFlow Lite model (" +
                                           std::to_string(content.size()) + " bytes)"),
                std::string::npos)
          << e.what();
    }
  }
  std::filesystem::remove(tiny);
}

TEST(LoaderConstruction, AFileThatCannotBeReadIsAnIoErrorNamingIt) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string missing = (dir / "no_such_model_here.tflite").string();
  // The directory exists and, on Linux, can even be opened for reading; only the read itself
  // fails, so a check of the opening alone would not catch it.
  for (const std::string& path : {missing, dir.string()}) {
    try {
      FlatgraphLoader loader(path);
      ADD_FAILURE() << path << " was read";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::io) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

// Bytes that are no model end in one value error naming the source.
TEST(LoaderConstruction, RejectsBytesThatAreNoModel) {
  const auto good = small_model().finish();
  // Each builder starts from a new small model and gets one fault, written into the object tree
  // before finish() serialises it. The bytes are thus a well-formed buffer, and only a check of
  // what they mean can refuse them.
  TfliteBuilder no_subgraph = small_model();
  no_subgraph.model().subgraphs.clear();
  TfliteBuilder bad_buffer = small_model();
  bad_buffer.model().subgraphs[0]->tensors[1]->buffer = 99;
  TfliteBuilder bad_input = small_model();
  bad_input.model().subgraphs[0]->operators[0]->inputs = {7};
  TfliteBuilder bad_output = small_model();
  // An operator input of -1 means an omitted operand, but an output has no such meaning, so the
  // same number must be refused here.
  bad_output.model().subgraphs[0]->operators[0]->outputs = {-1};
  TfliteBuilder bad_graph_input = small_model();
  // The model's tensors are 0 to 2, so 3 is the first index past the end.
  bad_graph_input.model().subgraphs[0]->inputs = {3};
  TfliteBuilder bad_opcode = small_model();
  bad_opcode.model().subgraphs[0]->operators[0]->opcode_index = 5;
  TfliteBuilder bad_name = small_model();
  // The byte 0xFF occurs nowhere in valid UTF-8.
  bad_name.model().subgraphs[0]->tensors[2]->name = "y\xff";

  std::vector<std::uint8_t> root_past_end = good;
  // A FlatBuffer starts with the offset of its root table as a little-endian 32-bit number. These
  // two low bytes make it at least 0xFFF0, 65520, far past the end of the small model.
  root_past_end[0] = 0xF0;
  root_past_end[1] = 0xFF;
  std::vector<std::uint8_t> garbage(good.size());
  // A fixed pattern, the same on every run. Its first four bytes are 11, 48, 85 and 122, which
  // read as a root offset of more than two billion.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* says;
  };
  const std::vector<Case> cases{
      {"empty", {}, "not a TensorFlow Lite model"},
      {"three bytes", {1, 2, 3}, "not a TensorFlow Lite model"},
      {"truncated to half", {good.begin(), good.begin() + good.size() / 2}, "corrupt or truncated"},
      {"root offset past the end", root_past_end, "corrupt or truncated"},
      {"garbage", garbage, "corrupt or truncated"},
      {"no subgraph", no_subgraph.finish(), "no subgraph"},
      {"buffer index out of range", bad_buffer.finish(), "buffer 99"},
      {"operator input out of range", bad_input.finish(), "operator 0 (ADD) input 0"},
      {"negative operator output", bad_output.finish(), "output 0 refers to tensor -1"},
      {"subgraph input out of range", bad_graph_input.finish(), "subgraph input 0"},
      {"operator code out of range", bad_opcode.finish(), "operator code 5"},
      {"tensor name not UTF-8", bad_name.finish(), "tensor 2 is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    try {
      // Building and running share one try block, as a fault may be refused at either stage.
      printed_by([&] { loader_for(c.bytes)->run(); });
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_EQ(e.kind(), ErrorKind::value) << c.what << ": " << message;
      // A model given as bytes has no path, so its errors call the source "model bytes".
      EXPECT_NE(message.find("model bytes"), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << c.what << ": " << message;
    }
  }
  try {
    // A null handle is another case than an empty buffer: there is no vector to ask for its size.
    FlatgraphLoader loader(ModelBytes{});
    ADD_FAILURE() << "a null buffer was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::value);
  }
}

// Damage anywhere in a model ends in the converter's own error or in a
// sound import, never in a crash or a foreign exception.
TEST(LoaderConstruction, EveryFlippedByteOrTruncationFailsCleanly) {
  const auto good = small_model().finish();
  std::size_t rejected = 0;
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::vector<std::uint8_t> damaged = good;
    // Inverting all eight bits changes the byte whatever it was, so no round tests the undamaged
    // model.
    damaged[at] ^= 0xFF;
    try {
      // An import that succeeds is no failure, since a changed weight or letter of a name can
      // still make a sound model. Anything thrown that is not an Error passes the catch and fails
      // the test.
      printed_by([&] { loader_for(damaged)->run(); });
    } catch (const Error&) {
      ++rejected;
    }
  }
  // Guards the loop itself, which would pass in silence if no damage were ever noticed.
  EXPECT_GT(rejected, 0u);
  // Every proper prefix is tried, from 0 bytes to one less than the whole, and here building the
  // loader must throw without a run.
  for (std::size_t size = 0; size < good.size(); ++size) {
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
    EXPECT_THROW(loader_for(cut), Error) << "prefix of " << size << " bytes";
  }
}

TEST(LoaderConstruction, RandomDamageToARealModelFailsCleanly) {
  std::ifstream file(std::string(BRYNDAL_TEST_DATA) + "/hello_world_int8.tflite", std::ios::binary);
  const std::vector<std::uint8_t> good{std::istreambuf_iterator<char>(file), {}};
  // An empty vector would make good.size() - 1 below wrap around to a huge upper bound.
  ASSERT_FALSE(good.empty());
  // The fixed seed repeats the same damage from run to run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> position(0, good.size() - 1);
  std::uniform_int_distribution<int> value(0, 255);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> damaged = good;
    // Damages one to four bytes: one in round 0, four in round 3, then one again. Positions may
    // repeat and a value may equal the old byte, so either outcome of the import is accepted.
    for (int k = 0; k <= round % 4; ++k)
      damaged[position(random)] = static_cast<std::uint8_t>(value(random));
    try {
      printed_by([&] { loader_for(damaged)->run(); });
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace bryndal::loader_test
