#pragma once

#include <string>

// Format tests of the conversion utilities: each says whether a model of its
// format is at the given path. The converter uses only the truth of the answer
// to pick an importer.
namespace bryndal::vyn_utils {

bool saved_model_exists(const std::string& path);  // a directory with saved_model.pb(txt)
bool nnef_model_exists(const std::string& path);   // a directory with graph.nnef, or a .nnef file
bool mmdnn_model_exists(const std::string& path);  // PATH.pb and PATH.npy, or PATH.json and PATH.npy
bool mxnet_model_exists(const std::string& path);  // PATH-symbol.json and a PATH-NNNN.params file
bool caffe_model_exists(const std::string& path);  // PATH.prototxt and PATH.caffemodel

}  // namespace bryndal::vyn_utils
