#pragma once

// Helpers shared by the exporter's source files; not part of its interface.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/better_builder.h"
#include "bryndal/model_emitter.h"
#include "bryndal/output_lines.h"

namespace bryndal::emitter {

// The file stores these widths; a value that does not fit is a value error
// naming `what`, never a silent truncation by the builder.
std::int16_t checked_int16(std::int64_t value, const std::string& what, const std::string& subject);
std::int32_t checked_int32(std::int64_t value, const std::string& what, const std::string& subject);
std::uint32_t checked_uint32(std::int64_t value, const std::string& what,
                             const std::string& subject);

// The node's output_shape; its absence is a lookup error naming the node.
const Ints& required_output_shape(const std::string& name, const NodeAttributes& node);

// An int32 vector in the given order (elements are prepended last first).
ShapeOffset int32_vector(BetterBuilder& builder, const Ints& values, const std::string& what,
                         const std::string& subject);

// Layer.scale and Layer.zero, built before their table opens; both null when
// the node lacks `quant_scale` or `zero_point`.
struct QuantVectors {
  flatbuffers::Offset<flatbuffers::Vector<float>> scale;
  flatbuffers::Offset<flatbuffers::Vector<std::int32_t>> zero;
  bool present = false;
};
QuantVectors quant_vectors(BetterBuilder& builder, const NodeAttributes& node);

// A layer of type, name, shape, inputs and the node's block, nothing else:
// the form of layers that carry no datatype or quantisation.
LayerOffset plain_layer(BetterBuilder& builder, vynx::Op type, StringOffset name_offset,
                        ShapeOffset shape, IndexVectorOffset inputs, const std::string& name,
                        const NodeAttributes& node);

// What a writer says of an operand without a layer, not knowing why; the
// export replaces it by the operand's unwritten_reason.
inline constexpr std::string_view kProducerWithoutLayer =
    "it was skipped as unsupported or is not written before its consumer";

// Why the node `name`, which a layer or the model table needs, has no
// layer. It names the node's operation, as the importers name the operator
// they could not import: the operation is what a user can act on.
std::string unwritten_reason(const ModelDriver& driver, const std::string& name,
                             const std::function<bool(const std::string&)>& has_writer);

// The stored value of a constant or variable node; its absence is a lookup
// error naming the node.
const Tensor& stored_value(const ModelDriver& driver, const std::string& name);
Tensor& stored_value(ModelDriver& driver, const std::string& name);

// The Tensor table that export_tensor writes of an array without a given
// shape, byte for byte, for an array given up once written: the pages of
// bytes that it alone holds go back to the system as they are copied in.
TensorOffset export_released_tensor(BetterBuilder& builder, const std::string& name, Tensor array);

}  // namespace bryndal::emitter
