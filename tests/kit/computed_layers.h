#pragma once

// The test kit's way to compute a written file: through the evaluator of
// model files (model_check), in the forms the tests call. Values travel as
// doubles; the file computes in its own element types. A file or layer the
// evaluator cannot compute is a test failure with its one-line reason.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/file_values.h"

namespace bryndal::testkit {

// Every layer of the file computed on the inputs' values by input name, in
// the file's own terms: real values of a float input, stored values of an
// integer one (a name the file does not hold is not read). The values of
// the layer `wanted` in its shape: real values of a float layer, stored
// values of an integer one. Nothing, after a test failure, when the file
// cannot be computed or has no such layer.
std::optional<Array> computed_layer(const VynFile& file, const std::map<std::string, Values>& inputs,
                                    const std::string& wanted);

// The file computed from the stored values of its first layer, an input:
// the real values of the layer `wanted`.
std::optional<Array> computed_from_stored(const VynFile& file, const Values& stored,
                                          const std::string& wanted);

// The layer computed alone on the real values of the layers it reads, in
// the order of its inputs, as a float32 layer: its element type and
// quantisation are left out, so that a test reads its arithmetic on real
// values. Nothing, after a test failure, when it cannot be computed.
std::optional<Values> computed_alone(const vynx::LayerT& layer,
                                     const std::vector<const Array*>& operands);

}  // namespace bryndal::testkit
