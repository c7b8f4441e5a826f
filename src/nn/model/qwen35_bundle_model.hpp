// One profile of a published bundle turned into a runnable host model: the text runner over
// the package's ternary matrices and the exact preserved tensors, plus the MTP head, which
// is loaded and validated but never run here. The load re-proves everything the bundle
// admission proves and records the identities and exact byte ledgers of what it loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_reader.hpp"
#include "format/safetensors.hpp"
#include "nn/model/bundle_admission.hpp"
#include "nn/model/qwen35_mtp.hpp"
#include "nn/model/qwen35_text_runner.hpp"
#include "nn/model/qwen35_weights.hpp"
#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

// A single-threaded borrow flag. A use that finds the cell taken fails at once instead of
// waiting: in a correct load that never happens, and it stops a weight loader from
// re-entering the source while one of its reads is under way.
template <class T>
class UseCell {
 public:
  explicit UseCell(T value) : value_(std::move(value)) {}
  UseCell(UseCell&&) = delete;

  // One use; the cell is free again when the last use ends.
  class Use {
   public:
    Use(Use&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)), exclusive_(other.exclusive_) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (cell_ == nullptr) return;
      if (exclusive_) {
        cell_->users_ = 0;
      } else {
        --cell_->users_;
      }
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    friend class UseCell;
    Use(UseCell& cell, bool exclusive) : cell_(&cell), exclusive_(exclusive) {}
    UseCell* cell_;
    bool exclusive_;
  };

  // Nothing when anyone uses the cell.
  std::optional<Use> exclusive() {
    if (users_ != 0) return std::nullopt;
    users_ = -1;
    return Use(*this, true);
  }
  // Nothing when the cell is in exclusive use.
  std::optional<Use> shared() {
    if (users_ < 0) return std::nullopt;
    ++users_;
    return Use(*this, false);
  }
  bool in_use() const { return users_ != 0; }

 private:
  T value_;
  int users_ = 0;  // -1: one exclusive user; n > 0: n shared users
};

// The weight source of one bundle-profile load: packaged matrices become host linears over
// the package's planes, preserved tensors are widened from BF16 to f32.
class DravV2QwenSource final : public Qwen35HfTensorSource {
 public:
  DravV2QwenSource(DravV2PackageReader package, SafeTensorsReader preserved)
      : package_(std::move(package)), preserved_(std::move(preserved)) {}

  Result<std::vector<float>, NnError> tensor_f32_exact(std::string_view name,
                                                       std::span<const std::uint64_t> shape) override;
  Result<Projection, NnError> projection_exact(std::string_view name, std::uint64_t rows,
                                               std::uint64_t cols) override;
  Result<TokenEmbedding, NnError> token_embedding_exact(std::string_view name, std::uint64_t vocab,
                                                        std::uint64_t hidden) override;

  UseCell<DravV2PackageReader>& package() { return package_; }
  UseCell<SafeTensorsReader>& preserved() { return preserved_; }

 private:
  // The host linear of `name` with exactly rows × cols, under exclusive use of the package.
  Result<std::shared_ptr<const HostDravV2Linear>, NnError> matrix_exact(std::string_view name, std::uint64_t rows,
                                                                        std::uint64_t cols,
                                                                        std::string_view reentrant);

  UseCell<DravV2PackageReader> package_;
  UseCell<SafeTensorsReader> preserved_;
};

// The coverage of the schema by the source's package and preserved file, taken with shared
// use of both; neither may be in exclusive use.
Result<Qwen35BundleCoverage, NnError> validate_coverage(DravV2QwenSource& source, const TensorSchemaMap& schema);

struct Qwen35DravV2LanguageMtpModel {
  Qwen35TextRunner runner;
  Qwen35CheckpointConfig config;
  Qwen35BundleIdentity identity;
  std::string source_identity_status;  // copied from the manifest as declared; not verified
  std::uint64_t manifest_bytes = 0;
  std::uint64_t hf_asset_bytes = 0;
  std::uint64_t loaded_bundle_bytes = 0;
  std::uint64_t resident_bytes = 0;
  bool declared_official_payload_authenticated = false;  // the manifest's claim, unverified
  bool device_resident_drav = false;                     // the packed matrices live in host memory
  std::vector<std::uint8_t> tokenizer_json;
  std::vector<std::uint8_t> tokenizer_config_json;
  UnverifiedQwen35Mtp mtp;

  // `profile` is "compact-v1" or "near-lossless-v1" of a bundle of the shipped pin. The
  // backend goes to the runner; on failure it is released with everything else.
  static Result<Qwen35DravV2LanguageMtpModel, NnError> load_bundle_profile(std::string_view dir,
                                                                          std::string_view profile,
                                                                          std::unique_ptr<TernaryBackend> backend);
  // The same load against another pin; used with small geometries by the tests.
  static Result<Qwen35DravV2LanguageMtpModel, NnError> load_bundle_profile(std::string_view dir,
                                                                          std::string_view profile,
                                                                          std::unique_ptr<TernaryBackend> backend,
                                                                          const Qwen35Pin& pin);
};

}  // namespace quarvel
