// The source runtimes of the file check, run in the Python process of the
// TensorFlow paths (source_runtime.py answers there): a Keras conversion
// and its check share one TensorFlow start-up, and the check finds there
// what TensorFlow's converter made.

#include "source_runtime_session.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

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

// What computes a source of `kind` in the Python process, as the lines of
// a process that fails name it.
std::string_view runtime_name(SourceKind kind) {
  return kind == SourceKind::onnx ? "ONNX Runtime" : "TensorFlow";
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
    else if (const auto* graph = std::get_if<GraphDefinition>(&request.model))
      // The process converts it itself where it holds no conversion of it.
      payload = graph->serialized;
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
    if (!request.output_names.empty()) line["output_names"] = request.output_names;
    if (request.quantised_layers) line["quantised_layers"] = true;
    if (request.samples) line["samples_hex"] = hex_of(*request.samples);
    if (request.samples_name) line["samples_name"] = *request.samples_name;
    if (request.image_normalisation) line["image_normalisation"] = *request.image_normalisation;
    if (request.inputs_channels_last) line["inputs_channels_last"] = true;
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
    // The tensors are read into their own values as the bytes come: the
    // answer is never held a second time, in one buffer they are copied out
    // of. What the header says that cannot be read is said once the
    // answer is read whole, so that the process can serve the next request.
    SourceRun run;
    std::exception_ptr unreadable;
    const DataPlacer place = [&](const json& header, std::size_t size) {
      try {
        return placed(header, size, run);
      } catch (const json::exception&) {
        unreadable = std::current_exception();
        run = SourceRun{};
        return std::vector<DataPiece>{};
      }
    };
    const std::string_view runtime = runtime_name(request.kind);
    ask_(line, payload, place, runtime);
    return read_answer(
        interpreter_(),
        [&] {
          if (unreadable) std::rethrow_exception(unreadable);
          return std::move(run);
        },
        runtime);
  }

 private:
  // Where a tensor's values lie in the bytes after an answer's header.
  struct Place {
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  // The run an answer describes, and the pieces of the `size` bytes after
  // the header that fill its tensors' values, in the order the bytes come.
  static std::vector<DataPiece> placed(const json& answer, std::size_t size, SourceRun& run) {
    std::vector<DataPiece> pieces;
    if (!answer.value("ok", false)) return pieces;
    run.skipped = answer.value("skipped", std::string());
    run.refused = answer.value("refused", std::string());
    if (const auto digest = answer.find("model_digest");
        digest != answer.end() && !digest->is_null())
      run.model_digest = digest->get<std::uint32_t>();
    if (!run.skipped.empty() || !run.refused.empty()) return pieces;
    run.runtime = answer.value("runtime", std::string());
    run.drawn = answer.value("drawn", std::string());
    run.inputs = answer.value("inputs", std::vector<std::string>{});
    run.outputs = answer.value("outputs", std::vector<std::string>{});
    run.follows = answer.value("follows", std::map<std::string, std::string>{});
    run.channels_last = answer.value("channels_last", std::vector<std::string>{});
    run.turned_channels_first =
        answer.value("turned_channels_first", std::vector<std::string>{});
    run.reads = answer.value("reads", std::map<std::string, std::string>{});
    if (const auto steps = answer.find("steps"); steps != answer.end() && steps->is_object())
      for (const auto& [name, pair] : steps->items())
        run.steps[name] = {pair.at(0).get<double>(), pair.at(1).get<std::int64_t>()};
    // Each tensor's bytes, in the order the lists are read.
    std::vector<Place> offsets;
    run.samples = samples_of(answer.at("samples"), size, offsets);
    run.total = answer.value("total", static_cast<std::int64_t>(run.samples.size()));
    if (const auto reference = answer.find("reference"); reference != answer.end()) {
      run.reference_runtime = reference->value("runtime", std::string());
      run.reference = samples_of(reference->at("samples"), size, offsets);
    }
    if (const auto defined = answer.find("definition"); defined != answer.end()) {
      run.definition_runtime = defined->value("runtime", std::string());
      run.definition = samples_of(defined->at("samples"), size, offsets);
    }
    if (const auto other = answer.find("unquantised"); other != answer.end()) {
      SourceRun& unquantised = run.unquantised.emplace_back();
      unquantised.runtime = other->value("runtime", std::string());
      unquantised.inputs = other->value("inputs", std::vector<std::string>{});
      unquantised.outputs = other->value("outputs", std::vector<std::string>{});
      unquantised.samples = samples_of(other->at("samples"), size, offsets);
    }
    // The lists are whole: their tensors stay where they are while the
    // bytes are read into them.
    std::vector<std::pair<Place, SourceTensor*>> listed;
    for (auto* lists : {&run.samples, &run.reference, &run.definition})
      for (std::vector<SourceTensor>& tensors : *lists)
        for (SourceTensor& tensor : tensors) listed.emplace_back(offsets[listed.size()], &tensor);
    for (SourceRun& unquantised : run.unquantised)
      for (std::vector<SourceTensor>& tensors : unquantised.samples)
        for (SourceTensor& tensor : tensors) listed.emplace_back(offsets[listed.size()], &tensor);
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
      return a.first.offset < b.first.offset;
    });
    std::size_t at = 0;
    for (const auto& [place, tensor] : listed) {
      const auto [offset, bytes] = place;
      if (offset < at)
        throw json::other_error::create(501, "two tensors share bytes of the answer", nullptr);
      // The bytes between two tensors are read and dropped.
      if (offset > at) pieces.push_back({{}, offset - at});
      std::vector<float>* values = &tensor->values;
      pieces.push_back({[values](std::size_t room) {
                          values->resize((room + sizeof(float) - 1) / sizeof(float));
                          return reinterpret_cast<std::uint8_t*>(values->data());
                        },
                        bytes});
      at = offset + bytes;
    }
    return pieces;
  }

  // The tensors an answer lists per input, their values not yet read;
  // where each lies among the `available` bytes after the header goes to
  // `places`.
  static std::vector<std::vector<SourceTensor>> samples_of(const json& samples,
                                                           std::size_t available,
                                                           std::vector<Place>& places) {
    std::vector<std::vector<SourceTensor>> read;
    for (const json& each : list_of(samples)) {
      std::vector<SourceTensor>& tensors = read.emplace_back();
      for (const json& entry : list_of(each)) {
        SourceTensor tensor;
        tensor.name = entry.at("name").get<std::string>();
        tensor.shape = entry.at("shape").get<std::vector<std::int64_t>>();
        tensor.made_by = entry.value("operator", std::string());
        const std::size_t offset = entry.at("offset").get<std::size_t>();
        const std::size_t size = entry.at("size").get<std::size_t>();
        if (offset > available || size > available - offset || size % sizeof(float) != 0)
          throw nlohmann::json::other_error::create(
              501, "a tensor lies beyond the bytes the answer holds", nullptr);
        places.push_back({offset, size});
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
