// Decoding the tensors a model stores: initialisers and the tensors held in
// attributes. Every count is checked against the dims before a value is
// read, and raw bytes are copied out, so unaligned data is safe.

#include <complex>

#include "loader_support.h"

namespace bryndal {
namespace {

template <class T, class Field>
std::vector<T> narrowed(const Field& field) {
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(field.size()));
  for (const auto value : field) values.push_back(static_cast<T>(value));
  return values;
}

template <class T, class Field>
std::vector<std::complex<T>> paired(const Field& field) {
  std::vector<std::complex<T>> values;
  for (int i = 0; i + 1 < field.size(); i += 2)
    values.emplace_back(static_cast<T>(field[i]), static_cast<T>(field[i + 1]));
  return values;
}

std::vector<Float16> half_bits(const google::protobuf::RepeatedField<std::int32_t>& field) {
  std::vector<Float16> values;
  values.reserve(static_cast<std::size_t>(field.size()));
  for (const auto bits : field) values.push_back(Float16::from_bits(static_cast<std::uint16_t>(bits)));
  return values;
}

// The values of the typed field that ONNX keeps this element type in, as a
// one-dimensional tensor; the published schema keeps the narrow integers,
// bool and the bit patterns of float16 in int32_data, and uint32 in
// uint64_data.
Tensor typed_values(const onnx::TensorProto& tensor, DType type, const std::string& where) {
  const auto one_dim = [](auto values) {
    const auto count = static_cast<std::int64_t>(values.size());
    return Tensor::from_vector(std::move(values), Shape{count});
  };
  switch (type) {
    case DType::float32: return one_dim(narrowed<float>(tensor.float_data()));
    case DType::float64: return one_dim(narrowed<double>(tensor.double_data()));
    case DType::int32: return one_dim(narrowed<std::int32_t>(tensor.int32_data()));
    case DType::int16: return one_dim(narrowed<std::int16_t>(tensor.int32_data()));
    case DType::uint16: return one_dim(narrowed<std::uint16_t>(tensor.int32_data()));
    case DType::int8: return one_dim(narrowed<std::int8_t>(tensor.int32_data()));
    case DType::uint8: return one_dim(narrowed<std::uint8_t>(tensor.int32_data()));
    case DType::boolean: {
      std::vector<bool> values;
      for (const auto value : tensor.int32_data()) values.push_back(value != 0);
      return one_dim(std::move(values));
    }
    case DType::float16: return one_dim(half_bits(tensor.int32_data()));
    case DType::int64: return one_dim(narrowed<std::int64_t>(tensor.int64_data()));
    case DType::uint64: return one_dim(narrowed<std::uint64_t>(tensor.uint64_data()));
    case DType::uint32: return one_dim(narrowed<std::uint32_t>(tensor.uint64_data()));
    case DType::complex64: return one_dim(paired<float>(tensor.float_data()));
    case DType::complex128: return one_dim(paired<double>(tensor.double_data()));
    case DType::string:
      return one_dim(std::vector<std::string>(tensor.string_data().begin(),
                                              tensor.string_data().end()));
  }
  raise_value_error(where + ": no value field for its element type", where);
}

}  // namespace

Tensor ProtographLoader::decode_tensor(const onnx::TensorProto& tensor,
                                       const std::string& subject) const {
  const std::string where = source_label_ + ": tensor '" + subject + "'";
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL) {
    throw Error(ErrorKind::unsupported,
                where + " keeps its data in an external file, which the importer does not read",
                subject);
  }
  const DType type = element_type(tensor.data_type(), "tensor '" + subject + "'");
  Shape dims(tensor.dims().begin(), tensor.dims().end());
  std::int64_t wanted = 0;
  try {
    wanted = shape_size(dims);
  } catch (const Error&) {
    raise_value_error(where + " has dims " + shape_to_string(dims) +
                          " with a negative extent or too many elements",
                      subject);
  }

  Tensor values;
  if (const auto owned = raw_bytes(tensor, where)) {
    const std::string& raw = *owned;
    const std::size_t element = dtype_size(type);
    if (element == 0)
      raise_value_error(where + " holds strings as raw bytes, which have no fixed width", subject);
    if (raw.size() % element != 0) {
      raise_value_error(where + " has " + std::to_string(raw.size()) +
                            " raw bytes, not a whole number of " +
                            std::string(dtype_name(type)) + " values",
                        subject);
    }
    const auto count = static_cast<std::int64_t>(raw.size() / element);
    if (!dims.empty() && count != wanted) {
      raise_value_error(where + " holds " + std::to_string(count) +
                            " values, but its dims " + shape_to_string(dims) + " need " +
                            std::to_string(wanted),
                        subject);
    }
    // A view, not a copy: a model's weights are most of its bytes.
    values = Tensor::view(type, Shape{count}, std::shared_ptr<const void>(owned, raw.data()),
                          reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  } else {
    values = typed_values(tensor, type, where);
    if (!dims.empty() && values.size() != wanted) {
      raise_value_error(where + " holds " + std::to_string(values.size()) +
                            " values, but its dims " + shape_to_string(dims) + " need " +
                            std::to_string(wanted),
                        subject);
    }
  }
  // No dims: one value is a scalar and keeps rank 0, as ONNX means it (a
  // Gather by it removes the axis); several stand as a vector of their own
  // length.
  if (!dims.empty()) return values.reshape(dims);
  return values.size() == 1 ? values.reshape(Shape{}) : values;
}

}  // namespace bryndal
