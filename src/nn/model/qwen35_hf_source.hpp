// A Hugging Face checkpoint directory whose every byte is bound to one model identity.
//
// `Qwen35HfSource::open` validates config.json, encodes its canonical bytes, opens the shard
// set and lists every tensor. `verify_semantic_identity` checks the language tensors against
// the schema, counts the deferred MTP and vision tensors, and streams every byte of every
// tensor through a per-tensor content digest into a semantic model manifest.
//
// Every read from the verified source re-derives the digest of the bytes it returns and
// fails if they no longer match the manifest, so a checkpoint that changes on disk after
// verification can never feed a conversion. Reads are not cached; each one reads and
// hashes the whole tensor again.
//
// Verification reads every byte once, in file order, through one 64 KiB buffer on the calling
// thread; the hashing follows the reads on the thread pool, a batch of a few MiB at a time,
// so with two or more workers the pass runs at about the speed of the reads (on one worker,
// at one core's BLAKE3 speed on top of them). The digests do not depend on which.
//
// Tensor content digest: BLAKE3 derive-key under the semantic tensor content context over
// "QVQ35HF\0", the frame version 1, the dtype tag (BF16 0, F16 1, F32 2) and then the stored
// bytes in file order. Name and shape are paired with the digest by the SemanticTensor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "format/identity.hpp"
#include "nn/model/hf_shard_set.hpp"
#include "nn/model/qwen35_tensor_schema.hpp"
#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/checked.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::string_view kQwen35HfSourceTag{"QVQ35HF\0", 8};
inline constexpr std::uint8_t kQwen35HfFrameVersion = 1;
inline constexpr std::string_view kQwen35SourceArchitecture = "qwen3_5::content_bound_language_with_deferred_mtp_vision_v1";
// Identity verification streams every tensor in chunks of this size through one buffer.
inline constexpr std::size_t kQwen35IdentityChunk = 65'536;
// config.json is read whole up to this size; the validator then applies its own 1 MiB limit.
inline constexpr std::uint64_t kQwen35ConfigFileLimit = 16'777'216;

struct Qwen35HfTensorMetadata {
  std::string name;
  std::string dtype;  // exactly as the shard header gives it
  std::vector<std::uint64_t> shape;
  friend bool operator==(const Qwen35HfTensorMetadata&, const Qwen35HfTensorMetadata&) = default;
};

struct Qwen35HfSourceIdentity {
  SemanticModelManifest manifest;
  std::uint64_t payload_bytes = 0;  // stored bytes of every tensor of the checkpoint
};

// A failed verified byte visit: the source's own error, or the sink's error unchanged.
template <class E>
using Qwen35SourceVisitError = std::variant<NnError, E>;
// A streamed tensor visit whose visitor fails with a system I/O error: the visitor's failure
// unchanged, or the source's own.
using Qwen35TensorStreamError = Qwen35SourceVisitError<IoError>;

// The dtype tag of the digest frame; other dtypes have none and cannot be identified.
Result<std::uint8_t, NnError> semantic_source_dtype_tag(std::string_view name, std::string_view dtype);
// Feeds the frame that leads every tensor's stored bytes: tag, version, dtype tag.
void update_tensor_frame(Blake3Hasher& hasher, std::uint8_t dtype_tag);

// The manifest's entry of exactly this name (search by halving over name bytes), or
// Backend "verified Qwen3.5 manifest omits source tensor `{}`".
Result<const SemanticTensor*, NnError> find_semantic_tensor(const SemanticModelManifest& manifest,
                                                            std::string_view name);
// The entry of exactly this name, or MissingTensor whose text is the name.
Result<const Qwen35HfTensorMetadata*, NnError> find_metadata(std::span<const Qwen35HfTensorMetadata> metadata,
                                                             std::string_view name);

// The checkpoint's records checked against the language schema, in name order: schema
// tensors by dtype and shape, MTP and vision tensors counted, anything else refused, then
// the first schema tensor the checkpoint lacks.
Result<Qwen35HfLanguageReceipt, NnError> qwen35_language_preflight(const TensorSchemaMap& schema,
                                                                   const HfShardSet& shards);

// A shard-set read failure as the source reports it. A Visitor failure carries the
// callback's own error: returned as it is when E is NnError; any other E is the caller's
// to unwrap before it gets here.
template <class E>
NnError map_hf_error(HfShardReadError<E> error);

class Qwen35ContentVerifiedHfSource;

class Qwen35HfSource {
 public:
  static Result<Qwen35HfSource, NnError> open(std::string_view dir);

  // Consumes the source; on failure its shard files are closed with it.
  Result<Qwen35ContentVerifiedHfSource, NnError> verify_semantic_identity() &&;

  const Qwen35CheckpointConfig& config() const { return config_; }
  std::span<const std::uint8_t> canonical_config() const { return canonical_config_; }
  // One entry per tensor, ascending by name bytes (the shard set's record order).
  std::span<const Qwen35HfTensorMetadata> metadata() const { return metadata_; }
  const HfShardSet& shards() const { return shards_; }

  Qwen35HfSource(Qwen35HfSource&&) noexcept = default;
  Qwen35HfSource& operator=(Qwen35HfSource&&) noexcept = default;

 private:
  friend class Qwen35ContentVerifiedHfSource;
  Qwen35HfSource(Qwen35CheckpointConfig config, std::vector<std::uint8_t> canonical_config,
                 std::vector<Qwen35HfTensorMetadata> metadata, HfShardSet shards)
      : config_(std::move(config)),
        canonical_config_(std::move(canonical_config)),
        metadata_(std::move(metadata)),
        shards_(std::move(shards)) {}

  Qwen35CheckpointConfig config_;
  std::vector<std::uint8_t> canonical_config_;
  std::vector<Qwen35HfTensorMetadata> metadata_;
  HfShardSet shards_;
};

// The verified checkpoint. Immutable but for the shards' exclusive-use flags; it keeps every
// shard file open until it is dropped. Used from one thread at a time: a read started from
// inside a sink on the same shard fails at once with the reentrant-read error.
class Qwen35ContentVerifiedHfSource {
 public:
  const Qwen35HfSource& source() const { return source_; }
  const Qwen35HfSourceIdentity& identity() const { return identity_; }
  const Qwen35HfLanguageReceipt& language_receipt() const { return language_receipt_; }

  // The tensor with its own shape, widened exactly to f32 and verified.
  Result<std::vector<float>, NnError> tensor_f32(std::string_view name);
  // The tensor, which must have exactly `expected_shape` (checked before any payload byte is
  // read), as f32 in row-major order; never a partial value.
  Result<std::vector<float>, NnError> tensor_f32_exact(std::string_view name,
                                                       std::span<const std::uint64_t> expected_shape);

  // A digest already fed with the tensor's frame, for callers that stream the stored bytes
  // themselves; it reads nothing and does not consult the manifest.
  Result<SemanticTensorHasher, NnError> source_tensor_semantic_hasher(std::string_view name) const;

  // The tensor's stored bytes to `sink(std::span<const std::uint8_t>) -> Result<void, E>` in
  // chunks of at most `chunk_size` bytes, then the digest comparison. The sink has received
  // every byte before a mismatch can be reported: whatever it received is unverified until
  // this returns success, so a consumer stages what it streams and publishes it only then.
  template <class E, class Sink>
  Result<void, Qwen35SourceVisitError<E>> try_visit_tensor_bytes(std::string_view name, std::size_t chunk_size,
                                                                 Sink&& sink);

 private:
  friend class Qwen35HfSource;
  Qwen35ContentVerifiedHfSource(Qwen35HfSource source, Qwen35HfSourceIdentity identity,
                                Qwen35HfLanguageReceipt receipt)
      : source_(std::move(source)), identity_(std::move(identity)), language_receipt_(receipt) {}

  Qwen35HfSource source_;
  Qwen35HfSourceIdentity identity_;
  Qwen35HfLanguageReceipt language_receipt_;
};

// ---- implementation of the templates ----

namespace qwen35_hf_source_detail {

// map_hf_error for every kind but Visitor.
NnError render_read_failure(typename HfShardReadError<NnError>::Kind kind, const std::string& name,
                            const std::string& shard_path, std::size_t shard_index,
                            std::span<const std::uint64_t> record_shape, std::span<const std::uint64_t> expected_shape,
                            const SafeTensorsError* read);
NnError stream_overflow();
// Finalises a streamed digest and compares it with the manifest's entry.
Result<void, NnError> finish_streamed(SemanticTensorHasher hasher, const SemanticTensor& expected);

}  // namespace qwen35_hf_source_detail

template <class E>
NnError map_hf_error(HfShardReadError<E> error) {
  using Kind = typename HfShardReadError<E>::Kind;
  if constexpr (std::is_same_v<E, NnError>) {
    if (error.kind == Kind::Visitor) return std::move(*error.visitor);
  }
  return qwen35_hf_source_detail::render_read_failure(
      static_cast<typename HfShardReadError<NnError>::Kind>(error.kind), error.name, error.shard_path,
      error.shard_index, error.record_shape, error.expected_shape, error.read ? &*error.read : nullptr);
}

template <class E, class Sink>
Result<void, Qwen35SourceVisitError<E>> Qwen35ContentVerifiedHfSource::try_visit_tensor_bytes(
    std::string_view name, std::size_t chunk_size, Sink&& sink) {
  using Error = Qwen35SourceVisitError<E>;
  const auto own = [](NnError e) { return unexpected(Error(std::in_place_index<0>, std::move(e))); };
  auto expected = find_semantic_tensor(identity_.manifest, name);
  if (!expected) return own(std::move(expected).error());
  auto hasher = source_tensor_semantic_hasher(name);
  if (!hasher) return own(std::move(hasher).error());

  std::uint64_t streamed = 0;
  auto visited = source_.shards_.template try_visit_tensor_bytes<Error>(
      name, chunk_size, [&](std::span<const std::uint8_t> chunk) -> Result<void, Error> {
        if (!checked_add_into(streamed, chunk.size())) {
          return own(qwen35_hf_source_detail::stream_overflow());
        }
        hasher->hasher.update(chunk);
        if (auto r = sink(chunk); !r) return unexpected(Error(std::in_place_index<1>, std::move(r).error()));
        return {};
      });
  if (!visited) {
    auto& failure = visited.error();
    if (failure.kind == HfShardReadError<Error>::Kind::Visitor) return unexpected(std::move(*failure.visitor));
    return own(map_hf_error(std::move(failure)));
  }
  if (auto r = qwen35_hf_source_detail::finish_streamed(std::move(*hasher), **expected); !r) {
    return own(std::move(r).error());
  }
  return {};
}

}  // namespace quarvel
