// Handlers of the IR recurrent layer (a cuDNN GRU with its packed weights)
// and of the detection post-process step of an SSD detector.

#include "loader_support.h"

namespace bryndal {

void IrgraphLoader::import_CudnnRNN(const ir::NodeDef& dnn_node) {
  raise_value_error(irgraph::node_label(dnn_node.name()) + ": CudnnRNN is not converted yet",
                    dnn_node.name());
}

void IrgraphLoader::import_TFLite_Detection_PostProcess(const ir::NodeDef& dnn_node) {
  raise_value_error(irgraph::node_label(dnn_node.name()) + ": detection is not converted yet",
                    dnn_node.name());
}

}  // namespace bryndal
