// Small Qwen3.6 workspaces for the workspace and campaign tests: a handful of BF16 tensors
// held in memory as a preserved-tensor source, a coverage list and a semantic manifest of
// exactly those tensors, and the plan derived from them against their own totals (the seam
// that stands in for the pinned totals). The source can be told to fail or to lie.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/qwen36_source_admission/preserved_tensor_source.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "format/contexts.hpp"
#include "nn/model/qwen35_hf_source.hpp"

namespace quarvel::testing {

using Bytes = std::vector<std::uint8_t>;

struct TinyTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  Qwen35CoverageDisposition disposition = Qwen35CoverageDisposition::PreserveSource;
  Qwen35TensorScope scope = Qwen35TensorScope::Language;
  Qwen35TensorRole role = Qwen35TensorRole::Normalization;
};

inline std::uint64_t coefficients_of(std::span<const std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (const auto d : shape) n *= d;
  return n;
}

// Deterministic BF16 bytes of a tensor: 2 per coefficient, varying with the name and salt.
inline Bytes tensor_bytes(const TinyTensor& t, std::uint8_t salt = 0) {
  const Digest32 key = domain_hash("quarvel tests tiny tensor bytes v1",
                                   std::span(reinterpret_cast<const std::uint8_t*>(t.name.data()), t.name.size()));
  Bytes out(2 * coefficients_of(t.shape));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(key[i % 32] + salt + 131 * (i / 32));
  }
  return out;
}

// `bytes` with its last 32 bytes replaced by the derive-key checksum of the rest under
// `context`: damage that only the structure checks of a reader can find.
inline Bytes resealed(Bytes bytes, std::string_view context) {
  bytes.resize(bytes.size() - 32);
  const Digest32 sum = domain_hash(context, bytes);
  bytes.insert(bytes.end(), sum.begin(), sum.end());
  return bytes;
}

// A semantic hasher of a BF16 checkpoint tensor, primed as the checkpoint source primes it.
inline SemanticTensorHasher bf16_hasher(std::string name, std::vector<std::uint64_t> shape) {
  SemanticTensorHasher h{std::move(name), std::move(shape), semantic_content_hasher()};
  update_tensor_frame(h.hasher, 0);
  return h;
}

inline Digest32 bf16_digest(const TinyTensor& t, const Bytes& bytes) {
  SemanticTensorHasher h = bf16_hasher(t.name, t.shape);
  h.hasher.update(bytes);
  return std::move(h).finalize()->content_digest();
}

// The preserved tensors' bytes in memory, streamed in chunks of at most min(chunk, 65536).
class MemoryPreservedSource final : public PreservedTensorSource {
 public:
  struct Tensor {
    std::vector<std::uint64_t> shape;
    Bytes bytes;
  };
  std::map<std::string, Tensor, std::less<>> tensors;

  // Faults: fail as the source (NnError) after handing this many chunks; report a visitor
  // failure of its own without calling the visitor; report this total instead of the bytes
  // handed over.
  std::optional<std::size_t> fail_after_chunks;
  bool fake_visitor_failure = false;
  std::optional<std::uint64_t> reported_total;
  std::size_t visits = 0;

  std::string debug() const override { return "MemoryPreservedSource"; }

  Result<std::uint64_t, Qwen35TensorStreamError> try_visit_tensor_bytes(std::string_view name, std::size_t chunk_size,
                                                                        const ByteVisitor& visitor) override {
    ++visits;
    const auto it = tensors.find(name);
    if (it == tensors.end()) return unexpected(Qwen35TensorStreamError(NnError::missing_tensor(std::string(name))));
    if (fake_visitor_failure) {
      return unexpected(Qwen35TensorStreamError(IoError::of_kind(IoErrorKind::StorageFull, "full")));
    }
    const Bytes& bytes = it->second.bytes;
    const std::size_t step = std::min<std::size_t>(chunk_size, 65536);
    std::uint64_t handed = 0;
    std::size_t chunks = 0;
    for (std::size_t at = 0; at < bytes.size(); at += step, ++chunks) {
      if (fail_after_chunks && chunks == *fail_after_chunks) {
        return unexpected(Qwen35TensorStreamError(NnError::backend("memory source refused `" + std::string(name) + "`")));
      }
      const auto chunk = std::span(bytes).subspan(at, std::min(step, bytes.size() - at));
      if (auto r = visitor(chunk); !r) return unexpected(Qwen35TensorStreamError(r.error()));
      handed += chunk.size();
    }
    return reported_total.value_or(handed);
  }

  Result<SemanticTensorHasher, NnError> source_tensor_semantic_hasher(std::string_view name) const override {
    const auto it = tensors.find(name);
    if (it == tensors.end()) return unexpected(NnError::missing_tensor(std::string(name)));
    return bf16_hasher(std::string(name), it->second.shape);
  }
};

// A small source checkpoint: its coverage entries and semantic manifest (sorted by name),
// the source holding the bytes of its preserved tensors, and the totals it counts.
struct TinyWorkspace {
  std::vector<Qwen35CoverageEntry> coverage;
  SemanticModelManifest manifest;
  MemoryPreservedSource source;
  Qwen36TensorWorkSummary totals;
  ContentId proof_id;
  Digest32 policy_digest{};

  // The plan against the tiny workspace's own totals.
  Result<WorkspacePlan, Qwen36TensorWorkError> plan() const { return plan_against(totals); }
  Result<WorkspacePlan, Qwen36TensorWorkError> plan_against(const Qwen36TensorWorkSummary& pinned) const {
    return WorkspacePlan::from_parts(proof_id, manifest, coverage, policy_digest, pinned);
  }
};

inline std::vector<TinyTensor> default_tiny_tensors() {
  using D = Qwen35CoverageDisposition;
  using R = Qwen35TensorRole;
  using S = Qwen35TensorScope;
  return {
      {"model.embed_tokens.weight", {8, 4}, D::AdditiveTernary, S::Language, R::TokenEmbedding},
      {"model.layers.0.input_layernorm.weight", {4}, D::PreserveSource, S::Language, R::Normalization},
      {"model.layers.0.mlp.up_proj.weight", {6, 4}, D::AdditiveTernary, S::Language, R::MlpProjection},
      {"model.layers.0.linear_attn.A_log", {3}, D::PreserveSource, S::Language, R::DeltaNetState},
      {"mtp.fc.weight", {4, 8}, D::AdditiveTernary, S::MtpDrafter, R::MtpFusionProjection},
      {"mtp.norm.weight", {70000}, D::PreserveSource, S::MtpDrafter, R::Normalization},  // several chunks
      {"visual.blocks.0.attn.qkv.weight", {4, 4}, D::ExcludedFutureVision, S::DeferredVision,
       R::VisionAttentionProjection},
  };
}

// `salt` varies the tensor bytes (and so every digest); `proof_seed` the proof identity.
inline TinyWorkspace tiny_workspace(std::vector<TinyTensor> tensors = default_tiny_tensors(), std::uint8_t salt = 0,
                                    std::uint8_t proof_seed = 1) {
  std::sort(tensors.begin(), tensors.end(), [](const TinyTensor& a, const TinyTensor& b) { return a.name < b.name; });
  std::vector<Qwen35CoverageEntry> coverage;
  std::vector<SemanticTensor> semantic;
  MemoryPreservedSource source;
  Qwen36TensorWorkSummary totals;
  for (const TinyTensor& t : tensors) {
    const std::uint64_t c = coefficients_of(t.shape);
    coverage.push_back({t.name, Qwen35SourceDtype::Bfloat16, t.shape, c, t.scope, t.role, t.disposition});
    const Bytes bytes = tensor_bytes(t, salt);
    semantic.push_back(*SemanticTensor::from_digest(t.name, t.shape, bf16_digest(t, bytes)));
    switch (t.disposition) {
      case Qwen35CoverageDisposition::AdditiveTernary:
        ++totals.active_tensors;
        ++totals.additive_tensors;
        totals.active_coefficients += c;
        break;
      case Qwen35CoverageDisposition::PreserveSource:
        ++totals.active_tensors;
        ++totals.preserved_tensors;
        totals.active_coefficients += c;
        totals.preserved_coefficients += c;
        totals.preserved_payload_bytes += 2 * c;
        source.tensors[t.name] = {t.shape, bytes};
        break;
      case Qwen35CoverageDisposition::ExcludedFutureVision:
        ++totals.deferred_vision_tensors;
        break;
    }
  }
  Digest32 config{};
  config.fill(0x5c);
  Digest32 proof{};
  proof.fill(proof_seed);
  Digest32 policy{};
  policy.fill(0xa7);
  return TinyWorkspace{std::move(coverage),
                       *SemanticModelManifest::from_parts("tiny-qwen36", config, std::move(semantic)),
                       std::move(source),
                       totals,
                       ContentId(proof),
                       policy};
}

}  // namespace quarvel::testing
