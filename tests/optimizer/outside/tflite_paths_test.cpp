// The Keras, SavedModel and model-hub, frozen-graph and in-memory paths.

#include "outside_fakes.h"

namespace bryndal::outside_test {
namespace {

const std::vector<std::int64_t> kShape = {1, 224, 224, 3};

// Only the quantize flag varies between callers. The fixed samples, 7, uint8 and "signed" come
// back in the log as "Dataset samples [1, 128, 128, 3] signed 7 uint8", which is how the
// quantising test sees that they were passed on.
void keras(BryndalOptimizer& driver, bool quantize) {
  driver.import_keras_model("m.h5", quantize, {}, std::any(std::string("samples")), 7,
                            DType::uint8, "signed");
}

TEST(KerasPath, VersionPicksTheConverterFactory) {
  // "10.0" is there because versions must compare as numbers: as text it sorts before "2.11.0",
  // beside "1.15.0", and would pick the file-based factory.
  const struct {
    std::string version;
    std::string first_call;
  } cases[] = {
      {"2.11.0", "keras_models_load_model m.h5 false KerasLayer=hub.KerasLayer"},
      {"10.0", "keras_models_load_model m.h5 false KerasLayer=hub.KerasLayer"},
      {"1.15.0", "tflite_converter_from_keras_model_file m.h5"},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    fakes.tf_version = c.version;
    auto driver = idle_driver(fakes.components());
    keras(*driver, false);
    ASSERT_FALSE(fakes.log.empty());
    EXPECT_EQ(fakes.log.front(), c.first_call) << c.version;
    EXPECT_EQ(fakes.log.back(), "convert");
    ASSERT_NE(driver->importer, nullptr);
    // Running the importer shows that the converted bytes arrived as a model that can be read,
    // which the pointer check alone would not.
    EXPECT_GT(driver->importer->run().graph.node_count(), 0u);
  }
}

TEST(KerasPath, SingleInputRewritesTheDefaultShape) {
  // Known sizes replace the default [1, 224, 224, 3] position by position, and unknown ones,
  // whether nullopt or -1, leave the default in place. So {?, 10} gives [1, 10, 224, 3], keeping
  // the last two defaults, and {-1, -1, 64, ?} gives [1, 224, 64, 3]. An input of five dimensions
  // lengthens the shape.
  const struct {
    InputDims input;
    std::vector<std::int64_t> shape;
  } cases[] = {
      {{std::nullopt, 128, 128, 3}, {1, 128, 128, 3}},
      {{std::nullopt, 10}, {1, 10, 224, 3}},
      {{std::nullopt, 8, 32, 32, 3}, {1, 8, 32, 32, 3}},
      {{-1, -1, 64, std::nullopt}, {1, 224, 64, 3}},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    fakes.keras_inputs = {false, {c.input}, {}};
    auto driver = idle_driver(fakes.components());
    keras(*driver, false);
    EXPECT_EQ(driver->default_shape, c.shape) << dims_text(c.input);
    // A single input is recorded in default_shape alone; input_shapes is set only for a
    // multi-input model.
    EXPECT_FALSE(driver->input_shapes);
  }
}

TEST(KerasPath, MultiInputShapesAndTheirQuantisationRefusal) {
  Fakes fakes;
  fakes.keras_inputs = {true,
                        {{std::nullopt, 64, 64, 3},
                         {std::nullopt, 32, std::nullopt, 1},
                         {std::nullopt, 10},
                         {std::nullopt, 8, 4, 4, 2}},
                        {}};
  auto driver = idle_driver(fakes.components());
  keras(*driver, false);
  ASSERT_TRUE(driver->input_shapes);
  ASSERT_EQ(driver->input_shapes->size(), 4u);
  // Each of its own rank: a 2-D input converts beside a 4-D one.
  EXPECT_EQ(dims_text((*driver->input_shapes)[0]), "[1, 64, 64, 3]");
  // The unknown batch size becomes 1, but an unknown inner size stays open and prints as "?". The
  // single-input path would have filled that position with the default 224.
  EXPECT_EQ(dims_text((*driver->input_shapes)[1]), "[1, 32, ?, 1]");
  EXPECT_EQ(dims_text((*driver->input_shapes)[2]), "[1, 10]");
  EXPECT_EQ(dims_text((*driver->input_shapes)[3]), "[1, 8, 4, 4, 2]");
  EXPECT_NE(driver->importer, nullptr);

  // The refusal needs its own Fakes and driver, since the log and the driver's fields still hold
  // the results of the import above.
  Fakes quantised;
  quantised.keras_inputs = fakes.keras_inputs;
  auto refused = idle_driver(quantised.components());
  const Error error = error_of([&] { keras(*refused, true); });
  EXPECT_EQ(std::string(error.what()),
            "Currently unable to quantize multi-input models. Please contact Tarsel support.");
  // The refusal comes after the shapes are recorded but before any calibration: input_shapes is
  // set, while the last logged call is still the model load, with no Dataset or convert entry
  // after it.
  EXPECT_TRUE(refused->input_shapes);
  EXPECT_EQ(quantised.log.back(), "keras.models.load_model m.h5");
  EXPECT_EQ(refused->importer, nullptr);
}

TEST(KerasPath, QuantisingSetsTheConverterInOrder) {
  // A type of "none" or "float32" produces no setting call, so the second case expects nothing
  // between the representative dataset and the convert.
  const struct {
    std::string input_type;
    std::string output_type;
    std::vector<std::string> io_settings;
  } cases[] = {
      {"int8", "uint8", {"set inference_input_type int8", "set inference_output_type uint8"}},
      {"none", "float32", {}},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    auto driver = idle_driver(fakes.components(), io_types(c.input_type, c.output_type));
    keras(*driver, true);
    // The whole log is compared, so an extra, missing or reordered call fails. The dataset has the
    // shape [1, 128, 128, 3] and not the default 224 one, which means the model's own input shape
    // must be worked out before the dataset is built.
    std::vector<std::string> expected = {
        "keras_models_load_model m.h5 false KerasLayer=hub.KerasLayer",
        "tflite_converter_from_keras_model keras model",
        "keras.models.load_model m.h5",
        "Dataset samples [1, 128, 128, 3] signed 7 uint8",
        "generator",
        "set optimizations [Optimize.DEFAULT, OpsSet.SELECT_TF_OPS]",
        "set representative_dataset calibration generator"};
    expected.insert(expected.end(), c.io_settings.begin(), c.io_settings.end());
    expected.push_back("convert");
    EXPECT_EQ(fakes.log, expected) << c.input_type;
  }
}

// One retry, with the setting the mode picks; the first failure is dropped
// unreported.
TEST(KerasPath, FailedConversionRetriesOnceWithOneSettingOff) {
  const struct {
    bool quantize;
    std::string setting;
  } cases[] = {{false, "set experimental_new_converter false"},
               {true, "set experimental_new_quantizer false"}};
  for (const auto& c : cases) {
    Fakes fakes;
    // Only the first convert fails; the queue is then empty, so the retry succeeds.
    fakes.convert_outcomes = {std::string("first failure")};
    auto driver = idle_driver(fakes.components());
    testing::internal::CaptureStdout();
    keras(*driver, c.quantize);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("first failure"), std::string::npos) << out;
    // The last three entries are enough here, because the calls before the first convert differ
    // between the two modes. They show that a single setting changes between the attempts.
    const std::vector<std::string> tail(fakes.log.end() - 3, fakes.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"convert", c.setting, "convert"}));
    EXPECT_NE(driver->importer, nullptr);
  }

  // When the retry fails too, its error is the one that reaches the caller. The third outcome is
  // there to be left over: one entry remaining in the queue proves that convert ran exactly twice.
  Fakes fakes;
  fakes.convert_outcomes = {std::string("first failure"), std::string("value:second failure"),
                            std::string("never reached")};
  auto driver = idle_driver(fakes.components());
  testing::internal::CaptureStdout();
  const Error error = error_of([&] { keras(*driver, false); });
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(error.what(), "second failure");
  EXPECT_EQ(fakes.convert_outcomes.size(), 1u);
  EXPECT_EQ(driver->importer, nullptr);
}

// The fixed int8 is logged as model_input_type, apart from the input_type and output_type that
// come from the driver's options.
void saved(BryndalOptimizer& driver, const std::string& path, bool quantize) {
  driver.import_saved_model(path, quantize, {}, std::any(std::string("samples")), 5,
                            DType::int8, "unsigned");
}

TEST(SavedModelPath, HubHandlesAndMarkerFilesGoToTheHubConversion) {
  TempDir dir;
  // This directory holds both files, so the cases also settle precedence: the hub marker wins over
  // saved_model.pb. The plain directory lacks the marker and takes the ordinary conversion.
  dir.write("hub/tfhub_module.pb");
  dir.write("hub/saved_model.pb");
  dir.write("plain/saved_model.pb");
  // Nothing is created on disk for this handle, so its prefix alone has to select the hub
  // conversion.
  const std::string hub = std::string(kModelHubPrefix) + "google/net/1";
  const struct {
    std::string path;
    std::string function;
  } cases[] = {
      {hub, "graph_def_from_tfhub_model"},
      {dir / "hub", "graph_def_from_tfhub_model"},
      {dir / "plain", "graph_def_from_saved_model"},
      // With a trailing separator the marker path has a doubled one, which
      // still names the file.
      {dir / "hub/", "graph_def_from_tfhub_model"},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    auto driver = idle_driver(fakes.components());
    saved(*driver, c.path, false);
    // Comparing against a one-entry log also shows that the other conversion was not tried first
    // and that no dataset was built for an unquantised import.
    EXPECT_EQ(fakes.log, std::vector<std::string>{c.function + " [1, 224, 224, 3] " + c.path +
                                                  " quantize=0 model_input_type=int8 "
                                                  "input_type=none output_type=none "
                                                  "dataset_gen=none"});
    EXPECT_NE(driver->importer, nullptr);
  }
}

TEST(SavedModelPath, QuantisingPassesTheCalibrationGenerator) {
  Fakes fakes;
  auto driver = idle_driver(fakes.components(), io_types("int8", "uint8"));
  saved(*driver, "sm", true);
  // The dataset and generator entries must come first, because the generator is an argument of the
  // conversion call. Compare dataset_gen=none in the unquantised cases.
  EXPECT_EQ(fakes.log, (std::vector<std::string>{
                           "Dataset samples [1, 224, 224, 3] unsigned 5 int8", "generator",
                           "graph_def_from_saved_model [1, 224, 224, 3] sm quantize=1 "
                           "model_input_type=int8 input_type=int8 output_type=uint8 "
                           "dataset_gen=calibration generator"}));
}

// Only the exact refusal retries, and the retry keeps the input type.
TEST(SavedModelPath, SeveralConcreteFunctionsRetryThroughTheHubConversion) {
  const std::string trigger(kConcreteFunctionRefusal);
  // The near misses pin down an exact match on both text and error kind: a longer message, one cut
  // to 40 characters, and the full text raised without the "value:" prefix.
  const struct {
    std::string failure;
    bool retried;
  } cases[] = {
      {"value:" + trigger, true},
      {"value:" + trigger + " (3 functions)", false},
      {"value:" + trigger.substr(0, 40), false},
      {trigger, false},  // the right text in another kind of error
  };
  for (const auto& c : cases) {
    Fakes fakes;
    fakes.saved_model_outcomes = {c.failure};
    auto driver = idle_driver(fakes.components());
    testing::internal::CaptureStdout();
    if (c.retried) {
      saved(*driver, "sm", false);
      ASSERT_EQ(fakes.log.size(), 2u);
      EXPECT_EQ(fakes.log[1],
                "graph_def_from_tfhub_model [1, 224, 224, 3] sm quantize=0 model_input_type=int8 "
                "input_type=none output_type=none dataset_gen=none");
      EXPECT_NE(driver->importer, nullptr);
    } else {
      // The type of exception differs between these cases, so any throw is accepted; the single
      // log entry is what shows that the hub conversion was not attempted.
      EXPECT_ANY_THROW(saved(*driver, "sm", false));
      EXPECT_EQ(fakes.log.size(), 1u) << c.failure;
      EXPECT_EQ(driver->importer, nullptr);
    }
    // Ends the capture on both branches, since gtest allows only one stdout capture at a time and
    // the next case starts another.
    testing::internal::GetCapturedStdout();
  }

  // A failure inside the retry goes to the caller. Two log entries, one per conversion, show that
  // there is no third attempt.
  Fakes fakes;
  fakes.saved_model_outcomes = {"value:" + trigger};
  fakes.hub_outcomes = {std::string("hub failure")};
  auto driver = idle_driver(fakes.components());
  testing::internal::CaptureStdout();
  EXPECT_THROW(saved(*driver, "sm", false), std::runtime_error);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fakes.log.size(), 2u);
}

// The two user ops matter only to the unquantised branch, where the log shows them as user_ops=2;
// the samples, 4, float32 and "signed" appear in the quantised branch's dataset entry.
void frozen(BryndalOptimizer& driver, const std::string& path, bool quantize,
            const SubgraphNames& names) {
  driver.import_tf_1_x_model(path, quantize, names, std::any(std::string("samples")), 4,
                             DType::float32, "signed", {std::any(1), std::any(2)});
}

TEST(FrozenGraphPath, QuantisingTakesTheGraphsOwnEndsWhereNoneAreNamed) {
  struct Case {
    SubgraphNames names;
    std::string converter;
  };
  // Inputs and outputs are filled in separately: naming only "in" still takes y from the graph,
  // and naming only "out" still takes x. A list left out and an empty one count the same, as the
  // second and fourth cases show.
  const Case cases[] = {
      {{}, "tflite_converter_from_frozen_graph g.pb [x] [y] x=[1, 224, 224, 3]"},
      {{{"in"}}, "tflite_converter_from_frozen_graph g.pb [in] [y] in=[1, 224, 224, 3]"},
      {{{}, {"out"}}, "tflite_converter_from_frozen_graph g.pb [x] [out] x=[1, 224, 224, 3]"},
      {{{"in"}, {}}, "tflite_converter_from_frozen_graph g.pb [in] [y] in=[1, 224, 224, 3]"},
  };
  for (const Case& c : cases) {
    Fakes fakes;
    auto driver = idle_driver(fakes.components());
    testing::internal::CaptureStdout();
    frozen(*driver, "g.pb", true, c.names);
    testing::internal::GetCapturedStdout();
    ASSERT_GE(fakes.log.size(), 2u);
    EXPECT_EQ(fakes.log[0], "graph ends g.pb");
    EXPECT_EQ(fakes.log[1], c.converter);
    EXPECT_NE(driver->importer, nullptr);
  }
  // Both named: the graph is not asked.
  Fakes named;
  auto driver = idle_driver(named.components());
  testing::internal::CaptureStdout();
  frozen(*driver, "g.pb", true, {{"in"}, {"out"}});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(named.log[0], "tflite_converter_from_frozen_graph g.pb [in] [out] in=[1, 224, 224, 3]");
}

TEST(FrozenGraphPath, AGraphWithoutEndsToTakeNeedsThemNamed) {
  for (const bool inputs : {true, false}) {
    Fakes fakes;
    // Each turn empties one side only, so the message must name the side that is missing: the
    // placeholder for inputs, the node for outputs.
    fakes.graph_ends = inputs ? TensorflowFramework::GraphEnds{{}, {"y"}}
                              : TensorflowFramework::GraphEnds{{"x"}, {}};
    auto driver = idle_driver(fakes.components());
    const Error error = error_of([&] { frozen(*driver, "g.pb", true, {}); });
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(std::string(error.what()),
              "ERROR: To convert TensorFlow 1.x graphs to TFLite, please provide the input and "
              "output names: the graph has no " +
                  std::string(inputs ? "placeholder to take for its input"
                                     : "node to take for its output") +
                  "; name them with --subgraph-inputs and --subgraph-outputs");
    // The graph was asked for its ends, but the error came before any converter was made.
    EXPECT_EQ(fakes.log, std::vector<std::string>{"graph ends g.pb"});
  }
}

TEST(FrozenGraphPath, QuantisedBranchSettingsAndRetry) {
  Fakes fakes;
  fakes.convert_outcomes = {std::string("new converter failed")};
  auto driver = idle_driver(fakes.components(), io_types("uint8", "none"));
  testing::internal::CaptureStdout();
  frozen(*driver, "g.pb", true, {{"a", "b"}, {"y"}});
  testing::internal::GetCapturedStdout();
  // With a and b both named as inputs, only a is given the default shape. The new converter is
  // switched on explicitly before the first attempt and off for the retry, whereas the quantised
  // Keras path switches off the new quantizer. The output type "none" adds no setting.
  EXPECT_EQ(fakes.log, (std::vector<std::string>{
                           "tflite_converter_from_frozen_graph g.pb [a, b] [y] a=[1, 224, 224, 3]",
                           "set optimizations [Optimize.DEFAULT]",
                           "Dataset samples [1, 224, 224, 3] signed 4 float32", "generator",
                           "set representative_dataset calibration generator",
                           "set experimental_new_converter true",
                           "set inference_input_type uint8", "convert",
                           "set experimental_new_converter false", "convert"}));
  EXPECT_NE(driver->importer, nullptr);
}

TEST(FrozenGraphPath, PlainBranchHandsTheFileToTheGraphImporter) {
  TempDir dir;
  const std::string path = dir.write("g.pb", "graph bytes");
  Fakes fakes;
  auto driver = idle_driver(fakes.components());
  frozen(*driver, path, false, {});
  // The entry holds the file's contents, not its path, so the driver reads the file itself. No
  // names were given, yet the graph is not asked for its ends as it is when quantising.
  EXPECT_EQ(fakes.log, std::vector<std::string>{
                           "TensorflowImporter graph bytes [1, 224, 224, 3] user_ops=2 "
                           "subgraph_names=0"});
  ASSERT_NE(driver->importer, nullptr);

  // An unreadable file is an io error whose subject is the path, so the caller can tell which file
  // failed.
  Fakes missing;
  auto unread = idle_driver(missing.components());
  const Error error = error_of([&] { frozen(*unread, dir / "none.pb", false, {}); });
  EXPECT_EQ(error.kind(), ErrorKind::io);
  EXPECT_EQ(error.subject(), dir / "none.pb");
}

TEST(BinaryPath, BytesNeedNoFramework) {
  // Empty components leave no framework to call, so both ways in, the import call and the
  // constructor, must manage with the model bytes alone.
  auto driver = idle_driver(OutsideComponents{});
  driver->import_binary_model(tflite_fixture(), {}, {});
  ASSERT_NE(driver->importer, nullptr);
  EXPECT_GT(driver->importer->run().graph.node_count(), 0u);
  // Unlike the idle driver, this constructor imports at once, so the graph is filled without a
  // separate run.
  BryndalOptimizer converted(tflite_fixture(), {}, DriverSetup{.outside = OutsideComponents{}});
  EXPECT_GT(converted.qz_nx_graph.node_count(), 0u);
}

TEST(BinaryPath, GraphDefinitionGoesToTheGraphImporter) {
  Fakes fakes;
  OptimizerOptions options;
  options.default_shape = std::vector<std::int64_t>{1, 8, 8, 1};
  options.subgraph_names = {{"in"}, {"out"}};
  options.user_ops = {std::any(1)};
  DriverSetup setup;
  setup.outside = fakes.components();
  const std::string text = "graph";
  BryndalOptimizer driver(GraphDefinition{make_model_bytes({text.begin(), text.end()})}, options,
                          std::move(setup));
  // subgraph_names=2 counts the input and output names together, one of each here.
  EXPECT_EQ(fakes.log, std::vector<std::string>{
                           "TensorflowImporter graph [1, 8, 8, 1] user_ops=1 subgraph_names=2"});
  // The options name "in", but the recorded input is "x", so the original inputs are not copied
  // from the requested names.
  EXPECT_EQ(driver.orig_inputs, std::vector<std::string>{"x"});

  // A default-made GraphDefinition is refused by the constructor itself, as a value error.
  const Error null = error_of([&] { BryndalOptimizer unbuilt(GraphDefinition{}); });
  EXPECT_EQ(null.kind(), ErrorKind::value);
}

}  // namespace
}  // namespace bryndal::outside_test
