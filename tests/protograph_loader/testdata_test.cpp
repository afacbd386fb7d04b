// Every one-operator case of the ONNX test data whose operators the importer
// handles either imports with the output shapes the case declares, or is
// refused with one clear error. The cases come from Debian's
// libonnx-testdata, which the bootstrap installs.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

namespace fs = std::filesystem;

const fs::path kNodeCases = "/usr/share/libonnx-testdata/data/node";

// The declared shape of a graph output, when every extent is a number.
std::optional<Ints> declared_shape(const onnx::ValueInfoProto& value) {
  if (!value.type().tensor_type().has_shape()) return std::nullopt;
  Ints shape;
  for (const auto& dim : value.type().tensor_type().shape().dim()) {
    if (!dim.has_dim_value()) return std::nullopt;
    shape.push_back(dim.dim_value());
  }
  return shape;
}

// Every graph output has a node whose full shape is the declared one.
void expect_declared_outputs(const onnx::ModelProto& model, const ImportResult& result) {
  for (const auto& output : model.graph().output()) {
    ASSERT_TRUE(result.graph.has_node(output.name())) << output.name();
    const NodeAttributes& record = result.graph.node(output.name());
    const Ints& shape =
        record.has("base_shape") ? record.ints("base_shape") : record.output_shape();
    if (auto declared = declared_shape(output)) {
      // An output of an NCHW region is delivered in NHWC.
      if (record.text("format") == "nhwc" && declared->size() == 4)
        declared = Ints{(*declared)[0], (*declared)[2], (*declared)[3], (*declared)[1]};
      // A scalar left over from folding is held as one element.
      if (declared->empty() && record.op() == "constant") declared = Ints{1};
      EXPECT_EQ(shape, *declared) << "output " << output.name();
    }
  }
}

bool all_operators_handled(const onnx::ModelProto& model) {
  return std::all_of(model.graph().node().begin(), model.graph().node().end(),
                     [](const onnx::NodeProto& node) {
                       return ProtographLoader::handlers().contains(node.op_type());
                     });
}

TEST(OnnxTestData, CoveredCasesImportWithTheirShapesOrAreRefusedClearly) {
  if (!fs::is_directory(kNodeCases)) GTEST_SKIP() << "libonnx-testdata is not installed";
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(kNodeCases)) cases.push_back(entry.path());
  std::sort(cases.begin(), cases.end());

  int imported = 0;
  int refused = 0;
  for (const auto& dir : cases) {
    const std::string path = (dir / "model.onnx").string();
    onnx::ModelProto model;
    {
      std::ifstream file(path, std::ios::binary);
      if (!model.ParseFromIstream(&file)) continue;
    }
    if (!all_operators_handled(model)) continue;
    SCOPED_TRACE(dir.filename().string());
    try {
      ProtographLoader loader(path);
      ImportResult result;
      printed_by([&] { result = loader.run(); });
      expect_declared_outputs(model, result);
      ++imported;
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()), "");
      ++refused;
    }
  }
  // 134 import and 52 are refused with ONNX 1.12's cases.
  EXPECT_GT(imported, 100);
  EXPECT_GT(refused, 0);
}

// The cases of the shape, layout, reduction and recurrent operators give
// their parameters (target shapes, axes, bounds, weights) as graph inputs
// with values beside the model; real models hold them as initialisers, so
// every input after the first is made one from the case's first data set.
const std::set<std::string> kParameterisedOps{"Reshape", "Squeeze", "Unsqueeze", "Slice",
                                              "Split", "Transpose", "ReduceMean", "Softmax",
                                              "Resize", "Shape", "GRU", "LSTM", "RNN"};

std::optional<onnx::ModelProto> with_constant_parameters(const fs::path& dir) {
  auto model = case_with_constant_inputs(dir);
  if (!model || model->graph().node_size() != 1 ||
      !kParameterisedOps.count(model->graph().node(0).op_type()))
    return std::nullopt;
  return model;
}

TEST(OnnxTestData, ShapeLayoutReductionAndRecurrentCasesImportWithConstantParameters) {
  if (!fs::is_directory(kNodeCases)) GTEST_SKIP() << "libonnx-testdata is not installed";
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(kNodeCases)) cases.push_back(entry.path());
  std::sort(cases.begin(), cases.end());

  std::set<std::string> imported;
  std::map<std::string, std::string> refused;
  for (const auto& dir : cases) {
    const std::optional<onnx::ModelProto> model = with_constant_parameters(dir);
    if (!model) continue;
    const std::string label = dir.filename().string();
    SCOPED_TRACE(label);
    std::string bytes;
    model->SerializeToString(&bytes);
    try {
      ProtographLoader loader(make_model_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
      ImportResult result;
      printed_by([&] { result = loader.run(); });
      expect_declared_outputs(*model, result);
      imported.insert(label);
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()), "");
      refused[label] = error.what();
    }
  }
  // Cases whose every setting the handlers or the layers can compute.
  for (const char* name :
       {"test_reshape_allowzero_reordered", "test_reshape_negative_extended_dims",
        "test_reshape_zero_and_negative_dim", "test_squeeze_negative_axes",
        "test_unsqueeze_axis_1", "test_slice_negative_axes",
        "test_slice_end_out_of_bounds", "test_split_variable_parts_2d",
        "test_resize_upsample_scales_nearest", "test_resize_upsample_scales_linear",
        "test_gru_defaults", "test_gru_with_initial_bias", "test_gru_batchwise",
        "test_gru_seq_length", "test_lstm_defaults", "test_lstm_with_initial_bias",
        "test_lstm_with_peepholes", "test_lstm_batchwise", "test_rnn_seq_length",
        "test_simple_rnn_defaults", "test_simple_rnn_with_initial_bias",
        "test_simple_rnn_batchwise", "test_shape_start_1_end_negative_1"}) {
    EXPECT_TRUE(imported.count(name)) << name << ": " << refused[name];
  }
  // Settings the resize layer cannot compute, and what no layer can hold.
  for (const char* name :
       {"test_resize_upsample_scales_cubic", "test_resize_tf_crop_and_resize",
        "test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric",
        "test_resize_downsample_sizes_linear_pytorch_half_pixel",
        "test_resize_upsample_sizes_nearest_floor_align_corners",
        "test_slice_neg_steps", "test_unsqueeze_unsorted_axes", "test_slice_start_out_of_bounds",
        "test_split_zero_size_splits"}) {
    EXPECT_TRUE(refused.count(name)) << name;
  }
}

}  // namespace
}  // namespace bryndal::onnx_test
