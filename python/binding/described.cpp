/*
 * Turns descriptions of model files, and the lists of supported operators, into plain Python
 * dicts, lists and tuples. describe() starts from a file's bytes, while other bindings call
 * description_data with a description they have already made, so both give the same fields. Each
 * tensor is paired with its layout by position on the way. The functions build Python objects and
 * so need the interpreter lock.
 */
#include "described.h"

#include <pybind11/stl.h>

#include "bryndal/operator_lists.h"
#include "buffer_bytes.h"
#include "refusals.h"

namespace py = pybind11;

namespace bryndal::python {
namespace {

py::dict tensor_data(const ModelFileTensor& tensor, const std::string& layout) {
  py::dict data;
  data["name"] = tensor.name;
  data["shape"] = py::tuple(py::cast(tensor.shape));
  data["layout"] = layout.empty() ? py::object(py::none()) : py::str(layout);
  data["dtype"] = tensor.datatype;
  // As the summary says it: only stored integers have a quantisation.
  const bool quantised = !tensor.scale.empty() && !tensor.datatype.starts_with("float");
  data["scale"] = quantised ? py::tuple(py::cast(tensor.scale)) : py::tuple();
  std::vector<std::int64_t> zero_point = tensor.zero_point;
  // Missing zero points count as 0, one for each scale: two scales give (0, 0).
  if (quantised && zero_point.empty()) zero_point.assign(tensor.scale.size(), 0);
  data["zero_point"] = quantised ? py::tuple(py::cast(zero_point)) : py::tuple();
  data["quant_axis"] = tensor.quant_axis ? py::object(py::int_(*tensor.quant_axis)) : py::none();
  return data;
}

// Both lists run in parallel, so layouts needs an entry for every tensor, an empty string where
// none is known.
py::list tensors_data(const std::vector<ModelFileTensor>& tensors,
                      const std::vector<std::string>& layouts) {
  py::list all;
  for (std::size_t i = 0; i < tensors.size(); ++i) all.append(tensor_data(tensors[i], layouts[i]));
  return all;
}

// None keeps a figure that is not known apart from a real 0.
py::object optional_int(const std::optional<std::uint64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}

py::dict describe(const py::object& data) {
  return refusing("data", host::ConversionStage{}, [&] {
    const BufferBytes buffer(data);
    // Only the bytes are at hand here, so the graph is null and the remaining arguments are empty;
    // Exporter::run passes the driver's own.
    return description_data(host::describe_model_file(buffer.bytes(), nullptr, {}, {}, {}));
  });
}

// Each entry is (key, title, operators), and each operator is a pair of name and constraints.
py::list list_operators(const std::string& format) {
  py::list all;
  for (const host::FormatOperators& listed : host::operator_lists(format)) {
    py::list operators;
    for (const OperatorSupport& each : listed.operators)
      operators.append(py::make_tuple(each.name, each.constraints));
    all.append(py::make_tuple(std::string(listed.key), std::string(listed.title), operators));
  }
  return all;
}

}  // namespace

py::dict description_data(const host::FileDescription& description) {
  const ModelFileSummary& file = description.file;
  py::dict data;
  data["inputs"] = tensors_data(file.inputs, description.input_layouts);
  data["outputs"] = tensors_data(file.outputs, description.output_layouts);
  py::list kinds;
  // A list of pairs keeps the order in which the summary holds the kinds.
  for (const auto& [kind, count] : file.layers_by_kind) kinds.append(py::make_tuple(kind, count));
  data["layers_by_kind"] = kinds;
  data["layer_count"] = file.layer_count;
  data["weight_bytes"] = file.weight_bytes;
  data["file_bytes"] = file.file_bytes;
  data["activation_bytes"] = optional_int(description.activation_bytes);
  data["lower_bound_bytes"] = optional_int(description.lower_bound_bytes);
  data["unshared_bytes"] = optional_int(description.unshared_bytes);
  data["lines"] = host::description_lines(description);
  return data;
}

void add_description_functions(py::module_& module) {
  module.def("describe", &describe);
  module.def("list_operators", &list_operators);
  module.def("listed_formats", &host::listed_formats);
}

}  // namespace bryndal::python
