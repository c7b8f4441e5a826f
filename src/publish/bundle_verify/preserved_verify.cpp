/*
 * Checks one safetensors file on disk against the package id, tensor count and byte sizes that the
 * caller expects, and returns the measured values or the first failure. The path is inspected
 * first, then the file is opened once and read strictly front to back: length prefix, JSON header,
 * payload. The file position is the state these reads share, so their order is fixed. The header
 * must pass in full before payload bytes are read, and the hasher takes prefix, header and payload
 * in file order, so the identity covers the file as it was read.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "publish/bundle_verify/preserved_verify.hpp"
#include "format/identity.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace quarvel {
namespace {

using E = BundleVerifyError;
using K = E::Kind;

constexpr std::size_t kPayloadChunk = 65536;

// Exactly out.size() bytes from the file position; a file that ends first is UnexpectedEof.
Result<void, IoError> read_exact(const File& file, std::span<std::uint8_t> out) {
  QV_ASSIGN_OR_RETURN(const std::size_t got, read_up_to(file, out));
  if (got != out.size()) return unexpected(IoError::unexpected_eof());
  return {};
}

// A null pointer means the header has no such key, and fails like a wrong value. The size test
// leaves no room for a second key: {"format": "pt", "x": "y"} is refused.
bool metadata_is_canonical(const json::Value* metadata) {
  if (metadata == nullptr || !metadata->is_object() || metadata->as_object()->size() != 1) return false;
  const json::Value* format = metadata->as_object()->find("format");
  return format != nullptr && format->is_string() && *format->as_string() == "pt";
}

// One tensor descriptor against the running end of the payload; returns its end offset.
Result<std::uint64_t, BundleVerifyError> check_descriptor(const json::Value& value, std::uint64_t running_end) {
  const json::Object* fields = value.as_object();
  // Exactly three fields, and the three lookups below use distinct names, so a descriptor with an
  // unknown field cannot pass.
  if (fields == nullptr || fields->size() != 3) return unexpected(E::of(K::DescriptorFields));
  const json::Value* dtype = fields->find("dtype");
  if (dtype == nullptr || !dtype->is_string() || *dtype->as_string() != "BF16") {
    return unexpected(E::of(K::DtypeOrShape));
  }
  const json::Value* shape = fields->find("shape");
  if (shape == nullptr || !shape->is_array()) return unexpected(E::of(K::Shape));
  // The product starts at 1 and grows by each extent: [2, 3] gives 6. An extent of 0 is accepted
  // and makes the tensor empty, so its start and end offsets must then be equal.
  std::uint64_t elements = 1;  // a shape of [] is one scalar
  for (const json::Value& dim : *shape->as_array()) {
    const std::uint64_t* extent = dim.as_u64();
    if (extent == nullptr) return unexpected(E::of(K::Dimension));
    if (!checked_mul_into(elements, *extent)) return unexpected(E::of(K::ShapeOverflow));
  }
  const json::Value* offsets = fields->find("data_offsets");
  if (offsets == nullptr || !offsets->is_array() || offsets->as_array()->size() != 2) {
    return unexpected(E::of(K::Offsets));
  }
  const std::uint64_t* start = (*offsets->as_array())[0].as_u64();
  if (start == nullptr) return unexpected(E::of(K::StartOffset));
  const std::uint64_t* end = (*offsets->as_array())[1].as_u64();
  // Refusing end < start here keeps the unsigned subtraction below from wrapping.
  if (end == nullptr || *end < *start) return unexpected(E::of(K::EndOffset));
  // Starting exactly where the previous tensor ended rules out both gaps and overlaps; the first
  // tensor must start at 0.
  if (*start != running_end) return unexpected(E::of(K::NotContiguous));
  const auto bytes = checked_mul<std::int64_t>(elements, 2);
  if (!bytes) return unexpected(E::of(K::ByteLengthOverflow));
  // With running_end 100 and shape [2, 3], the 6 elements take 12 bytes, so only the offsets [100,
  // 112] pass and 112 is returned.
  if (*end - *start != static_cast<std::uint64_t>(*bytes)) return unexpected(E::of(K::RangeMismatch));
  return *end;
}

}  // namespace

Result<VerifiedPreservedFile, BundleVerifyError> verify_preserved_safetensors_file(
    std::string_view path, std::string_view expected_package_id, std::uint64_t expected_tensor_count,
    std::uint64_t expected_payload_bytes, std::uint64_t expected_total_bytes) {
  if (path.empty() || expected_package_id.empty()) return unexpected(E::of(K::PreservedArgumentsEmpty));
  const auto inspected = lstat_identity(path);
  if (!inspected) return unexpected(E::io_failure(K::InspectPreserved, inspected.error()));
  // The inspection does not follow links, so a symbolic link at the path is refused here even when
  // its target is a regular file.
  if (!inspected->is_regular()) return unexpected(E::of(K::PreservedNotRegular));
  if (inspected->size != expected_total_bytes) return unexpected(E::of(K::PreservedLength));
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(E::io_failure(K::OpenPreserved, file.error()));

  std::array<std::uint8_t, 8> prefix{};
  if (auto r = read_exact(*file, prefix); !r) return unexpected(E::io_failure(K::ReadHeaderLength, r.error()));
  const std::uint64_t n = load_le<std::uint64_t>(prefix.data());
  // Must come before the subtraction in the next check, which would wrap if the payload were
  // larger than the total.
  if (expected_payload_bytes > expected_total_bytes) return unexpected(E::of(K::PayloadExceedsTotal));
  // The length prefix is bounded by the manifest and by a fixed cap before anything is allocated.
  const auto framed = checked_add(n, 8);
  // With a total of 1000 and a payload of 800, prefix and header must fill 200 bytes, so only n =
  // 192 passes. Zero is a multiple of 8 and needs its own test.
  if (!framed || *framed != expected_total_bytes - expected_payload_bytes || n % 8 != 0 || n < 1 ||
      n > kPreservedHeaderLimit) {
    return unexpected(E::of(K::HeaderLedger));
  }
  std::vector<std::uint8_t> header;
  if (!try_resize(header, static_cast<std::size_t>(n))) return unexpected(E::of(K::AllocateHeader));
  if (auto r = read_exact(*file, header); !r) return unexpected(E::io_failure(K::ReadHeader, r.error()));

  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  if (!parsed) return unexpected(E::with_text(K::ParseHeader, parsed.error().message()));
  const json::Object* top = parsed->as_object();
  if (top == nullptr) return unexpected(E::of(K::HeaderNotObject));
  if (!metadata_is_canonical(top->find("__metadata__"))) return unexpected(E::of(K::Metadata));

  // Tensors tile the payload in ascending byte order of their names, not in file order.
  std::vector<const json::Member*> tensors;
  tensors.reserve(top->size());
  for (const json::Member& m : *top) {
    // These point into the parsed document, which must outlive the descriptor loop.
    if (m.key != "__metadata__") tensors.push_back(&m);
  }
  // Names compare as text, not as numbers: "layer.10" sorts before "layer.2" and must own the
  // earlier bytes.
  std::sort(tensors.begin(), tensors.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::uint64_t running_end = 0;
  std::uint64_t count = 0;
  for (const json::Member* m : tensors) {
    QV_ASSIGN_OR_RETURN(running_end, check_descriptor(m->value, running_end));
    if (!checked_add_into(count, 1)) return unexpected(E::of(K::CountOverflow));
  }
  // Contiguity alone does not show where the tiling stops; this refuses payload bytes after the
  // last tensor that no descriptor covers.
  if (running_end != expected_payload_bytes || count != expected_tensor_count) {
    return unexpected(E::of(K::TensorLedger));
  }

  PackageHasher hasher;
  // Both were already consumed from the file, so they are hashed from memory; the next read starts
  // at the payload.
  hasher.update(prefix).update(header);
  // The payload streams through one fixed buffer; it is never held whole.
  std::array<std::uint8_t, kPayloadChunk> chunk;
  std::uint64_t payload = 0;
  while (true) {
    auto got = read_up_to(*file, chunk);
    if (!got) return unexpected(E::io_failure(K::ReadPayload, got.error()));
    if (*got == 0) break;
    if (!checked_add_into(payload, *got)) return unexpected(E::of(K::PayloadLengthOverflow));
    // Only the bytes just read count; the rest of the buffer may still hold the previous chunk.
    hasher.update(std::span(chunk).first(*got));
  }
  std::string identity = hasher.finalize().to_string();
  // A file that grew, shrank or changed while it was read fails here.
  if (payload != expected_payload_bytes || identity != expected_package_id) {
    return unexpected(E::of(K::PayloadIdentity));
  }
  // The total needs no second count: the payload read equals its expected size, and 8 + n was
  // checked to be the remainder.
  return VerifiedPreservedFile{std::move(identity), count, payload, expected_total_bytes};
}

}  // namespace quarvel
