// The comparison of --verify, against a source runtime that hands back what
// the file itself computes, changed where a test plants a difference: the
// matching by name, the verdicts, the first departing layer and the lines,
// without a Python process. The real runtimes are tested from Python
// (tests/python/test_verify.py).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "bryndal/host_conversion.h"
#include "bryndal/host_verify.h"
#include "bryndal/model_check.h"
#include "host_run.h"

namespace bryndal::host_test {
namespace {

namespace mc = model_check;

// Every tensor of the file, computed by the file's evaluator on fixed
// inputs, as a source runtime would name them; `change` edits them first.
class MirrorRuntime final : public SourceRuntime {
 public:
  using Change = std::function<void(std::vector<SourceTensor>&)>;
  MirrorRuntime(std::span<const std::uint8_t> file, Change change, Change reference = {})
      : file_(mc::ModelFile::from_bytes({file.begin(), file.end()})),
        change_(std::move(change)),
        reference_(std::move(reference)) {}

  // The requests it was asked, in order.
  std::vector<SourceRunRequest> asked;

  SourceRun run(const SourceRunRequest& request) override {
    asked.push_back(request);
    SourceRun run;
    run.runtime = "the mirror";
    run.drawn = std::to_string(request.count) + " fixed inputs";
    for (const mc::FileTensor& input : file_.inputs()) run.inputs.push_back(input.name);
    for (const mc::FileTensor& output : file_.outputs()) run.outputs.push_back(output.name);
    run.total = request.count;
    const std::int64_t end =
        request.take ? std::min(request.count, request.first + *request.take) : request.count;
    for (std::int64_t s = request.first; s < end; ++s) {
      std::map<std::string, mc::TensorValues> given;
      for (const mc::FileTensor& input : file_.inputs()) {
        std::size_t count = 1;
        for (const std::int64_t extent : input.shape) count *= static_cast<std::size_t>(extent);
        std::vector<float> reals(count);
        for (std::size_t i = 0; i < reals.size(); ++i)
          reals[i] = std::sin(static_cast<float>(i + 7 * static_cast<std::size_t>(s)));
        given.emplace(input.name, mc::values_for(input, reals));
      }
      const std::vector<mc::TensorValues> computed = file_.compute(given);
      std::vector<SourceTensor>& tensors = run.samples.emplace_back();
      for (std::size_t i = 0; i < computed.size(); ++i) {
        if (file_.layers()[i].type == "constant") continue;
        const std::vector<double> reals = computed[i].real_values();
        tensors.push_back({file_.layers()[i].name, computed[i].shape,
                           std::vector<float>(reals.begin(), reals.end()),
                           "OP '" + file_.layers()[i].name + "'"});
      }
      if (request.reference && reference_) {
        run.reference_runtime = "the mirror's other kernels";
        reference_(run.reference.emplace_back(tensors));
      }
      if (change_) change_(tensors);
      if (change_at_) change_at_(static_cast<std::size_t>(s), tensors);
    }
    return run;
  }

  // Changes the tensors of input `s` alone.
  std::function<void(std::size_t s, std::vector<SourceTensor>&)> change_at_;

 private:
  mc::ModelFile file_;
  Change change_;
  Change reference_;
};

host::Conversion converted(const std::string& name) {
  OptimizerOptions options;
  ExporterOptions export_options;
  testing::internal::CaptureStdout();
  host::Conversion done = host::convert(data_path(name), "m", options, export_options, false);
  testing::internal::GetCapturedStdout();
  return done;
}

host::VerifyReport verified(const std::string& name, MirrorRuntime::Change change = {},
                           MirrorRuntime::Change reference = {}) {
  const host::Conversion done = converted(name);
  MirrorRuntime runtime(done.bytes.span(), std::move(change), std::move(reference));
  return host::verify_model_file(data_path(name), done.bytes.span(), {}, runtime);
}

void add_to(std::vector<SourceTensor>& tensors, const std::string& prefix, float amount) {
  for (SourceTensor& tensor : tensors)
    if (tensor.name.starts_with(prefix))
      for (float& value : tensor.values) value += amount;
}

TEST(Verify, AFileThatComputesItsSourcePasses) {
  for (const char* name : {"hello_world_float.tflite", "hello_world_int8.tflite"}) {
    const host::VerifyReport report = verified(name);
    ASSERT_TRUE(report.checked()) << report.skipped;
    EXPECT_TRUE(report.ok) << name;
    ASSERT_EQ(report.outputs.size(), 1u);
    // The source's real values are float32: the dequantised ones round.
    EXPECT_LE(report.outputs[0].largest_error, 1e-6);
    EXPECT_EQ(report.outputs[0].steps.has_value(), std::string(name).find("int8") != std::string::npos);
    EXPECT_EQ(host::verify_line(report).rfind("Verified against the mirror on 4 fixed inputs: "
                                              "output 'StatefulPartitionedCall:0' off by at most ",
                                              0),
              0u)
        << host::verify_line(report);
  }
}

// A float file is judged by its outputs; once one departs, the layers
// computed alone name the first that does, in file order.
TEST(Verify, TheFirstLayerThatDepartsIsNamed) {
  const host::VerifyReport report = verified("hello_world_float.tflite", [](auto& tensors) {
    add_to(tensors, "sequential/dense_1/", 0.5f);
    add_to(tensors, "StatefulPartitionedCall", 0.5f);
  });
  ASSERT_TRUE(report.checked());
  EXPECT_FALSE(report.ok);
  ASSERT_TRUE(report.first_departing);
  const host::TensorCheck& first = report.layers[*report.first_departing];
  EXPECT_TRUE(first.name.starts_with("sequential/dense_1/")) << first.name;
  EXPECT_EQ(first.type, "dense");
  EXPECT_FALSE(first.steps);
  EXPECT_TRUE(report.layers.front().ok);
  const std::string line = host::verify_refusal(report);
  EXPECT_EQ(line.rfind("the converted file computes something else than its source: output "
                       "'StatefulPartitionedCall:0' is off by ",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("; first departing layer '" + first.name + "' (dense, from OP '"),
            std::string::npos)
      << line;
}

// The step of the last layer of hello_world_int8's second dense layer in
// its file, or 0 when the file has none.
float dense_1_step(const host::Conversion& done) {
  const mc::ModelFile file = mc::ModelFile::from_bytes({done.bytes.span().begin(),
                                                        done.bytes.span().end()});
  float step = 0.0f;
  for (const mc::FileLayer& layer : file.layers())
    if (layer.name.starts_with("sequential/dense_1/")) step = layer.output.quant.scale.at(0);
  return step;
}

// A quantised file is judged layer by layer: a layer two steps off fails
// it, though its outputs may be close, and so does one whose source's
// values are off its steps.
TEST(Verify, AQuantisedLayerOverAStepFails) {
  const host::Conversion done = converted("hello_world_int8.tflite");
  const float step = dense_1_step(done);
  ASSERT_GT(step, 0.0f);
  {
    MirrorRuntime runtime(done.bytes.span(), [&](auto& tensors) {
      add_to(tensors, "sequential/dense_1/", 2.0f * step);
    });
    const host::VerifyReport report = host::verify_model_file(
        data_path("hello_world_int8.tflite"), done.bytes.span(), {}, runtime);
    ASSERT_TRUE(report.checked()) << report.skipped;
    EXPECT_FALSE(report.ok);
    ASSERT_TRUE(report.first_departing);
    EXPECT_NEAR(*report.layers[*report.first_departing].steps, 2.0, 0.01);
    EXPECT_NE(host::verify_refusal(report).find("), 2 steps"), std::string::npos)
        << host::verify_refusal(report);
  }
  MirrorRuntime runtime(done.bytes.span(), [&](auto& tensors) {
    add_to(tensors, "sequential/dense_1/", 0.5f * step);
  });
  const host::VerifyReport report = host::verify_model_file(
      data_path("hello_world_int8.tflite"), done.bytes.span(), {}, runtime);
  ASSERT_TRUE(report.first_departing);
  const std::string line = host::verify_refusal(report);
  EXPECT_NE(line.find(" values lie off its steps (scale "), std::string::npos) << line;
}

// A runtime that dies computing the source's other kernels (TensorFlow
// Lite's reference kernels abort on an int8 mobilenet_v2) leaves the
// verdict of the source's own: a file that departs is refused, not "Not
// verified" and written.
TEST(Verify, AFileThatDepartsIsRefusedWhereTheOtherKernelsCannotBeComputed) {
  const host::Conversion done = converted("hello_world_int8.tflite");
  const float step = dense_1_step(done);
  ASSERT_GT(step, 0.0f);
  MirrorRuntime runtime(
      done.bytes.span(), [&](auto& tensors) { add_to(tensors, "sequential/dense_1/", 2.0f * step); },
      [](auto&) {
        throw Error(ErrorKind::io, "the Python process died by signal 6 (Aborted) without answering");
      });
  const host::VerifyReport report = host::verify_model_file(
      data_path("hello_world_int8.tflite"), done.bytes.span(), {}, runtime);
  ASSERT_TRUE(report.checked()) << report.skipped;
  EXPECT_FALSE(report.ok);
  ASSERT_TRUE(report.first_departing);
  EXPECT_TRUE(report.layers[*report.first_departing].name.starts_with("sequential/dense_1/"));
  EXPECT_TRUE(runtime.asked.back().reference);
}

// One channel of a layer a step off, as a bias a step off in one output
// channel leaves it: few of the layer's values, but every unsaturated one
// of the channel's, one way. The refusal names the layer and the channel.
TEST(Verify, OneChannelAStepOffDeparts) {
  const host::Conversion done = converted("hello_world_int8.tflite");
  const float step = dense_1_step(done);
  ASSERT_GT(step, 0.0f);
  // The source's values of one of the 16 channels a step lower, but at
  // the ReLU's floor: the file's lie a step above them, in 64 of the
  // layer's 1024 values (a channel holds one value per input).
  MirrorRuntime runtime(done.bytes.span(), [&](std::vector<SourceTensor>& tensors) {
    for (SourceTensor& tensor : tensors)
      if (tensor.name.starts_with("sequential/dense_1/"))
        for (std::size_t i = 8; i < tensor.values.size(); i += 16)
          if (tensor.values[i] > 1.5f * step) tensor.values[i] -= step;
  });
  host::VerifyOptions options;
  options.samples = 64;
  const host::VerifyReport report = host::verify_model_file(
      data_path("hello_world_int8.tflite"), done.bytes.span(), options, runtime);
  ASSERT_TRUE(report.checked()) << report.skipped;
  EXPECT_FALSE(report.ok);
  ASSERT_TRUE(report.first_departing);
  EXPECT_TRUE(report.layers[*report.first_departing].name.starts_with("sequential/dense_1/"));
  const std::string line = host::verify_refusal(report);
  EXPECT_NE(line.find("in its channel 8 (of 16), 64 of its 64 "), std::string::npos) << line;
  EXPECT_NE(line.find(" unsaturated values lie a step above the source's, 0 below"),
            std::string::npos)
      << line;
}

// An output off in one value departs, and the report holds the comparison.
TEST(Verify, TheReportHoldsTheWholeComparison) {
  const host::VerifyReport report = verified("hello_world_float.tflite", [](auto& tensors) {
    for (SourceTensor& tensor : tensors)
      if (tensor.name == "StatefulPartitionedCall:0") tensor.values[0] += 1.0f;
  });
  EXPECT_FALSE(report.ok);
  const std::string json = host::verify_report_json(report);
  EXPECT_NE(json.find("\"first_departing_layer\""), std::string::npos);
  EXPECT_NE(json.find("\"float_range\": 0.0001"), std::string::npos) << json;
}

// A value the source computes as NaN must be the file's too, else the
// output cannot be compared: never "Verified", never a refusal of a file
// for the source's NaN.
TEST(Verify, ASourcesNonFiniteValueIsMatchedOrNotCompared) {
  const auto nan_at = [](std::size_t count) {
    return [count](std::vector<SourceTensor>& tensors) {
      for (SourceTensor& tensor : tensors)
        if (tensor.name == "StatefulPartitionedCall:0")
          for (std::size_t i = 0; i < count && i < tensor.values.size(); ++i)
            tensor.values[i] = std::numeric_limits<float>::quiet_NaN();
    };
  };
  const host::VerifyReport report = verified("hello_world_float.tflite", nan_at(1));
  EXPECT_FALSE(report.checked());
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.skipped, "output 'StatefulPartitionedCall:0' cannot be compared: the source "
                            "computes NaN or infinity in 4 values where the file computes another");
  EXPECT_EQ(host::verify_line(report).rfind("Not verified: output ", 0), 0u);
}

// An output the source holds at another shape departs; so does a file
// whose input is none of the source's.
TEST(Verify, ShapesAndInputsOfAnotherModelAreAVerdict) {
  host::VerifyReport report = verified("hello_world_float.tflite", [](auto& tensors) {
    for (SourceTensor& tensor : tensors)
      if (tensor.name == "StatefulPartitionedCall:0") {
        tensor.shape = {1, 2};
        tensor.values.push_back(0.0f);
      }
  });
  ASSERT_TRUE(report.checked());
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(host::verify_refusal(report),
            "the converted file computes something else than its source: output "
            "'StatefulPartitionedCall:0': the file holds it at [1, 1] where the source's "
            "'StatefulPartitionedCall:0' is [1, 2]; no layer departs when computed alone");
  report = verified("hello_world_float.tflite", [](auto& tensors) {
    for (SourceTensor& tensor : tensors)
      if (tensor.name == "serving_default_dense_input:0") {
        tensor.shape = {1, 3};
        tensor.values.resize(3);
      }
  });
  ASSERT_TRUE(report.checked());
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.departure, "the file's input 'serving_default_dense_input:0' [1, 1] is not "
                              "the source's input 'serving_default_dense_input:0' [1, 3]");
  // One line says the verdict: a refused file's line is its refusal.
  EXPECT_EQ(host::verify_line(report), host::verify_refusal(report));
}

// An ONNX source's output of four extents is channels first; the file
// holds it channels last ([1, 48, 80, 4] for [1, 4, 48, 80]), which its
// extents tell. A conversion that says it holds it in the model's order
// tells its user to read it so, and the file is refused.
TEST(Verify, AnOutputIsReadInTheOrderItsExtentsAndItsConversionSay) {
  const std::string name = "resize_cnn_opset13.onnx";
  const host::Conversion done = converted(name);
  const auto channels_first = [](std::vector<SourceTensor>& tensors) {
    for (SourceTensor& tensor : tensors) {
      if (tensor.name != "output") continue;
      const std::vector<std::int64_t> held = tensor.shape;  // [N, H, W, C]
      std::vector<float> turned(tensor.values.size());
      const auto h = static_cast<std::size_t>(held[1]), w = static_cast<std::size_t>(held[2]),
                 c = static_cast<std::size_t>(held[3]);
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
          for (std::size_t k = 0; k < c; ++k)
            turned[(k * h + y) * w + x] = tensor.values[(y * w + x) * c + k];
      tensor.values = std::move(turned);
      tensor.shape = {held[0], held[3], held[1], held[2]};
    }
  };
  for (const char* stated : {"", "NHWC", "the model's order"}) {
    MirrorRuntime runtime(done.bytes.span(), channels_first);
    host::VerifyOptions options;
    options.output_layouts = {stated};
    const host::VerifyReport report =
        host::verify_model_file(data_path(name), done.bytes.span(), options, runtime);
    ASSERT_TRUE(report.checked()) << report.skipped;
    if (std::string(stated) != "the model's order") {
      EXPECT_TRUE(report.ok) << stated << ": " << host::verify_line(report);
      continue;
    }
    EXPECT_FALSE(report.ok);
    EXPECT_NE(host::verify_refusal(report).find("output 'output': the file holds it at [1, 48, "
                                                "80, 4] where the source's 'output' is [1, 4, "
                                                "48, 80]"),
              std::string::npos)
        << host::verify_refusal(report);
  }
}

// Where the source's own kernel sets disagree, a file between them is
// within tolerance, and the report says which rule applied.
TEST(Verify, AFileWithinTheSpreadOfTheSourcesKernelsPasses) {
  const auto moved = [](float amount) {
    return [amount](std::vector<SourceTensor>& tensors) {
      add_to(tensors, "sequential/dense_1/", amount);
      add_to(tensors, "StatefulPartitionedCall", amount);
    };
  };
  // The default kernels 0.5 above the file, the reference ones 0.5 below.
  host::VerifyReport report = verified("hello_world_float.tflite", moved(0.5f), moved(-0.5f));
  ASSERT_TRUE(report.checked());
  EXPECT_TRUE(report.ok) << host::verify_line(report);
  EXPECT_EQ(report.reference, "the mirror's other kernels");
  EXPECT_EQ(report.outputs[0].rule, "within the spread of the source's own kernels (the "
                                    "mirror's other kernels)");
  EXPECT_NE(host::verify_line(report).find("; where the mirror and its the mirror's other "
                                           "kernels disagree, within their spread"),
            std::string::npos)
      << host::verify_line(report);
  // Both kernel sets 0.5 above the file: no spread to hide in.
  report = verified("hello_world_float.tflite", moved(0.5f), moved(0.5f));
  EXPECT_FALSE(report.ok);
}

// A quantised output may be off by a step for each source operator on its
// path, not for each layer of the file.
TEST(Verify, AQuantisedOutputsAllowanceCountsSourceOperators) {
  const host::Conversion done = converted("hello_world_int8.tflite");
  const mc::ModelFile file = mc::ModelFile::from_bytes({done.bytes.span().begin(),
                                                        done.bytes.span().end()});
  const mc::FileTensor& output = file.outputs().at(0);
  const float step = output.quant.scale.at(0);
  MirrorRuntime runtime(done.bytes.span(), {});
  const host::VerifyReport report = host::verify_model_file(
      data_path("hello_world_int8.tflite"), done.bytes.span(), {}, runtime);
  ASSERT_TRUE(report.ok);
  // Three dense layers.
  EXPECT_EQ(report.outputs[0].allowed_steps, 3.0);
  EXPECT_EQ(report.allowance, "a quantised output within 1 step for each source operator on its "
                              "path ('StatefulPartitionedCall:0' 3)");
  for (const auto& [amount, ok] : {std::pair{2.9f, true}, std::pair{3.2f, false}}) {
    MirrorRuntime moved(done.bytes.span(), [&, amount = amount](auto& tensors) {
      add_to(tensors, "StatefulPartitionedCall:0", amount * step);
    });
    const host::VerifyReport checked = host::verify_model_file(
        data_path("hello_world_int8.tflite"), done.bytes.span(), {}, moved);
    EXPECT_EQ(checked.outputs[0].ok, ok) << amount;
  }
}

// A layer alone is held to one step, float32 rounding of the source's
// values aside: a step and a hundredth is over it (its values off the
// layer's steps as well). The last layer, which no layer reads, a step up
// on some inputs and down on others, as two kernels round apart.
TEST(Verify, ALayerAloneIsHeldToOneStep) {
  const host::Conversion done = converted("hello_world_int8.tflite");
  const mc::ModelFile file = mc::ModelFile::from_bytes({done.bytes.span().begin(),
                                                        done.bytes.span().end()});
  const float step = file.outputs().at(0).quant.scale.at(0);
  for (const auto& [amount, ok] : {std::pair{1.0f, true}, std::pair{1.01f, false}}) {
    MirrorRuntime runtime(done.bytes.span(), {});
    runtime.change_at_ = [&, amount = amount](std::size_t s, auto& tensors) {
      add_to(tensors, "StatefulPartitionedCall:0", (s % 2 ? -amount : amount) * step);
    };
    const host::VerifyReport report = host::verify_model_file(
        data_path("hello_world_int8.tflite"), done.bytes.span(), {}, runtime);
    EXPECT_EQ(report.ok, ok) << amount << " " << host::verify_line(report);
  }
}

// Every layer is judged on every input: a layer two steps off on one input
// alone is named, though the outputs depart most on another.
TEST(Verify, ALayerIsJudgedOnEveryInput) {
  const host::Conversion done = converted("hello_world_int8.tflite");
  const float step = dense_1_step(done);
  ASSERT_GT(step, 0.0f);
  const mc::ModelFile file = mc::ModelFile::from_bytes({done.bytes.span().begin(),
                                                        done.bytes.span().end()});
  const float output_step = file.outputs().at(0).quant.scale.at(0);
  MirrorRuntime runtime(done.bytes.span(), {});
  runtime.change_at_ = [&](std::size_t s, auto& tensors) {
    if (s == 0) add_to(tensors, "StatefulPartitionedCall:0", output_step);
    if (s == 2)
      for (SourceTensor& tensor : tensors)
        if (tensor.name.starts_with("sequential/dense_1/")) tensor.values[3] += 2.0f * step;
  };
  const host::VerifyReport report = host::verify_model_file(
      data_path("hello_world_int8.tflite"), done.bytes.span(), {}, runtime);
  ASSERT_TRUE(report.checked()) << report.skipped;
  EXPECT_EQ(report.layers_input, 0u);
  EXPECT_FALSE(report.ok);
  ASSERT_TRUE(report.first_departing) << host::verify_line(report);
  EXPECT_TRUE(report.layers[*report.first_departing].name.starts_with("sequential/dense_1/"));
}

TEST(Verify, ASourceWithoutRuntimeIsSaidInOneLine) {
  std::string why;
  EXPECT_EQ(host::source_kind_of(data_path("tiny_ir"), &why), std::nullopt);
  EXPECT_EQ(why, "an MMdnn IR model has no runtime to compute it with");
  EXPECT_EQ(host::source_kind_of(data_path("bn_cnn.onnx"), nullptr), SourceKind::onnx);
  EXPECT_EQ(host::source_kind_of(data_path("person_detect.tflite"), nullptr), SourceKind::tflite);
  host::VerifyReport skipped;
  skipped.skipped = why;
  EXPECT_EQ(host::verify_line(skipped), "Not verified: " + why);
}

}  // namespace
}  // namespace bryndal::host_test
