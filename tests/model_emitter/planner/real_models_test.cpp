// Real models converted with memory mapping on, their plans checked from the
// file alone: the liveness is worked out again from the layers' inputs, so a
// fault in the planner's own steps shows as an overlap here.

#include <filesystem>
#include <map>

#include "kit/conversion_fixtures.h"

namespace bryndal::real_models_test {

namespace fs = std::filesystem;

const std::string kData = BRYNDAL_TEST_DATA;

bool planned(const vynx::LayerT& layer) {
  return layer.type != vynx::Op::constant && layer.type != vynx::Op::copy &&
         layer.type != vynx::Op::reshape;
}

std::int64_t blocks_of(const vynx::LayerT& layer) {
  std::int64_t elements = 1;
  for (std::int32_t dim : layer.shape) elements *= dim;
  const bool byte = layer.datatype == vynx::Datatype::I8 || layer.datatype == vynx::Datatype::U8;
  return (elements * (byte ? 1 : 4) + 1023) / 1024;
}

struct Live {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Checks the plan of a file: the block fields, every planned layer's block
// above the reserved head, no two layers live in one step sharing a Block,
// and the count between the lower bound and the unplanned total.
void expect_sound_plan(const testkit::VynFile& file) {
  const vynx::ModelT& model = file.unpacked();
  ASSERT_TRUE(model.block_count.has_value());
  ASSERT_EQ(model.block_size, 1024u);
  const std::size_t count = file.layer_count();
  const auto alias = [&](std::uint32_t index) {
    for (std::size_t hops = 0; file.layer(index).type == vynx::Op::reshape && hops <= count; ++hops)
      index = file.layer(index).inputs.at(0);
    return index;
  };

  std::map<std::uint32_t, std::size_t> step_of;
  std::vector<std::uint32_t> steps;
  for (std::uint32_t i = 0; i < count; ++i)
    if (planned(file.layer(i))) {
      step_of[i] = steps.size();
      steps.push_back(i);
    } else {
      EXPECT_FALSE(file.layer(i).block.has_value()) << file.layer(i).name;
    }
  if (steps.empty()) return;
  std::map<std::uint32_t, Live> live;
  for (std::uint32_t j : steps) live[j] = {step_of[j], step_of[j]};
  const auto read_at = [&](std::uint32_t input, std::size_t step) {
    const std::uint32_t target = alias(input);
    if (live.count(target)) live[target].last = std::max(live[target].last, step);
  };
  std::size_t last_step = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& layer = file.layer(i);
    if (planned(layer)) last_step = step_of[i];
    if (layer.type == vynx::Op::copy) {
      // The target is saved; the source must survive until the copy runs.
      const std::uint32_t target = alias(layer.inputs.at(0));
      if (live.count(target)) live[target] = {0, steps.size() - 1};
      read_at(layer.inputs.at(1), last_step);
    } else if (planned(layer)) {
      for (std::uint32_t input : layer.inputs) read_at(input, step_of[i]);
    }
  }
  for (std::uint32_t output : model.outputs) read_at(output, steps.size() - 1);

  const std::int64_t head = ((static_cast<std::int64_t>(count) + 1) * 128 + 1023) / 1024;
  std::int64_t total = 0;
  std::vector<std::int64_t> per_step(steps.size(), 0);
  for (std::uint32_t j : steps) {
    const auto& layer = file.layer(j);
    ASSERT_TRUE(layer.block.has_value()) << layer.name;
    EXPECT_GE(*layer.block, head) << layer.name;
    EXPECT_LE(*layer.block - head + blocks_of(layer), *model.block_count) << layer.name;
    total += blocks_of(layer);
    for (std::size_t k = live[j].first; k <= live[j].last; ++k) per_step[k] += blocks_of(layer);
  }
  for (std::size_t a = 0; a < steps.size(); ++a)
    for (std::size_t b = a + 1; b < steps.size(); ++b) {
      const auto& la = file.layer(steps[a]);
      const auto& lb = file.layer(steps[b]);
      const Live& x = live[steps[a]];
      const Live& y = live[steps[b]];
      if (x.first > y.last || y.first > x.last) continue;
      const std::int64_t sa = *la.block, sb = *lb.block;
      EXPECT_TRUE(sa + blocks_of(la) <= sb || sb + blocks_of(lb) <= sa)
          << la.name << " and " << lb.name << " are live together and share Blocks";
    }
  const std::int64_t lower_bound = *std::max_element(per_step.begin(), per_step.end());
  EXPECT_GE(static_cast<std::int64_t>(*model.block_count), lower_bound);
  EXPECT_LE(static_cast<std::int64_t>(*model.block_count), total);
}

class RealModelPlan : public ::testing::TestWithParam<std::string> {};

TEST_P(RealModelPlan, EveryConvertingModelGetsASoundPlan) {
  const std::string path = kData + "/" + GetParam();
  // A model with operators this tree cannot convert yet is no planner case;
  // one that converts without the planner must convert with it.
  try {
    testkit::convert(path, {}, {}, "model", test::no_map());
  } catch (const Error& error) {
    GTEST_SKIP() << "does not convert: " << error.what();
  }
  for (const bool opt_map : {true, false}) {
    SCOPED_TRACE(opt_map ? "opt_map" : "no opt_map");
    ExporterOptions options;
    options.opt_map = opt_map;
    const testkit::Converted converted = testkit::convert(path, {}, {}, "model", options);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    expect_sound_plan(converted.file);
    const bool printed_statistics =
        std::find(converted.lines.begin(), converted.lines.end(), "Used Greedy Planning") !=
            converted.lines.end() ||
        std::find(converted.lines.begin(), converted.lines.end(),
                  "Used Largest First Planning") != converted.lines.end();
    EXPECT_EQ(printed_statistics, opt_map);
    if (opt_map) {
      // The plan written is at the lower bound, or within 2 % of it.
      const auto figure = [&](const std::string& label) {
        for (const std::string& line : converted.lines)
          if (line.rfind(label, 0) == 0) return std::stod(line.substr(label.size()));
        ADD_FAILURE() << "no line " << label;
        return 0.0;
      };
      EXPECT_LE(figure("Current Blocks: "), figure("Min Blocks: ") * 1.02);
    }
  }
}

std::vector<std::string> data_models() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kData))
    if (entry.path().extension() == ".tflite" || entry.path().extension() == ".onnx")
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Models, RealModelPlan, ::testing::ValuesIn(data_models()),
                         [](const auto& info) {
                           return info.param.substr(0, info.param.find('.'));
                         });

// A copy layer, saved target and all, through a real model.
TEST(RealModelPlan, ACopyIntoAnInputKeepsBothBuffersSound) {
  const std::string path = kData + "/hello_world_float.tflite";
  BryndalOptimizer probe(path);
  ASSERT_FALSE(probe.orig_inputs.empty() || probe.orig_outputs.empty());
  ExporterOptions options;
  // The output back into the input, as a recurrent model keeps its state.
  options.copy_layers = {{probe.orig_outputs.front(), probe.orig_inputs.front()}};
  options.save_layers = {"no_such_layer"};
  const testkit::Converted converted = testkit::convert(path, {}, {}, "model", options);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  EXPECT_NE(std::find(converted.lines.begin(), converted.lines.end(),
                      "WARNING: specified saved layer 'no_such_layer' is not in graph"),
            converted.lines.end());
  const auto& layers = converted.file.unpacked().layers;
  EXPECT_TRUE(std::any_of(layers.begin(), layers.end(),
                          [](const auto& layer) { return layer->type == vynx::Op::copy; }));
  expect_sound_plan(converted.file);
}

}  // namespace bryndal::real_models_test
