#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema/vynx_generated.h"

namespace bryndal::testkit {

// A produced model file, verified and unpacked for assertions.
class VynFile {
 public:
  // Verifies the buffer and its "VYNx" identifier; a failed check is a test
  // failure recorded by the caller through ok().
  explicit VynFile(std::vector<std::uint8_t> bytes);

  bool ok() const { return ok_; }
  // The file's bytes, as written.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::string& problem() const { return problem_; }
  const vynx::Model& model() const { return *model_; }
  const vynx::ModelT& unpacked() const { return *unpacked_; }

  std::size_t layer_count() const { return unpacked_->layers.size(); }
  const vynx::LayerT& layer(std::size_t index) const { return *unpacked_->layers.at(index); }
  // The layer of that name; fails the test (throws) when there is none.
  const vynx::LayerT& layer(const std::string& name) const;
  std::optional<std::size_t> layer_index(const std::string& name) const;
  // The parameter tensor of that name on a layer, or null.
  static const vynx::TensorT* param(const vynx::LayerT& layer, const std::string& name);
  std::vector<std::string> layer_names() const;
  // The text of a meta resource, or nothing.
  std::optional<std::string> meta(const std::string& name) const;
  std::vector<std::string> meta_names() const;

 private:
  std::vector<std::uint8_t> bytes_;
  bool ok_ = false;
  std::string problem_;
  const vynx::Model* model_ = nullptr;
  std::unique_ptr<vynx::ModelT> unpacked_;
};

}  // namespace bryndal::testkit
