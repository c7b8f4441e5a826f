// The tensor record receipt ("QDTWREF") and the verified read of the record file it stands
// for ("QDTWORK"). The input frames both: a u32 receipt length, the receipt, then the record
// file's bytes (none: the receipt alone). An accepted receipt re-encodes to itself and
// matches the declaration made of its fields; a record accepted through its path is the same
// outcome as the open-file check over a memory file, its identity, length and payload digest
// are those of the bytes, and a visit hands out exactly the payload in 64 KiB chunks.
#include <algorithm>
#include <string>
#include <vector>

#include "store/tensor_work_store/record_reader.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "format/contexts.hpp"
#include "format/identity.hpp"
#include "memory_file.hpp"
#include "platform/checked.hpp"
#include "scratch_dir.hpp"
#include "support/error_text.hpp"
#include "support/le_bytes.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// Record offsets (see tensor_record.hpp).
constexpr std::size_t kRecordLengthAt = 12;
// Follows the 8-byte record length: 12 + 8 = 20.
constexpr std::size_t kPayloadLengthAt = 20;
// Where N, R and M stand in a record; described_bytes reads them from here.
constexpr std::size_t kRecordLengthsAt = 124;
// Receipt offsets.
constexpr std::size_t kContentIdAt = 9;
// The offsets add up: the content id takes 32 bytes from 9, so the length is at 41 and the payload
// digest at 49. The description starts at 81 and its three 32-byte ids end at 177, where the
// payload length stands.
constexpr std::size_t kReceiptRecordLengthAt = 41;
constexpr std::size_t kPayloadDigestAt = 49;
constexpr std::size_t kReceiptPayloadLengthAt = 177;
constexpr std::size_t kReceiptLengthsAt = 185;
// 185 plus 12 bytes for N, R and M. Name, shape and metadata come next, and a 32-byte checksum
// ends the receipt.
constexpr std::size_t kReceiptFixed = 197;
constexpr std::uint8_t kReceiptMagic[8] = {'Q', 'D', 'T', 'W', 'R', 'E', 'F', 0};
constexpr std::uint8_t kRecordMagic[8] = {'Q', 'D', 'T', 'W', 'O', 'R', 'K', 0};

// Both spans point into the input and hold no copy, so the input must outlive them.
struct Framed {
  std::span<const std::uint8_t> receipt;
  std::span<const std::uint8_t> record;
};

std::optional<Framed> unframe(std::span<const std::uint8_t> input) {
  if (input.size() < 4) return std::nullopt;
  // Little-endian. The top byte is widened before the shift, because a byte of 0x80 or more
  // shifted by 24 would not fit an int.
  const std::uint64_t length = input[0] | input[1] << 8 | input[2] << 16 | std::uint64_t{input[3]} << 24;
  // Compared with what is left after the prefix, which cannot wrap as the size is at least 4. For
  // 10 input bytes a length of 6 gives a receipt and no record, and 7 is refused. A length of 0
  // passes, and the empty receipt is left to the decoder.
  if (length > input.size() - 4) return std::nullopt;
  return Framed{input.subspan(4, static_cast<std::size_t>(length)), input.subspan(4 + static_cast<std::size_t>(length))};
}

Digest32 payload_digest_of(std::span<const std::uint8_t> payload) {
  return tensor_payload_hasher().update(payload).finalize();
}

// Expects a receipt that was just decoded from exactly these bytes; the fixed cuts at 81 and at 32
// from the end depend on that.
void check_receipt(const TensorRecordReceipt& receipt, std::span<const std::uint8_t> bytes) {
  const auto again = receipt.canonical_bytes();
  require(again && std::ranges::equal(*again, bytes), "an accepted receipt re-encodes to itself");
  const TensorRecordInfo& info = receipt.info;
  // The declaration is made from the description alone. The content id and payload digest play no
  // part, as they are known only once a record has been written.
  const auto spec = TensorRecordSpec::create(info.kind_id, info.provenance_ids[0], info.provenance_ids[1], info.name,
                                             info.shape, info.schema_metadata, info.payload_length);
  require(spec.has_value(), "an accepted receipt's description makes a spec");
  require(receipt.matches_spec(*spec) && spec->record_length() == receipt.record_length,
          "an accepted receipt matches the declaration of its own fields");
  const auto prefix = record_prefix_length(info);
  require(prefix && *prefix + info.payload_length + kRecordFooterBytes == receipt.record_length,
          "the record length is prefix, payload and footer");
  // The description begins right after the payload digest, at 49 + 32 = 81, and runs up to the
  // checksum. decode_info moves pos forward, so pos must end exactly at body.size(), with no byte
  // unread.
  std::size_t pos = 81;
  const auto body = bytes.first(bytes.size() - 32);
  const auto decoded = decode_info(body, pos);
  require(decoded && *decoded == info && pos == body.size(), "the description decodes alone to the same fields");
}

// The record accepted through its path: what the bytes themselves say.
void check_record(const TensorRecordReader& reader, const TensorRecordReceipt& receipt,
                  std::span<const std::uint8_t> record) {
  require(reader.receipt == receipt, "the reader keeps the receipt it verified");
  // Comes before the slices below: once the length agrees with the receipt, the payload and the
  // last 32 bytes lie inside the record.
  require(record.size() == receipt.record_length, "the record is as long as the receipt says");
  require(ContentId::of_bytes(record) == receipt.content_id, "the content id is the identity of the bytes");
  const auto prefix = record_prefix_length(receipt.info);
  require(prefix && reader.prefix_length == *prefix, "the prefix length follows from the description");
  const auto payload = record.subspan(static_cast<std::size_t>(*prefix), static_cast<std::size_t>(receipt.info.payload_length));
  const Digest32 digest = payload_digest_of(payload);
  require(digest == receipt.payload_digest, "the payload digest is the digest of the payload");
  require(std::ranges::equal(digest, record.last(32)), "the footer is the payload digest");
  std::uint8_t beyond = 0;
  // Asks for one more byte from where verification left the file and must get none. A caller who
  // wants the payload from reader.file has to position it first.
  const auto more = read_up_to(reader.file, std::span(&beyond, 1));
  require(more && *more == 0, "the verified record's file stands after its footer");
}

// A visit hands out the payload in full chunks, the last one shorter and none empty.
void check_visit(const std::string& path, const TensorRecordReceipt& receipt, std::span<const std::uint8_t> payload) {
  // Can be built from a TensorWorkError, so a failure of the visit itself can be carried in the
  // visitor's error type. The visitor below only returns success.
  struct Never {
    explicit Never(const TensorWorkError& e) : text(e.message()) {}
    std::string text;
  };
  Bytes seen;
  bool short_seen = false;
  auto visited = visit_verified_file(path, receipt, [&](std::span<const std::uint8_t> chunk) -> Result<void, Never> {
    // short_seen still describes the earlier chunks here, so any chunk after a short one fails. A
    // payload of kRecordChunkBytes + 1 bytes must come as one full chunk and one of a single byte;
    // an empty payload must bring no call, as an empty chunk is refused.
    require(!chunk.empty() && chunk.size() <= kRecordChunkBytes && !short_seen, "chunks are full but for the last");
    short_seen = chunk.size() < kRecordChunkBytes;
    seen.insert(seen.end(), chunk.begin(), chunk.end());
    return {};
  });
  require(visited.has_value(), "a verified record visits");
  require(std::ranges::equal(seen, payload), "a visit hands out exactly the payload");
}

// Works from the outside in: the framing, the receipt, then the record. Each stage returns its
// error text as the outcome, and the later checks may rely on the earlier ones. Only a record that
// verifies is visited.
std::string run(std::span<const std::uint8_t> input) {
  const auto framed = unframe(input);
  if (!framed) return "framing: no receipt";
  const auto receipt = TensorRecordReceipt::from_canonical_bytes(framed->receipt);
  if (!receipt) return error_text(receipt);
  check_receipt(*receipt, framed->receipt);
  if (framed->record.empty()) return "<ok>";

  // The record goes to disk as well, because open_and_verify and the visit each open it by path.
  const std::string path = ScratchDir::get().write("record", framed->record);
  auto opened = open_and_verify(path, *receipt);
  // The same check over an open descriptor the path never named.
  const File memory = memory_file(framed->record);
  const auto over_memory = tensor_work_detail::verify_open_record(memory, *receipt, {});
  // The error is reached through a pointer here, so its text is put together by hand, with "<ok>"
  // for success to match error_text.
  const std::string memory_text = over_memory ? "<ok>" : over_memory.error()->message();
  // Equal texts mean that both succeeded or both failed, which is what lets over_memory be
  // dereferenced after the test of opened.
  require(error_text(opened) == memory_text, "the path and the open file reach the same outcome");
  if (!opened) return error_text(opened);
  check_record(*opened, *receipt, framed->record);
  require(*over_memory == opened->prefix_length, "both reads agree on the prefix");
  const auto prefix = static_cast<std::size_t>(opened->prefix_length);
  // check_record has already shown that the prefix and payload lie inside the record, so this
  // slice stays in range.
  check_visit(path, *receipt, framed->record.subspan(prefix, static_cast<std::size_t>(receipt->info.payload_length)));
  return "<ok>";
}

// A record written by the project's sink into a memory file, and its receipt.
Bytes record_seed(const TensorRecordSpec& spec, std::uint32_t fill, bool with_record) {
  // The sink keeps the count, the file and the content id of what passes through it. Prefix,
  // payload and digest must therefore be written in the order they have in the file.
  RecordSink sink(memory_file({}));
  require(write_record_prefix(sink, spec, spec.record_length()).has_value(), "a seed prefix writes");
  Bytes payload(static_cast<std::size_t>(spec.info().payload_length));
  // A slowly changing pattern: with a fill of 5 it starts 0, 0, 1, 1, 2, 3. The cast keeps the low
  // byte.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>((i * fill) >> 3);
  const Digest32 digest = payload_digest_of(payload);
  require(sink.write_all(payload).has_value() && sink.write_all(digest).has_value(), "a seed payload writes");
  // Finishing consumes the sink and hands over its file, so the sink must not be used after this
  // line.
  auto finished = std::move(sink).finish();
  require(finished.count == spec.record_length(), "a seed record has its declared length");
  Bytes record(static_cast<std::size_t>(finished.count));
  // Reads from offset 0, not from the end, where the writes left off.
  require(read_exact_at(finished.file, 0, record).has_value(), "a seed record reads back");
  const TensorRecordReceipt receipt{spec.info(), finished.content_id, spec.record_length(), digest};
  const auto bytes = receipt.canonical_bytes();
  require(bytes.has_value(), "a seed receipt encodes");
  Bytes out;
  // The same 4-byte little-endian frame that unframe takes apart.
  testing::append_le(out, bytes->size(), 4);
  out.insert(out.end(), bytes->begin(), bytes->end());
  if (with_record) out.insert(out.end(), record.begin(), record.end());
  return out;
}

Digest32 digest_of(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

// The payload length is given separately from the shape: {3, 8} goes with 96 bytes, {1} with a
// single byte. The last seed has no record and reaches the path on which run stops after the
// receipt.
std::vector<Bytes> seeds() {
  const auto spec = [](std::string name, std::vector<std::uint64_t> shape, Bytes metadata, std::uint64_t payload) {
    auto s = TensorRecordSpec::create(digest_of(1), digest_of(2), digest_of(3), std::move(name), std::move(shape),
                                      std::move(metadata), payload);
    require(s.has_value(), "a seed spec");
    return std::move(*s);
  };
  std::vector<Bytes> out;
  out.push_back(record_seed(spec("layers.0.mlp.up_proj.weight", {3, 8}, {7, 7}, 96), 5, true));
  out.push_back(record_seed(spec("w", {1}, {}, 1), 3, true));
  // A payload one byte past a visit chunk, and a name with non-ASCII text.
  out.push_back(record_seed(spec("e\xcc\x81t\xc3\xa9", {2, 2, 16385}, Bytes(40, 0x5a), kRecordChunkBytes + 1), 7, true));
  out.push_back(record_seed(spec("receipt.only", {4, 4, 4, 4}, {1, 2, 3}, 1024), 11, false));
  return out;
}

// N, R and M at `at`: the bytes of name, shape and metadata they imply.
std::optional<std::uint64_t> described_bytes(const Bytes& b, std::size_t at) {
  // Each dimension counts 8 bytes, and the two bytes between R and M are not read. For
  // "layers.0.mlp.up_proj.weight" with two dimensions and two metadata bytes this gives 27 + 16 +
  // 2 = 45.
  const std::uint64_t n = testing::get_le(b, at, 4), r = testing::get_le(b, at + 4, 2), m = testing::get_le(b, at + 8, 4);
  return checked_add(n + 8 * r, m);
}

// The record's lengths and footer follow from its own description and size; the receipt's
// identity, length and payload digest from the record; its checksum from its bytes. Without
// a record the receipt's length follows from its own description.
void fix(Bytes& input) {
  if (input.size() < 4) return;
  const std::size_t receipt_len = static_cast<std::size_t>(testing::get_le(input, 0, 4));
  // Keeps every fixed offset used below inside the receipt, and the checksum clear of the fixed
  // fields. A receipt of exactly 197 + 32 bytes is left alone too.
  if (receipt_len > input.size() - 4 || receipt_len <= kReceiptFixed + 32) return;
  // The receipt is a view, so writes to it change the input, while the record is a copy that has
  // to be written back. The view stays valid because the input is never resized here.
  const std::span<std::uint8_t> receipt(input.data() + 4, receipt_len);
  Bytes record(input.begin() + 4 + static_cast<std::ptrdiff_t>(receipt_len), input.end());
  const auto receipt_at = [&](std::size_t at) { return 4 + at; };

  std::optional<std::uint64_t> record_length;
  if (record.size() >= kRecordFixedPrefixBytes + kRecordFooterBytes) {
    std::copy_n(kRecordMagic, 8, record.begin());
    const auto described = described_bytes(record, kRecordLengthsAt);
    // The strict comparison leaves at least one byte of payload. If the described bytes do not
    // fit, the copy is dropped, and the record in the input keeps even its old magic.
    if (described && *described < record.size() - kRecordFixedPrefixBytes - kRecordFooterBytes) {
      const std::uint64_t payload = record.size() - kRecordFixedPrefixBytes - kRecordFooterBytes - *described;
      // The order matters from here on. The lengths and the footer must be in place before the
      // content id is taken, because that id covers the whole record.
      testing::put_le(record, kRecordLengthAt, record.size(), 8);
      testing::put_le(record, kPayloadLengthAt, payload, 8);
      const auto body = std::span(record).subspan(static_cast<std::size_t>(kRecordFixedPrefixBytes + *described),
                                                  static_cast<std::size_t>(payload));
      const Digest32 digest = payload_digest_of(body);
      std::ranges::copy(digest, record.end() - 32);
      std::ranges::copy(record, input.begin() + 4 + static_cast<std::ptrdiff_t>(receipt_len));
      // The receipt takes the identity, digest and lengths from the record, but not its name,
      // shape or metadata, so the two descriptions can still disagree.
      std::ranges::copy(ContentId::of_bytes(record).bytes(), input.begin() + receipt_at(kContentIdAt));
      std::ranges::copy(digest, input.begin() + receipt_at(kPayloadDigestAt));
      testing::put_le(input, receipt_at(kReceiptPayloadLengthAt), payload, 8);
      record_length = record.size();
    }
  } else if (record.empty()) {
    // For the seed "receipt.only" the described bytes are 12 + 32 + 3 = 47, and the payload adds
    // 1024. If the sum overflows, record_length stays empty and the old length is kept.
    const auto described = described_bytes(input, receipt_at(kReceiptLengthsAt));
    const std::uint64_t payload = testing::get_le(input, receipt_at(kReceiptPayloadLengthAt), 8);
    if (described) record_length = checked_add(kRecordFixedPrefixBytes + kRecordFooterBytes + *described, payload);
  }
  // Reached in every case, including a record too short for its fixed parts: such an input still
  // gets a receipt with the right magic, version and checksum.
  std::copy_n(kReceiptMagic, 8, receipt.begin());
  receipt[8] = 1;
  if (record_length) testing::put_le(input, receipt_at(kReceiptRecordLengthAt), *record_length, 8);
  // Last of all, since the checksum covers every receipt byte before it, including the fields just
  // written.
  const Digest32 sum = domain_hash(contexts::kTensorRecordReceipt, receipt.first(receipt_len - 32));
  std::ranges::copy(sum, receipt.end() - 32);
}

// Four 0xff bytes make the largest value of a 32-bit length field.
constexpr std::string_view kDictionary[] = {"QDTWREF", "QDTWORK", "layers.", ".weight", "\xff\xff\xff\xff"};

}  // namespace

// The length limit leaves room for the seed whose payload is longer than one visit chunk.
const Target& the_target() {
  static const Target target{.name = "tensor_record",
                             .run = run,
                             .seeds = seeds,
                             .fix = fix,
                             .max_len = 262144,
                             .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
