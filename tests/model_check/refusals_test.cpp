// What the evaluator refuses: a layer it cannot compute ends the
// evaluation in one line naming the layer, its type and what cannot be
// computed; damaged bytes, a missing file and wrong inputs are errors that
// name the file or input, never a crash.

#include "model_check_fixture.h"

namespace bryndal::model_check_test {
namespace {

// Builds a tensor with a name and a shape but no data. For list parameters such as strides or
// ksize the shape itself is the value: {1, 2, 2, 1} is the stride list, not the extents of stored
// elements.
std::unique_ptr<vynx::TensorT> list_tensor(const std::string& name, std::vector<std::int32_t> shape) {
  auto tensor = std::make_unique<vynx::TensorT>();
  tensor->name = name;
  tensor->shape = std::move(shape);
  return tensor;
}

// The one-element counterpart for string parameters: shape {1}, with the text as the single entry
// of data_str.
std::unique_ptr<vynx::TensorT> text_tensor(const std::string& name, const std::string& text) {
  auto tensor = list_tensor(name, {1});
  tensor->data_str = {text};
  return tensor;
}

// A file of one float input [1, 4, 4, 2] and one layer `made` reading it.
std::vector<std::uint8_t> file_with(const std::function<void(vynx::LayerT&)>& made) {
  vynx::ModelT model;
  auto input = std::make_unique<vynx::LayerT>();
  input->type = vynx::Op::input;
  input->name = "x";
  input->shape = {1, 4, 4, 2};
  input->datatype = vynx::Datatype::F32;
  input->params.push_back(list_tensor("shape", input->shape));
  model.layers.push_back(std::move(input));
  auto layer = std::make_unique<vynx::LayerT>();
  layer->name = "odd";
  // Indices into model.layers: the input was pushed first, so it is 0 and this layer is 1, as
  // model.inputs and model.outputs below also assume.
  layer->inputs = {0};
  layer->datatype = vynx::Datatype::F32;
  // Runs after the defaults, so a case can override them, as the scales test does with an I8
  // datatype. Type and shape have no default here, so each case sets them.
  made(*layer);
  model.layers.push_back(std::move(layer));
  model.inputs = {0};
  model.outputs = {1};
  flatbuffers::FlatBufferBuilder builder;
  vynx::FinishModelBuffer(builder, vynx::Model::Pack(builder, &model));
  // Copies the finished bytes out, because the builder owns its buffer and frees it on return.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Each crafted file reads without error and fails only when its layer is computed. The relu case
// asks for 2^20 * 2^20 = 2^40 values, far past the limit of 268435456 = 2^28.
TEST(Refusals, ALayerThatCannotBeComputedEndsTheEvaluationInOneLine) {
  const struct {
    const char* what;
    std::function<void(vynx::LayerT&)> made;
    std::string message;
  } cases[] = {
      {"type none", [](vynx::LayerT& l) { l.type = vynx::Op::none; l.shape = {1, 4, 4, 2}; },
       "layer 'odd' (none) cannot be computed: the type none names no computation"},
      {"a pooling of no known kind",
       [](vynx::LayerT& l) {
         l.type = vynx::Op::pool2d;
         l.shape = {1, 2, 2, 2};
         l.params.push_back(text_tensor("pooling", "MEDIAN"));
         l.params.push_back(list_tensor("strides", {1, 2, 2, 1}));
         l.params.push_back(list_tensor("ksize", {1, 2, 2, 1}));
       },
       "layer 'odd' (pool2d) cannot be computed: its pooling 'MEDIAN' is neither AVERAGE nor "
       "MAXIMUM"},
      {"a gru without its weights",
       [](vynx::LayerT& l) { l.type = vynx::Op::gru; l.shape = {1, 4, 4, 2}; },
       "layer 'odd' (gru) cannot be computed: it reads 1 layers, not 8"},
      {"a resize of an unknown mode",
       [](vynx::LayerT& l) {
         l.type = vynx::Op::resize;
         l.shape = {1, 8, 8, 2};
         // Unlike strides, the mode is a stored number: shape {1} only gives the element count,
         // and the value 3 sits in data_i16.
         auto mode = list_tensor("mode", {1});
         mode->data_i16 = {3};
         l.params.push_back(std::move(mode));
       },
       "layer 'odd' (resize) cannot be computed: its mode 3 is neither 0 (nearest) nor 1 "
       "(bilinear)"},
      {"a shape past the largest value",
       [](vynx::LayerT& l) { l.type = vynx::Op::relu; l.shape = {1 << 20, 1 << 20}; },
       "layer 'odd' (relu) cannot be computed: its shape holds more than 268435456 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays outside the try block, so an error thrown while reading fails the test instead of
    // passing for the expected refusal.
    const check::ModelFile file = check::ModelFile::from_bytes(file_with(c.made), "crafted.vynx");
    EXPECT_EQ(file.layers().at(1).name, "odd");
    try {
      // 32 values fill the input's 1 * 4 * 4 * 2 elements, so the input is accepted and the layer
      // alone can cause the error.
      computed(file, {Numbers(32, 1.0)}, "odd");
      ADD_FAILURE() << "computed";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::unsupported);
      // Compares only the start of the message, so further detail may follow it; the next check
      // still holds the whole text to one line.
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
      EXPECT_EQ(error.subject(), "odd");
    }
  }
}

// The runtime reads several scales along the written axis: a file whose
// axis its layer lacks, or of another extent, cannot be read there, and is
// refused as it is read, whether or not a computation meets that layer.
TEST(Refusals, ScalesAlongAnAxisTheLayerDoesNotHaveRefuseTheFile) {
  // Every case gives two scales, so the named axis must have extent 2. Axis 3 of [1, 4, 4, 2]
  // fits, and -1 counts back to the same axis (4 - 1 = 3). Axis 1 has extent 4, and shape [2] has
  // no axis 3.
  const struct {
    const char* what;
    std::vector<std::int32_t> shape;
    std::int32_t axis;
    const char* message;  // nullptr: read
  } cases[] = {
      {"along the channels", {1, 4, 4, 2}, 3, nullptr},
      {"counted from the end", {1, 4, 4, 2}, -1, nullptr},
      {"a bias along its filter's axis", {2}, 3,
       "model file 'crafted.vynx': layer 'odd' has 2 scales along axis 3, but its shape is [2]"},
      {"an axis of another extent", {1, 4, 4, 2}, 1,
       "model file 'crafted.vynx': layer 'odd' has 2 scales along axis 1, but its shape is "
       "[1, 4, 4, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Capturing c by reference is sound because file_with calls the lambda before it returns and
    // keeps no copy.
    const std::vector<std::uint8_t> bytes = file_with([&](vynx::LayerT& l) {
      l.type = vynx::Op::relu;
      l.shape = c.shape;
      l.datatype = vynx::Datatype::I8;
      l.scale = {0.5f, 0.25f};
      l.zero = {0, 0};
      l.axis = c.axis;
    });
    if (!c.message) {
      EXPECT_NO_THROW(check::ModelFile::from_bytes(bytes, "crafted.vynx"));
      continue;
    }
    try {
      check::ModelFile::from_bytes(bytes, "crafted.vynx");
      ADD_FAILURE() << "read";
    } catch (const Error& error) {
      // A file that cannot be read is a value error, whereas a layer that cannot be computed is
      // reported as unsupported.
      EXPECT_EQ(error.kind(), ErrorKind::value);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(Refusals, WrongInputsAreRefusedNamingTheInput) {
  const check::ModelFile file = check::ModelFile::from_bytes(
      file_with([](vynx::LayerT& l) { l.type = vynx::Op::relu; l.shape = {1, 4, 4, 2}; }),
      "crafted.vynx");
  // Looks for the expected text anywhere in the message, so wording around it may change without
  // breaking these cases.
  const auto refused = [&](const std::map<std::string, check::TensorValues>& inputs,
                           const std::string& part) {
    try {
      file.compute(inputs);
      ADD_FAILURE() << "computed";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::value);
      EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
    }
  };
  refused({}, "model file 'crafted.vynx': no values given for input 'x'");
  refused({{"x", check::float_values({1, 4}, std::vector<float>(4, 1.0f))}},
          "input 'x' takes 32 values, not 4");
  // The count of 32 is right here, which leaves the int8 element type as the only reason to
  // refuse.
  refused({{"x", check::stored_values({1, 4, 4, 2}, check::ElementType::int8, {},
                                      std::vector<std::int32_t>(32, 1))}},
          "input 'x' is float32: give its real values");
}

TEST(Refusals, DamagedBytesAreRefusedWithoutACrash) {
  const testkit::Converted converted =
      testkit::convert(testkit::read_test_model("hello_world_int8.tflite"));
  ASSERT_TRUE(converted.file.ok());
  const std::vector<std::uint8_t>& bytes = converted.file.bytes();
  // Takes the bytes by value so they can be moved into the reader while the intact original stays
  // available for the next case.
  const auto refused = [](std::vector<std::uint8_t> damaged, const char* problem) {
    try {
      check::ModelFile::from_bytes(std::move(damaged), "damaged.vynx");
      ADD_FAILURE() << "read";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::value);
      EXPECT_EQ(std::string(error.what()), std::string("model file 'damaged.vynx': ") + problem);
    }
  };
  refused({}, "too short for a model file");
  refused(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2),
          "flatbuffer verification failed");
  std::vector<std::uint8_t> other_identifier = bytes;
  // A flatbuffer starts with a 4-byte root offset followed by its 4-character file identifier, so
  // index 4 is the identifier's first character.
  other_identifier[4] = 'X';
  refused(other_identifier, "file identifier is not VYNx");

  // Every byte changed in turn: read and computed, or refused with an error.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::vector<std::uint8_t> damaged = bytes;
    // XOR with a nonzero constant changes the byte whatever it held, so no round tests the intact
    // file by accident.
    damaged[at] ^= 0x5a;
    // Either outcome passes, but only Error is caught: an exception of another type escapes and
    // fails the test.
    try {
      const check::ModelFile file = check::ModelFile::from_bytes(std::move(damaged), "damaged.vynx");
      // The damage may have changed the number of inputs, while the call below supplies values for
      // exactly one.
      if (file.inputs().size() != 1) continue;
      std::size_t count = 1;
      // Extents may be damaged too. Zero or negative ones count as 1, and the cap of 4096 below
      // keeps a huge extent from allocating a huge input; such an input then gets too few values.
      // The layer name is read back from the damaged file, since it may have changed as well.
      for (const std::int64_t extent : file.inputs()[0].shape) count *= extent > 0 ? extent : 1;
      computed(file, {Numbers(std::min<std::size_t>(count, 4096), 0.0)}, file.layers().back().name);
    } catch (const Error&) {
    }
  }
}

// A path that cannot be opened is an io error, unlike the value errors for bytes that were read
// but are malformed. The message must quote the path.
TEST(Refusals, AMissingFileIsAnInputOutputErrorNamingIt) {
  try {
    check::ModelFile::from_path("/nonexistent/model.vynx");
    ADD_FAILURE() << "read";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::io);
    EXPECT_NE(std::string(error.what()).find("'/nonexistent/model.vynx'"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace bryndal::model_check_test
