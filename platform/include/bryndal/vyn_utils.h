#pragma once

#include <string>

// Format tests of the conversion utilities: each says whether a model of its
// format is at the given path. The converter uses only the truth of the answer
// to pick an importer.
namespace bryndal::vyn_utils {

bool saved_model_exists(const std::string& path);  // a directory with saved_model.pb(txt)
bool nnef_model_exists(const std::string& path);   // a directory with graph.nnef, or a .nnef file
// PATH.pb and PATH.npy, PATH.json and PATH.npy, or a directory holding
// exactly one .pb graph file (its weights may be missing).
bool mmdnn_model_exists(const std::string& path);
bool mxnet_model_exists(const std::string& path);  // PATH-symbol.json and a PATH-NNNN.params file
bool caffe_model_exists(const std::string& path);  // PATH.prototxt and PATH.caffemodel

// The path prefix of the IR files a directory holds (its one .pb file
// without the ending), or the path itself when it is no such directory.
std::string mmdnn_prefix(const std::string& path);

}  // namespace bryndal::vyn_utils
