// The conversion options from the command line: each flag converts a model
// and its effect is read back from the written file; each bad value is one
// error line naming the flag and the value, and writes nothing.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_run.h"
#include "kit/onnx_fixtures.h"

namespace bryndal::host_test {
namespace {

using onnx_test::OnnxBuilder;

// x [N, 3, H, W] -> Relu -> r -> Sigmoid -> y, batch and spatial extents
// open.
std::vector<std::uint8_t> open_dims_model() {
  OnnxBuilder b;
  b.input("x", {std::string("N"), std::int64_t{3}, std::string("H"), std::string("W")});
  b.node("Relu", {"x"}, {"r"});
  b.node("Sigmoid", {"r"}, {"y"});
  b.output("y");
  return b.bytes();
}

// The same open input read by a 1x1 convolution of four filters.
std::vector<std::uint8_t> open_dims_conv_model() {
  OnnxBuilder b;
  b.input("x", {std::string("N"), std::int64_t{3}, std::string("H"), std::string("W")});
  // ONNX orders convolution weights as output channels, input channels, height, width: four
  // filters over the three channels of x. The second extent has to match the 3 in the input's
  // shape.
  b.weights("w", {4, 3, 1, 1});
  b.node("Conv", {"x", "w"}, {"y"});
  b.output("y");
  return b.bytes();
}

// Gives the tests below one small model to convert; running the converter and reading its files
// back comes from the base fixture.
class HostOptions : public HostTest {
 protected:
  // The model is written on the first call only. Later calls in the same test return the same
  // path, so several conversions can read one file.
  std::string onnx_model() const {
    const fs::path model = path("open.onnx");
    if (!fs::exists(model)) write_bytes(model, open_dims_model());
    return model.string();
  }
};

// With 1,8,6,5 the input becomes [1, 3, 8, 6]: batch 1, height 8 and width 6 are taken, and the 5
// in the channel place gives way to the model's own 3. The 5 is there to show which of the two
// wins.
TEST_F(HostOptions, DefaultShapeFillsTheOpenDimensionsOfAnOnnxModel) {
  // The shape is given NHWC; the NCHW input takes its open H and W from it
  // and keeps its own three channels. No convolution reads it, so it stays
  // NCHW in the file.
  const testkit::VynFile given = convert(onnx_model(), "--default-shape 1,8,6,5");
  // A failed conversion has no layers to look up, so the test stops here rather than reading them.
  ASSERT_TRUE(given.ok());
  // The line names the shape the input takes, in its own order.
  const HostRun printed =
      run(quoted(onnx_model()) + " -o " + quoted(path("line.vynx").string()) +
          " --default-shape 2,16,16,3");
  // The batch of 2 is taken from the flag as well, and the 3 moves from last place to second,
  // which tells NCHW from NHWC although height and width are equal here.
  EXPECT_NE(printed.out.find("input x, using default shape provided of [2,3,16,16]."),
            std::string::npos)
      << printed.out;
  EXPECT_EQ(given.layer("x").type, vynx::Op::input);
  EXPECT_EQ(given.layer("x").shape, (std::vector<std::int32_t>{1, 3, 8, 6}));
  // Relu and Sigmoid keep the shape of what they read, so the output shows that the filled-in
  // extents were carried through the graph.
  EXPECT_EQ(given.layer("y").shape, (std::vector<std::int32_t>{1, 3, 8, 6}));

  // Without the flag the fallback is 1,224,224,3, the default that the help text names, again
  // turned into the input's NCHW order.
  const testkit::VynFile fallback = convert(onnx_model(), "", "default.vynx");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.layer("x").shape, (std::vector<std::int32_t>{1, 3, 224, 224}));

  // Read by a convolution, the input is declared NHWC.
  write_bytes(path("conv.onnx"), open_dims_conv_model());
  const testkit::VynFile conv = convert(path("conv.onnx").string(), "--default-shape 1,8,6,5",
                                        "conv.vynx");
  ASSERT_TRUE(conv.ok());
  // The channels move last but are still the model's 3, not the 5 of the flag. The 1x1 filters
  // keep the 8 by 6 extents, and the four of them give y its 4 channels.
  EXPECT_EQ(conv.layer("x").shape, (std::vector<std::int32_t>{1, 8, 6, 3}));
  EXPECT_EQ(conv.layer("y").shape, (std::vector<std::int32_t>{1, 8, 6, 4}));
}

// Cutting the graph at r, the output of Relu, makes r the input. Its element type then comes from
// the flag.
TEST_F(HostOptions, ModelInputTypeIsTheTypeOfACutOnnxInput) {
  struct Case {
    const char* flag;
    vynx::Datatype type;
  };
  // The first case passes no flag and expects the same type as an explicit float32, which pins the
  // default.
  const Case cases[] = {{"", vynx::Datatype::F32},
                        {"--model-input-type float32", vynx::Datatype::F32},
                        {"--model-input-type int8", vynx::Datatype::I8},
                        {"--model-input-type uint8", vynx::Datatype::U8}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    // The counter gives each case its own file, cut0.vynx, cut1.vynx and so on, so no case can
    // read the result of an earlier one.
    const testkit::VynFile file =
        convert(onnx_model(), std::string("--subgraph-inputs r --default-shape 1,4,5,3 ") + c.flag,
                "cut" + std::to_string(n++) + ".vynx");
    ASSERT_TRUE(file.ok());
    const vynx::LayerT& input = file.layer("r");
    EXPECT_EQ(input.type, vynx::Op::input);
    // The cut input takes the given shape as it stands, channels last, whereas x in the test above
    // was turned into NCHW.
    EXPECT_EQ(input.shape, (std::vector<std::int32_t>{1, 4, 5, 3}));
    // The type is optional in the file, and reading an empty one on the next line would be
    // undefined.
    ASSERT_TRUE(input.datatype.has_value());
    EXPECT_EQ(*input.datatype, c.type);
    // What lies before the cut is dropped, so the former input may not be left behind as a layer.
    EXPECT_FALSE(file.layer_index("x"));
  }
}

// The widest width of the target that divides the output channels, or 0.
int panel_width(const std::string& target, std::int32_t channels) {
  // The widths run from widest to narrowest, so the first that divides is the answer: 24 channels
  // on armv8 fail at 16, which leaves 8 over, and give 8. A target that is neither armv7 nor armv8
  // gets the avx2 list.
  const std::vector<int> widths = target == "armv7"   ? std::vector<int>{8, 4}
                                  : target == "armv8" ? std::vector<int>{16, 8, 4}
                                                      : std::vector<int>{32, 16, 8, 4};
  for (const int width : widths)
    if (channels % width == 0) return width;
  // Reached by a count such as 6, which none of the widths divides.
  return 0;
}

TEST_F(HostOptions, PanelShuffleStoresConvolutionFiltersInPanels) {
  const std::string model = data_path("bn_cnn.onnx");
  // The shuffled conversions below also pass --no-mem-map, so the panel option is the one
  // difference between the files compared.
  const testkit::VynFile plain = convert(model, "--no-mem-map", "plain.vynx");
  ASSERT_TRUE(plain.ok());
  // The baseline has to be free of panels in every layer, or the comparison below would not be
  // against filters in plain order.
  for (std::size_t i = 0; i < plain.layer_count(); ++i)
    EXPECT_FALSE(plain.layer(i).panel_size.has_value()) << plain.layer(i).name;

  // The filters of bn_cnn: [3, 3, 3, 16], [3, 3, 16, 4] and [3, 3, 16, 24];
  // the transposed convolution's is never shuffled.
  struct Case {
    const char* target;
    int conv1, conv2, conv3;
  };
  // The widths follow from the last extent, the output channels. 16 channels give 8 on armv7 and
  // 16 on the other two, as 32 does not divide them; 4 channels give 4; 24 channels give 8 on all
  // three, as neither 32 nor 16 divides them.
  const Case cases[] = {{"armv7", 8, 4, 8}, {"armv8", 16, 4, 8}, {"avx2", 16, 4, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const testkit::VynFile shuffled =
        convert(model, std::string("--no-mem-map --panel-shuffle ") + c.target,
                std::string(c.target) + ".vynx");
    ASSERT_TRUE(shuffled.ok());
    const std::pair<const char*, int> expected[] = {
        {"conv1.weight", c.conv1}, {"conv2.weight", c.conv2}, {"conv3.weight", c.conv3}};
    for (const auto& [name, width] : expected) {
      SCOPED_TRACE(name);
      const vynx::LayerT& before = plain.layer(name);
      const vynx::LayerT& after = shuffled.layer(name);
      // The last extent is read as shape[3] below, so there must be four.
      ASSERT_EQ(after.shape.size(), 4u);
      ASSERT_TRUE(after.panel_size.has_value());
      EXPECT_EQ(*after.panel_size, width);
      // The width written out in the table is held against the rule as well, so a mistake in
      // either one shows.
      EXPECT_EQ(width, panel_width(c.target, after.shape[3]));
      // The shape still describes the filter as a whole; the shuffle reorders the values without
      // changing the extents.
      EXPECT_EQ(after.shape, before.shape);
      // new[b*K*p + k*p + q] = old[k*O + b*p + q]
      const std::vector<float>& old_values = before.params.at(0)->data_f32;
      const std::vector<float>& new_values = after.params.at(0)->data_f32;
      // Equal sizes keep the indices of the loops below inside both arrays.
      ASSERT_EQ(old_values.size(), new_values.size());
      const auto p = static_cast<std::size_t>(width);
      const auto o = static_cast<std::size_t>(after.shape[3]);
      // K is the product of all extents but the last: for conv3, 3 * 3 * 16 = 144.
      const std::size_t k_count = old_values.size() / o;
      // Gathered into one flag, so that a wrong order is one failure and not one for each value.
      bool same = true;
      // For conv3, O = 24 and p = 8 make three panels. The value at k = 1, b = 2, q = 3 is old[24
      // + 16 + 3] = old[43] and belongs at new[2 * 144 * 8 + 8 + 3] = new[2315]. The panels cover
      // all channels because p divides O.
      for (std::size_t b = 0; b < o / p; ++b)
        for (std::size_t k = 0; k < k_count; ++k)
          for (std::size_t q = 0; q < p; ++q)
            same = same && new_values[b * k_count * p + k * p + q] == old_values[k * o + b * p + q];
      EXPECT_TRUE(same) << "the filter values are not in panel order";
    }
    EXPECT_FALSE(shuffled.layer("deconv.weight").panel_size.has_value());
  }
}

TEST_F(HostOptions, CopyLayersWritesTheSourceIntoATargetVariable) {
  const std::string source = "PartitionedCall:0";
  const std::string target = "serving_default_input_2:0";
  const testkit::VynFile file = convert(data_path("simple_add_model.tflite"),
                                        "--copy-layers " + quoted(source + "," + target));
  ASSERT_TRUE(file.ok());
  // The target was an input of the model; as the destination of a copy it has to be a variable.
  EXPECT_EQ(file.layer(target).type, vynx::Op::variable);
  // The pointers refer to layers held by `file`, which outlives them.
  std::vector<const vynx::LayerT*> copies;
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    if (file.layer(i).type == vynx::Op::copy) copies.push_back(&file.layer(i));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]->name, "bd_" + source + "_copy");
  // The output is quantised otherwise than the input it is copied into: the
  // copy moves bytes, so it copies the output requantised into the input's
  // form.
  const std::string requantised = source + "_bd_requant";
  // The order matters: the destination comes first, the source second.
  EXPECT_EQ(copies[0]->inputs,
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(*file.layer_index(target)),
                                        static_cast<std::uint32_t>(*file.layer_index(requantised))}));
  const vynx::LayerT& quant = file.layer(requantised);
  EXPECT_EQ(quant.type, vynx::Op::quant);
  EXPECT_EQ(quant.inputs, std::vector<std::uint32_t>{static_cast<std::uint32_t>(
                              *file.layer_index(source))});
  // Type, scale and zero point must all match the target's, or the copied bytes would stand for
  // other values there.
  EXPECT_EQ(quant.datatype, file.layer(target).datatype);
  EXPECT_EQ(quant.scale, file.layer(target).scale);
  EXPECT_EQ(quant.zero, file.layer(target).zero);
  // This is the premise of the test: the two scales differ, so a plain copy of the bytes would not
  // do.
  EXPECT_NE(quant.scale, file.layer(source).scale);
  // The other input stays an input.
  EXPECT_EQ(file.layer("serving_default_input_1:0").type, vynx::Op::input);
}

// A version-1 .npy file of element type `descr` holding `data`.
std::vector<std::uint8_t> npy_file(const std::string& descr, const std::string& shape,
                                   const void* data, std::size_t size, bool fortran = false) {
  // The spaces added below make the 10 bytes before the header, the header and its newline a
  // multiple of 64. For '<f8' with shape (2, 3) the text is 59 bytes; 58 spaces and the newline
  // bring it to 118, and the data starts at byte 128.
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " +
                       std::string(fortran ? "True" : "False") + ", 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // The magic string, version 1.0 and the header length in two bytes, low byte first: 118 is
  // stored as 0x76, 0x00. The newline must already be in the header, since the length counts it.
  std::vector<std::uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                     static_cast<std::uint8_t>(header.size() & 0xff),
                                     static_cast<std::uint8_t>(header.size() >> 8)};
  bytes.insert(bytes.end(), header.begin(), header.end());
  // The values go in exactly as the host holds them, so a '<' type presumes a little-endian host.
  // `size` counts bytes, not elements.
  const auto* raw = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), raw, raw + size);
  return bytes;
}

// The shape is the text of a Python tuple, "(1,)" for one dimension, and its product must match
// the number of values. `fortran` only sets the flag: the caller lists the values in column order
// itself.
std::vector<std::uint8_t> npy_float64(const std::string& shape, const std::vector<double>& values,
                                      bool fortran = false) {
  return npy_file("<f8", shape, values.data(), values.size() * sizeof(double), fortran);
}

TEST_F(HostOptions, ExtConstantsAreTheFirstLayersInOrder) {
  write_bytes(path("a.npy"), npy_float64("(2, 3)", {1, 2, 3, 4, 5, 6.5}));
  // Column-major storage of [[1, 2], [3, 4]].
  write_bytes(path("b.npy"), npy_float64("(2, 2)", {1, 3, 2, 4}, true));
  const std::int32_t scalar = -7;
  // The empty tuple is a scalar: no dimensions, but one value.
  write_bytes(path("c.npy"), npy_file("<i4", "()", &scalar, sizeof scalar));
  // 200 and 255 would come back negative if the bytes were read as signed.
  const std::uint8_t bytes[] = {0, 200, 255};
  write_bytes(path("d.npy"), npy_file("|u1", "(3,)", bytes, sizeof bytes));
  std::string options;
  for (const auto& [name, file] : {std::pair{"A", "a.npy"}, std::pair{"B", "b.npy"},
                                    std::pair{"C", "c.npy"}, std::pair{"D", "d.npy"}})
    options += " --ext-constant " + quoted(std::string(name) + "=" + path(file).string());
  const testkit::VynFile file = convert(data_path("simple_add_model.tflite"), options);
  ASSERT_TRUE(file.ok());
  // Four constants, the model's two inputs and at least one layer that computes; it also keeps the
  // indices 0 to 4 below in range.
  ASSERT_GE(file.layer_count(), 7u);
  struct Expected {
    const char* name;
    std::vector<std::int32_t> shape;
    std::vector<float> values;
  };
  // Whatever the element type of the .npy file, the values are read back as float32. B was stored
  // as 1, 3, 2, 4 by columns and comes out by rows. All the values are exact in float32, so they
  // can be compared for equality.
  const Expected expected[] = {{"A", {2, 3}, {1, 2, 3, 4, 5, 6.5f}},
                               {"B", {2, 2}, {1, 2, 3, 4}},
                               {"C", {}, {-7}},
                               {"D", {3}, {0, 200, 255}}};
  for (std::size_t i = 0; i < 4; ++i) {
    const vynx::LayerT& layer = file.layer(i);
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(layer.name, expected[i].name);
    EXPECT_EQ(layer.type, vynx::Op::constant);
    EXPECT_EQ(layer.shape, expected[i].shape);
    ASSERT_EQ(layer.params.size(), 1u);
    EXPECT_EQ(layer.params[0]->name, "data");
    EXPECT_EQ(layer.params[0]->data_f32, expected[i].values);
  }
  // The model's own layers follow the constants, the first of them at index 4.
  EXPECT_EQ(file.layer(4).name, "serving_default_input_1:0");
}

// Each bad value: a non-zero exit, one line on standard error naming the
// flag and the value, and no file.
TEST_F(HostOptions, BadValuesAreOneLineNamingTheFlagAndTheValue) {
  // Five bytes without the NPY magic string, so the file exists but cannot be taken for an array.
  write_bytes(path("text.npy"), {'h', 'e', 'l', 'l', 'o'});
  write_bytes(path("a.npy"), npy_float64("(1,)", {1}));
  // This array is well formed, so the cases that use it fail by the form of the argument or by the
  // repeated name alone.
  const std::string npy = path("a.npy").string();
  struct Case {
    std::string arguments;
    std::string flag;
    std::string value;
  };
  // The third entry is the text sought in the error line, which is not always the argument itself:
  // a clash gives the other flag, a missing file its name, and an unreadable one the reason.
  // Single quotes inside it are part of the message, save for the empty value. AVX2 and NHWC show
  // that upper case is refused.
  const Case cases[] = {
      {"--default-shape 1,x,3", "--default-shape", "1,x,3"},
      {"--default-shape 1,0,3", "--default-shape", "1,0,3"},
      {"--default-shape 1,-2", "--default-shape", "1,-2"},
      {"--default-shape 1,2,", "--default-shape", "1,2,"},
      {"--default-shape ''", "--default-shape", "''"},
      {"--panel-shuffle armv9", "--panel-shuffle", "armv9"},
      {"--panel-shuffle AVX2", "--panel-shuffle", "AVX2"},
      {"--onnx-input-format foo", "--onnx-input-format", "foo"},
      {"--onnx-input-format NHWC", "--onnx-input-format", "NHWC"},
      // No memory plan, so no picture of it.
      {"--no-mem-map --save-map " + path("map.png").string(), "--save-map", "--no-mem-map"},
      {"--model-input-type int16", "--model-input-type", "int16"},
      {"--quant-norm bytes", "--quant-norm", "bytes"},
      {"--num-samples 0", "--num-samples", "0"},
      {"--num-samples x", "--num-samples", "x"},
      {"--copy-layers a", "--copy-layers", "'a'"},
      {"--copy-layers a,b,c", "--copy-layers", "'a,b,c'"},
      {"--copy-layers a,", "--copy-layers", "'a,'"},
      {"--ext-constant " + npy, "--ext-constant", npy},
      {"--ext-constant =" + npy, "--ext-constant", "=" + npy},
      {"--ext-constant w=", "--ext-constant", "w="},
      {"--ext-constant w=" + path("none.npy").string(), "--ext-constant", "none.npy"},
      {"--ext-constant w=" + path("text.npy").string(), "--ext-constant", "not an NPY file"},
      {"--ext-constant w=" + npy + " --ext-constant w=" + npy, "--ext-constant",
       "repeats the name 'w'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // All cases share this path and nothing removes it between them, so a file written by one case
    // would fail the later ones too.
    const fs::path out = path("bad.vynx");
    const HostRun result = run(quoted(data_path("simple_add_model.tflite")) + " -o " +
                               quoted(out.string()) + " " + c.arguments);
    EXPECT_EQ(result.status, 1);
    // Exactly one newline means that no usage text or second message follows the error.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.err.starts_with("bryndal-convert: ")) << result.err;
    EXPECT_NE(result.err.find(c.flag), std::string::npos) << result.err;
    // An empty value leaves no text to look for, so the flag's name stands in for it.
    const std::string value = c.value == "''" ? c.flag : c.value;
    EXPECT_NE(result.err.find(value), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(path("map.png")));
  }
}

// Options that need an outside framework say what is missing.
TEST_F(HostOptions, OutsideFrameworkOptionsSayWhatIsMissing) {
  // Each pair holds the arguments and the words that must name the missing part.
  const std::pair<const char*, const char*> cases[] = {
      {"--nnef-format nchw", "NNEF parser"},
  };
  for (const auto& [arguments, missing] : cases) {
    SCOPED_TRACE(arguments);
    // The flag ends at the first space or equals sign: "--nnef-format nchw" is cut to its first 13
    // characters. Without either, the whole text is the flag.
    const std::string flag = std::string(arguments).substr(0, std::strcspn(arguments, " ="));
    const HostRun result = run(quoted(data_path("simple_add_model.tflite")) + " -o " +
                               quoted(path("q.vynx").string()) + " " + arguments);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(flag + ": this option is not available"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(missing), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("q.vynx")));
  }
}

TEST_F(HostOptions, HelpNamesEveryInputAndEveryNewFlagWithItsDefault) {
  const HostRun help = run("--help");
  EXPECT_EQ(help.status, 0);
  // If "Usage:" is absent, find returns npos and substr throws, which fails the test.
  const std::string usage = help.out.substr(help.out.find("Usage:"));
  const std::string usage_line = usage.substr(0, usage.find('\n'));
  // The closing parenthesis is sought along with the dash because a lone "-" could be matched by
  // the start of any flag.
  for (const char* input : {"MODEL.tflite", "MODEL.onnx", "IR_PREFIX", "IR_DIRECTORY", "-)"})
    EXPECT_NE(usage_line.find(input), std::string::npos) << input << " in " << usage_line;
  // These are sought in the whole help text and mostly apart, so a flag and its default need not
  // stand together. For --onnx-input-format one string ties the choices and the default to the
  // flag.
  for (const char* text : {"TensorFlow Lite", "ONNX", "MMdnn IR", "standard input",
                           "--default-shape", "1,224,224,3", "--panel-shuffle", "armv7, armv8 or avx2",
                           "--model-input-type", "float32, int8 or uint8", "--copy-layers",
                           "--onnx-input-format TEXT:{nchw,nhwc,none}=none",
                           "SOURCE,TARGET", "--ext-constant", "NAME=FILE.npy", "--quantize",
                           "--nnef-format"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

// A model given as bytes on standard input converts as its file does.
TEST_F(HostOptions, ModelBytesOnStandardInputConvert) {
  // Standard input carries no file name, so the format has to be told from the bytes; one model of
  // each format is tried.
  for (const char* model : {"simple_add_model.tflite", "bn_cnn.onnx"}) {
    SCOPED_TRACE(model);
    const HostRun piped = run("- -o " + quoted(path("piped.vynx").string()), data_path(model));
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Without a file name the piped model has none to be called by, so this run is given the name
    // "model" for the two files to agree byte for byte.
    const HostRun named =
        run(quoted(data_path(model)) + " --name model -o " + quoted(path("named.vynx").string()));
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(read_text(path("piped.vynx")), read_text(path("named.vynx")));
  }
}

}  // namespace
}  // namespace bryndal::host_test
