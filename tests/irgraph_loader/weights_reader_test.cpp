// The weights reader: real NumPy files, the pickle forms other NumPy and
// Python versions write, and pickles that must be refused.

#include <cstring>

#include "bryndal/ir_weights.h"
#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace weights_reader_test {

// Goes through file_text and copies its characters one by one into unsigned bytes, the form
// read_ir_weights takes, so a test can also cut a real file short.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  const std::string text = file_text(path);
  return {text.begin(), text.end()};
}

// Pickle opcodes written out, so that each test shows the stream it reads.
struct Pickle {
  std::string bytes;

  Pickle& op(char c) {
    bytes.push_back(c);
    return *this;
  }
  Pickle& u8(int v) {
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  // Writes the least significant byte first, as pickle's four-byte arguments need: 70000 is
  // 0x11170 and becomes 70 11 01 00.
  Pickle& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Pickle& global(const std::string& module, const std::string& name) {
    bytes += "c" + module + "\n" + name + "\n";
    return *this;
  }
  // The length prefix counts UTF-8 bytes, not characters, so `text` must already be encoded.
  Pickle& unicode(const std::string& text) {
    return op('X').u32(static_cast<std::uint32_t>(text.size())).raw(text);
  }
  // The length is a single byte, so the text can hold at most 255 bytes.
  Pickle& short_string(const std::string& text) {
    return op('U').u8(static_cast<int>(text.size())).raw(text);
  }
  Pickle& binbytes(const std::string& raw) {
    return op('B').u32(static_cast<std::uint32_t>(raw.size())).raw(raw);
  }
  Pickle& raw(const std::string& text) {
    bytes += text;
    return *this;
  }

  // _reconstruct(ndarray, (0,), b'b') with BUILD (1, shape, dtype, False, data);
  // `data` pushes the data object.
  Pickle& array(const std::string& descr, const std::vector<int>& shape,
                const std::function<void(Pickle&)>& data) {
    global("numpy.core.multiarray", "_reconstruct").global("numpy", "ndarray");
    // K 0 and 0x85 make the tuple (0,), C pushes the one-byte bytes object, 0x87 packs the three
    // arguments and R calls _reconstruct with them.
    op('K').u8(0).u8(0x85).op('C').u8(1).op('b').u8(0x87).op('R');
    // The first mark opens the state tuple and the second the shape inside it. The outer one stays
    // open until the last line of this method, so whatever `data` pushes must leave exactly one
    // object on the stack.
    op('(').op('K').u8(1).op('(');
    // Each extent is a one-byte integer, which limits it to 255. With no extents the mark is
    // closed at once and the shape is the empty tuple.
    for (int size : shape) op('K').u8(size);
    op('t');
    // 0x89 is False, 0x88 is True and 0x87 packs three items, which gives the call dtype(descr,
    // False, True).
    global("numpy", "dtype").unicode(descr).u8(0x89).u8(0x88).u8(0x87).op('R');
    // Builds the dtype state (3, order, None, None, None, -1, -1, 0). The byte order is '|' for
    // objects, which have none, and little-endian for the rest.
    op('(').op('K').u8(3).unicode(descr == "O8" ? "|" : "<").op('N').op('N').op('N');
    // J reads a signed 32-bit integer, so 0xFFFFFFFF stands for -1.
    op('J').u32(0xFFFFFFFF).op('J').u32(0xFFFFFFFF).op('K').u8(0).op('t').op('b');
    // The False is the Fortran-order flag, so the data is in C order.
    u8(0x89);
    data(*this);
    return op('t').op('b');
  }
  // The object array NumPy saves, holding the dict that `items` fills.
  Pickle& weights(const std::function<void(Pickle&)>& items) {
    u8(0x80).u8(3);
    // An empty shape means one element, so the list pushed as data must hold exactly one object,
    // the dict.
    array("O8", {}, [&](Pickle& p) {
      // The dict goes on top of the list, and the mark above it collects the keys and values
      // pushed by `items`. Then 'u' stores them in the dict and 'a' appends the dict to the list.
      p.op(']').op('}').op('(');
      items(p);
      p.op('u').op('a');
    });
    return op('.');
  }
};

// Copies the floats in the host's byte order, which agrees with the '<' written by array() on a
// little-endian host.
std::string f32_bytes(const std::vector<float>& values) {
  std::string raw(values.size() * 4, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  return raw;
}

// An NPY file of one object element holding the pickle.
std::vector<std::uint8_t> npy(const std::string& pickle, const std::string& shape = "()") {
  std::string header = "{'descr': '|O', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string file = "\x93NUMPY";
  file += '\x01';
  // Appended as a character, because a string literal holding only a zero byte would append
  // nothing.
  file += '\x00';
  // The header length is a little-endian 16-bit number that includes padding and newline: 118 for
  // the default shape.
  file += static_cast<char>(header.size() & 0xFF);
  file += static_cast<char>(header.size() >> 8);
  file += header + pickle;
  return {file.begin(), file.end()};
}

// One layer "conv" with a float32 array "w" of the given values.
Pickle one_layer(const std::vector<float>& values) {
  Pickle p;
  p.weights([&](Pickle& q) {
    q.unicode("conv").op('}').op('(').unicode("w");
    q.array("f4", {static_cast<int>(values.size())},
            [&](Pickle& r) { r.binbytes(f32_bytes(values)); });
    q.op('u');
  });
  return p;
}

TEST(IrWeights, TinyIrHoldsTheLayersAndValuesNumPyWrote) {
  const std::string path = data_path("tiny_ir.npy");
  const auto weights = read_ir_weights_file(path);
  ASSERT_TRUE(weights);
  std::vector<std::string> layers;
  for (const auto& [name, layer] : *weights) layers.push_back(name);
  // Comparing whole vectors checks the iteration order as well as the names.
  EXPECT_EQ(layers, (std::vector<std::string>{"bn1", "conv1", "conv2", "fc_1"}));

  const Tensor& conv = weights->at("conv1").at("weights");
  EXPECT_EQ(conv.dtype(), DType::float32);
  EXPECT_EQ(conv.shape(), (Shape{3, 3, 3, 8}));
  const auto first = conv.values<float>();
  EXPECT_NEAR(first[0], 0.0628651, 1e-6);
  EXPECT_NEAR(first[1], -0.4608627, 1e-6);
  EXPECT_NEAR(first[2], -0.6441807, 1e-6);
  EXPECT_EQ(weights->at("conv2").at("weights").shape(), (Shape{3, 3, 1, 8}));
  EXPECT_EQ(weights->at("bn1").at("scale").shape(), (Shape{1, 1, 1, 8}));
  EXPECT_NEAR(weights->at("bn1").at("var").values<float>()[1], 1.2443807, 1e-6);
  EXPECT_NEAR(weights->at("fc_1").at("bias").values<float>()[0], 1.0594015, 1e-6);
}

TEST(IrWeights, AListLayerIsKeyedByPosition) {
  const auto weights = read_ir_weights_file(data_path("deconv_scale_ir.npy"));
  ASSERT_TRUE(weights);
  const IrLayerWeights& affine = weights->at("scale_a");
  ASSERT_EQ(affine.size(), 2u);
  EXPECT_EQ(affine.at("0").shape(), (Shape{1, 1, 1, 8}));
  EXPECT_EQ(affine.at("1").shape(), (Shape{8}));
  EXPECT_NEAR(affine.at("1").values<float>()[0], 0.0541246, 1e-6);
  EXPECT_EQ(weights->at("scale_b").at("0").shape(), (Shape{8}));
}

TEST(IrWeights, NoFileIsNoWeights) {
  EXPECT_FALSE(read_ir_weights_file(data_path("no_such_weights.npy")));
}

TEST(IrWeights, HandBuiltPickleReadsBack) {
  const IrWeights weights = read_ir_weights(npy(one_layer({1.5f, -2.0f}).bytes), "w.npy");
  EXPECT_TRUE(weights.at("conv").at("w").equal(Tensor::from_vector<float>({1.5f, -2.0f}, {2})));
}

// Older NumPy pickles: protocol 2 spells bytes as _codecs.encode(text,
// 'latin1'), big files use memo entries beyond 255, and Python 2 strings
// that are not ASCII are read again with Latin-1.
TEST(IrWeights, ProtocolTwoAndPythonTwoFormsRead) {
  Pickle p;
  p.weights([&](Pickle& q) {
    // The byte e9 is a complete character in Latin-1 but not in UTF-8. The reader must hand the
    // name back as UTF-8, where it is the two bytes c3 a9.
    q.short_string("caf\xe9").op('}').op('(').unicode("w");
    q.array("f4", {1}, [&](Pickle& r) {
      // The float 3.0 is the bytes 00 00 40 40, all below 0x80, so they are valid UTF-8 text and
      // Latin-1 encoding returns them unchanged.
      r.global("_codecs", "encode").unicode(f32_bytes({3.0f})).unicode("latin1").u8(0x86).op('R');
      // Stores the bytes object under memo index 70000 and leaves it on the stack as the data of
      // "w".
      r.op('r').u32(70000);
    });
    // Fetches the memo entry instead of new data, so "v" must equal "w".
    q.unicode("v").array("f4", {1}, [&](Pickle& r) { r.op('j').u32(70000); });
    q.op('u');
  });
  const IrWeights weights = read_ir_weights(npy(p.bytes), "p2.npy");
  const IrLayerWeights& layer = weights.at("caf\xc3\xa9");
  EXPECT_TRUE(layer.at("w").equal(Tensor::from_vector<float>({3.0f}, {1})));
  EXPECT_TRUE(layer.at("v").equal(layer.at("w")));
}

TEST(IrWeights, UnsafeOrDamagedPicklesAreRefused) {
  const auto tiny = file_bytes(data_path("tiny_ir.npy"));
  Pickle deep_lists;
  deep_lists.u8(0x80).u8(3);
  for (int i = 0; i < 40; ++i) deep_lists.op(']');
  // Each append puts the top list into the one below it, so 39 of them join the 40 lists into a
  // single chain.
  for (int i = 0; i < 39; ++i) deep_lists.op('a');
  deep_lists.op('.');
  Pickle deep_marks;
  // This stream has no end opcode. The depth error must therefore come while the marks are being
  // pushed, before the reader runs out of bytes.
  deep_marks.u8(0x80).u8(3);
  for (int i = 0; i < 40; ++i) deep_marks.op('(');
  Pickle short_data;
  short_data.weights([&](Pickle& q) {
    q.unicode("conv").op('}').op('(').unicode("w");
    // Three float32 values need 12 bytes, but only 8 are given.
    q.array("f4", {3}, [&](Pickle& r) { r.binbytes(f32_bytes({1.0f, 2.0f})); });
    q.op('u');
  });
  struct Case {
    std::string what;
    std::vector<std::uint8_t> file;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a global that runs a command",
       npy(Pickle()
               .u8(0x80)
               .u8(3)
               .global("os", "system")
               .unicode("id")
               .u8(0x85)
               .op('R')
               .op('.')
               .bytes),
       "the global 'os.system' is not allowed"},
      {"a global of NumPy that is not a reconstructor",
       npy(Pickle().u8(0x80).u8(3).global("numpy", "load").op('.').bytes),
       "the global 'numpy.load' is not allowed"},
      {"an opcode no weights file holds (BINFLOAT)",
       npy(Pickle().u8(0x80).u8(3).op('G').raw(std::string(8, '\0')).op('.').bytes),
       "opcode 0x47 is not allowed"},
      {"a truncated stream", {tiny.begin(), tiny.begin() + 1000}, "the stream ends early"},
      {"lists nested 39 deep", npy(deep_lists.bytes), "objects nest deeper than 32 levels"},
      {"marks nested 40 deep", npy(deep_marks.bytes), "objects nest deeper than 32 levels"},
      {"array data shorter than its shape", npy(short_data.bytes),
       "does not match its 8 data bytes"},
      {"a dict that is not inside an object array",
       npy(Pickle().u8(0x80).u8(3).op('}').op('.').bytes),
       "the pickle does not hold an object array"},
      {"an NPY array of two objects", npy(one_layer({1.0f}).bytes, "(2,)"),
       "the stored array has shape [2], not exactly one element"},
      {"a file that is not NPY", {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0}, "not an NPY file"},
  };
  for (const Case& c : cases) {
    // The prefix shows that the message names the file passed in; the particular reason is looked
    // for separately below.
    const Error error = expect_error([&] { read_ir_weights(c.file, "x.npy"); }, ErrorKind::value,
                                     "weights file x.npy: ");
    EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos)
        << c.what << ": " << error.what();
  }
}

}  // namespace weights_reader_test
}  // namespace bryndal::ir_test
