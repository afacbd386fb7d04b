// The source runtimes of the file check, run in the Python process of the
// TensorFlow paths (source_runtime.py answers there): a Keras conversion
// and its check share one TensorFlow start-up, and the check finds there
// what TensorFlow's converter made.

#include "source_runtime_session.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "bryndal/error.h"
#include "outside_support.h"

namespace bryndal::outside {
namespace source_runtime_cpp {

using nlohmann::json;

const char* kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::tflite: return "tflite";
    case SourceKind::onnx: return "onnx";
    case SourceKind::keras: return "keras";
    case SourceKind::converted: return "converted";
  }
  return "tflite";
}

// `value` when it is a list; else the answer cannot be read.
const json& list_of(const json& value) {
  if (!value.is_array())
    throw json::type_error::create(
        302, "a list is expected, but the answer holds " + std::string(value.type_name()),
        nullptr);
  return value;
}

class PythonSourceRuntime final : public SourceRuntime {
 public:
  PythonSourceRuntime(AskPython ask, std::function<std::string()> interpreter)
      : ask_(std::move(ask)), interpreter_(std::move(interpreter)) {}

  SourceRun run(const SourceRunRequest& request) override {
    json source = {{"kind", kind_name(request.kind)}};
    ModelBytes payload;
    if (const auto* path = std::get_if<std::string>(&request.model))
      source["path_hex"] = hex_of(*path);
    else if (const auto* bytes = std::get_if<ModelBytes>(&request.model))
      payload = *bytes;
    json line = {{"op", "source_run"},
                 {"source", source},
                 {"count", request.count},
                 {"seed", request.seed},
                 {"first", request.first},
                 {"every_tensor", request.every_tensor},
                 {"reference", request.reference},
                 {"inputs_only", request.inputs_only},
                 {"payload", payload ? payload->size() : 0},
                 {"input_shapes", json::array()}};
    if (request.take) line["take"] = *request.take;
    if (request.samples) line["samples_hex"] = hex_of(*request.samples);
    if (request.samples_name) line["samples_name"] = *request.samples_name;
    if (request.image_normalisation) line["image_normalisation"] = *request.image_normalisation;
    for (const auto& [name, shape] : request.input_shapes)
      line["input_shapes"].push_back({{"name", name}, {"shape", shape}});
    if (!request.stored_inputs.empty()) {
      line["stored_inputs"] = json::array();
      for (const SourceRunRequest::StoredInput& input : request.stored_inputs)
        line["stored_inputs"].push_back({{"name", input.name},
                                         {"dtype", input.type},
                                         {"scale", input.scale},
                                         {"zero", input.zero_point}});
    }
    ModelBytes data;
    const json answer = ask_(line, payload, &data);
    return read_answer(interpreter_(), [&] { return run_of(answer, data); });
  }

 private:
  static SourceRun run_of(const json& answer, const ModelBytes& data) {
    SourceRun run;
    run.skipped = answer.value("skipped", std::string());
    run.refused = answer.value("refused", std::string());
    if (const auto digest = answer.find("model_digest");
        digest != answer.end() && !digest->is_null())
      run.model_digest = digest->get<std::uint32_t>();
    if (!run.skipped.empty() || !run.refused.empty()) return run;
    run.runtime = answer.value("runtime", std::string());
    run.drawn = answer.value("drawn", std::string());
    run.inputs = answer.value("inputs", std::vector<std::string>{});
    run.outputs = answer.value("outputs", std::vector<std::string>{});
    run.follows = answer.value("follows", std::map<std::string, std::string>{});
    run.channels_last = answer.value("channels_last", std::vector<std::string>{});
    run.reads = answer.value("reads", std::map<std::string, std::string>{});
    if (const auto steps = answer.find("steps"); steps != answer.end() && steps->is_object())
      for (const auto& [name, pair] : steps->items())
        run.steps[name] = {pair.at(0).get<double>(), pair.at(1).get<std::int64_t>()};
    run.samples = samples_of(answer.at("samples"), data);
    run.total = answer.value("total", static_cast<std::int64_t>(run.samples.size()));
    if (const auto reference = answer.find("reference"); reference != answer.end()) {
      run.reference_runtime = reference->value("runtime", std::string());
      run.reference = samples_of(reference->at("samples"), data);
    }
    if (const auto defined = answer.find("definition"); defined != answer.end()) {
      run.definition_runtime = defined->value("runtime", std::string());
      run.definition = samples_of(defined->at("samples"), data);
    }
    if (const auto other = answer.find("unquantised"); other != answer.end()) {
      SourceRun& unquantised = run.unquantised.emplace_back();
      unquantised.runtime = other->value("runtime", std::string());
      unquantised.inputs = other->value("inputs", std::vector<std::string>{});
      unquantised.outputs = other->value("outputs", std::vector<std::string>{});
      unquantised.samples = samples_of(other->at("samples"), data);
    }
    return run;
  }

  // The tensors an answer lists per input, read from the bytes after it.
  static std::vector<std::vector<SourceTensor>> samples_of(const json& samples,
                                                           const ModelBytes& data) {
    std::vector<std::vector<SourceTensor>> read;
    const std::size_t available = data ? data->size() : 0;
    for (const json& listed : list_of(samples)) {
      std::vector<SourceTensor>& tensors = read.emplace_back();
      for (const json& entry : list_of(listed)) {
        SourceTensor tensor;
        tensor.name = entry.at("name").get<std::string>();
        tensor.shape = entry.at("shape").get<std::vector<std::int64_t>>();
        tensor.made_by = entry.value("operator", std::string());
        const std::size_t offset = entry.at("offset").get<std::size_t>();
        const std::size_t size = entry.at("size").get<std::size_t>();
        if (offset > available || size > available - offset || size % sizeof(float) != 0)
          throw nlohmann::json::other_error::create(
              501, "a tensor lies beyond the bytes the answer holds", nullptr);
        tensor.values.resize(size / sizeof(float));
        std::memcpy(tensor.values.data(), data->data() + offset, size);
        tensors.push_back(std::move(tensor));
      }
    }
    return read;
  }

  AskPython ask_;
  std::function<std::string()> interpreter_;
};

}  // namespace source_runtime_cpp

std::shared_ptr<SourceRuntime> python_source_runtime(AskPython ask,
                                                     std::function<std::string()> interpreter) {
  return std::make_shared<source_runtime_cpp::PythonSourceRuntime>(std::move(ask),
                                                                   std::move(interpreter));
}

}  // namespace bryndal::outside
