// An export source held in memory, for the mapping tests: packed matrices staged as host
// linears from random planes, and f32 vectors, each under any name and either kind, so a
// test can put a tensor where the mapping does not expect it.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/host_drav_v2_linear.hpp"
#include "nn/model/bundle_admission.hpp"
#include "nn/packed_source_fake.hpp"
#include "onnx/model/qwen35_export_config.hpp"
#include "onnx/qwen_package/qwen35_packed_tensor_provider.hpp"
#include "platform/text.hpp"

namespace quarvel::testing {

class MemoryPackedProvider final : public Qwen35PackedTensorProvider {
 public:
  // A random packed matrix of this shape (one to three planes per tile).
  void put_matrix(const std::string& name, std::uint64_t rows, std::uint64_t cols, std::uint32_t seed = 1,
                  std::uint64_t group = 128) {
    FakePackedSource source(DravV2Codec::D2);
    source.add(random_tensor(name, rows, cols, group, DravV2Codec::D2, 3, seed));
    auto linear = HostDravV2Linear::from_reader(source, name);
    ASSERT_TRUE(linear) << linear.error().message();
    vectors_.erase(name);
    matrices_.insert_or_assign(name, std::make_shared<HostDravV2Linear>(std::move(*linear)));
    refresh();
  }
  void put_vector(const std::string& name, std::vector<float> values) {
    matrices_.erase(name);
    vectors_.insert_or_assign(name, std::move(values));
    refresh();
  }
  // A vector of n small values that vary with the name.
  void put_vector(const std::string& name, std::uint64_t n) {
    std::vector<float> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = 0.01f * static_cast<float>((i + name.size()) % 17) - 0.05f;
    put_vector(name, std::move(v));
  }
  void erase(const std::string& name) {
    matrices_.erase(name);
    vectors_.erase(name);
    refresh();
  }
  // Serves the named matrix with scale `index` replaced by `bits` (the staged arenas stay).
  void corrupt_scale(const std::string& name, std::size_t index, std::uint16_t bits) {
    const auto scales = matrices_.at(name)->scales();
    std::vector<std::uint16_t> copy(scales.begin(), scales.end());
    copy.at(index) = bits;
    scale_overrides_.insert_or_assign(name, std::move(copy));
  }
  bool holds(const std::string& name) const { return matrices_.contains(name) || vectors_.contains(name); }
  // A tensor's f32 values, for a test that edits one in place.
  std::vector<float>& values(const std::string& name) { return vectors_.at(name); }

  // Every tensor of the canonical schema of `config` with its schema shape: matrices for
  // the packed role, vectors (all elements) for the preserved role.
  static std::shared_ptr<MemoryPackedProvider> of_schema(const Qwen35CheckpointConfig& config) {
    auto p = std::make_shared<MemoryPackedProvider>();
    auto schema = combined_schema(config);
    EXPECT_TRUE(schema) << schema.error().message();
    std::uint32_t seed = 11;
    for (const auto& [name, spec] : *schema) {
      if (spec.role == TensorRole::Matrix) {
        p->put_matrix(name, spec.shape[0], spec.shape[1], seed++);
      } else {
        std::uint64_t n = 1;
        for (auto d : spec.shape) n *= d;
        p->put_vector(name, n);
      }
    }
    return p;
  }

  std::span<const std::string> tensor_names() const override { return names_; }
  Result<DravV2PackedMatrix, OnnxModelError> matrix(std::string_view name) const override {
    const auto it = matrices_.find(name);
    if (it == matrices_.end()) {
      return unexpected(OnnxModelError::invalid_model(format_message("missing packed matrix `{}`", name)));
    }
    DravV2PackedMatrix view = drav_v2_packed_matrix_of(*it->second);
    if (const auto o = scale_overrides_.find(name); o != scale_overrides_.end()) view.scales = o->second;
    return view;
  }
  Result<std::span<const float>, OnnxModelError> vector(std::string_view name) const override {
    const auto it = vectors_.find(name);
    if (it == vectors_.end()) {
      return unexpected(OnnxModelError::invalid_model(format_message("missing preserved tensor `{}`", name)));
    }
    return std::span<const float>(it->second);
  }

  // Names reported in addition to the held ones (a repeated name, say).
  std::vector<std::string> extra_names;

  void refresh() {
    names_.clear();
    for (const auto& [name, m] : matrices_) names_.push_back(name);
    for (const auto& [name, v] : vectors_) names_.push_back(name);
    names_.insert(names_.end(), extra_names.begin(), extra_names.end());
    std::ranges::sort(names_);
  }

 private:
  std::map<std::string, std::shared_ptr<HostDravV2Linear>, std::less<>> matrices_;
  std::map<std::string, std::vector<float>, std::less<>> vectors_;
  std::map<std::string, std::vector<std::uint16_t>, std::less<>> scale_overrides_;
  std::vector<std::string> names_;
};

}  // namespace quarvel::testing
