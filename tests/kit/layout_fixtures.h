#pragma once

// Helpers of the layout, padding, resize and reduction tests: refused
// imports and read-back of stored parameters, over the conversion helpers
// all operator families share.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kit/loader_fixtures.h"
#include "kit/conversion_fixtures.h"
#include "kit/emitter_fixture.h"

namespace bryndal::ops_layout_test {

using namespace loader_test;
using test::expect_error;
using test::StdoutCapture;
using testkit::Converted;
using testkit::convert;
using testkit::expect_refused;
using testkit::Imported;
using testkit::import_model;
using testkit::param_names;
using Dims = std::vector<std::int32_t>;
using I32s = std::vector<std::int32_t>;

// Aliases, so that this family's tests keep the names they were written with.
inline constexpr auto& i32_constant = testkit::int32_constant;
inline constexpr auto& i32_vector = testkit::int32_vector;

// Equal kind and equal value, so that 0 and 0.0 differ.
inline bool same_value(const Value& a, const Value& b) {
  return NodeAttributes{{"v", a}} == NodeAttributes{{"v", b}};
}

inline const vynx::TensorT& param(const vynx::LayerT& layer, const std::string& name) {
  const vynx::TensorT* found = testkit::VynFile::param(layer, name);
  if (!found) throw std::runtime_error("layer " + layer.name + " has no parameter " + name);
  return *found;
}

// Which optional fields of one stored parameter are present: the unpacked
// form cannot tell an absent vector from an empty one.
struct ParamFields {
  bool shape = false;
  Names data;
};

inline ParamFields param_fields(const testkit::VynFile& file, std::size_t layer,
                                std::size_t position) {
  const vynx::Tensor& raw = *file.model()
                                 .layers()
                                 ->Get(static_cast<flatbuffers::uoffset_t>(layer))
                                 ->params()
                                 ->Get(static_cast<flatbuffers::uoffset_t>(position));
  ParamFields fields;
  fields.shape = raw.shape() != nullptr;
  if (raw.data_str()) fields.data.push_back("data_str");
  if (raw.data_raw()) fields.data.push_back("data_raw");
  if (raw.data_i8()) fields.data.push_back("data_i8");
  if (raw.data_i16()) fields.data.push_back("data_i16");
  if (raw.data_i32()) fields.data.push_back("data_i32");
  if (raw.data_f32()) fields.data.push_back("data_f32");
  return fields;
}

}  // namespace bryndal::ops_layout_test
