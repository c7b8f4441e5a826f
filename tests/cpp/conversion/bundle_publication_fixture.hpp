// A PTQ bundle's publication over stand-in stages: two fixed packages from the streaming
// writer in place of the package stage, the tiny workspace reopened for the preserved
// companion, and the eight Hugging Face assets of a model directory. The publication tests
// and the publication driver (a process a kill loop can kill) share them.
#pragma once

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../nn/tiny_bundle.hpp"
#include "publish/bundle_publication/qwen36_bundle_publication.hpp"
#include "support/file_contents.hpp"

namespace quarvel::testing {

inline Qwen36BundleProfileInput profile_of(const std::vector<std::uint8_t>& bytes) {
  auto file = TinyBundle::open_read_bytes(bytes);
  auto reader = DravV2PackageReader::new_strict(std::move(*file));
  return {reader->package_id(), bytes.size(), reader->indexed_runtime_ledger()->resident_bytes};
}

inline ContentId id_of(std::uint8_t fill) {
  Digest32 d{};
  d.fill(fill);
  return ContentId(d);
}

// Writes two fixed packages and reopens the tiny workspace, as the real stages would.
class FakeStages final : public Qwen36BundleStages {
 public:
  FakeStages(std::string work_dir, const WorkspacePlan& plan, PreservedTensorSource& source, DravV2Codec codec)
      : work_dir_(std::move(work_dir)), plan_(plan), source_(&source) {
    const auto tiny = TinyBundle::make(2, 2, codec);
    compact = write_package_bytes(codec, tiny.compact_tensors);
    near_lossless = write_package_bytes(codec, tiny.near_lossless_tensors);
    result = {id_of(1), id_of(2), id_of(3), id_of(4), plan.model_id(), profile_of(compact), profile_of(near_lossless)};
  }

  Result<Qwen36BundleStageResult, std::string> reconcile_packages(const File& c, const File& n) override {
    ++calls;
    if (before) before();
    if (failure) return unexpected(*failure);
    if (!write_all(c, compact) || !write_all(n, near_lossless)) return unexpected(std::string("fake write failed"));
    return result;
  }
  Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> open_workspace() override {
    return Qwen36TensorWorkStore::open(work_dir_, plan_, *source_);
  }

  std::vector<std::uint8_t> compact, near_lossless;
  Qwen36BundleStageResult result;
  std::optional<std::string> failure;
  std::function<void()> before;
  int calls = 0;

 private:
  std::string work_dir_;
  WorkspacePlan plan_;
  PreservedTensorSource* source_;
};

// Writes `text` as the file `name` of the model directory `model`.
inline void put_model_file(const std::string& model, const std::string& name, std::string_view text) {
  std::ofstream(model + "/" + name, std::ios::binary) << text;
}

// The eight assets a bundle copies, small and valid, the configuration the pinned one.
inline void write_model_assets(const std::string& model) {
  put_model_file(model, "chat_template.jinja", "{{ messages }}\n");
  put_model_file(model, "config.json", pinned_config_text());
  put_model_file(model, "configuration.json", "{\"framework\": \"pytorch\"}");
  put_model_file(model, "generation_config.json", "{\"do_sample\": false}");
  put_model_file(model, "merges.txt", "#version: 0.2\na b\n");
  put_model_file(model, "tokenizer.json", "{\"version\": \"1.0\"}");
  put_model_file(model, "tokenizer_config.json", "{\"model_max_length\": 128}");
  put_model_file(model, "vocab.json", "{\"a\": 0, \"b\": 1}");
}

}  // namespace quarvel::testing
