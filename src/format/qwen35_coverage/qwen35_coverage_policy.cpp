// The canonical policy encoding of a coverage manifest, its digest and its strict reader.
#include <algorithm>

#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/utf8.hpp"
#include "format/qwen35_coverage/qwen35_coverage.hpp"

namespace quarvel {
namespace {

using E = Qwen35CoverageError;

// In bytes, not characters; it bounds the revision as well as the tensor names.
constexpr std::size_t kStringLimit = 128;
// Equals the size of `DecodedPolicyEntry::dims`, so a rank that passes this limit cannot index
// past that array.
constexpr std::uint32_t kRankLimit = 5;
constexpr std::uint8_t kBf16Tag = 1;

// The stored code is the enumerator's position plus 1: `Language` gives 1, `DeferredVision` gives
// 3, and 0 is never written. Reordering the enumerators therefore changes the encoding and the
// policy digest.
template <class Enum>
std::uint8_t code_of(Enum value) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(value) + 1);
}

void append_string(std::vector<std::uint8_t>& out, std::string_view text) {
  append_le(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// Moves the offset only once the range is known to fit, so it never passes the end and `remaining`
// cannot wrap. With 10 bytes, offset 8 and n = 4, the end would be 12: the read fails and the
// offset stays 8.
Result<std::span<const std::uint8_t>, Qwen35CoverageError> PolicyCursor::bytes(std::size_t n) {
  const auto end = checked_add<std::size_t>(offset_, n);
  if (!end) return unexpected(E::malformed("length overflow"));
  if (*end > bytes_.size()) return unexpected(E::malformed("truncated"));
  const auto out = bytes_.subspan(offset_, n);
  offset_ = *end;
  return out;
}

Result<std::uint8_t, Qwen35CoverageError> PolicyCursor::u8() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(1));
  return b[0];
}

Result<std::uint32_t, Qwen35CoverageError> PolicyCursor::u32() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(4));
  return load_le<std::uint32_t>(b.data());
}

Result<std::uint64_t, Qwen35CoverageError> PolicyCursor::u64() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(8));
  return load_le<std::uint64_t>(b.data());
}

// The length is checked before the text is read, so a wild length is reported under `label`, not
// as a truncation. A failure after the length leaves the cursor behind those four bytes.
Result<std::string_view, Qwen35CoverageError> PolicyCursor::string(std::string_view label) {
  QV_ASSIGN_OR_RETURN(const std::uint32_t length, u32());
  if (length == 0 || length > kStringLimit) return unexpected(E::malformed(label));
  QV_ASSIGN_OR_RETURN(const auto text, bytes(length));
  if (!is_valid_utf8(text)) return unexpected(E::malformed(label));
  return std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
}

// The entries are sorted with unique names, so one manifest has exactly one encoding. An entry
// with a 10-byte name and rank 2 takes 4 + 10 + 1 + 4 + 16 + 8 + 3 = 46 bytes.
std::vector<std::uint8_t> Qwen35CoverageManifest::canonical_policy_bytes() const {
  std::vector<std::uint8_t> out(kQwen36CoveragePolicyMagic.begin(), kQwen36CoveragePolicyMagic.end());
  out.push_back(kQwen36CoveragePolicyVersion);
  append_string(out, kQwen36PinnedRevision);
  append_le(out, static_cast<std::uint32_t>(entries_.size()));
  for (const Qwen35CoverageEntry& entry : entries_) {
    append_string(out, entry.name);
    out.push_back(kBf16Tag);
    append_le(out, static_cast<std::uint32_t>(entry.shape.size()));
    for (const std::uint64_t d : entry.shape) append_le(out, d);
    append_le(out, entry.coefficients);
    out.push_back(code_of(entry.scope));
    out.push_back(code_of(entry.role));
    out.push_back(code_of(entry.disposition));
  }
  return out;
}

// Encodes the whole policy anew on each call; the digest is not kept.
Digest32 Qwen35CoverageManifest::policy_digest() const {
  return domain_hash(contexts::kQwen36CoveragePolicy, canonical_policy_bytes());
}

Result<Qwen35CoverageManifest, Qwen35CoverageError> Qwen35CoverageManifest::from_canonical_policy_bytes(
    std::span<const std::uint8_t> bytes) {
  return from_canonical_policy_bytes(bytes, Qwen35CoverageContract::pinned());
}

Result<Qwen35CoverageManifest, Qwen35CoverageError> Qwen35CoverageManifest::from_canonical_policy_bytes(
    std::span<const std::uint8_t> bytes, const Qwen35CoverageContract& contract) {
  const std::size_t magic = kQwen36CoveragePolicyMagic.size();
  // Checked ahead of the cursor so that a short input and a wrong magic get separate errors; the
  // cursor's own read of these bytes then cannot fail.
  if (bytes.size() < magic) return unexpected(E::malformed("truncated"));
  if (!std::ranges::equal(bytes.first(magic), kQwen36CoveragePolicyMagic)) return unexpected(E::malformed("magic"));
  PolicyCursor cursor(bytes);
  (void)cursor.bytes(magic);
  QV_ASSIGN_OR_RETURN(const std::uint8_t version, cursor.u8());
  if (version != kQwen36CoveragePolicyVersion) return unexpected(E::unsupported_version(version));
  QV_ASSIGN_OR_RETURN(const std::string_view revision, cursor.string("revision"));
  if (revision != kQwen36PinnedRevision) return unexpected(E::revision_not_pinned(kQwen36PinnedRevision));
  QV_ASSIGN_OR_RETURN(const std::uint32_t count, cursor.u32());
  // Checked before the reserve, so the allocation is sized by the contract and not by a number
  // from the input.
  if (count != contract.tensor_count) return unexpected(E::malformed("tensor count"));

  std::vector<DecodedPolicyEntry> decoded;
  if (!try_reserve_exact(decoded, contract.tensor_count)) return unexpected(E::allocation());
  for (std::uint32_t i = 0; i < count; ++i) {
    DecodedPolicyEntry entry;
    QV_ASSIGN_OR_RETURN(entry.name, cursor.string("tensor name"));
    QV_ASSIGN_OR_RETURN(const std::uint8_t tag, cursor.u8());
    if (tag != kBf16Tag) return unexpected(E::malformed("dtype tag"));
    QV_ASSIGN_OR_RETURN(entry.rank, cursor.u32());
    if (entry.rank == 0 || entry.rank > kRankLimit) return unexpected(E::malformed("rank"));
    for (std::uint32_t d = 0; d < entry.rank; ++d) {
      QV_ASSIGN_OR_RETURN(entry.dims[d], cursor.u64());
    }
    QV_ASSIGN_OR_RETURN(entry.coefficients, cursor.u64());
    QV_ASSIGN_OR_RETURN(entry.scope_code, cursor.u8());
    QV_ASSIGN_OR_RETURN(entry.role_code, cursor.u8());
    QV_ASSIGN_OR_RETURN(entry.disposition_code, cursor.u8());
    decoded.push_back(entry);  // within the reserved capacity
  }
  // Bytes left after the last entry are an error of encoding, not of truncation.
  if (cursor.remaining() != 0) return unexpected(E::not_canonical());

  std::vector<Qwen35TensorMetadataRef> tensors;
  if (!try_reserve_exact(tensors, decoded.size())) return unexpected(E::allocation());
  // Each `shape()` points into `dims` of an element of `decoded`, so the loop must bind by
  // reference and `decoded` must stay unchanged until `from_metadata` returns.
  for (const DecodedPolicyEntry& entry : decoded) tensors.push_back({entry.name, "BF16", entry.shape()});
  // Only names, dtype and shapes go in; scope, role, disposition and coefficients are derived
  // again from the contract, which gives the stored ones something to be compared with.
  QV_ASSIGN_OR_RETURN(Qwen35CoverageManifest manifest, from_metadata(revision, tensors, contract));

  // `from_metadata` takes tensors in any order, but its entries come out sorted. Comparing by
  // index thus also rejects a policy stored out of order: names stored as b, a meet a, b and
  // differ at i = 0.
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const DecodedPolicyEntry& stored = decoded[i];
    const Qwen35CoverageEntry& entry = manifest.entries_[i];
    const bool same = stored.name == entry.name && std::ranges::equal(stored.shape(), entry.shape) &&
                      stored.coefficients == entry.coefficients && stored.scope_code == code_of(entry.scope) &&
                      stored.role_code == code_of(entry.role) &&
                      stored.disposition_code == code_of(entry.disposition);
    if (!same) return unexpected(E::not_canonical());
  }
  // Covers the whole input, header and length fields included, so a field the writer gains must
  // match even if the loop above does not compare it.
  if (!std::ranges::equal(manifest.canonical_policy_bytes(), bytes)) return unexpected(E::not_canonical());
  return manifest;
}

}  // namespace quarvel
