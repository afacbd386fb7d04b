// Every one-operator case of the ONNX test data whose operators the importer
// handles either imports with the output shapes the case declares, or is
// refused with one clear error. The cases come from Debian's
// libonnx-testdata, which the bootstrap installs.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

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
      for (const auto& output : model.graph().output()) {
        ASSERT_TRUE(result.graph.has_node(output.name())) << output.name();
        const NodeAttributes& record = result.graph.node(output.name());
        const Ints& shape = record.has("base_shape") ? record.ints("base_shape")
                                                     : record.output_shape();
        if (const auto declared = declared_shape(output)) {
          EXPECT_EQ(shape, *declared) << "output " << output.name();
        }
      }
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

}  // namespace
}  // namespace bryndal::onnx_test
