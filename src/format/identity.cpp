/*
 * Gives packages, tensors and models identities that depend only on their bytes, using BLAKE3 with
 * a separate context for each purpose. A manifest holds an architecture, a config digest and
 * tensors in name order; its canonical encoding is what the model id hashes. Encoding goes through
 * Writer, decoding through Cursor, and the two must agree field by field. Decoding accepts only
 * input that encodes back to the same bytes, so one manifest cannot have two accepted encodings.
 */
#include "format/identity.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// Unsigned bytewise order; a proper prefix sorts first.
bool name_less(const std::string& a, const std::string& b) {
  // This order is part of the encoding: changing it would rearrange tensors in canonical_bytes and
  // so change model ids. The result for n == 0 is set by hand, so memcmp is not called for an
  // empty prefix.
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// For broken internal assumptions, not bad input: input errors are returned as ArtifactError
// before an encoding starts.
[[noreturn]] void invariant_broken(const char* what) {
  std::fprintf(stderr, "quarvel: %s\n", what);
  std::abort();
}

// Writes little-endian fields into a buffer sized up front.
class Writer {
 public:
  // The length must be the exact total, because the writes index out_ without checking and take()
  // compares the count only at the end.
  explicit Writer(std::size_t len) : out_(len) {}
  // Takes 64 bits so that a size is tested before it is narrowed; a silently cut length would make
  // the encoding ambiguous.
  void u32(std::uint64_t v) {
    if (v >= kU32Limit) invariant_broken("semantic manifest length passed u32 after validation");
    le(v, 4);
  }
  void u64(std::uint64_t v) { le(v, 8); }
  void u8(std::uint8_t v) { out_[pos_++] = v; }
  void bytes(const void* p, std::size_t n) {
    // An empty range may come with a null pointer, which memcpy must not be given.
    if (n) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  std::vector<std::uint8_t> take() && {
    if (pos_ != out_.size()) invariant_broken("semantic manifest length miscounted");
    return std::move(out_);
  }

 private:
  void le(std::uint64_t v, int n) {
    // Shifting makes the result independent of the host's byte order: 0x0102 in 4 bytes is 02 01
    // 00 00.
    for (int i = 0; i < n; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::vector<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

std::string u64_list_debug(std::span<const std::uint64_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}


}  // namespace

Digest32 domain_hash(std::string_view context, std::span<const std::uint8_t> bytes) {
  // In key derivation mode the context separates the uses: the same bytes hashed as a package and
  // as a config give unrelated digests.
  return blake3_derive_key(context, bytes);
}

std::string byte_list_debug(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // to_string widens the byte to an int, so it prints as a number: bytes 1 and 255 give "[1,
    // 255]".
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// --- PackageId -------------------------------------------------------------------------

PackageId PackageId::from_package_bytes(std::span<const std::uint8_t> bytes) {
  return PackageId(domain_hash(contexts::kPackageId, bytes));
}

std::string PackageId::to_string() const { return "qvp1_" + hex_lower(bytes_.data(), bytes_.size()); }

// Must use the same context as from_package_bytes, so that hashing a package in pieces gives the
// id of hashing it whole.
PackageHasher::PackageHasher() : hasher_(Blake3Hasher::derive_key(contexts::kPackageId)) {}

PackageHasher& PackageHasher::update(std::span<const std::uint8_t> bytes) {
  hasher_.update(bytes);
  return *this;
}

PackageHasher& PackageHasher::update_parallel(std::span<const std::uint8_t> bytes) {
  hasher_.update_parallel(bytes);
  return *this;
}

PackageId PackageHasher::finalize() const { return PackageId(hasher_.finalize()); }

// --- SemanticTensor ----------------------------------------------------------------------

Result<SemanticTensor, ArtifactError> SemanticTensor::from_digest(std::string name, std::vector<std::uint64_t> shape,
                                                                  const Digest32& content_digest) {
  // The checks run in this order, so a tensor with several defects reports the first. The limits
  // on rank and name length keep both within the u32 fields that canonical_bytes writes.
  if (name.empty()) return unexpected(ArtifactError::empty_tensor_name());
  if (shape.empty()) return unexpected(ArtifactError::empty_tensor_shape(std::move(name)));
  if (shape.size() >= kU32Limit) return unexpected(ArtifactError::count_overflow());
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 0) return unexpected(ArtifactError::zero_tensor_dimension(std::move(name), i));
  if (name.size() >= kU32Limit) return unexpected(ArtifactError::count_overflow());
  return SemanticTensor(std::move(name), std::move(shape), content_digest);
}

std::string SemanticTensor::debug() const {
  return "SemanticTensor { name: " + debug_quote(name_) + ", shape: " + u64_list_debug(shape_) +
         ", content_digest: " + byte_list_debug(content_digest_) + " }";
}

Blake3Hasher semantic_content_hasher() { return Blake3Hasher::derive_key(contexts::kSemanticTensorContent); }

Result<SemanticTensor, ArtifactError> SemanticTensorHasher::finalize() && {
  // Moves name and shape out, hence the call on an rvalue only; from_digest checks them here.
  return SemanticTensor::from_digest(std::move(name), std::move(shape), hasher.finalize());
}

std::string ModelId::debug() const { return "ModelId(" + byte_list_debug(bytes) + ")"; }

// --- SemanticModelManifest -------------------------------------------------------------------

Result<SemanticModelManifest, ArtifactError> SemanticModelManifest::from_parts(std::string architecture,
                                                                               const Digest32& config_digest,
                                                                               std::vector<SemanticTensor> tensors) {
  if (architecture.empty()) return unexpected(ArtifactError::empty_architecture());
  if (architecture.size() >= kU32Limit || tensors.size() >= kU32Limit)
    return unexpected(ArtifactError::count_overflow());
  // Sorting makes the encoding and the model id independent of the order in which the caller lists
  // the tensors.
  std::stable_sort(tensors.begin(), tensors.end(),
                   [](const SemanticTensor& a, const SemanticTensor& b) { return name_less(a.name(), b.name()); });
  // After the sort equal names are neighbours, so comparing adjacent pairs finds every duplicate.
  for (std::size_t i = 1; i < tensors.size(); ++i)
    if (tensors[i - 1].name() == tensors[i].name())
      return unexpected(ArtifactError::duplicate_tensor_name(tensors[i].name()));
  return SemanticModelManifest(std::move(architecture), config_digest, std::move(tensors));
}

std::vector<std::uint8_t> SemanticModelManifest::canonical_bytes() const {
  // 45 is magic 4, version 1, architecture length 4, config digest 32 and tensor count 4; 40 is
  // name length 4, rank 4 and digest 32. Architecture "abc" with one tensor "w" of shape {2, 3}
  // takes 45 + 3 + 40 + 1 + 16 = 105 bytes. A change to the fields below must change these sums
  // too.
  std::size_t len = 45 + architecture_.size();
  for (const auto& t : tensors_) len += 40 + t.name().size() + 8 * t.shape().size();
  Writer w(len);
  w.bytes(kSemanticManifestMagic, 4);
  w.u8(kSemanticManifestVersion);
  w.u32(architecture_.size());
  w.bytes(architecture_.data(), architecture_.size());
  w.bytes(config_digest_.data(), 32);
  w.u32(tensors_.size());
  for (const auto& t : tensors_) {
    w.u32(t.name().size());
    w.bytes(t.name().data(), t.name().size());
    w.u32(t.shape().size());
    for (const std::uint64_t d : t.shape()) w.u64(d);
    w.bytes(t.content_digest().data(), 32);
  }
  return std::move(w).take();
}

Result<SemanticModelManifest, ArtifactError> SemanticModelManifest::from_canonical_bytes(
    std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  if (bytes.size() < 4) return unexpected(ArtifactError::truncated());
  QV_ASSIGN_OR_RETURN(const auto magic, c.bytes(4));
  if (std::memcmp(magic.data(), kSemanticManifestMagic, 4) != 0) return unexpected(ArtifactError::bad_magic());
  QV_ASSIGN_OR_RETURN(const std::uint8_t version, c.u8());
  if (version != kSemanticManifestVersion) return unexpected(ArtifactError::unsupported_version(version));
  QV_ASSIGN_OR_RETURN(std::string architecture, c.string());
  QV_ASSIGN_OR_RETURN(const Digest32 config_digest, c.digest());
  QV_ASSIGN_OR_RETURN(const std::uint32_t count, c.u32());
  // The smallest entry (empty name, rank 0) is 40 bytes: a hostile count cannot make us
  // reserve more entries than the input could hold.
  if (count > c.remaining() / 40) return unexpected(ArtifactError::truncated());
  std::vector<SemanticTensor> tensors;
  tensors.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    QV_ASSIGN_OR_RETURN(std::string name, c.string());
    QV_ASSIGN_OR_RETURN(const std::uint32_t rank, c.u32());
    // Checked before the vector is sized, so a forged rank cannot cause a large allocation. The
    // product is 64-bit and cannot wrap for a u32 rank.
    if (std::uint64_t{8} * rank > c.remaining()) return unexpected(ArtifactError::truncated());
    std::vector<std::uint64_t> shape(rank);
    for (auto& d : shape) {
      QV_ASSIGN_OR_RETURN(d, c.u64());
    }
    QV_ASSIGN_OR_RETURN(const Digest32 digest, c.digest());
    QV_ASSIGN_OR_RETURN(SemanticTensor t, SemanticTensor::from_digest(std::move(name), std::move(shape), digest));
    tensors.push_back(std::move(t));
  }
  // Bytes after the last tensor are refused, as they would give the same manifest a second
  // encoding.
  if (c.remaining() != 0) return unexpected(ArtifactError::non_canonical());
  if (architecture.empty()) return unexpected(ArtifactError::empty_architecture());
  // Order is tested, not repaired: going through from_parts would sort the tensors and hide a
  // wrong order. Equal names are tested first so that they get their own error.
  for (std::size_t i = 1; i < tensors.size(); ++i) {
    if (tensors[i - 1].name() == tensors[i].name())
      return unexpected(ArtifactError::duplicate_tensor_name(tensors[i].name()));
    if (name_less(tensors[i].name(), tensors[i - 1].name())) return unexpected(ArtifactError::non_canonical());
  }
  SemanticModelManifest m(std::move(architecture), config_digest, std::move(tensors));
  // Encodes the result again as a final check that the input was the canonical form, whatever the
  // checks above covered.
  const auto again = m.canonical_bytes();
  if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin()))
    return unexpected(ArtifactError::non_canonical());
  return m;
}

ModelId SemanticModelManifest::model_id() const {
  return ModelId{domain_hash(contexts::kModelId, canonical_bytes())};
}

bool SemanticModelManifest::matches_canonical_config(std::span<const std::uint8_t> config) const {
  // Compares digests of exact bytes, so a config with the same meaning but different spacing does
  // not match.
  return domain_hash(contexts::kModelConfig, config) == config_digest_;
}

std::string SemanticModelManifest::debug() const {
  std::string out = "SemanticModelManifest { architecture: " + debug_quote(architecture_) +
                    ", config_digest: " + byte_list_debug(config_digest_) + ", tensors: [";
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    if (i) out += ", ";
    out += tensors_[i].debug();
  }
  return out + "] }";
}

// --- Cursor ------------------------------------------------------------------------------------

Result<std::span<const std::uint8_t>, ArtifactError> Cursor::bytes(std::size_t n) {
  // A failed read leaves the position where it was. The other readers all go through this check.
  if (n > remaining()) return unexpected(ArtifactError::truncated());
  const auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint8_t, ArtifactError> Cursor::u8() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(1));
  return b[0];
}

Result<std::uint32_t, ArtifactError> Cursor::u32() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(4));
  return load_le<std::uint32_t>(b.data());
}

Result<std::uint64_t, ArtifactError> Cursor::u64() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(8));
  return load_le<std::uint64_t>(b.data());
}

Result<Digest32, ArtifactError> Cursor::digest() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(32));
  Digest32 d;
  std::copy(b.begin(), b.end(), d.begin());
  return d;
}

Result<std::string, ArtifactError> Cursor::string() {
  QV_ASSIGN_OR_RETURN(const std::uint32_t len, u32());
  // The length is compared with the remaining input before the string is built, so a forged length
  // allocates nothing. If this fails, the four length bytes have already been consumed.
  QV_ASSIGN_OR_RETURN(const auto b, bytes(len));
  if (!is_valid_utf8(b)) return unexpected(ArtifactError::invalid_utf8());
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace quarvel
