#include "bryndal/lowerings.h"

#include <algorithm>
#include <vector>

#include "bryndal/operation_names.h"
#include "bryndal/tensor.h"

namespace bryndal {

void lower_hard_swish(ModelGraph& graph, const std::string& name, const std::string& x,
                      const Ints& output_shape, const std::optional<Value>& format,
                      const NameReserved& reserved) {
  // Every name is chosen before the first node is added, so none of them
  // can take another's.
  std::vector<std::string> planned;
  const auto plan = [&](const char* suffix) {
    planned.push_back(free_node_name(graph, name + suffix, [&](std::string_view candidate) {
      return (reserved && reserved(candidate)) ||
             std::find(planned.begin(), planned.end(), candidate) != planned.end();
    }));
    return planned.back();
  };
  const std::string three = plan("_bd_3");
  const std::string plus_three = plan("_bd_plus_3");
  const std::string relu6 = plan("_bd_relu6");
  const std::string six = plan("_bd_6");
  const std::string div6 = plan("_bd_div6");

  const auto constant = [&](double value) {
    NodeAttributes record{{"op", std::string(ops::kConstant)},
                          {"output_shape", Ints{1}},
                          {"datatype", DType::float32}};
    if (format) record.set("format", std::string("none"));
    record.set("np_tensor", Tensor::full(DType::float32, {1}, value));
    return record;
  };
  const auto step = [&](const char* op, const std::string& a, const std::string& b) {
    NodeAttributes record{{"op", std::string(op)}, {"x", NodeRef{a}}};
    if (!b.empty()) record.set("y", NodeRef{b});
    record.set("output_shape", output_shape);
    if (format) record.set("format", *format);
    record.set("datatype", DType::float32);
    return record;
  };
  add_node_reading(graph, three, constant(3.0), {});
  add_node_reading(graph, plus_three, step(ops::kAdd, x, three), {x, three});
  add_node_reading(graph, relu6, step(ops::kRelu6, plus_three, ""), {plus_three});
  add_node_reading(graph, six, constant(6.0), {});
  add_node_reading(graph, div6, step(ops::kDiv, relu6, six), {relu6, six});
  add_node_reading(graph, name, step(ops::kMul, x, div6), {x, div6});
}

}  // namespace bryndal
