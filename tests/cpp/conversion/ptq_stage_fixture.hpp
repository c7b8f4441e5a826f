// The PTQ stages on a tiny workspace (the seam that stands in for the pinned catalog): two
// additive tensors and one preserved one, their source weights in memory behind a reader
// that counts its reads and can be told to fail, and evidence records of the catalog's
// geometry, all of one capture, installed in a scratch evidence directory. The master-stage,
// package-stage and publication tests drive their stages over this.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_master_stage.hpp"
#include "campaign/qwen36_ptq/qwen36_weight_spool.hpp"
#include "platform/fs.hpp"
#include "quantize/master_fit.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::testing {

// The capture every stage record shares: its activation cache and token stream.
inline const Digest32 kStageCache = [] {
  Digest32 d{};
  d.fill(0x31);
  return d;
}();
inline const Digest32 kStageStream = [] {
  Digest32 d{};
  d.fill(0x41);
  return d;
}();

inline std::vector<TinyTensor> stage_tensors() {
  using D = Qwen35CoverageDisposition;
  return {
      {"model.layers.0.mlp.down_proj.weight", {3, 256}, D::AdditiveTernary, Qwen35TensorScope::Language,
       Qwen35TensorRole::MlpProjection},
      {"model.layers.0.mlp.up_proj.weight", {5, 128}, D::AdditiveTernary, Qwen35TensorScope::Language,
       Qwen35TensorRole::MlpProjection},
      {"model.layers.0.input_layernorm.weight", {128}, D::PreserveSource},
  };
}

// The same with every additive tensor a whole number of 256-coefficient tiles, as the
// package stage's selection requires.
inline std::vector<TinyTensor> full_tile_stage_tensors() {
  std::vector<TinyTensor> tensors = stage_tensors();
  tensors[1].shape = {6, 128};
  return tensors;
}

// The source's additive weights, with a count of the tensors read.
struct CountingSource {
  std::map<std::string, std::vector<float>, std::less<>> weights;
  std::size_t reads = 0;
  std::optional<std::string> failing;

  Qwen36SourceWeightReader reader() {
    return [this](std::string_view name) -> Result<std::vector<float>, Qwen36CampaignPreflightError> {
      ++reads;
      if (failing && *failing == name) {
        return unexpected(Qwen36CampaignPreflightError::source(Qwen36CampaignPreflightError::Kind::VerifyContent,
                                                               NnError::missing_tensor(std::string(name))));
      }
      return weights.find(name)->second;
    };
  }
};

// The evidence record of catalog entry `slot` at `ordinal` (diagonal input metrics, decided
// by the ordinal); `cache` and `stored_ordinal` bend it.
inline DravV2KroneckerEvidence record_for(const Qwen36AdditiveWorkSlot& slot, std::uint64_t ordinal,
                                          const Digest32& model, const Digest32& cache = kStageCache,
                                          std::optional<std::uint64_t> stored_ordinal = {}) {
  const std::uint64_t rows = slot.shape[0], columns = slot.shape[1];
  std::mt19937 rng(static_cast<unsigned>(ordinal + 3));
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::vector<DensePsdMetric> metrics;
  for (std::uint64_t g = 0; g < columns / 128; ++g) {
    std::vector<double> m(128 * 128, 0.0);
    for (std::size_t i = 0; i < 128; ++i) m[i * 128 + i] = u(rng);
    metrics.push_back(*DensePsdMetric::create(128, m));
  }
  std::vector<double> output(rows);
  for (double& v : output) v = u(rng);
  Digest32 upstream{};
  upstream.fill(static_cast<std::uint8_t>(0x70 + ordinal));
  return *DravV2KroneckerEvidence::create(DravV2Curvature::GuidedFisher,
                                          *CurvatureSourceId::create(model, cache, kStageStream), upstream,
                                          stored_ordinal.value_or(ordinal), slot.name, rows, columns, 0.01,
                                          std::move(metrics), std::move(output));
}

// A quick master fit: one restart, two sweeps.
inline TensorMasterFitConfig stage_fit_config(DravV2Codec codec = DravV2Codec::B3, std::uint64_t max_planes = 3) {
  auto c = TensorMasterFitConfig::master_stage(codec, DravV2Curvature::GuidedFisher);
  c.em_restarts = 1;
  c.coordinate_sweeps = 2;
  c.max_planes = max_planes;
  return c;
}

// The opened tiny workspace of `tensors` under `work`, its source weights and an empty
// evidence directory.
class PtqStageFixture : public ::testing::Test {
 protected:
  explicit PtqStageFixture(std::vector<TinyTensor> tensors = stage_tensors()) : tiny_(tiny_workspace(std::move(tensors))) {
    auto ws = Qwen36TensorWorkStore::open(dir_.file("work"), *tiny_.plan(), tiny_.source);
    workspace_.emplace(std::move(*ws));
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (const Qwen36AdditiveWorkSlot& slot : catalog()) {
      std::vector<float> w(slot.coefficients);
      for (float& v : w) v = normal(rng);
      source_.weights[slot.name] = std::move(w);
    }
    auto evidence = Qwen36PtqEvidenceDirectory::create_bounded(dir_.file("evidence"), 1 << 24);
    evidence_.emplace(std::move(*evidence));
  }
  void TearDown() override { fs_testing::reset(); }

  std::span<const Qwen36AdditiveWorkSlot> catalog() const { return workspace_->plan().additive_slots(); }
  const Digest32& model() const { return workspace_->plan().model_id(); }
  // One record per catalog tensor, all of one capture.
  void install_all() {
    for (std::uint64_t i = 0; i < catalog().size(); ++i) {
      ASSERT_TRUE(evidence_->install(record_for(catalog()[i], i, model())));
    }
  }
  std::vector<std::string> campaigns() const {
    auto names = list_directory(workspace_->root() + "/master-campaigns");
    return names ? *names : std::vector<std::string>{};
  }
  std::vector<std::string> spools() const {
    std::vector<std::string> out;
    const auto names = list_directory(workspace_->root()).value();
    for (const auto& name : names) {
      if (name.starts_with(kQwen36WeightSpoolPrefix)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());  // in name order, not the directory's
    return out;
  }

  TempDir dir_;
  TinyWorkspace tiny_;
  std::optional<Qwen36TensorWorkStore> workspace_;
  std::optional<Qwen36PtqEvidenceDirectory> evidence_;
  CountingSource source_;
};

}  // namespace quarvel::testing
