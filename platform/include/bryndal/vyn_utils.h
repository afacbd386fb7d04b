#pragma once
#pragma GCC visibility push(default)

#include <cstdint>
#include <string>

#include "bryndal/tensor.h"

// Format tests of the conversion utilities: each says whether a model of its
// format is at the given path. The converter uses only the truth of the answer
// to pick an importer.
namespace bryndal::vyn_utils {

bool saved_model_exists(const std::string& path);  // a directory with saved_model.pb(txt)
bool nnef_model_exists(const std::string& path);   // a directory with graph.nnef, or a .nnef file
// PATH.pb (its weights PATH.npy may be missing), PATH.json and PATH.npy, or
// a directory holding exactly one .pb graph file (its weights may be missing).
bool mmdnn_model_exists(const std::string& path);
bool mxnet_model_exists(const std::string& path);  // PATH-symbol.json and a PATH-NNNN.params file
bool caffe_model_exists(const std::string& path);  // PATH.prototxt and PATH.caffemodel

// The path prefix of the IR files a directory holds (its one .pb file
// without the ending), or the path itself when it is no such directory.
std::string mmdnn_prefix(const std::string& path);

// A filter [kh, kw, ...] for a convolution dilated by (dh, dw), expanded
// into the undilated filter that computes the same: the taps spread
// apart with zeros between them, [(kh - 1) * dh + 1, (kw - 1) * dw + 1, ...].
// Keeps the element type. Fails with a value error for a filter of fewer
// than two dimensions or a dilation below 1.
Tensor pad_kernel(const Tensor& filter, std::int64_t dh, std::int64_t dw);

}  // namespace bryndal::vyn_utils

#pragma GCC visibility pop
