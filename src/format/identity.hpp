// The identities by which quarvel names its artifacts: package files by their bytes,
// tensors by their content, models by the canonical encoding of their semantic manifest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "format/artifact_error.hpp"
#include "platform/blake3.hpp"
#include "platform/result.hpp"

namespace quarvel {

using Digest32 = std::array<std::uint8_t, 32>;

// Whether every byte is zero: the "absent" digest, which no identity may be.
inline bool digest_is_zero(const Digest32& d) {
  for (const std::uint8_t b : d)
    if (b != 0) return false;
  return true;
}

// The BLAKE3 derive-key digest of `bytes` under `context`.
Digest32 domain_hash(std::string_view context, std::span<const std::uint8_t> bytes);

// "[1, 2, 255]": bytes as a list of decimal numbers, the debug form of a digest field.
std::string byte_list_debug(std::span<const std::uint8_t> bytes);

class PackageId {
 public:
  constexpr PackageId() = default;
  explicit constexpr PackageId(const Digest32& bytes) : bytes_(bytes) {}

  // The identity of a whole package already held in memory.
  static PackageId from_package_bytes(std::span<const std::uint8_t> bytes);

  const Digest32& bytes() const { return bytes_; }
  // "qvp1_" and the 32 bytes as 64 lowercase hex digits.
  std::string to_string() const;

  friend bool operator==(const PackageId&, const PackageId&) = default;
  friend auto operator<=>(const PackageId&, const PackageId&) = default;

 private:
  Digest32 bytes_{};
};

// Package identity computed while the file streams past, in any chunking.
class PackageHasher {
 public:
  PackageHasher();
  PackageHasher& update(std::span<const std::uint8_t> bytes);
  // The same digest; a large piece is hashed on the thread pool (Blake3Hasher::update_parallel).
  PackageHasher& update_parallel(std::span<const std::uint8_t> bytes);
  PackageId finalize() const;
  // As Blake3Hasher's: pieces of the file hashed apart, joined in order.
  std::uint64_t length() const { return hasher_.length(); }
  Blake3Piece piece(std::uint64_t offset) const { return hasher_.piece(offset); }
  bool append(const Blake3Piece& piece) { return hasher_.append(piece); }

 private:
  Blake3Hasher hasher_;
};

class SemanticTensor {
 public:
  // Checks, in order: empty name, empty shape, rank of 2^32 or more, the first zero
  // dimension, a name of 2^32 bytes or more.
  static Result<SemanticTensor, ArtifactError> from_digest(std::string name, std::vector<std::uint64_t> shape,
                                                           const Digest32& content_digest);

  const std::string& name() const { return name_; }
  std::span<const std::uint64_t> shape() const { return shape_; }
  const Digest32& content_digest() const { return content_digest_; }

  // SemanticTensor { name: "w", shape: [1, 3], content_digest: [..] }
  std::string debug() const;

  friend bool operator==(const SemanticTensor&, const SemanticTensor&) = default;

 private:
  SemanticTensor(std::string name, std::vector<std::uint64_t> shape, const Digest32& digest)
      : name_(std::move(name)), shape_(std::move(shape)), content_digest_(digest) {}

  std::string name_;
  std::vector<std::uint64_t> shape_;
  Digest32 content_digest_;
};

// The content digest of a checkpoint tensor. The caller assembles it from the name, the
// shape and `semantic_content_hasher()`, writes its own schema bytes and then the raw data.
struct SemanticTensorHasher {
  std::string name;
  std::vector<std::uint64_t> shape;
  Blake3Hasher hasher;

  Result<SemanticTensor, ArtifactError> finalize() &&;
};

// A fresh hasher under the semantic tensor content context, the one both the checkpoint
// and the package side of a tensor digest start from.
Blake3Hasher semantic_content_hasher();

struct ModelId {
  Digest32 bytes{};
  // ModelId([..])
  std::string debug() const;
  friend bool operator==(const ModelId&, const ModelId&) = default;
};

inline constexpr char kSemanticManifestMagic[4] = {'Q', 'V', 'S', 'M'};
inline constexpr std::uint8_t kSemanticManifestVersion = 1;

class SemanticModelManifest {
 public:
  // Checks the architecture (empty, then 2^32 bytes or more) and the tensor count, sorts
  // the tensors by name bytes (stable; a prefix sorts before its extensions) and rejects
  // the first pair of equal neighbours.
  static Result<SemanticModelManifest, ArtifactError> from_parts(std::string architecture, const Digest32& config_digest,
                                                                 std::vector<SemanticTensor> tensors);
  // The strict inverse of canonical_bytes: any other input fails.
  static Result<SemanticModelManifest, ArtifactError> from_canonical_bytes(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> canonical_bytes() const;
  ModelId model_id() const;
  // Whether the configuration digest of `config` is this manifest's.
  bool matches_canonical_config(std::span<const std::uint8_t> config) const;

  const std::string& architecture() const { return architecture_; }
  const Digest32& config_digest() const { return config_digest_; }
  std::span<const SemanticTensor> tensors() const { return tensors_; }

  // SemanticModelManifest { architecture: "..", config_digest: [..], tensors: [..] }
  std::string debug() const;

  friend bool operator==(const SemanticModelManifest&, const SemanticModelManifest&) = default;

 private:
  SemanticModelManifest(std::string architecture, const Digest32& config_digest, std::vector<SemanticTensor> tensors)
      : architecture_(std::move(architecture)), config_digest_(config_digest), tensors_(std::move(tensors)) {}

  std::string architecture_;
  Digest32 config_digest_;
  std::vector<SemanticTensor> tensors_;
};

// A bounded little-endian reader over borrowed bytes; every read fails with Truncated
// rather than run past the end.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  Result<std::uint8_t, ArtifactError> u8();
  Result<std::uint32_t, ArtifactError> u32();
  Result<std::uint64_t, ArtifactError> u64();
  Result<std::span<const std::uint8_t>, ArtifactError> bytes(std::size_t n);
  Result<Digest32, ArtifactError> digest();
  // A u32 length, then that many bytes of UTF-8.
  Result<std::string, ArtifactError> string();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace quarvel

// A PackageId formats as its printed form, so messages can embed it with {}.
template <>
struct fmt::formatter<quarvel::PackageId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quarvel::PackageId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
