// The options a model's format does not read, refused alike by every host.

#include <algorithm>

#include "bryndal/host_options.h"
#include "bryndal/importer_choice.h"
#include "bryndal/option_names.h"

namespace bryndal::host {
namespace {

struct FormatOption {
  std::string_view option;
  std::vector<ImportRoute> routes;  // the formats it does something for
  std::string formats;
  // The formats it does something for with --quantize only: it serves the
  // calibration of TensorFlow's converter.
  std::vector<ImportRoute> calibration_routes = {};
};

// The options that only some importers read; the others are read by every
// route or by the exporter. Model bytes are an ONNX or a TensorFlow Lite
// model, told apart by their content once read.
const std::vector<FormatOption>& format_options() {
  static const std::vector<FormatOption> kOptions{
      {"--onnx-input-format", {ImportRoute::onnx, ImportRoute::binary}, "ONNX models"},
      {"--model-input-type",
       {ImportRoute::onnx, ImportRoute::binary},
       "ONNX models and the calibration inputs of " + option_named(Option::quantize),
       {ImportRoute::keras, ImportRoute::saved_model, ImportRoute::tf_1_x}},
      {"--default-shape",
       {ImportRoute::onnx, ImportRoute::binary, ImportRoute::mmdnn, ImportRoute::keras,
        ImportRoute::saved_model, ImportRoute::tf_1_x},
       "ONNX, IR and TensorFlow models"},
      // Only TensorFlow's converter quantises; every other import would
      // give a float file that was asked to be int8.
      {"--quantize",
       {ImportRoute::keras, ImportRoute::saved_model, ImportRoute::tf_1_x},
       "Keras, SavedModel and TensorFlow graph models"},
  };
  return kOptions;
}

// "an ONNX model", "a Keras model": the article as the format's name is
// spoken (ONNX, MMdnn, MXNet, NNEF and in-memory begin with a vowel sound).
std::string a_model_of(ImportRoute route) {
  const std::string_view name = format_name(route);
  const bool vowel = name.starts_with("ONNX") || name.starts_with("MMdnn") ||
                     name.starts_with("MXNet") || name.starts_with("NNEF") ||
                     name.starts_with("in-");
  return (vowel ? "an " : "a ") + std::string(name) + " model";
}

bool has(const std::vector<std::string>& given, std::string_view option) {
  return std::find(given.begin(), given.end(), option) != given.end();
}

}  // namespace

std::optional<OptionError> option_unused_by_model(const ModelInput& model,
                                                  const std::string& label,
                                                  const std::vector<std::string>& given) {
  // The samples are the calibration's inputs and the check's.
  if (has(given, "--samples") && !has(given, "--quantize") && !has(given, "--verify"))
    return OptionError{option_named(Option::samples),
                       "inputs are read only by " + option_named(Option::quantize) + " and " +
                           option_named(Option::verify) + ", neither of which is given"};
  const std::optional<ImportRoute> route = choose_import_route(model);
  if (!route) return std::nullopt;
  for (const FormatOption& option : format_options()) {
    if (!has(given, option.option)) continue;
    if (std::find(option.routes.begin(), option.routes.end(), *route) != option.routes.end())
      continue;
    const bool calibrates = std::find(option.calibration_routes.begin(),
                                      option.calibration_routes.end(),
                                      *route) != option.calibration_routes.end();
    if (calibrates && has(given, "--quantize")) continue;
    std::string what = *route == ImportRoute::binary
                           ? label + " are an ONNX or a TensorFlow Lite model"
                           : label + " is " + a_model_of(*route);
    if (calibrates) what += " converted without " + option_named(Option::quantize);
    return OptionError{std::string(option.option),
                       "applies to " + option.formats + " only, and " + what};
  }
  return std::nullopt;
}

std::optional<OptionError> option_without_verify(bool verify,
                                                 const std::vector<std::string>& given) {
  if (verify) return std::nullopt;
  for (const Option option : {Option::verify_samples, Option::verify_report})
    if (has(given, option_name(option).flag))
      return OptionError{option_named(option), option_named(option) + " applies with " +
                                                   option_named(Option::verify) + " only"};
  return std::nullopt;
}

}  // namespace bryndal::host
