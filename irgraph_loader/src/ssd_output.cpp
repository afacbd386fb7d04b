// Box decoding of an SSD detection head, built of element-wise layers the
// runtime has: the encodings are scaled, split into centre and size, and
// the centres offset and the sizes grown (exp) against the anchors.

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal::irgraph {
namespace {

// Anchor columns and box fields.
constexpr std::int64_t kBoxFields = 4;

// Each method stores one node under a name made from the prefix and a suffix, and returns that
// name for a later call to take as an operand. The graph is thus built in data order: a node is
// made before the nodes that read it.
class HeadBuilder {
 public:
  HeadBuilder(IrgraphLoader& loader, std::string prefix)
      : loader_(loader), prefix_(std::move(prefix)) {}

  // A constant reads no other node, so it goes in through add_node directly, while the other
  // methods use add_node_reading to tie the node to its inputs.
  std::string constant(const std::string& suffix, const Tensor& value) {
    const std::string name = loader_.made_node_name(prefix_, suffix);
    loader_.nxgraph.add_node(name, NodeAttributes{{"op", std::string(ops::kConstant)},
                                                  {"shape", value.shape()},
                                                  {"dtype", value.dtype()},
                                                  {"np_tensor", value},
                                                  {"output_shape", value.shape()}});
    return name;
  }

  // The first operand is stored under "x" and the second under "y", so their order matters for a
  // subtraction; a single operand, as for exp, leaves "y" unset. The caller states the result
  // shape, since nothing here derives it from the operands.
  std::string layer(const std::string& suffix, const std::string& op,
                    const std::vector<std::string>& operands, const Ints& shape) {
    const std::string name = loader_.made_node_name(prefix_, suffix);
    NodeAttributes record{{"op", op}};
    static const char* const kKeys[] = {"x", "y"};
    for (std::size_t i = 0; i < operands.size() && i < 2; ++i)
      record.set(kKeys[i], NodeRef{operands[i]});
    record.set("output_shape", shape);
    add_node_reading(loader_.nxgraph, name, record, operands);
    return name;
  }

  // Concatenation along the last axis.
  std::string join(const std::string& suffix, const std::vector<std::string>& parts,
                   const Ints& shape) {
    const std::string name = loader_.made_node_name(prefix_, suffix);
    NodeRefs values;
    // `shape` is the shape of the joined result, not of a part. For [1, 100, 4] the axis is 2.
    for (const auto& part : parts) values.push_back(NodeRef{part});
    add_node_reading(loader_.nxgraph, name,
                     NodeAttributes{{"op", std::string(ops::kConcat)},
                                    {"axis", static_cast<std::int64_t>(shape.size()) - 1},
                                    {"values", values},
                                    {"output_shape", shape}},
                     parts);
    return name;
  }

  // `shape` is the input's, and the range is half open on the last axis: [1, 100, 4] with begin 2
  // and end 4 gives [1, 100, 2], the third and fourth columns.
  std::string slice(const std::string& suffix, const std::string& input, const Ints& shape,
                    std::int64_t begin, std::int64_t end) {
    const std::string name = loader_.made_node_name(prefix_, suffix);
    Ints out = shape;
    out.back() = end - begin;
    add_node_reading(loader_.nxgraph, name,
                     NodeAttributes{{"op", std::string(ops::kSlice)},
                                    {"input", NodeRef{input}},
                                    {"axes", Ints{static_cast<std::int64_t>(shape.size()) - 1}},
                                    {"begin", Ints{begin}},
                                    {"end", Ints{end}},
                                    {"output_shape", out}},
                     {input});
    return name;
  }

 private:
  // Held by reference, so the loader must outlive the builder.
  IrgraphLoader& loader_;
  std::string prefix_;
};

// Columns [first, first + 2) of the anchors, times `factor`, as float32.
Tensor anchor_columns(const std::vector<double>& anchors, std::int64_t count, std::int64_t first,
                      double factor) {
  // The anchors lie row by row, four values each: with `first` 2, row 1 gives the values at 6 and
  // 7.
  std::vector<float> values;
  for (std::int64_t i = 0; i < count; ++i)
    for (std::int64_t c = first; c < first + 2; ++c)
      values.push_back(
          static_cast<float>(anchors[static_cast<std::size_t>(i * kBoxFields + c)] * factor));
  return Tensor::from_vector<float>(values, {count, 2});
}

}  // namespace

// Every shape and scale test comes before the first node is added, so a refused head leaves the
// graph as it was. Encodings and anchors are paired column by column, which means the anchors must
// also be ordered y, x, h, w.
void gen_ssd_output(IrgraphLoader& loader, const std::string& boxes_name, const Ints& boxes_shape,
                    const std::string& prefix, const Tensor& anchors,
                    const std::vector<double>& scales) {
  // The rank is tested first because shape()[1] exists only from rank 2 on.
  if (anchors.rank() != 2 || anchors.shape()[1] != kBoxFields)
    raise_value_error("detection head '" + prefix + "': anchors of shape " +
                          shape_to_string(anchors.shape()) + " should be [N, 4]",
                      prefix);
  const std::int64_t count = anchors.shape()[0];
  // The last two extents must be the anchor count and 4, and leading extents are free: [1, 100, 4]
  // fits 100 anchors, [1, 4, 100] does not.
  if (boxes_shape.size() < 2 || boxes_shape.back() != kBoxFields ||
      boxes_shape[boxes_shape.size() - 2] != count)
    raise_value_error("detection head '" + prefix + "': box encodings " +
                          shape_to_string(boxes_shape) + " do not fit " + std::to_string(count) +
                          " anchors of 4 values",
                      prefix);
  // Written as a negated test so that NaN is refused as well as zero and negative values; the
  // scales are divisors below.
  for (const double scale : scales)
    if (!(scale > 0.0))
      raise_value_error(
          "detection head '" + prefix + "': the box scales y, x, w, h must be positive", prefix);
  // The encodings are ordered y, x, h, w, the scales y, x, w, h.
  const Tensor inverse = Tensor::from_vector<float>(
      {static_cast<float>(1.0 / scales[0]), static_cast<float>(1.0 / scales[1]),
       static_cast<float>(1.0 / scales[3]), static_cast<float>(1.0 / scales[2])},
      {kBoxFields});
  const std::vector<double> values = anchors.as_doubles();
  Ints half_shape = boxes_shape;
  half_shape.back() = 2;

  HeadBuilder head(loader, prefix);
  // Four values against a last axis of 4: each column of the encodings is multiplied by its own
  // inverse scale.
  const std::string scale = head.constant("_scale", inverse);
  const std::string anchor_center =
      head.constant("_anchor_center", anchor_columns(values, count, 0, 1.0));
  const std::string anchor_size =
      head.constant("_anchor_size", anchor_columns(values, count, 2, 1.0));
  // Halving the sizes here lets one multiplication give the half extent of a box, which both
  // corners use.
  const std::string anchor_half =
      head.constant("_anchor_half", anchor_columns(values, count, 2, 0.5));
  const std::string scaled = head.layer("_scaled", ops::kMul, {boxes_name, scale}, boxes_shape);
  const std::string centers = head.slice("_centers", scaled, boxes_shape, 0, 2);
  const std::string sizes = head.slice("_sizes", scaled, boxes_shape, 2, 4);
  // Centre offsets are in units of the anchor's size. With a scaled offset of 0.1, size 0.2 and
  // centre 0.5, the box centre is 0.1 * 0.2 + 0.5 = 0.52.
  const std::string offset =
      head.layer("_center_mul", ops::kMul, {centers, anchor_size}, half_shape);
  const std::string center = head.layer("_center", ops::kAdd, {offset, anchor_center}, half_shape);
  // Sizes are encoded as logarithms relative to the anchor, so an encoding of 0 gives exp(0) = 1
  // and keeps the anchor's size.
  const std::string grown = head.layer("_size_exp", ops::kExp, {sizes}, half_shape);
  const std::string half = head.layer("_half", ops::kMul, {grown, anchor_half}, half_shape);
  // Continuing with centre 0.52 and a half extent of 0.1, the corners are 0.42 and 0.62.
  const std::string low = head.layer("_corner_min", ops::kSub, {center, half}, half_shape);
  const std::string high = head.layer("_corner_max", ops::kAdd, {center, half}, half_shape);
  // Low corner first, so the four columns are y min, x min, y max, x max, in the same shape as the
  // encodings.
  head.join("_corner_concat", {low, high}, boxes_shape);
}

}  // namespace bryndal::irgraph
