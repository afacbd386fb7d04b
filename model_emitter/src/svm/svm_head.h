#pragma once

// The support-vector-machine classifier head: its parameter directory read
// and checked whole, then written as ten layers after the network's.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/model_emitter.h"
#include "bryndal/tensor.h"

namespace bryndal::emitter {

struct SvmHead {
  std::int64_t classes = 0;          // K
  std::int64_t support_vectors = 0;  // L
  std::int64_t features = 0;         // D
  // The seven constants in file order: layer name ("svm_alpha", ...) and the
  // float32 values in their shape.
  std::vector<std::pair<std::string, Tensor>> constants;
  // The three computing layers in file order: `op` and `output_shape`.
  std::vector<std::pair<std::string, NodeAttributes>> computing;
};

// Every check happens here, before anything reaches the builder: the head is
// either written whole or not at all.
SvmHead read_svm_head(const std::string& directory);

// The ten layer names, in the order they are written.
std::vector<std::string> svm_layer_names();

// The node the head sits on: the model's only output. The head
// classifies one feature vector, so a model with several outputs is refused
// rather than one of them picked.
const std::string& svm_input_node(const ModelDriver& graph);

// Refuses a head whose model output does not hold exactly D values, the
// feature vector the kernel reads: a shorter output would be read past its
// end, a longer one cut, and an open one cannot be confirmed.
void require_svm_features(const ModelDriver& graph, const SvmHead& head);

std::uint32_t svm_head_input(const ModelDriver& graph, const LayersMap& layers_map,
                             const std::function<bool(const std::string&)>& has_writer);

// Refuses a head whose layer names are already borne by layers of the model:
// the model's inputs and outputs are found by layer name, so a second layer
// of one name would silently redirect them.
void require_free_svm_names(const std::function<bool(const std::string&)>& name_taken);

// Appends the ten layers to `layers`, recording each in `layers_map`; the
// kernel layer reads the layer at `head_input`.
void write_svm_head(BetterBuilder& builder, const SvmHead& head, std::uint32_t head_input,
                    LayersMap& layers_map, std::vector<LayerOffset>& layers);

}  // namespace bryndal::emitter
