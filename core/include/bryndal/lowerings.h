#pragma once
#pragma GCC visibility push(default)

// Lowerings that more than one importer makes: an operator with no layer of
// its own, written once as layers every writer has, so that a fix reaches
// every format that meets the operator.

#include <optional>
#include <string>

#include "bryndal/attributes.h"
#include "bryndal/graph.h"

namespace bryndal {

// Hard swish of float32 values, x * relu6(x + 3) / 6. The constants 3 and
// 6 and the steps take free names made from `name` (name + "_bd_3",
// "_bd_plus_3", "_bd_relu6", "_bd_6", "_bd_div6"; free_node_name among the
// graph and `reserved`), and the product is the node `name`. `format`, when
// given, is the layout tag every step carries; the constants then carry
// "none".
void lower_hard_swish(ModelGraph& graph, const std::string& name, const std::string& x,
                      const Ints& output_shape, const std::optional<Value>& format,
                      const NameReserved& reserved);

// Hard sigmoid of float32 values, max(0, min(1, alpha * x + beta)), as
// relu6(6 alpha * x + 6 beta) / 6; the quotient is the node `name`, the
// steps take free names made from it as above.
void lower_hard_sigmoid(ModelGraph& graph, const std::string& name, const std::string& x,
                        double alpha, double beta, const Ints& output_shape,
                        const std::optional<Value>& format, const NameReserved& reserved);

// Log-softmax of float32 values over `axes` (counted from the front, in
// the shape `output_shape` of `x`, all of them normalised together), as
// x - max - log(sum(exp(x - max))); the result is the node `name`. With
// `kept_reductions` the two reductions are nodes that keep the reduced
// dimensions (`keep_dims` true) for the importer to split; else each is a
// reduction and a reshape that puts the dimensions back as ones.
void lower_log_softmax(ModelGraph& graph, const std::string& name, const std::string& x,
                       const Ints& axes, const Ints& output_shape, bool kept_reductions,
                       const std::optional<Value>& format, const NameReserved& reserved);

}  // namespace bryndal

#pragma GCC visibility pop
