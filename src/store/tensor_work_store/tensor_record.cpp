/*
 * Turns a tensor's description into bytes in two layouts, the prefix of a record file and a
 * self-contained receipt, and parses the receipt back. validate_info and record_length are the
 * shared gate: building a spec, encoding a receipt and decoding one all pass through them, so a
 * stored length has to equal the one the description implies. Record bytes go through RecordSink,
 * which hashes and counts what it writes and gives up file, identity and length in finish. The
 * decoder checks size and checksum first, then the fields, and finally encodes the result again
 * and compares it with the input.
 */
#include "store/tensor_work_store/tensor_record.hpp"

#include <algorithm>
#include <cstring>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

// The closing zero is the eighth byte of the magic; it is written and compared like the rest.
constexpr std::uint8_t kReceiptMagic[8] = {'Q', 'D', 'T', 'W', 'R', 'E', 'F', 0};
// read_record_prefix compares against a literal 1, so the two must change together.
constexpr std::uint16_t kRecordVersion = 1;
constexpr std::uint8_t kReceiptVersion = 1;

// Receipt offsets: everything after the u8 version sits at an odd offset.
constexpr std::size_t kReceiptContentIdAt = 9;
// Each offset is the one before plus its field: 9 + 32 = 41, 41 + 8 = 49, 49 + 32 = 81. They must
// follow the order in which canonical_bytes appends the fields.
constexpr std::size_t kReceiptRecordLengthAt = 41;
constexpr std::size_t kReceiptPayloadDigestAt = 49;
constexpr std::size_t kReceiptInfoAt = 81;
// The size up to the name: 81, plus 96 for three identities, 8 for the payload length and 12 for
// the name length, rank, reserved field and metadata length.
constexpr std::size_t kReceiptFixedBytes = 197;
constexpr std::size_t kChecksumBytes = 32;
// Below this many bytes a receipt cannot hold its magic, version and checksum.
constexpr std::size_t kReceiptHeadBytes = 40;
// Below this many bytes it cannot hold the fixed description fields either.
constexpr std::size_t kReceiptFixedHeadBytes = 112;

// Covers everything before the checksum itself. The encoder passes its buffer before appending the
// checksum and the decoder passes the input less its last 32 bytes, so both hash the same range.
Digest32 receipt_checksum(std::span<const std::uint8_t> bytes) {
  return domain_hash(contexts::kTensorRecordReceipt, bytes);
}

void put_digest(std::vector<std::uint8_t>& out, const Digest32& d) { out.insert(out.end(), d.begin(), d.end()); }

// The fixed description fields shared by the record prefix and the receipt, in their order:
// payload length (record only, before the identities), identities, N, R, reserved, M.
void put_identities(std::vector<std::uint8_t>& out, const TensorRecordInfo& info) {
  put_digest(out, info.kind_id);
  put_digest(out, info.provenance_ids[0]);
  put_digest(out, info.provenance_ids[1]);
}
// The casts do not check, so callers must have established that the sizes fit: write_record_prefix
// does it with checked_cast, canonical_bytes with validate_info. The constant 0 is the reserved
// field, and both readers refuse any other value there.
void put_lengths(std::vector<std::uint8_t>& out, const TensorRecordInfo& info) {
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(info.name.size()));
  append_le<std::uint16_t>(out, static_cast<std::uint16_t>(info.shape.size()));
  append_le<std::uint16_t>(out, 0);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(info.schema_metadata.size()));
}

// A bounded read of receipt bytes: every field is checked to lie inside `bytes` first.
class ReceiptReader {
 public:
  ReceiptReader(std::span<const std::uint8_t> bytes, std::size_t& pos) : bytes_(bytes), pos_(pos) {}

  // The position moves only on success. With 100 bytes and a position of 96, asking for 8 fails
  // and leaves it at 96. The returned span points into the input, so anything kept must be copied.
  Result<std::span<const std::uint8_t>, TensorWorkError> take(std::uint64_t n) {
    const auto end = checked_add(pos_, n);
    if (!end) return unexpected(TensorWorkError::length_overflow());
    if (*end > bytes_.size()) return unexpected(TensorWorkError::invalid_receipt("truncated"));
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ = static_cast<std::size_t>(*end);
    return out;
  }
  template <class T>
  Result<T, TensorWorkError> le() {
    QV_ASSIGN_OR_RETURN(auto b, take(sizeof(T)));
    return load_le<T>(b.data());
  }
  Result<Digest32, TensorWorkError> digest() {
    // The 32 has to agree with the size of Digest32, because std::copy does not check its
    // destination.
    QV_ASSIGN_OR_RETURN(auto b, take(32));
    Digest32 d;
    std::copy(b.begin(), b.end(), d.begin());
    return d;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  // A reference to the caller's variable, which is how from_canonical_bytes learns where the
  // description ended.
  std::size_t& pos_;
};

// Does no bounds check: the caller must know that 32 bytes are present from `at` on.
Digest32 digest_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  Digest32 d;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), d.size(), d.begin());
  return d;
}

}  // namespace

// The payload length is only required to be nonzero; it is not compared with the product of the
// shape, since the element size is not known here.
Result<void, TensorWorkError> validate_info(const TensorRecordInfo& info) {
  // Names are text: a name that is not UTF-8 could be written but never read back.
  if (info.name.empty() || info.name.size() > kRecordNameLimit || !is_valid_utf8(info.name)) {
    return unexpected(TensorWorkError::invalid_record("name"));
  }
  if (info.shape.empty() || info.shape.size() > kRecordRankLimit) {
    return unexpected(TensorWorkError::invalid_record("shape rank"));
  }
  if (std::ranges::find(info.shape, 0u) != info.shape.end()) {
    return unexpected(TensorWorkError::invalid_record("zero shape dimension"));
  }
  if (info.schema_metadata.size() > kRecordMetadataLimit) {
    return unexpected(TensorWorkError::invalid_record("schema metadata"));
  }
  if (info.payload_length == 0) return unexpected(TensorWorkError::invalid_record("zero payload"));
  // put_lengths narrows these sizes without checking, so this must hold whatever the limits above
  // are set to.
  if (!checked_cast<std::uint32_t>(info.name.size()) || !checked_cast<std::uint16_t>(info.shape.size())) {
    return unexpected(TensorWorkError::length_overflow());
  }
  return {};
}

// A 4-byte name, two dimensions and 10 bytes of metadata add 4 + 16 + 10 = 30 to the fixed part.
// Every step is checked, so an oversized description gives an error and not a wrapped length.
Result<std::uint64_t, TensorWorkError> record_prefix_length(const TensorRecordInfo& info) {
  std::uint64_t n = kRecordFixedPrefixBytes;
  const auto dims = checked_mul(info.shape.size(), 8u);
  if (!dims || !checked_add_into(n, info.name.size()) || !checked_add_into(n, *dims) ||
      !checked_add_into(n, info.schema_metadata.size())) {
    return unexpected(TensorWorkError::length_overflow());
  }
  return n;
}

// The length of the whole file: prefix, payload and footer. verify_open_record uses the prefix
// length on its own as well, which is why the two are separate.
Result<std::uint64_t, TensorWorkError> record_length(const TensorRecordInfo& info) {
  QV_ASSIGN_OR_RETURN(std::uint64_t n, record_prefix_length(info));
  if (!checked_add_into(n, info.payload_length) || !checked_add_into(n, kRecordFooterBytes)) {
    return unexpected(TensorWorkError::length_overflow());
  }
  return n;
}

Result<TensorRecordSpec, TensorWorkError> TensorRecordSpec::create(const Digest32& kind_id, const Digest32& provenance0,
                                                                   const Digest32& provenance1, std::string name,
                                                                   std::vector<std::uint64_t> shape,
                                                                   std::vector<std::uint8_t> schema_metadata,
                                                                   std::uint64_t payload_length) {
  // The values go in by position and in another order than the parameters. The three digests share
  // one type, so swapping them would still compile.
  TensorRecordInfo info{std::move(name),  std::move(shape), std::move(schema_metadata), kind_id, {provenance0, provenance1},
                        payload_length};
  QV_TRY(validate_info(info));
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, quarvel::record_length(info));
  return TensorRecordSpec(std::move(info), length);
}

// The overflow check comes before the write, so a refused call leaves the file untouched. Hash and
// count are updated only after the write succeeds and therefore describe the same bytes.
Result<void, IoError> RecordSink::write_all(std::span<const std::uint8_t> bytes) {
  const auto total = checked_add(count_, bytes.size());
  if (!total) return unexpected(IoError::of_kind(IoErrorKind::Other, "tensor record length overflow"));
  QV_TRY(quarvel::write_all(file_, bytes));
  hasher_.update(bytes);
  count_ = *total;
  return {};
}

// Moves the file out, so the sink must not be used afterwards.
RecordSink::Finished RecordSink::finish() && {
  return Finished{std::move(file_), ContentId(hasher_.finalize()), count_};
}

// `record_length` is stored as given and not compared with the spec here; a wrong value makes
// read_record_prefix refuse the record. The fields start at 0 magic, 8 version, 10 reserved, 12
// record length, 20 payload length, 28 identities, 124 name length, 128 rank, 130 reserved, 132
// metadata length and 136 name.
Result<void, TensorWorkError> write_record_prefix(RecordSink& sink, const TensorRecordSpec& spec,
                                                  std::uint64_t record_length) {
  const TensorRecordInfo& info = spec.info();
  if (!checked_cast<std::uint32_t>(info.name.size()) || !checked_cast<std::uint16_t>(info.shape.size()) ||
      !checked_cast<std::uint32_t>(info.schema_metadata.size())) {
    return unexpected(TensorWorkError::length_overflow());
  }
  // The label tells which part of the prefix was being written when the sink failed.
  const auto group = [&sink](std::string_view action, std::span<const std::uint8_t> bytes) -> Result<void, TensorWorkError> {
    if (auto r = sink.write_all(bytes); !r) return unexpected(TensorWorkError::work_io(action, r.error()));
    return {};
  };
  std::vector<std::uint8_t> head;
  // Reserving the full size first turns a failed allocation into an error result, and the appends
  // below then fit without growing.
  QV_TRY_MAP(try_reserve_exact(head, kRecordFixedPrefixBytes + info.name.size()), TensorWorkError::from_alloc);
  head.insert(head.end(), std::begin(kRecordMagic), std::end(kRecordMagic));
  append_le<std::uint16_t>(head, kRecordVersion);
  append_le<std::uint16_t>(head, 0);
  append_le<std::uint64_t>(head, record_length);
  // In a record the payload length stands before the identities, in a receipt after them, so it is
  // kept out of the shared helpers.
  append_le<std::uint64_t>(head, info.payload_length);
  put_identities(head, info);
  put_lengths(head, info);
  head.insert(head.end(), info.name.begin(), info.name.end());
  QV_TRY(group("write tensor record header", head));

  std::vector<std::uint8_t> dims;
  QV_TRY_MAP(try_reserve_exact(dims, 8 * info.shape.size()), TensorWorkError::from_alloc);
  for (const std::uint64_t d : info.shape) append_le<std::uint64_t>(dims, d);
  QV_TRY(group("write tensor record shape", dims));
  return group("write tensor schema metadata", info.schema_metadata);
}

// With a 4-byte name, two dimensions and 10 bytes of metadata the body is 197 + 4 + 16 + 10 = 227
// bytes and the receipt 259.
Result<std::vector<std::uint8_t>, TensorWorkError> TensorRecordReceipt::canonical_bytes() const {
  QV_TRY(validate_info(info));
  // The qualification is needed because the member record_length hides the free function of that
  // name.
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, quarvel::record_length(info));
  if (length != record_length) return unexpected(TensorWorkError::receipt_mismatch());
  // Bounded by the validation: 197 + 65536 + 256 + 16 MiB.
  const std::size_t body = kReceiptFixedBytes + info.name.size() + 8 * info.shape.size() + info.schema_metadata.size();
  if (body > kReceiptLimit - kChecksumBytes) return unexpected(TensorWorkError::invalid_receipt("receipt too large"));
  std::vector<std::uint8_t> out;
  QV_TRY_MAP(try_reserve_exact(out, body + kChecksumBytes), TensorWorkError::from_alloc);
  out.insert(out.end(), std::begin(kReceiptMagic), std::end(kReceiptMagic));
  out.push_back(kReceiptVersion);
  put_digest(out, content_id.bytes());
  append_le<std::uint64_t>(out, record_length);
  put_digest(out, payload_digest);
  put_identities(out, info);
  append_le<std::uint64_t>(out, info.payload_length);
  put_lengths(out, info);
  out.insert(out.end(), info.name.begin(), info.name.end());
  for (const std::uint64_t d : info.shape) append_le<std::uint64_t>(out, d);
  out.insert(out.end(), info.schema_metadata.begin(), info.schema_metadata.end());
  // The checksum is computed as an argument, before put_digest extends `out`, so it does not cover
  // itself.
  put_digest(out, receipt_checksum(out));
  return out;
}

// Starts at `pos` and leaves it just after the metadata. After a failure `pos` may stand anywhere
// in between, and the caller should not go on from it.
Result<TensorRecordInfo, TensorWorkError> decode_info(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  ReceiptReader in(bytes, pos);
  TensorRecordInfo info;
  QV_ASSIGN_OR_RETURN(info.kind_id, in.digest());
  QV_ASSIGN_OR_RETURN(info.provenance_ids[0], in.digest());
  QV_ASSIGN_OR_RETURN(info.provenance_ids[1], in.digest());
  QV_ASSIGN_OR_RETURN(info.payload_length, in.le<std::uint64_t>());
  QV_ASSIGN_OR_RETURN(const std::uint32_t name_len, in.le<std::uint32_t>());
  QV_ASSIGN_OR_RETURN(const std::uint16_t rank, in.le<std::uint16_t>());
  QV_ASSIGN_OR_RETURN(const std::uint16_t reserved, in.le<std::uint16_t>());
  if (reserved != 0) return unexpected(TensorWorkError::invalid_receipt("reserved bits"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t metadata_len, in.le<std::uint32_t>());
  // Checked before the name, shape and metadata are allocated, so the reservation for the shape is
  // bounded by the rank limit.
  if (name_len == 0 || name_len > kRecordNameLimit) return unexpected(TensorWorkError::invalid_receipt("name length"));
  if (rank == 0 || rank > kRecordRankLimit) return unexpected(TensorWorkError::invalid_receipt("rank"));
  if (metadata_len > kRecordMetadataLimit) return unexpected(TensorWorkError::invalid_receipt("metadata length"));

  QV_ASSIGN_OR_RETURN(const auto name, in.take(name_len));
  if (!is_valid_utf8(name)) return unexpected(TensorWorkError::invalid_receipt("name UTF-8"));
  // The name is copied because the span from take only borrows the input, which the returned info
  // may outlive.
  QV_TRY_MAP(try_allocate([&] { info.name.assign(name.begin(), name.end()); }), TensorWorkError::from_alloc);
  QV_TRY_MAP(try_reserve_exact(info.shape, rank), TensorWorkError::from_alloc);
  for (std::uint16_t i = 0; i < rank; ++i) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t d, in.le<std::uint64_t>());
    info.shape.push_back(d);
  }
  QV_ASSIGN_OR_RETURN(const auto metadata, in.take(metadata_len));
  QV_TRY_MAP(try_allocate([&] { info.schema_metadata.assign(metadata.begin(), metadata.end()); }),
             TensorWorkError::from_alloc);
  return info;
}

Result<TensorRecordReceipt, TensorWorkError> TensorRecordReceipt::from_canonical_bytes(
    std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len > kReceiptLimit) return unexpected(TensorWorkError::invalid_receipt("receipt too large"));
  // At least 41 bytes remain after this, which leaves a body of 9 or more, so the magic and the
  // version at index 8 can be read.
  if (len <= kReceiptHeadBytes) return unexpected(TensorWorkError::invalid_receipt("truncated receipt"));
  const auto body = bytes.first(len - kChecksumBytes);
  // Comes before any field is interpreted, so a damaged receipt is reported as a checksum mismatch
  // and not as some odd field value.
  if (receipt_checksum(body) != digest_at(bytes, len - kChecksumBytes)) {
    return unexpected(TensorWorkError::invalid_receipt("checksum mismatch"));
  }
  if (!std::equal(std::begin(kReceiptMagic), std::end(kReceiptMagic), bytes.begin())) {
    return unexpected(TensorWorkError::invalid_receipt("magic"));
  }
  if (bytes[8] != kReceiptVersion) return unexpected(TensorWorkError::invalid_receipt("version"));
  // At least 113 bytes remain after this, so the body has 81 or more and the three fixed fields
  // read below, which end at 81, lie inside it.
  if (len <= kReceiptFixedHeadBytes) return unexpected(TensorWorkError::invalid_receipt("truncated"));

  TensorRecordReceipt receipt;
  receipt.content_id = ContentId(digest_at(bytes, kReceiptContentIdAt));
  receipt.record_length = load_le<std::uint64_t>(bytes.data() + kReceiptRecordLengthAt);
  receipt.payload_digest = digest_at(bytes, kReceiptPayloadDigestAt);
  std::size_t pos = kReceiptInfoAt;
  // Gets the body and not the whole input, so a length field cannot make the description run into
  // the checksum.
  QV_ASSIGN_OR_RETURN(receipt.info, decode_info(body, pos));
  if (pos != body.size()) return unexpected(TensorWorkError::invalid_receipt("trailing bytes"));
  QV_TRY(validate_info(receipt.info));
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, quarvel::record_length(receipt.info));
  if (length != receipt.record_length) return unexpected(TensorWorkError::receipt_mismatch());
  // Encoding the parsed receipt again and comparing keeps one byte form per receipt: whatever the
  // parser might tolerate, only bytes the encoder would produce are accepted.
  QV_ASSIGN_OR_RETURN(const auto again, receipt.canonical_bytes());
  if (!std::ranges::equal(again, bytes)) return unexpected(TensorWorkError::invalid_receipt("noncanonical receipt"));
  return receipt;
}

// Compares description and length only. The content id and payload digest play no part, since a
// spec is made without them. A length that cannot be computed counts as no match.
bool TensorRecordReceipt::matches_spec(const TensorRecordSpec& spec) const {
  if (!(info == spec.info())) return false;
  const auto length = quarvel::record_length(info);
  return length && *length == record_length;
}

// verify_open_record takes its payload hasher from here; a footer digest made under another
// context would not match.
Blake3Hasher tensor_payload_hasher() { return Blake3Hasher::derive_key(contexts::kTensorWorkPayload); }

}  // namespace quarvel
