/*
 * Makes, encodes and parses the checksummed binary record of one tensor's curvature factors. Both
 * create and from_canonical_bytes end in build, which checks the parts, turns negative zeros into
 * positive ones, encodes the payload and stores its checksum as the record's identity. Everything
 * later leans on that stored checksum: canonical_bytes compares against it before giving bytes
 * out, verify_written compares a file with it, and artifact binds it to the factors for fitting.
 * encode_into and from_canonical_bytes spell out the same field order and must change together.
 */
#include "quantize/kronecker_evidence.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/float_order.hpp"
#include "platform/parallel.hpp"
#include "platform/utf8.hpp"
#include "quantize/master_plan.hpp"

namespace quarvel {
namespace {

using Error = DravV2KroneckerEvidenceError;

// A group is stored as a full square, both halves of each symmetric pair, not as a triangle.
constexpr std::uint64_t kGroupValues = kKroneckerGroupColumns * kKroneckerGroupColumns;
// The sign bit alone is the bit pattern of -0.0. It has to be compared as bits, because -0.0 ==
// 0.0 holds for doubles.
constexpr std::uint64_t kNegativeZero = std::uint64_t{1} << 63;
constexpr std::uint64_t kChecksumBytes = 32;
// The reader's first buffer is at most this large; it grows only as bytes arrive.
constexpr std::uint64_t kReadStartLimit = 16777216;
// Must stay at least kChecksumBytes, since verify_written reads the stored checksum into the same
// buffer.
constexpr std::size_t kVerifyChunk = 8192;

Error malformed(std::string_view label) { return Error::malformed(label); }

// Positioned little-endian writes into a buffer reserved to its final length.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // The low sizeof(T) bytes of v (a field of that width).
  template <std::unsigned_integral T>
  void le(std::uint64_t v) {
    // The cast drops higher bits without an error, so the caller must pass a value that fits the
    // field: 0x10001 written as a u16 would come out as 1.
    append_le(out_, static_cast<T>(v));
  }
  void f64(double v) { le<std::uint64_t>(std::bit_cast<std::uint64_t>(v)); }
  void f64s(std::span<const double> values) {
    // On a little-endian host the doubles already lie in memory as the record stores them, so they
    // are copied in one piece; elsewhere each is converted, giving the same bytes.
    if constexpr (std::endian::native == std::endian::little) {
      bytes(values.data(), values.size_bytes());
    } else {
      for (const double v : values) f64(v);
    }
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads fields in order, each only when it lies wholly before the checksum.
class FieldReader {
 public:
  FieldReader(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t end)
      : bytes_(bytes), pos_(pos), end_(end) {}
  std::size_t pos() const { return pos_; }

  Result<std::span<const std::uint8_t>, Error> take(std::uint64_t n) {
    // pos_ never passes end_, so the subtraction cannot wrap, while pos_ + n could for a huge n
    // read from the record. A failed take leaves the position where it was.
    if (n > end_ - pos_) return unexpected(malformed("truncated field"));
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  template <std::unsigned_integral T>
  Result<std::uint64_t, Error> le() {
    QV_ASSIGN_OR_RETURN(const auto b, take(sizeof(T)));
    return load_le<T>(b.data());
  }
  Result<Digest32, Error> digest() {
    QV_ASSIGN_OR_RETURN(const auto b, take(32));
    Digest32 d;
    std::copy(b.begin(), b.end(), d.begin());
    return d;
  }
  // `out.size()` f64 values.
  Result<void, Error> f64s(std::span<double> out) {
    QV_ASSIGN_OR_RETURN(const auto b, take(out.size_bytes()));
    f64s_of(b, out);
    return {};
  }
  // The f64 values of out.size() × 8 bytes.
  static void f64s_of(std::span<const std::uint8_t> b, std::span<double> out) {
    if constexpr (std::endian::native == std::endian::little) {
      // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
      if (!out.empty()) std::memcpy(out.data(), b.data(), b.size());
    } else {
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = std::bit_cast<double>(load_le<std::uint64_t>(b.data() + 8 * i));
      }
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  std::size_t end_;
};

// The metric of one group, with allocation failures inside the metric's own checks reported.
Result<DensePsdMetric, Error> group_metric(std::span<const double> values) {
  // Two results are nested here: the outer one fails when memory runs out, the inner one when the
  // metric refuses the values. They are reported as different errors, and success needs both
  // unwrapped.
  auto made = try_allocate([&] { return DensePsdMetric::create(kKroneckerGroupColumns, values); });
  if (!made) return unexpected(Error::allocation());
  if (!*made) return unexpected(malformed("input group metric"));
  return std::move(**made);
}

// A group as the record keeps it: the values with -0.0 as +0.0, accepted by the metric.
Result<DensePsdMetric, Error> normalized_group(DensePsdMetric&& group) {
  if (group.dimension() != kKroneckerGroupColumns) return unexpected(malformed("input group dimension"));
  // Values without -0.0 that the metric took unchanged are their own normalisation, and
  // their metric is this one again: it is kept without checking the same values twice.
  if (group.unchanged() && std::none_of(group.values().begin(), group.values().end(),
                                        [](double v) { return std::bit_cast<std::uint64_t>(v) == kNegativeZero; }))
    return std::move(group);
  // The input's values are only readable here, so a cleaned copy is built and goes through the
  // metric's checks again.
  std::vector<double> copy;
  QV_TRY_MAP(try_reserve_exact(copy, kGroupValues), Error::allocation);
  for (const double v : group.values()) copy.push_back(positive_zero(v));
  // The metric keeps an identical pair as it is and stores 0.5 × a + 0.5 × b for any other,
  // which is -0.0 only when both halves are: with no -0.0 given, none comes back.
  return group_metric(copy);
}

Result<std::uint64_t, Error> length_of(std::uint64_t name_bytes, std::uint64_t groups, std::uint64_t rows) {
  const auto n = drav_v2_evidence::record_length(name_bytes, groups, rows);
  if (!n) return unexpected(malformed("encoded length"));
  return *n;
}

// Checks that the counts agree: whole groups only, one group per kKroneckerGroupColumns columns
// and one output value per row. With 3 rows and twice kKroneckerGroupColumns columns, exactly 2
// groups and 3 outputs pass. The label lets build and the parser report the same fault
// differently.
Result<void, Error> check_geometry(std::uint64_t rows, std::uint64_t columns, std::uint64_t groups,
                                   std::uint64_t outputs, std::string_view label) {
  if (rows == 0 || columns == 0 || columns % kKroneckerGroupColumns != 0 ||
      groups != columns / kKroneckerGroupColumns || outputs != rows)
    return unexpected(malformed(label));
  return {};
}

}  // namespace

namespace drav_v2_evidence {

// The two paths give the same digest, because BLAKE3 does not depend on how its input is split;
// verify_written relies on this when it hashes in small chunks. The switch is at 2097152 bytes: a
// payload of that size goes to the pool, one a byte shorter does not.
Digest32 checksum(std::span<const std::uint8_t> payload) {
  // A layer's record is megabytes: its whole chunks are hashed side by side on the pool. A
  // small one is hashed here, so that making or checking it starts no thread.
  constexpr std::size_t kParallelBytes = std::size_t{2} << 20;
  auto h = Blake3Hasher::derive_key(contexts::kKroneckerEvidenceChecksum);
  if (payload.size() < kParallelBytes) return h.update(payload).finalize();
  return h.update_parallel(payload).finalize();
}

// Adds up header, name, groups, eight bytes per row and the checksum, with every step checked.
// Counts may come straight from a parsed record, so overflow gives nullopt instead of a small
// wrapped length: 2^61 rows already need 2^64 bytes.
std::optional<std::uint64_t> record_length(std::uint64_t name_bytes, std::uint64_t groups, std::uint64_t rows) {
  std::uint64_t n = kKroneckerHeaderBytes;
  const auto group_bytes = checked_mul(groups, kKroneckerGroupBytes);
  const auto row_bytes = checked_mul(rows, 8);
  if (!group_bytes || !row_bytes || !checked_add_into(n, name_bytes) || !checked_add_into(n, *group_bytes) ||
      !checked_add_into(n, *row_bytes) || !checked_add_into(n, kChecksumBytes))
    return std::nullopt;
  return n;
}

}  // namespace drav_v2_evidence

Result<DravV2KroneckerEvidence, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::create(
    DravV2Curvature curvature, const CurvatureSourceId& source_id, const Digest32& upstream_evidence_digest,
    std::uint64_t tensor_ordinal, std::string tensor_name, std::uint64_t rows, std::uint64_t columns,
    double damping, std::vector<DensePsdMetric> groups, std::vector<double> output_curvature) {
  return build(curvature, source_id, upstream_evidence_digest, tensor_ordinal, std::move(tensor_name), rows, columns,
               damping, std::move(groups), std::move(output_curvature), nullptr);
}

// The one place where a record comes into being, so its checks hold for built and parsed records
// alike. If payload is given, it receives the encoded bytes without the checksum, and only on
// success.
Result<DravV2KroneckerEvidence, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::build(
    DravV2Curvature curvature, const CurvatureSourceId& source_id, const Digest32& upstream_evidence_digest,
    std::uint64_t tensor_ordinal, std::string tensor_name, std::uint64_t rows, std::uint64_t columns,
    double damping, std::vector<DensePsdMetric> groups, std::vector<double> output_curvature,
    std::vector<std::uint8_t>* payload) {
  // An enum can hold a value outside its named ones; such a kind would encode to a byte that the
  // parser refuses.
  if (!drav_v2_evidence_curvature_from_byte(static_cast<std::uint8_t>(curvature)))
    return unexpected(malformed("curvature kind"));
  if (digest_is_zero(upstream_evidence_digest)) return unexpected(malformed("upstream evidence digest"));
  // The parser refuses a name that is not UTF-8; refusing it here keeps every record this
  // makes readable.
  if (tensor_name.empty() || tensor_name.size() > kKroneckerMaxNameBytes || !is_valid_utf8(tensor_name))
    return unexpected(malformed("tensor name"));
  QV_TRY(check_geometry(rows, columns, groups.size(), output_curvature.size(), "factor geometry"));
  // The finiteness test is needed for NaN, which is not below zero by comparison. -0.0 passes both
  // tests and is then stored as +0.0, so equal dampings encode to equal bytes.
  if (!std::isfinite(damping) || damping < 0.0) return unexpected(malformed("damping"));
  damping = positive_zero(damping);

  DravV2KroneckerEvidence r(source_id);
  QV_TRY_MAP(try_reserve_exact(r.groups_, groups.size()), Error::allocation);
  for (DensePsdMetric& g : groups) {
    QV_ASSIGN_OR_RETURN(DensePsdMetric kept, normalized_group(std::move(g)));
    r.groups_.push_back(std::move(kept));
  }
  // Releases whatever the moved-from entries still hold, such as the old values of groups that
  // were rebuilt, before the output and the payload are allocated.
  groups.clear();
  QV_TRY_MAP(try_reserve_exact(r.output_curvature_, output_curvature.size()), Error::allocation);
  for (const double v : output_curvature) {
    // Without damping each output value must be strictly positive; with damping zero is allowed
    // too. So 0.0 passes with damping 0.5 and is refused with damping 0.0. NaN and infinities fail
    // either way.
    const bool ok = damping == 0.0 ? std::isfinite(v) && v > 0.0 : std::isfinite(v) && v >= 0.0;
    if (!ok) return unexpected(malformed("output curvature"));
    r.output_curvature_.push_back(positive_zero(v));
  }
  // The encoder reads the members, not the arguments, so all of them must be set before
  // encode_payload runs.
  r.tensor_name_ = std::move(tensor_name);
  r.upstream_evidence_digest_ = upstream_evidence_digest;
  r.tensor_ordinal_ = tensor_ordinal;
  r.rows_ = rows;
  r.columns_ = columns;
  r.damping_ = damping;
  r.curvature_ = curvature;
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> encoded, r.encode_payload());
  r.checksum_ = drav_v2_evidence::checksum(encoded);
  if (payload) *payload = std::move(encoded);
  return r;
}

Result<std::uint64_t, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::total_length() const {
  return length_of(tensor_name_.size(), groups_.size(), rows_);
}

// Appends the payload, everything but the checksum. `extra` is spare room to reserve beyond it, so
// that canonical_bytes can add the checksum without moving a buffer that may be megabytes long.
// Both callers pass an empty vector.
Result<void, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::encode_into(std::vector<std::uint8_t>& out,
                                                                                std::uint64_t extra) const {
  QV_ASSIGN_OR_RETURN(const std::uint64_t total, total_length());
  QV_TRY_MAP(try_reserve_exact(out, total - kChecksumBytes + extra), Error::allocation);
  Writer w(out);
  // The fixed fields take 184 bytes before the name: 8 for magic, version, reserved byte and kind,
  // 24 for ordinal and shape, 16 for the three counts, 8 for damping and 128 for four digests.
  // kKroneckerHeaderBytes has to match, or the computed length is wrong.
  w.bytes("D2KF", 4);
  w.le<std::uint16_t>(1);
  w.le<std::uint8_t>(0);
  w.le<std::uint8_t>(static_cast<std::uint8_t>(curvature_));
  w.le<std::uint64_t>(tensor_ordinal_);
  w.le<std::uint64_t>(rows_);
  w.le<std::uint64_t>(columns_);
  w.le<std::uint32_t>(tensor_name_.size());
  w.le<std::uint32_t>(groups_.size());
  w.le<std::uint64_t>(output_curvature_.size());
  w.f64(damping_);
  w.bytes(source_id_.source_model_digest().data(), 32);
  w.bytes(source_id_.activation_cache_digest().data(), 32);
  w.bytes(source_id_.token_stream_digest().data(), 32);
  w.bytes(upstream_evidence_digest_.data(), 32);
  w.bytes(tensor_name_.data(), tensor_name_.size());
  for (const DensePsdMetric& g : groups_) {
    w.le<std::uint32_t>(g.dimension());
    w.f64s(g.values());
  }
  w.f64s(output_curvature_);
  return {};
}

Result<std::vector<std::uint8_t>, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::encode_payload() const {
  std::vector<std::uint8_t> out;
  QV_TRY(encode_into(out, 0));
  return out;
}

Result<std::vector<std::uint8_t>, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::canonical_bytes() const {
  std::vector<std::uint8_t> out;
  QV_TRY(encode_into(out, kChecksumBytes));
  const Digest32 sum = drav_v2_evidence::checksum(out);
  // The encoding is hashed again instead of trusting the stored checksum, so a record whose
  // members no longer match its identity gives an error and no bytes.
  if (sum != checksum_) return unexpected(malformed("record identity"));
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

Result<DravV2KroneckerEvidence, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::from_canonical_bytes(
    std::span<const std::uint8_t> bytes) {
  const std::size_t length = bytes.size();
  // 40 is the 8 bytes read by fixed offset below plus the 32 of the checksum, so those direct
  // reads stay inside the payload.
  if (length < 40) return unexpected(malformed("truncated record"));
  const std::size_t body = length - kChecksumBytes;
  // The checksum comes first, so a damaged record is reported as such and not as whichever field
  // the damage happened to hit.
  const Digest32 sum = drav_v2_evidence::checksum(bytes.first(body));
  if (!std::equal(sum.begin(), sum.end(), bytes.begin() + static_cast<std::ptrdiff_t>(body)))
    return unexpected(malformed("checksum"));
  if (std::memcmp(bytes.data(), "D2KF", 4) != 0) return unexpected(malformed("magic"));
  if (load_le<std::uint16_t>(bytes.data() + 4) != 1 || bytes[6] != 0)
    return unexpected(malformed("version or reserved byte"));
  const auto kind = drav_v2_evidence_curvature_from_byte(bytes[7]);
  if (!kind) return unexpected(malformed("curvature kind"));
  const DravV2Curvature curvature = *kind;

  // Starts after the 8 bytes already checked and ends at the checksum, so no field can take its
  // bytes from there.
  FieldReader c(bytes, 8, body);
  QV_ASSIGN_OR_RETURN(const std::uint64_t ordinal, c.le<std::uint64_t>());
  QV_ASSIGN_OR_RETURN(const std::uint64_t rows, c.le<std::uint64_t>());
  QV_ASSIGN_OR_RETURN(const std::uint64_t columns, c.le<std::uint64_t>());
  QV_ASSIGN_OR_RETURN(const std::uint64_t name_length, c.le<std::uint32_t>());
  QV_ASSIGN_OR_RETURN(const std::uint64_t group_count, c.le<std::uint32_t>());
  QV_ASSIGN_OR_RETURN(const std::uint64_t output_count, c.le<std::uint64_t>());
  QV_ASSIGN_OR_RETURN(const std::uint64_t damping_bits, c.le<std::uint64_t>());
  QV_ASSIGN_OR_RETURN(const Digest32 source_model, c.digest());
  QV_ASSIGN_OR_RETURN(const Digest32 activation_cache, c.digest());
  QV_ASSIGN_OR_RETURN(const Digest32 token_stream, c.digest());
  // The source identity is judged before the upstream digest is read.
  auto source_id = CurvatureSourceId::create(source_model, activation_cache, token_stream);
  if (!source_id) return unexpected(malformed("source identity"));
  QV_ASSIGN_OR_RETURN(const Digest32 upstream, c.digest());

  if (name_length < 1 || name_length > kKroneckerMaxNameBytes) return unexpected(malformed("name length"));
  QV_TRY(check_geometry(rows, columns, group_count, output_count, "factor counts"));
  // The counts must explain the length exactly before anything is sized by them. This keeps the
  // allocations below in proportion to the bytes received, whatever counts the header claims.
  const auto expected = drav_v2_evidence::record_length(name_length, group_count, rows);
  if (!expected || *expected != length) return unexpected(malformed("encoded length"));

  QV_ASSIGN_OR_RETURN(const auto name_bytes, c.take(name_length));
  if (!is_valid_utf8(name_bytes)) return unexpected(malformed("tensor name utf8"));
  std::string name;
  QV_TRY_MAP(try_allocate([&] { name.assign(name_bytes.begin(), name_bytes.end()); }), Error::allocation);

  // Group by group: its dimension, its values, its metric. The fields are read in order up to
  // the first that fails; the metrics of the groups before it are checked side by side on
  // the pool, and the first failure of either kind, in group order, is the record's.
  std::vector<std::span<const std::uint8_t>> group_bytes;
  QV_TRY_MAP(try_reserve_exact(group_bytes, group_count), Error::allocation);
  std::optional<Error> read_failure;
  for (std::uint64_t g = 0; g < group_count && !read_failure; ++g) {
    auto dimension = c.le<std::uint32_t>();
    if (!dimension) {
      read_failure = dimension.error();
    } else if (*dimension != kKroneckerGroupColumns) {
      read_failure = malformed("group dimension");
    } else if (auto values = c.take(kGroupValues * 8); !values) {
      read_failure = values.error();
    } else {
      group_bytes.push_back(*values);
    }
  }
  // A metric failure returns from here before read_failure is looked at. If group 1 has a bad
  // metric and group 3 a bad dimension, only groups 0 to 2 were collected, and group 1's error is
  // the one reported.
  QV_ASSIGN_OR_RETURN(std::vector<DensePsdMetric> groups,
                      (parallel_map_until_failure<DensePsdMetric, Error>(
                          group_bytes.size(),
                          [&](std::size_t g) -> Result<DensePsdMetric, Error> {
                            std::vector<double> values;
                            QV_TRY_MAP(try_resize(values, kGroupValues), Error::allocation);
                            // The values are copied out because they need not be aligned in the
                            // record: after a 5-byte name the first group's values start at byte
                            // 184 + 5 + 4 = 193.
                            FieldReader::f64s_of(group_bytes[g], values);
                            return group_metric(values);
                          },
                          [](std::string_view) { return Error::allocation(); })));
  if (read_failure) return unexpected(*read_failure);
  std::vector<double> output;
  QV_TRY_MAP(try_resize(output, output_count), Error::allocation);
  QV_TRY(c.f64s(output));
  if (c.pos() + kChecksumBytes != length) return unexpected(malformed("trailing bytes"));

  // Receives build's own encoding for the comparison below. A damping stored as -0.0 passes the
  // checksum and build's checks but is encoded again as +0.0, so the bytes differ and the record
  // is refused.
  std::vector<std::uint8_t> payload;
  QV_ASSIGN_OR_RETURN(DravV2KroneckerEvidence record,
                      build(curvature, *source_id, upstream, ordinal, std::move(name), rows, columns,
                            std::bit_cast<double>(damping_bits), std::move(groups), std::move(output), &payload));
  // The record's canonical bytes are its payload and that payload's checksum, which is the
  // checksum the bytes end with exactly when the payload is the bytes before it.
  if (!std::equal(payload.begin(), payload.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(body)))
    return unexpected(malformed("noncanonical record"));
  return record;
}

Result<DravV2KroneckerEvidence, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::read_from(const File& file,
                                                                                                  std::uint64_t limit) {
  // The largest value is refused because limit + 1 would wrap to zero.
  if (limit == 0 || limit == kU64Max) return unexpected(Error::input_limit(limit));
  // One byte past the limit tells an oversized file from one of exactly `limit` bytes.
  const std::uint64_t most = limit + 1;
  // Uninitialised: only the bytes read are ever looked at, so none is zeroed first.
  auto first = AlignedBytes::allocate(std::min(std::max<std::uint64_t>(limit, 8), kReadStartLimit), 8);
  if (!first) return unexpected(Error::allocation());
  AlignedBytes buffer = std::move(*first);
  std::size_t filled = 0;
  for (;;) {
    // Asks for no more than limit + 1 bytes in total: with limit 100, a file of 100 bytes is
    // accepted and the 101st byte causes the refusal. The amount is at least 1 in every round,
    // because a full buffer has either returned or grown by then.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), most)) - filled;
    auto got = read_up_to(file, buffer.bytes().subspan(filled, want));
    if (!got) return unexpected(Error::evidence_io("read evidence", got.error()));
    filled += *got;
    // A short read is taken as the end of the file.
    if (*got < want) break;
    if (filled == most) return unexpected(Error::input_limit(limit));
    // Doubling keeps the copying small as the file grows, and the cap at `most` leaves room for
    // the one byte past the limit.
    if (filled == buffer.size()) {
      auto grown = AlignedBytes::allocate(std::min<std::uint64_t>(most, std::uint64_t{buffer.size()} * 2), 8);
      if (!grown) return unexpected(Error::allocation());
      std::memcpy(grown->bytes().data(), buffer.bytes().data(), filled);
      buffer = std::move(*grown);
    }
  }
  return from_canonical_bytes(buffer.bytes().first(filled));
}

Result<DravV2EvidenceReceipt, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::write_to(const File& file) const {
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, canonical_bytes());
  if (auto written = write_all(file, bytes); !written)
    return unexpected(Error::evidence_io("write evidence", written.error()));
  return receipt();
}

// Reads the record back in small pieces, without holding it in memory or parsing it. It does not
// rewind, so the file must stand at the record's first byte.
Result<DravV2EvidenceReceipt, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::verify_written(
    const File& file) const {
  QV_ASSIGN_OR_RETURN(const std::uint64_t total, total_length());
  Blake3Hasher hasher = Blake3Hasher::derive_key(contexts::kKroneckerEvidenceChecksum);
  std::array<std::uint8_t, kVerifyChunk> chunk;
  // Each call overwrites the start of chunk, so its bytes must be used before the next call.
  const auto read = [&](std::size_t n) -> Result<std::size_t, Error> {
    auto got = read_up_to(file, std::span(chunk).first(n));
    if (!got) return unexpected(Error::evidence_io("verify written evidence", got.error()));
    return *got;
  };
  // Hashes the payload alone, without the checksum. A payload of 20000 bytes is read as 8192, 8192
  // and 3616.
  for (std::uint64_t remaining = total - kChecksumBytes; remaining > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kVerifyChunk));
    QV_ASSIGN_OR_RETURN(const std::size_t got, read(want));
    if (got < want) return unexpected(malformed("truncated written record"));
    hasher.update(chunk.data(), got);
    remaining -= got;
  }
  QV_ASSIGN_OR_RETURN(const std::size_t tail, read(kChecksumBytes));
  if (tail < kChecksumBytes) return unexpected(malformed("truncated written record"));
  // Two things must equal this record's checksum: the hash of the bytes read and the checksum
  // stored after them. The comparison has to come before the next read, which overwrites the first
  // byte of chunk.
  const Digest32 computed = hasher.finalize();
  if (computed != checksum_ || !std::equal(checksum_.begin(), checksum_.end(), chunk.begin()))
    return unexpected(malformed("written record identity"));
  // One more byte is requested just to see that there is none; a longer file is not this record.
  QV_ASSIGN_OR_RETURN(const std::size_t extra, read(1));
  if (extra != 0) return unexpected(malformed("trailing written record"));
  return DravV2EvidenceReceipt{checksum_, total};
}

Result<DravV2EvidenceReceipt, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::receipt() const {
  QV_ASSIGN_OR_RETURN(const std::uint64_t total, total_length());
  return DravV2EvidenceReceipt{checksum_, total};
}

DravV2CurvatureArtifact DravV2KroneckerEvidence::artifact() const {
  DravV2CurvatureArtifact a;
  a.curvature = curvature_;
  a.source_model_digest = source_id_.source_model_digest();
  a.activation_cache_digest = source_id_.activation_cache_digest();
  a.token_stream_digest = source_id_.token_stream_digest();
  a.evidence_digest = checksum_;
  a.factors = {groups_, output_curvature_, damping_};
  const DravV2CurvatureProvenance provenance{a.source_model_digest, a.activation_cache_digest, a.token_stream_digest};
  // Computed last, since it covers the kind, the provenance, the record's checksum and the factors
  // set above.
  a.bound_digest = bound_curvature_digest(curvature_, provenance, checksum_, DravV2CurvatureGeometry{a.factors});
  return a;
}

// Takes the shape and weights as given; check_weight_count is a separate step that a direct caller
// has to make itself.
DravV2TensorFitInput DravV2CurvatureArtifact::fit_input(std::string_view name, std::span<const float> weights,
                                                        std::uint64_t rows, std::uint64_t columns) const {
  DravV2TensorFitInput in;
  in.geometry = DravV2CurvatureGeometry{factors};
  in.source_model_digest = source_model_digest;
  in.activation_cache_digest = activation_cache_digest;
  in.token_stream_digest = token_stream_digest;
  // What is upstream for the fit is this record, so its checksum goes here, not the upstream
  // digest that the record itself carries.
  in.upstream_evidence_digest = evidence_digest;
  in.curvature_digest = bound_digest;
  in.curvature = curvature;
  in.name = name;
  in.weights = weights;
  in.rows = rows;
  in.columns = columns;
  return in;
}

Result<void, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::check_weight_count(
    std::span<const float> weights) const {
  // build does not limit the product of rows and columns, so it is checked for overflow here. 1000
  // rows of 512 columns need exactly 512000 weights.
  const auto count = checked_mul(rows_, columns_);
  if (!count) return unexpected(malformed("tensor geometry"));
  if (weights.size() != *count) return unexpected(Error::weight_count(*count, weights.size()));
  return {};
}

Result<DravV2TensorFitInput, DravV2KroneckerEvidenceError> DravV2KroneckerEvidence::tensor_fit_input(
    std::span<const float> weights) const {
  // Comes first so that a wrong weight count fails before artifact() computes the bound digest.
  QV_TRY(check_weight_count(weights));
  return artifact().fit_input(tensor_name_, weights, rows_, columns_);
}

}  // namespace quarvel
