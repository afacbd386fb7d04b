/*
 * Checks a serialised model once, at construction, and answers name lookups from the object tree
 * unpacked there. The checks run in order and the first to fail sets the problem text. Lookups
 * scan linearly in file order, so the first of duplicate names wins.
 */
#include "kit/vyn_reader.h"

#include <stdexcept>

namespace bryndal::testkit {

VynFile::VynFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  flatbuffers::Verifier verifier(bytes_.data(), bytes_.size());
  // The identifier occupies bytes 4 to 7, after the root offset, so the length must be tested
  // before it is read.
  if (bytes_.size() < 8) {
    problem_ = "buffer too short for a flatbuffer";
  } else if (!vynx::ModelBufferHasIdentifier(bytes_.data())) {
    problem_ = "file identifier is not VYNx";
  } else if (!vynx::VerifyModelBuffer(verifier)) {
    problem_ = "flatbuffer verification failed";
  } else {
    // Points into bytes_, which must stay unmodified while model_ is used.
    model_ = vynx::GetModel(bytes_.data());
    unpacked_.reset(model_->UnPack());
    ok_ = true;
    return;
  }
  // An empty tree lets lookups after a failed check find nothing instead of dereferencing null;
  // model_ stays null.
  unpacked_ = std::make_unique<vynx::ModelT>();
}

std::optional<std::size_t> VynFile::layer_index(const std::string& name) const {
  for (std::size_t i = 0; i < unpacked_->layers.size(); ++i)
    if (unpacked_->layers[i]->name == name) return i;
  return std::nullopt;
}

const vynx::LayerT& VynFile::layer(const std::string& name) const {
  auto index = layer_index(name);
  if (!index) throw std::out_of_range("no layer named " + name);
  return layer(*index);
}

// The layer keeps ownership of the returned tensor.
const vynx::TensorT* VynFile::param(const vynx::LayerT& layer, const std::string& name) {
  for (const auto& tensor : layer.params)
    if (tensor->name == name) return tensor.get();
  return nullptr;
}

std::vector<std::string> VynFile::layer_names() const {
  std::vector<std::string> names;
  for (const auto& layer : unpacked_->layers) names.push_back(layer->name);
  return names;
}

std::optional<std::string> VynFile::meta(const std::string& name) const {
  for (const auto& resource : unpacked_->meta)
    if (resource->name == name) return resource->meta;
  return std::nullopt;
}

std::vector<std::string> VynFile::meta_names() const {
  std::vector<std::string> names;
  for (const auto& resource : unpacked_->meta) names.push_back(resource->name);
  return names;
}

}  // namespace bryndal::testkit
