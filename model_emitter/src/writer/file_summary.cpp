// Reads a finished model file back for the summary a host prints: the file,
// not the graph it was written from, is what the runtime will be given.

#include <algorithm>
#include <map>

#include "bryndal/error.h"
#include "bryndal/model_file_summary.h"
#include "schema/vynx_generated.h"

namespace bryndal {
namespace {

// The verifier does not check enum values, so a file may hold a number outside the enumerators; it
// leaves the switch and is reported as unknown.
std::string datatype_name(vynx::Datatype type) {
  switch (type) {
    case vynx::Datatype::I8: return "int8";
    case vynx::Datatype::U8: return "uint8";
    case vynx::Datatype::I16: return "int16";
    case vynx::Datatype::U16: return "uint16";
    case vynx::Datatype::I32: return "int32";
    case vynx::Datatype::U32: return "uint32";
    case vynx::Datatype::I64: return "int64";
    case vynx::Datatype::U64: return "uint64";
    case vynx::Datatype::F32: return "float32";
    case vynx::Datatype::F64: return "float64";
  }
  return "unknown";
}

// An absent vector is a null pointer and counts as 0. The sizeof operand is not evaluated, so
// Get(0) is never called, even on an empty vector; ten elements of 4 bytes give 40.
template <class Vector>
std::uint64_t stored_bytes(const Vector* values) {
  return values ? static_cast<std::uint64_t>(values->size()) * sizeof(values->Get(0)) : 0;
}

// Adding up all five fields spares finding out which one holds the data, since absent ones add
// nothing.
std::uint64_t tensor_bytes(const vynx::Tensor& tensor) {
  return stored_bytes(tensor.data_raw()) + stored_bytes(tensor.data_i8()) +
         stored_bytes(tensor.data_i16()) + stored_bytes(tensor.data_i32()) +
         stored_bytes(tensor.data_f32());
}

// Optional fields that the layer lacks are left as ModelFileTensor constructs them, apart from the
// datatype.
ModelFileTensor describe_layer(const vynx::Layer& layer) {
  ModelFileTensor tensor;
  if (layer.name()) tensor.name = layer.name()->str();
  if (layer.shape())
    for (const std::int32_t extent : *layer.shape()) tensor.shape.push_back(extent);
  // A layer without a stated type computes in float32.
  tensor.datatype = layer.datatype() ? datatype_name(*layer.datatype()) : "float32";
  if (layer.scale())
    for (const float scale : *layer.scale()) tensor.scale.push_back(scale);
  if (layer.zero())
    for (const std::int32_t zero : *layer.zero()) tensor.zero_point.push_back(zero);
  if (layer.axis()) tensor.quant_axis = *layer.axis();
  return tensor;
}

}  // namespace

ModelFileSummary summarise_model_file(std::span<const std::uint8_t> bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!vynx::ModelBufferHasIdentifier(bytes.data()) || !vynx::VerifyModelBuffer(verifier))
    throw Error(ErrorKind::value, "the bytes are no model file");
  // The accessors from here on follow offsets without bounds checks, so the root must not be read
  // before verification has passed.
  const vynx::Model& model = *vynx::GetModel(bytes.data());
  ModelFileSummary summary;
  summary.file_bytes = bytes.size();
  std::map<std::string, std::size_t> kinds;
  const auto* layers = model.layers();
  if (layers) {
    summary.layer_count = layers->size();
    for (const vynx::Layer* layer : *layers) {
      // The weight total covers only tensor elements, not names, shapes or table overhead, so it
      // stays below the file size. A tensor that two layers refer to is counted for both.
      ++kinds[vynx::EnumNameOp(layer->type())];
      if (layer->params())
        for (const vynx::Tensor* param : *layer->params()) summary.weight_bytes += tensor_bytes(*param);
    }
  }
  for (const auto& [kind, count] : kinds) summary.layers_by_kind.emplace_back(kind, count);
  // The map yields the kinds in name order, and the stable sort keeps that order among equal
  // counts: Add 3, Conv 5, Relu 3 becomes Conv, Add, Relu.
  std::stable_sort(summary.layers_by_kind.begin(), summary.layers_by_kind.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const auto describe = [&](const flatbuffers::Vector<std::uint32_t>* indices,
                            std::vector<ModelFileTensor>& into) {
    if (!indices || !layers) return;
    // An index is plain data to the verifier, so its range is tested here. One beyond the last
    // layer is passed over, which makes the summary's list shorter than the model's.
    for (const std::uint32_t index : *indices)
      if (index < layers->size()) into.push_back(describe_layer(*layers->Get(index)));
  };
  describe(model.inputs(), summary.inputs);
  describe(model.outputs(), summary.outputs);
  if (model.block_count()) summary.block_count = *model.block_count();
  if (model.block_size()) summary.block_size = *model.block_size();
  return summary;
}

}  // namespace bryndal
