#pragma once

// The source runtimes served by the Python process of the TensorFlow paths.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bryndal/source_runtime.h"
#include "python_session.h"

namespace bryndal::outside {

// Sends one request (with `payload` after it) to the Python process, whose
// lines name `runtime` as what it runs, and returns its answer's header,
// the bytes after it read where `place` says.
using AskPython = std::function<nlohmann::json(const nlohmann::json& request,
                                               const ModelBytes& payload,
                                               const DataPlacer& place,
                                               std::string_view runtime)>;

// `interpreter` names the process's interpreter, for the line of an answer
// that cannot be read.
std::shared_ptr<SourceRuntime> python_source_runtime(AskPython ask,
                                                     std::function<std::string()> interpreter);

}  // namespace bryndal::outside
