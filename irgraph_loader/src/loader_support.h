#pragma once

// Helpers shared by the loader's stages and its operation handlers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/checked_size.h"
#include "bryndal/error.h"
#include "bryndal/output_lines.h"
#include "bryndal/irgraph_loader.h"
#include "ir/ir_graph.pb.h"

namespace bryndal::irgraph {

// The attribute of that key; an absent key reads as a value whose fields
// hold their defaults (0, 0.0, false, empty), as the IR format means it.
const ir::AttrValue& attr_of(const ir::NodeDef& dnn_node, std::string_view key);

// The integer list of an attribute, empty when absent.
Ints ints_attr(const ir::NodeDef& dnn_node, std::string_view key);

// The bytes of a text attribute, empty when absent.
const std::string& text_attr(const ir::NodeDef& dnn_node, std::string_view key);

// The text in lower case (ASCII).
std::string lower_case(std::string_view text);

// An IR `pads` attribute split into the four begin paddings (`head`) and
// the four end paddings (`tail`); both empty without the attribute. Any
// other length is refused with a value error naming the node.
std::pair<Ints, Ints> pads_head_tail(const ir::NodeDef& dnn_node);

// The height and width padding of NHWC `head` and `tail` from
// pads_head_tail: each the sum of its two sides (a damaged file can hold
// sides whose sum overflows, refused naming the node), zero without pads.
Shape spatial_padding(const Ints& head, const Ints& tail, const std::string& node_name);

// `shape` (a recorded output shape of node_name) when it has four
// dimensions, as every layer of an image operation must; the passes and the
// writers index it without looking.
Ints four_dimensional(Ints shape, const std::string& node_name);

// The layer's entry of the weights file; one that lacks the layer is
// refused. Handlers make placeholders themselves for a model without a
// weights file and ask here only when there is one.
const IrLayerWeights& layer_weights(const IrgraphLoader& loader, const std::string& node_name);
const Tensor& layer_weight(const IrLayerWeights& layer, const std::string& node_name,
                           const std::string& key);

// The failure of a shape check: node_name is added without keys (a record
// already there stays), with an edge from each of `inputs`, and
// ShapePropagationError is raised. A non-empty `cause` is the failed check's
// message, kept as the nested cause of the error.
[[noreturn]] void raise_shape_error(IrgraphLoader& loader, const std::string& node_name,
                                    const std::vector<std::string>& inputs,
                                    const std::string& cause = {});

// Adds the nodes that decode SSD box encodings `boxes_name` ([..., N, 4]:
// ty, tx, th, tw per anchor) against `anchors` ([N, 4]: y, x, h, w) with the
// scales [y, x, w, h]; every node is named `prefix` + a suffix, and the
// corners [ymin, xmin, ymax, xmax] are the node `prefix` + "_corner_concat".
void gen_ssd_output(IrgraphLoader& loader, const std::string& boxes_name, const Ints& boxes_shape,
                    const std::string& prefix, const Tensor& anchors,
                    const std::vector<double>& scales);

// The node's `op`, or empty when the record has none (a node an edge made).
std::string_view op_of(const NodeAttributes& record);

// "IR node 'conv1'", for messages.
std::string node_label(std::string_view name);

// The path "b -> a -> b" when `name` is already in `chain` (work on it is
// under way further out), else nothing.
std::optional<std::string> cycle_in(const std::vector<std::string>& chain, const std::string& name);

// Holds a name at the end of a chain of work under way, for its lifetime.
class ChainEntry {
 public:
  ChainEntry(std::vector<std::string>& chain, const std::string& name) : chain_(chain) {
    chain_.push_back(name);
  }
  ~ChainEntry() { chain_.pop_back(); }
  ChainEntry(const ChainEntry&) = delete;
  ChainEntry& operator=(const ChainEntry&) = delete;

 private:
  std::vector<std::string>& chain_;
};

}  // namespace bryndal::irgraph
