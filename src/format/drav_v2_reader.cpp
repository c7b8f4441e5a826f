#include "format/drav_v2_reader.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "format/drav_v2_read_detail.hpp"
#include "format/drav_v2_semantic.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {

using namespace drav_v2_read;

namespace {

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
constexpr std::uint64_t kU33Limit = std::uint64_t{1} << 33;

// Labels of the reads and seeks; they are part of the messages.
constexpr std::string_view kReadHeader = "read package header";
constexpr std::string_view kReadNameLength = "read tensor name length";
constexpr std::string_view kReadRank = "read tensor rank";
constexpr std::string_view kReadCoefficients = "read logical coefficient count";
constexpr std::string_view kReadTileWord = "read allocation tile count";
constexpr std::string_view kReadPayloadLength = "read payload length";
constexpr std::string_view kReadScaleLength = "read scale length";
constexpr std::string_view kReadLayout = "read transform metadata";
constexpr std::string_view kReadName = "read tensor name";
constexpr std::string_view kReadDimension = "read tensor dimension";
constexpr std::string_view kReadPayloadForId = "read tensor payload for package identity";
constexpr std::string_view kReadScalesForId = "read tensor scales for package identity";
constexpr std::string_view kReadMap = "read presence map";
constexpr std::string_view kReadPadding = "read package padding";
constexpr std::string_view kHashMetadata = "hash tensor metadata";
constexpr std::string_view kVerifyLength = "verify source length";
constexpr std::string_view kVerifyHeader = "verify package header";
constexpr std::string_view kVerifyMetadata = "verify tensor metadata";
constexpr std::string_view kVerifyMap = "verify tensor presence map";
constexpr std::string_view kVerifyIdentity = "verify package identity";

// The "what" texts of the limit errors.
constexpr std::string_view kLimitTensorCount = "tensor count";
constexpr std::string_view kLimitRank = "tensor rank";
constexpr std::string_view kLimitNameBytes = "total tensor-name bytes";
constexpr std::string_view kLimitDimensions = "total tensor dimensions";
constexpr std::string_view kLimitMapBytes = "presence-map bytes";

// Below this much payload a package's tensors are checked one after another on the calling
// thread: handing them to the pool would cost more than it saves.
constexpr std::uint64_t kParallelCheckBytes = std::uint64_t{1} << 20;
// Pass one stages this many 64 KiB reads of a payload or scale range at a time; from
// kSideBySideHashBytes on (drav_v2_read_detail.hpp), its two hashers take a staged piece on
// two threads.
constexpr std::size_t kIdentityStagedReads = 16;
// A large tensor body (payload and scales) is read and hashed in parts of at least this
// size, at most kBodyParts of them, each by a task of its own; two bodies are in flight.
constexpr std::size_t kBodyPartBytes = 256 * 1024;
constexpr std::size_t kBodyParts = 32;

// Pass two gathers the range streams and the semantic stream of a tensor with at least
// kStagedHashMinBytes of payload into stages of kStagedHashBytes, each hashed on the pool as
// aligned subtrees: at most three stages per tensor being checked.
constexpr std::uint64_t kStagedHashMinBytes = 256 * 1024;
constexpr std::size_t kStagedHashBytes = std::size_t{1} << 20;

// A stage for a stream of `bytes`, or none where the stream is too short to gain from one.
void stage_for(Blake3StagedHasher& hasher, std::uint64_t payload_bytes, std::uint64_t bytes) {
  if (payload_bytes >= kStagedHashMinBytes && bytes >= kStagedHashMinBytes) {
    (void)hasher.stage(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kStagedHashBytes)));
  }
}

// A read that found the file shorter than it was at open: the file changed under us.
bool ran_short(const ReadError& e) { return e.kind == ReadError::Kind::Io && e.io_kind == IoErrorKind::UnexpectedEof; }

// The semantic digest's view of a scan: the tile header before plane 0 of every tile,
// then every plane.
class SemanticVisitor final : public DravV2PlaneVisitor {
 public:
  explicit SemanticVisitor(DravV2SemanticTensorHasher& hasher) : hasher_(hasher) {}
  void visit_plane(const DravV2PlaneView& p) override {
    if (p.plane_index == 0) hasher_.write_tile_header(p.tile_index, p.tile_len, p.tile_plane_count);
    hasher_.update_plane(p.plane_index, p.trits, p.scales);
  }

 private:
  DravV2SemanticTensorHasher& hasher_;
};

// The content-only semantic hasher of a tensor, its preamble taken.
DravV2SemanticTensorHasher semantic_hasher_of(const IndexedTensor& t) {
  return DravV2SemanticTensorHasher::new_content_only(t.dims, t.coefficients, t.transform, t.scale_group_size,
                                                      t.tiles);
}

}  // namespace

// ---- helpers ----

Result<void, DravV2PackageReadError> enforce_limit(std::string_view what, std::uint64_t value, std::uint64_t limit) {
  if (value > limit) return unexpected(ReadError::limit(what, limit, value));
  return {};
}

Result<void, DravV2PackageReadError> reserve_and_resize(std::vector<std::uint8_t>& bytes, std::uint64_t n) {
  if (!try_resize(bytes, n)) {
    return unexpected(ReadError::allocation(n));
  }
  return {};
}

Result<DravV2IndexedRuntimeLedger, DravV2PackageError> DravV2IndexedRuntimeLedger::checked_add(
    const DravV2IndexedRuntimeLedger& a, const DravV2IndexedRuntimeLedger& b) {
  DravV2IndexedRuntimeLedger s;
  const bool ok = checked_add_into(s.payload_bytes = a.payload_bytes, b.payload_bytes) &&
                  checked_add_into(s.scale_bytes = a.scale_bytes, b.scale_bytes) &&
                  checked_add_into(s.allocation_map_bytes = a.allocation_map_bytes, b.allocation_map_bytes) &&
                  checked_add_into(s.rank_prefix_bytes = a.rank_prefix_bytes, b.rank_prefix_bytes) &&
                  checked_add_into(s.allocation_map_bits = a.allocation_map_bits, b.allocation_map_bits) &&
                  checked_add_into(s.terminal_map_bits = a.terminal_map_bits, b.terminal_map_bits) &&
                  checked_add_into(s.reserved = a.reserved, b.reserved) &&
                  checked_add_into(s.tiles = a.tiles, b.tiles) &&
                  checked_add_into(s.planes = a.planes, b.planes) &&
                  checked_add_into(s.resident_bytes = a.resident_bytes, b.resident_bytes);
  if (!ok) return unexpected(DravV2PackageError::length_overflow());
  return s;
}

Result<DravV2IndexedRuntimeLedger, DravV2PackageError> indexed_runtime_ledger(const IndexedTensor& tensor,
                                                                              std::uint64_t total_planes) {
  const std::uint64_t t = tensor.tiles, p = tensor.payload_length, s = tensor.scale_length, q = total_planes;
  if (t > static_cast<std::uint64_t>(INT64_MAX) || t >= kU32Limit || p >= kU32Limit || q >= kU32Limit ||
      s >= kU33Limit) {
    return unexpected(DravV2PackageError::length_overflow());
  }
  DravV2IndexedRuntimeLedger l;
  l.payload_bytes = p;
  l.scale_bytes = s;
  l.allocation_map_bytes = 2 * t / 8;
  l.rank_prefix_bytes = t == 0 ? 0 : 4 * ((t - 1) / 256);
  l.allocation_map_bits = 2 * t;
  l.terminal_map_bits = (2 * t) % 8;
  l.reserved = 0;
  l.tiles = t;
  l.planes = q;
  // Each term is below 2^33, so the sum cannot overflow.
  l.resident_bytes = l.rank_prefix_bytes + p + l.allocation_map_bytes + s;
  return l;
}

// ---- the decoding scan ----

namespace {

// Labels of the reads and seeks; they are part of the messages.
constexpr std::string_view kSeekPayloadBatch = "seek tensor payload batch";
constexpr std::string_view kReadPayloadBatch = "read tensor payload batch";
constexpr std::string_view kSeekScaleBatch = "seek tensor scale batch";
constexpr std::string_view kReadScaleBatch = "read tensor scale batch";

// The buffers of one scan, reserved in the order (and with the errors) the scan defines.
struct ScanBuffers {
  std::vector<PlaneDescriptor> batch;
  std::vector<Trit> trits;
  std::vector<std::uint8_t> payload, scales;

  Result<void, ReadError> reserve() {
    if (!try_reserve_exact(batch, kDravV2BatchPlanes)) return unexpected(ReadError::allocation(65536));
    if (!try_reserve_exact(trits, kDravV2TileCoefficients)) return unexpected(ReadError::allocation(256));
    return {};
  }
};

// The walk of one tensor's planes in decoding batches: tiles ascending, planes ascending within
// a tile; each batch closes at kDravV2BatchPlanes planes or before its payload would pass
// kDravV2BatchPayloadBytes (its first plane is always taken).
class BatchWalk {
 public:
  BatchWalk(DravV2Codec codec, const OwnedPresenceMap& map, const IndexedTensor& tensor)
      : map_(map),
        tensor_(tensor),
        full_(drav_v2_plane_physical(codec, kDravV2TileCoefficients, static_cast<std::size_t>(tensor.scale_group_size))),
        tail_(drav_v2_plane_physical(codec, static_cast<std::size_t>(tensor.coefficients % kDravV2TileCoefficients),
                                     static_cast<std::size_t>(tensor.scale_group_size))) {
    start_at(0, 0);
  }

  // Continues from plane k of tile t.
  void start_at(std::uint64_t t, std::uint64_t k) {
    t_ = t;
    k_ = k;
    count_ = t_ < tensor_.tiles ? map_.plane_count(tensor_, t_) : 0;
  }
  bool done() const { return t_ >= tensor_.tiles; }
  std::uint64_t tile() const { return t_; }
  std::uint64_t plane() const { return k_; }
  const DravV2PlanePhysical& full_plane() const { return full_; }
  const DravV2PlanePhysical& tail_plane() const { return tail_; }

  Result<void, ReadError> next(std::vector<PlaneDescriptor>& batch, std::uint64_t& batch_payload,
                               std::uint64_t& batch_scales) {
    batch.clear();
    batch_payload = batch_scales = 0;
    const std::uint64_t c = tensor_.coefficients;
    while (t_ < tensor_.tiles && batch.size() < kDravV2BatchPlanes) {
      if (t_ >= kDravV2TileLimit) return unexpected(overflow());
      const bool full = t_ < tensor_.full_tiles;
      const DravV2PlanePhysical& plane = full ? full_ : tail_;
      if (!batch.empty() && batch_payload + plane.payload_bytes > kDravV2BatchPayloadBytes) break;
      const std::uint64_t len = full ? kDravV2TileCoefficients : c - kDravV2TileCoefficients * t_;
      batch.push_back({t_, k_, count_, len, batch_payload, plane.payload_bytes, batch_scales, plane.scale_bytes});
      batch_payload += plane.payload_bytes;
      batch_scales += plane.scale_bytes;
      if (++k_ >= count_) {
        ++t_;
        k_ = 0;
        if (t_ < tensor_.tiles) count_ = map_.plane_count(tensor_, t_);
      }
    }
    return {};
  }

 private:
  const OwnedPresenceMap& map_;
  const IndexedTensor& tensor_;
  DravV2PlanePhysical full_, tail_;
  std::uint64_t t_ = 0, k_ = 0, count_ = 0;
};

// Reads one batch's payload and scales at the cursors (feeding each to its sink), decodes and
// checks every plane in order and hands it to the visitor.
template <class PayloadSink, class ScaleSink>
Result<void, ReadError> scan_batch(DravV2BoundedSource& source, DravV2Codec codec, std::uint64_t g, ScanBuffers& b,
                                   std::uint64_t batch_payload, std::uint64_t batch_scales,
                                   std::uint64_t& payload_cursor, std::uint64_t& scale_cursor,
                                   PayloadSink& payload_sink, ScaleSink& scale_sink, DravV2PlaneVisitor& visitor) {
  QV_TRY(reserve_and_resize(b.payload, batch_payload));
  QV_TRY(source.seek(payload_cursor, kSeekPayloadBatch));
  QV_TRY(source.read_exact(b.payload, kReadPayloadBatch));
  payload_sink.update(b.payload);
  if (!checked_add_into(payload_cursor, batch_payload)) return unexpected(overflow());
  QV_TRY(reserve_and_resize(b.scales, batch_scales));
  QV_TRY(source.seek(scale_cursor, kSeekScaleBatch));
  QV_TRY(source.read_exact(b.scales, kReadScaleBatch));
  scale_sink.update(b.scales);
  if (!checked_add_into(scale_cursor, batch_scales)) return unexpected(overflow());

  // Scale groups are 64 or 128 coefficients (the layout record admits no other): a shift,
  // where a division per plane would cost more than the rest of its checks.
  const int shift = std::countr_zero(g);
  for (const PlaneDescriptor& d : b.batch) {
    const std::span<const std::uint8_t> bytes(b.payload.data() + d.payload_offset, d.payload_length);
    if (auto r = unpack_semantic_plane_into(codec, bytes, static_cast<std::size_t>(d.tile_len), b.trits); !r) {
      return unexpected(package(std::move(r.error())));
    }
    std::uint16_t plane_scales[kDravV2TileCoefficients / 64];
    const std::uint64_t n_scales = d.scale_length / 2;
    const std::uint64_t expected = (d.tile_len + g - 1) >> shift;  // a tile holds at most 256
    if (n_scales != expected || n_scales > std::size(plane_scales)) {
      return unexpected(package(DravV2PackageError::scale_count(expected, n_scales)));
    }
    for (std::uint64_t j = 0; j < n_scales; ++j) {
      const std::uint8_t* at = b.scales.data() + d.scale_offset + 2 * j;
      const auto bits = load_le<std::uint16_t>(at);
      if ((bits & 0x7C00u) == 0x7C00u) return unexpected(package(DravV2PackageError::non_finite_scale(bits, j)));
      if ((bits & 0x8000u) != 0) return unexpected(package(DravV2PackageError::negative_scale(bits, j)));
      if (bits == 0) {
        const std::size_t from = static_cast<std::size_t>(j * g);
        const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(d.tile_len, (j + 1) * g));
        if (std::any_of(b.trits.begin() + static_cast<std::ptrdiff_t>(from),
                        b.trits.begin() + static_cast<std::ptrdiff_t>(to), [](Trit x) { return x != 0; })) {
          return unexpected(package(DravV2PackageError::zero_scale_for_nonzero_group(j)));
        }
      }
      plane_scales[j] = bits;
    }
    visitor.visit_plane(DravV2PlaneView{d.tile, d.plane, d.tile_planes, d.tile_len, bytes, b.trits,
                                        std::span<const std::uint16_t>(plane_scales, n_scales)});
  }
  return {};
}

// The two cursors at the end of a scan against the tensor's declared lengths.
Result<void, ReadError> check_consumed(const IndexedTensor& tensor, std::uint64_t payload_cursor,
                                       std::uint64_t scale_cursor) {
  const std::uint64_t payload_used = payload_cursor - tensor.payload_offset;
  if (payload_used != tensor.payload_length) {
    return unexpected(package(
        DravV2PackageError::noncanonical_declared(kDravV2DeclaredPayloadBytes, tensor.payload_length, payload_used)));
  }
  const std::uint64_t scales_used = scale_cursor - tensor.scale_offset;
  if (scales_used != tensor.scale_length) {
    return unexpected(package(
        DravV2PackageError::noncanonical_declared(kDravV2DeclaredScaleBytes, tensor.scale_length, scales_used)));
  }
  return {};
}

}  // namespace

Result<TensorSectionDigest, DravV2PackageReadError> scan_tensor(DravV2BoundedSource& source, DravV2Codec codec,
                                                                const OwnedPresenceMap& map,
                                                                const IndexedTensor& tensor,
                                                                DravV2PlaneVisitor& visitor) {
  ScanBuffers b;
  QV_TRY(b.reserve());
  Blake3StagedHasher payload_hasher, scale_hasher;
  stage_for(payload_hasher, tensor.payload_length, tensor.payload_length);
  stage_for(scale_hasher, tensor.payload_length, tensor.scale_length);
  std::uint64_t payload_cursor = tensor.payload_offset, scale_cursor = tensor.scale_offset;
  BatchWalk walk(codec, map, tensor);
  while (!walk.done()) {
    std::uint64_t batch_payload = 0, batch_scales = 0;
    QV_TRY(walk.next(b.batch, batch_payload, batch_scales));
    QV_TRY(scan_batch(source, codec, tensor.scale_group_size, b, batch_payload, batch_scales, payload_cursor,
                      scale_cursor, payload_hasher, scale_hasher, visitor));
  }
  QV_TRY(check_consumed(tensor, payload_cursor, scale_cursor));
  return TensorSectionDigest{payload_hasher.finalize(), scale_hasher.finalize()};
}

namespace {

// One part of a tensor body read and hashed by a task: into a piece of the package stream and
// a piece of its range's digest stream.
struct BodyPart {
  std::uint64_t offset = 0;  // in the file
  std::uint64_t at = 0;      // in its range
  std::uint64_t length = 0;
  std::uint64_t range_length = 0;
  bool scales = false;  // a part of the scale range, else of the payload range
  std::span<std::uint8_t> slice;
  std::optional<Blake3Piece> package, range;
  std::optional<ReadError> error;
};

// A tensor body in flight and the package bytes read after it, until the next body.
struct BodyInFlight {
  const DravV2BoundedSource* source = nullptr;
  std::size_t tensor = 0;
  std::size_t parts = 0;
  BodyPart part[kBodyParts + 1];
  Blake3Hasher payload, scales;
  std::optional<Blake3Piece> after;
  ParallelGroup group;  // declared last: dropped first, it joins before the parts go

  static void run(void* raw, std::size_t i) noexcept {
    auto& body = *static_cast<BodyInFlight*>(raw);
    BodyPart& p = body.part[i];
    // Made here, not by the caller: a piece is some 30 KiB to fill, and the caller's time is
    // the one that does not spread.
    p.package.emplace(PackageHasher().piece(p.offset));
    p.range.emplace(Blake3Hasher().piece(p.at));
    auto r = body.source->read_and_hash_at(p.offset, p.length, p.slice,
                                           p.scales ? kReadScalesForId : kReadPayloadForId, *p.package, *p.range);
    if (!r) {
      p.error.emplace(std::move(r.error()));
      return;
    }
    p.package->settle(p.offset + p.length < body.source->length());
    p.range->settle(p.at + p.length < p.range_length);
  }
};

// Pass one's large tensor bodies, read and hashed on the pool beside the caller, who reads the
// next records meanwhile: at most two bodies in flight; their pieces, and the package bytes
// read between them, join the package stream in file order. The first failure in read order
// is the result.
class BodyPipeline {
 public:
  BodyPipeline(DravV2BoundedSource& source, std::vector<IndexedTensor>& tensors)
      : source_(source), tensors_(tensors), usable_(parallel_concurrency() >= 2) {}
  ~BodyPipeline() { source_.defer_package(nullptr); }
  BodyPipeline(const BodyPipeline&) = delete;
  BodyPipeline& operator=(const BodyPipeline&) = delete;

  // Whether this body goes to the pool. Its memory is taken at the first large body; without
  // it every body is read on the calling thread. Once it is taken, small bodies go to the pool
  // too: read here, one between two large ones would first wait for every body in flight.
  bool takes(const IndexedTensor& t) {
    if (!usable_) return false;
    if (slots_[0]) return true;
    if (t.payload_length + t.scale_length < kSideBySideHashBytes) return false;
    usable_ = false;
    // Every byte is read into before it is hashed: no zero fill, and the pages are first
    // touched by the tasks that read into them.
    stage_.reset(new (std::nothrow) std::uint8_t[kStageBytes]);
    if (!stage_) return false;
    for (auto& slot : slots_) {
      slot.reset(new (std::nothrow) BodyInFlight);
      if (!slot) {
        slots_[0].reset();
        return false;
      }
      slot->source = &source_;
    }
    usable_ = true;
    return true;
  }

  // Starts the body of tensors_[index], which starts at the source's position.
  Result<void, ReadError> start(std::size_t index) {
    if (busy_ == 2) QV_TRY(finish_oldest());
    const std::size_t s = (oldest_ + busy_) % 2;
    BodyInFlight& body = *slots_[s];
    const IndexedTensor& t = tensors_[index];
    body.tensor = index;
    body.payload.reset();
    body.scales.reset();
    const std::uint64_t total = t.payload_length + t.scale_length;
    const std::uint64_t part_bytes =
        std::max<std::uint64_t>(kBodyPartBytes, ceil_div(ceil_div(total, kBodyParts - 1), kDravV2ReadChunk) * kDravV2ReadChunk);
    body.parts = 0;
    const auto cut = [&](std::uint64_t offset, std::uint64_t length, bool scales) {
      for (std::uint64_t at = 0; at < length; at += part_bytes) {
        BodyPart& p = body.part[body.parts];
        p.offset = offset + at;
        p.at = at;
        p.length = std::min(part_bytes, length - at);
        p.range_length = length;
        p.scales = scales;
        p.slice = std::span(stage_.get(), kStageBytes)
                      .subspan((s * (kBodyParts + 1) + body.parts) * kDravV2ReadChunk, kDravV2ReadChunk);
        p.error.reset();
        ++body.parts;
      }
    };
    cut(t.payload_offset, t.payload_length, false);
    cut(t.scale_offset, t.scale_length, true);
    body.group.start(body.parts, &BodyInFlight::run, &body);
    ++busy_;
    // What is read next follows this body in the package stream.
    source_.defer_package(nullptr);
    source_.skip_positioned(total);
    body.after.emplace(source_.package_hasher().piece(source_.position()));
    source_.defer_package(&*body.after);
    return {};
  }

  // Every body in flight joined; the package hasher then holds everything read so far. Once a
  // body has failed, the bodies after it are only joined: their failures came later.
  Result<void, ReadError> drain() {
    source_.defer_package(nullptr);
    if (failed_) {
      for (auto& slot : slots_) {
        if (slot) slot->group.join();
      }
      busy_ = 0;
      return {};
    }
    while (busy_ > 0) QV_TRY(finish_oldest());
    return {};
  }

 private:
  Result<void, ReadError> finish_oldest() {
    BodyInFlight& body = *slots_[oldest_];
    body.group.join();
    oldest_ = (oldest_ + 1) % 2;
    --busy_;
    for (std::size_t i = 0; i < body.parts; ++i) {
      BodyPart& p = body.part[i];
      if (p.error) {
        failed_ = true;
        return unexpected(std::move(*p.error));
      }
      (void)source_.package_hasher().append(*p.package);
      (void)(p.scales ? body.scales : body.payload).append(*p.range);
    }
    tensors_[body.tensor].sections = TensorSectionDigest{body.payload.finalize(), body.scales.finalize()};
    (void)source_.package_hasher().append(*body.after);
    body.after.reset();
    return {};
  }

  DravV2BoundedSource& source_;
  std::vector<IndexedTensor>& tensors_;
  static constexpr std::size_t kStageBytes = 2 * (kBodyParts + 1) * kDravV2ReadChunk;
  std::unique_ptr<std::uint8_t[]> stage_;  // a 64 KiB slice per part of the two bodies
  std::unique_ptr<BodyInFlight> slots_[2];
  std::size_t oldest_ = 0, busy_ = 0;
  bool usable_;
  bool failed_ = false;
};

}  // namespace

namespace {

// A stretch of the file whose only product is its digest, read and hashed on the pool: windows of
// kWindowBytes, each read by a task at positions of its own (64 KiB at a time, through a slice of
// its own) into a piece of the package stream. Rounds of kWindowsPerWorker windows a worker, two
// in flight: while one is read, the caller joins the pieces of the one before in file order. The
// result is the failure of the first window, in file order, that failed: the one a reading front
// to back meets first.
class WindowedPackageHash {
 public:
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{4} << 20;
  static constexpr std::size_t kWindowsPerWorker = 2;

  WindowedPackageHash(const DravV2BoundedSource& source, std::string_view label, PackageHasher& into)
      : source_(source), label_(label), into_(into) {}
  WindowedPackageHash(const WindowedPackageHash&) = delete;
  WindowedPackageHash& operator=(const WindowedPackageHash&) = delete;
  ~WindowedPackageHash() {
    for (Round& r : rounds_) r.group.join();
  }

  // Whether the pool can take the span: two workers or more, and the memory of the two rounds
  // (a slice and a piece per window, well under a megabyte a worker).
  bool ready() {
    const std::size_t workers = parallel_concurrency();
    if (workers < 2) return false;
    const std::size_t per_round = kWindowsPerWorker * workers;
    slices_.reset(new (std::nothrow) std::uint8_t[2 * per_round * kDravV2ReadChunk]);
    if (!slices_) return false;
    for (std::size_t r = 0; r < 2; ++r) {
      rounds_[r].self = this;
      if (!try_resize(rounds_[r].windows, per_round)) return false;
      for (std::size_t i = 0; i < per_round; ++i) {
        auto& w = rounds_[r].windows[i];
        w.reset(new (std::nothrow) Window);
        if (!w) return false;
        w->slice = std::span(slices_.get() + (r * per_round + i) * kDravV2ReadChunk, kDravV2ReadChunk);
      }
    }
    return true;
  }

  // Bytes [offset, offset + length) into the stream, which ends with them. Only after ready().
  Result<void, ReadError> run(std::uint64_t offset, std::uint64_t length) {
    next_ = offset;
    end_ = offset + length;
    fill(rounds_[0]);
    for (std::size_t r = 0; rounds_[r].filled > 0; r ^= 1) {
      rounds_[r ^ 1].filled = 0;
      if (next_ < end_) fill(rounds_[r ^ 1]);
      if (auto joined = assemble(rounds_[r]); !joined) return joined;
    }
    return {};
  }

 private:
  struct Window {
    std::uint64_t offset = 0, length = 0;
    std::span<std::uint8_t> slice;
    bool ran = false;  // read only after the round has joined
    std::optional<Blake3Piece> piece;
    std::optional<ReadError> error;
  };
  struct Round {
    WindowedPackageHash* self = nullptr;
    // Each window on its own: some 100 KiB apiece with its piece, taken from the heap.
    std::vector<std::unique_ptr<Window>> windows;
    std::size_t filled = 0;
    ParallelGroup group;

    static void task(void* raw, std::size_t i) noexcept {
      auto& round = *static_cast<Round*>(raw);
      try {
        round.self->read_window(*round.windows[i]);
      } catch (...) {
        // Left not run: the caller reads it again, where a failure can be reported.
      }
    }
  };

  void read_window(Window& w) const {
    // The piece is made here, by the task that fills it, rather than by the caller.
    w.piece.emplace(empty_.piece(w.offset));
    if (auto r = source_.read_and_hash_at(w.offset, w.length, w.slice, label_, *w.piece); !r) {
      w.error.emplace(std::move(r.error()));
    } else {
      w.piece->settle(w.offset + w.length < end_);
    }
    w.ran = true;
  }

  void fill(Round& round) {
    round.filled = 0;
    while (next_ < end_ && round.filled < round.windows.size()) {
      Window& w = *round.windows[round.filled++];
      w.offset = next_;
      w.length = std::min(kWindowBytes, end_ - next_);
      w.ran = false;
      w.error.reset();
      next_ += w.length;
    }
    round.group.start(round.filled, &Round::task, &round);
  }

  Result<void, ReadError> assemble(Round& round) {
    round.group.join();
    for (std::size_t i = 0; i < round.filled; ++i) {
      Window& w = *round.windows[i];
      if (!w.ran) read_window(w);  // one the pool did not run
      if (w.error) return unexpected(std::move(*w.error));
      // Each piece starts where the stream ends: the windows were cut in order.
      (void)into_.append(*w.piece);
    }
    return {};
  }

  const DravV2BoundedSource& source_;
  std::string_view label_;
  PackageHasher& into_;
  const PackageHasher empty_;  // the stream's key, for the tasks' pieces; never written
  std::unique_ptr<std::uint8_t[]> slices_;
  Round rounds_[2];
  std::uint64_t next_ = 0, end_ = 0;
};

}  // namespace

// ---- opening ----

Result<DravV2PackageReader, DravV2PackageReadError> DravV2PackageReader::new_strict(File file) {
  // Every early return drops the reader under construction, which closes the file.
  QV_ASSIGN_OR_RETURN(DravV2BoundedSource source, DravV2BoundedSource::open(std::move(file)));
  DravV2PackageReader reader(std::move(source));
  QV_TRY(reader.pass_one());
  QV_TRY(reader.pass_two());
  return reader;
}

Result<void, DravV2PackageReadError> DravV2PackageReader::pass_one() {
  source_.start_package_hash();
  BodyPipeline bodies(source_, tensors_);
  auto read = pass_one_reads(bodies);
  if (!read) {
    // A failure of a body still in flight came first in read order.
    QV_TRY(bodies.drain());
  }
  return read;
}

struct DravV2PackageReader::RecordTotals {
  std::uint64_t name_bytes = 0, dimensions = 0, tiles = 0, full_tiles = 0, ragged = 0;
  std::uint64_t metadata_bytes = kDravV2HeaderBytes;
  bool any_group_64 = false;
};

template <class Bodies>
Result<void, DravV2PackageReadError> DravV2PackageReader::pass_one_reads(Bodies& bodies) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t n, read_package_header());
  RecordTotals totals;
  std::vector<std::uint8_t> buffer, name;
  for (std::uint64_t i = 0; i < n; ++i) {
    IndexedTensor t;
    QV_ASSIGN_OR_RETURN(const std::uint64_t tile_word, read_tensor_record(t, totals, name));
    QV_TRY(check_record_geometry(t, tile_word, totals));
    QV_TRY(close_tensor_record(t, totals));
    if (bodies.takes(t)) {
      tensors_.push_back(std::move(t));
      QV_TRY(bodies.start(tensors_.size() - 1));
      continue;
    }
    QV_TRY(bodies.drain());
    QV_TRY(digest_tensor_sections(t, buffer));
    tensors_.push_back(std::move(t));
  }
  QV_TRY(bodies.drain());
  return read_map_and_padding(totals, n);
}

Result<std::uint64_t, DravV2PackageReadError> DravV2PackageReader::read_package_header() {
  DravV2BoundedSource& src = source_;
  const std::uint64_t length = src.length();
  QV_TRY(src.read_exact(header_, kReadHeader));
  const std::span<const std::uint8_t> h(header_);
  if (!std::equal(kDravV2Magic.begin(), kDravV2Magic.end(), h.begin())) {
    return unexpected(package(DravV2PackageError::bad_magic()));
  }
  version_ = load_le<std::uint16_t>(h.data() + kDravV2HeaderVersionOffset);
  if (version_ != kDravV2Version1 && version_ != kDravV2Version2) {
    return unexpected(package(DravV2PackageError::unsupported_version(version_)));
  }
  const std::uint8_t tag = h[kDravV2HeaderCodecOffset];
  const auto codec = DravV2Codec::from_tag(tag);
  if (!codec) return unexpected(package(DravV2PackageError::unsupported_codec_tag(tag)));
  codec_ = *codec;
  if (const std::uint8_t reserved = h[kDravV2HeaderReservedOffset]; reserved != 0) {
    return unexpected(package(DravV2PackageError::reserved_flags(reserved)));
  }
  count_word_ = load_le<std::uint32_t>(h.data() + kDravV2HeaderCountWordOffset);
  const std::uint64_t declared = load_le<std::uint64_t>(h.data() + kDravV2HeaderTotalOffset);
  if (declared != length) return unexpected(package(DravV2PackageError::declared_length(declared, length)));
  const std::uint64_t n = count_word_ & kDravV2TensorCountMask;
  if (n == 0) return unexpected(package(DravV2PackageError::no_tensors()));
  QV_TRY(enforce_limit(kLimitTensorCount, n, kDravV2ReaderMaxTensors));
  if (kDravV2TensorRecordBytes * n > length - kDravV2HeaderBytes) {
    return unexpected(package(DravV2PackageError::truncated(kDravV2TensorRecordBytes * n, length - kDravV2HeaderBytes)));
  }
  QV_TRY(reserve_entries(tensors_, n));
  return n;
}

Result<std::uint64_t, DravV2PackageReadError> DravV2PackageReader::read_tensor_record(IndexedTensor& t,
                                                                                      RecordTotals& totals,
                                                                                      std::vector<std::uint8_t>& name) {
  DravV2BoundedSource& src = source_;
  const std::uint64_t length = src.length();
  t.record_offset = src.position();
  src.start_range_hash();
  std::uint8_t word[8];
  const auto read_u32 = [&](std::string_view label) -> Result<std::uint64_t, ReadError> {
    QV_TRY(src.read_exact(std::span(word, 4), label));
    return load_le<std::uint32_t>(word);
  };
  const auto read_u64 = [&](std::string_view label) -> Result<std::uint64_t, ReadError> {
    QV_TRY(src.read_exact(std::span(word, 8), label));
    return load_le<std::uint64_t>(word);
  };
  QV_ASSIGN_OR_RETURN(const std::uint64_t name_length, read_u32(kReadNameLength));
  QV_ASSIGN_OR_RETURN(const std::uint64_t rank, read_u32(kReadRank));
  QV_TRY(enforce_limit(kLimitRank, rank, kDravV2ReaderMaxRank));
  QV_TRY(enforce_limit(kLimitNameBytes, checked_add_into(totals.name_bytes, name_length) ? totals.name_bytes : UINT64_MAX,
                       kDravV2ReaderMaxNameBytes));
  QV_TRY(enforce_limit(kLimitDimensions, checked_add_into(totals.dimensions, rank) ? totals.dimensions : UINT64_MAX,
                       kDravV2ReaderMaxDimensions));

  QV_ASSIGN_OR_RETURN(t.coefficients, read_u64(kReadCoefficients));
  QV_ASSIGN_OR_RETURN(const std::uint64_t tile_word, read_u64(kReadTileWord));
  QV_ASSIGN_OR_RETURN(t.payload_length, read_u64(kReadPayloadLength));
  QV_ASSIGN_OR_RETURN(t.scale_length, read_u64(kReadScaleLength));
  std::array<std::uint8_t, kDravV2LayoutRecordBytes> layout_bytes;
  QV_TRY(src.read_exact(layout_bytes, kReadLayout));
  DravV2Cursor cursor(layout_bytes);
  auto layout = read_layout(cursor, version_);
  if (!layout) return unexpected(package(std::move(layout.error())));
  t.transform = layout->transform;
  t.scale_group_size = layout->scale_group;
  totals.any_group_64 = totals.any_group_64 || layout->scale_group == 64;

  // The name's buffer is sized by the file, so the bound comes before the allocation.
  if (name_length > length - src.position()) {
    return unexpected(package(DravV2PackageError::truncated(name_length, length - src.position())));
  }
  // Its own buffer: shrinking the range buffer to a name would make it zero-fill again.
  QV_TRY(reserve_and_resize(name, name_length));
  QV_TRY(src.read_exact(name, kReadName));
  if (!is_valid_utf8(name)) return unexpected(package(DravV2PackageError::name_not_utf8()));
  if (name_length == 0) return unexpected(package(DravV2PackageError::empty_name()));
  t.name.assign(name.begin(), name.end());

  QV_TRY(reserve_entries(t.dims, rank));
  for (std::uint64_t d = 0; d < rank; ++d) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t dim, read_u64(kReadDimension));
    t.dims.push_back(dim);
  }
  if (rank == 0) return unexpected(package(DravV2PackageError::empty_shape()));
  return tile_word;
}

Result<void, DravV2PackageReadError> DravV2PackageReader::check_record_geometry(IndexedTensor& t,
                                                                               std::uint64_t tile_word,
                                                                               RecordTotals& totals) {
  std::uint64_t product = 1;
  for (std::size_t d = 0; d < t.dims.size(); ++d) {
    if (t.dims[d] == 0) return unexpected(package(DravV2PackageError::zero_dimension(d)));
    if (!checked_mul_into(product, t.dims[d])) {
      return unexpected(package(DravV2PackageError::dimension_product_overflow()));
    }
  }
  if (product != t.coefficients) {
    return unexpected(package(
        DravV2PackageError::noncanonical_declared(kDravV2DeclaredCoefficientCount, t.coefficients, product)));
  }
  const std::uint64_t c = t.coefficients;
  t.tiles = ceil_div(c, kDravV2TileCoefficients);
  t.full_tiles = c / kDravV2TileCoefficients;
  if ((tile_word & kDravV2TileCountMask) != t.tiles) {
    return unexpected(package(
        DravV2PackageError::noncanonical_declared(kDravV2DeclaredTileCount, tile_word & kDravV2TileCountMask, t.tiles)));
  }
  const bool plane_two = ((tile_word >> 62) & 1u) != 0, plane_three = ((tile_word >> 63) & 1u) != 0;
  if (c % kDravV2TileCoefficients != 0) {
    if (plane_three && !plane_two) return unexpected(package(DravV2PackageError::plane_three_without_two(t.full_tiles)));
    t.ragged = 1;
    t.ragged_planes = static_cast<std::uint8_t>(1 + (plane_two ? 1 : 0) + (plane_three ? 1 : 0));
    ++totals.ragged;
  } else if (plane_two || plane_three) {
    return unexpected(package(DravV2PackageError::nonzero_map_padding()));
  }
  auto minimum = minimum_tensor_physical(codec_, static_cast<std::size_t>(c), t.scale_group_size);
  if (!minimum) return unexpected(package(std::move(minimum.error())));
  if (t.payload_length < minimum->payload_bytes) {
    return unexpected(package(DravV2PackageError::below_geometry_minimum(kDravV2DeclaredPayloadBytes,
                                                                         t.payload_length, minimum->payload_bytes)));
  }
  if (t.scale_length < minimum->scale_bytes) {
    return unexpected(package(
        DravV2PackageError::below_geometry_minimum(kDravV2DeclaredScaleBytes, t.scale_length, minimum->scale_bytes)));
  }
  t.first_full_tile = totals.full_tiles;
  if (!checked_add_into(totals.tiles, t.tiles) || !checked_add_into(totals.full_tiles, t.full_tiles)) {
    return unexpected(overflow());
  }
  return {};
}

Result<void, DravV2PackageReadError> DravV2PackageReader::close_tensor_record(IndexedTensor& t, RecordTotals& totals) {
  DravV2BoundedSource& src = source_;
  const std::uint64_t length = src.length();
  t.metadata_digest = src.finish_range_hash();
  t.metadata_length = src.position() - t.record_offset;
  if (!checked_add_into(totals.metadata_bytes, t.metadata_length - kDravV2LayoutRecordBytes)) {
    return unexpected(overflow());
  }

  t.payload_offset = src.position();
  std::uint64_t body = 0, body_end = 0;
  if (!checked_add_into(body = t.payload_length, t.scale_length) ||
      !checked_add_into(body_end = src.position(), body)) {
    return unexpected(overflow());
  }
  if (body_end > length) return unexpected(package(DravV2PackageError::truncated(body, length - src.position())));
  t.scale_offset = t.payload_offset + t.payload_length;
  return {};
}

Result<void, DravV2PackageReadError> DravV2PackageReader::digest_tensor_sections(IndexedTensor& t,
                                                                                std::vector<std::uint8_t>& buffer) {
  DravV2BoundedSource& src = source_;
  // Several 64 KiB reads are staged before the package and range hashers take them, so the
  // two can run side by side, while the next ones are read, on pieces worth handing to other
  // threads.
  QV_TRY(reserve_and_resize(buffer, 2 * std::min<std::uint64_t>(std::max(t.payload_length, t.scale_length),
                                                                kIdentityStagedReads * kDravV2ReadChunk)));
  const auto digest_range = [&](std::uint64_t bytes, std::string_view label) -> Result<Digest32, ReadError> {
    Blake3Hasher hasher;
    QV_TRY(src.read_range(bytes, buffer, label, hasher));
    return hasher.finalize();
  };
  QV_ASSIGN_OR_RETURN(t.sections.payload, digest_range(t.payload_length, kReadPayloadForId));
  QV_ASSIGN_OR_RETURN(t.sections.scales, digest_range(t.scale_length, kReadScalesForId));
  return {};
}

Result<void, DravV2PackageReadError> DravV2PackageReader::read_map_and_padding(const RecordTotals& totals,
                                                                              std::uint64_t n) {
  DravV2BoundedSource& src = source_;
  const std::uint64_t length = src.length();
  const std::uint16_t expected_version = totals.any_group_64 ? kDravV2Version2 : kDravV2Version1;
  if (version_ != expected_version) {
    return unexpected(package(DravV2PackageError::noncanonical_version(version_, expected_version)));
  }
  const std::uint64_t full_total = totals.full_tiles;
  if (full_total >= kFullTileLimit) return unexpected(overflow());
  const std::uint64_t map_bytes = drav_v2_map_bytes(full_total);
  QV_TRY(enforce_limit(kLimitMapBytes, map_bytes, kDravV2ReaderMaxMapBytes));
  map_offset_ = src.position();
  std::vector<std::uint8_t> map;
  QV_TRY(reserve_and_resize(map, map_bytes));
  QV_TRY(src.read_exact(map, kReadMap));
  auto built = OwnedPresenceMap::create(static_cast<std::uint8_t>(count_word_ >> kDravV2MapTailShift), std::move(map),
                                        full_total);
  if (!built) return unexpected(package(std::move(built.error())));
  map_ = std::move(*built);

  const std::uint64_t remaining = length - src.position();
  const std::uint64_t canonical = drav_v2_alignment_bytes(src.position());
  if (remaining != canonical) return unexpected(package(DravV2PackageError::alignment_length(remaining, canonical)));
  std::array<std::uint8_t, kDravV2Alignment> padding{};
  const std::span<std::uint8_t> pad(padding.data(), static_cast<std::size_t>(canonical));
  QV_TRY(src.read_exact(pad, kReadPadding));
  if (std::any_of(pad.begin(), pad.end(), [](std::uint8_t b) { return b != 0; })) {
    return unexpected(package(DravV2PackageError::alignment_nonzero()));
  }
  package_id_ = src.finish_package_hash();
  if (src.position() != length) return unexpected(package(DravV2PackageError::declared_length(length, src.position())));

  ledger_.metadata_bytes = totals.metadata_bytes;
  ledger_.layout_bytes = kDravV2LayoutRecordBytes * n;
  ledger_.presence_map_bytes = map_bytes;
  ledger_.tiles = totals.tiles;
  ledger_.ragged_presence_bits = 2 * totals.ragged;
  ledger_.header_tail_bits = static_cast<std::uint8_t>(drav_v2_map_tail_bits(full_total));
  ledger_.alignment_bytes = canonical;
  return {};
}

Result<DravV2TensorPhysical, DravV2PackageReadError> DravV2PackageReader::prepare_tensor(DravV2BoundedSource& source,
                                                                                         IndexedTensor& t) const {
  // Every full tile's plane costs the same, as does the ragged tile's, so the sizes follow from
  // the two plane totals: the map's set bits over the full tiles, the ragged tile's own count.
  const std::uint64_t extra = map_.set_bits(2 * t.first_full_tile, 2 * (t.first_full_tile + t.full_tiles));
  const std::uint64_t tail_planes = t.ragged != 0 ? t.ragged_planes : 0;
  auto physical = tensor_physical_of_totals(codec_, static_cast<std::size_t>(t.coefficients),
                                            static_cast<std::size_t>(t.scale_group_size), t.full_tiles + extra,
                                            tail_planes);
  if (!physical) return unexpected(package(std::move(physical.error())));
  if (t.payload_length != physical->payload_bytes) {
    return unexpected(package(DravV2PackageError::noncanonical_declared(kDravV2DeclaredPayloadBytes,
                                                                        t.payload_length, physical->payload_bytes)));
  }
  if (t.scale_length != physical->scale_bytes) {
    return unexpected(package(
        DravV2PackageError::noncanonical_declared(kDravV2DeclaredScaleBytes, t.scale_length, physical->scale_bytes)));
  }
  std::uint64_t planes = t.full_tiles;
  if (!checked_add_into(planes, extra) || !checked_add_into(planes, tail_planes)) return unexpected(overflow());
  t.planes = planes;
  auto ledger = quarvel::indexed_runtime_ledger(t, planes);
  if (!ledger) return unexpected(package(std::move(ledger.error())));
  t.ledger = *ledger;

  QV_ASSIGN_OR_RETURN(const Digest32 metadata, hash_range(source, t.record_offset, t.metadata_length, kHashMetadata));
  if (metadata != t.metadata_digest) return unexpected(ReadError::tensor_changed(t.name));
  return *physical;
}

Result<DravV2TensorPhysical, DravV2PackageReadError> DravV2PackageReader::check_tensor(DravV2BoundedSource& source,
                                                                                       IndexedTensor& t) const {
  QV_ASSIGN_OR_RETURN(const DravV2TensorPhysical physical, prepare_tensor(source, t));
  auto hasher = semantic_hasher_of(t);
  // The stream carries every trit as a byte, so it is several times the payload.
  if (t.payload_length >= kStagedHashMinBytes) hasher.stage(kStagedHashBytes);
  SemanticVisitor visitor(hasher);
  QV_ASSIGN_OR_RETURN(const TensorSectionDigest sections, scan_tensor(source, codec_, map_, t, visitor));
  if (sections != t.sections) return unexpected(ReadError::tensor_changed(t.name));
  t.semantic_digest = std::move(hasher).finalize_content_digest();
  return physical;
}

namespace {

// Where a stretch of a tensor's scan starts: a batch boundary of its walk, with the file
// cursors and the semantic stream's offset the walk has there.
struct StretchStart {
  std::uint64_t tile = 0, plane = 0, payload = 0, scales = 0, semantic = 0;
};

// Batch-aligned starts every `planes_per_stretch` planes of a tensor (a multiple of
// kDravV2BatchPlanes). Every batch of the walk but the last holds exactly kDravV2BatchPlanes
// planes when that many full planes fit in a batch's payload (no plane is larger than a full
// one), so the planes before a start, and with them its cursors, follow from the plane counts.
Result<void, ReadError> plan_stretches(const OwnedPresenceMap& map, const IndexedTensor& t, const BatchWalk& walk,
                                       std::uint64_t semantic_base, std::uint64_t planes_per_stretch,
                                       std::vector<StretchStart>& out) {
  out.clear();
  QV_TRY(reserve_entries(out, ceil_div(t.planes, planes_per_stretch)));
  const DravV2PlanePhysical& full = walk.full_plane();
  const DravV2PlanePhysical& tail = walk.tail_plane();
  const std::uint64_t full_record = DravV2SemanticTensorHasher::plane_record_bytes(kDravV2TileCoefficients,
                                                                                   full.scale_bytes / 2);
  const std::uint64_t tail_record = DravV2SemanticTensorHasher::plane_record_bytes(
      t.coefficients % kDravV2TileCoefficients, tail.scale_bytes / 2);
  const std::span<const std::uint8_t> bytes = map.bytes();
  std::uint64_t tile = 0, before = 0;  // the planes of tiles [0, tile)
  for (std::uint64_t s = 0; s < t.planes; s += planes_per_stretch) {
    for (;;) {
      // Thirty-two full tiles at a time where they fill eight map bytes, four where they fill one.
      const std::uint64_t g = t.first_full_tile + tile;
      if (g % 32 == 0 && tile + 32 <= t.full_tiles && g / 4 + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + g / 4, sizeof word);
        const std::uint64_t many = 32 + static_cast<std::uint64_t>(std::popcount(word));
        if (before + many <= s) {
          before += many;
          tile += 32;
          continue;
        }
      }
      if (g % 4 == 0 && tile + 4 <= t.full_tiles && g / 4 < bytes.size()) {
        const std::uint64_t four = 4 + static_cast<std::uint64_t>(std::popcount(bytes[g / 4]));
        if (before + four <= s) {
          before += four;
          tile += 4;
          continue;
        }
      }
      const std::uint64_t n = map.plane_count(t, tile);
      if (before + n > s) break;
      before += n;
      ++tile;
    }
    const std::uint64_t k = s - before;
    // Only the ragged tile, the last one, has planes of another size.
    const std::uint64_t full_planes = tile < t.full_tiles ? s : before, tail_planes = s - full_planes;
    out.push_back({tile, k, t.payload_offset + full_planes * full.payload_bytes + tail_planes * tail.payload_bytes,
                   t.scale_offset + full_planes * full.scale_bytes + tail_planes * tail.scale_bytes,
                   semantic_base + DravV2SemanticTensorHasher::kTileHeaderBytes * (tile + (k > 0 ? 1 : 0)) +
                       full_planes * full_record + tail_planes * tail_record});
  }
  return {};
}

// A tensor's semantic records written into a piece of its stream.
class PieceRecords final : public DravV2PlaneVisitor {
 public:
  explicit PieceRecords(Blake3Piece& piece) : piece_(piece) {}
  void visit_plane(const DravV2PlaneView& p) override {
    if (p.plane_index == 0) {
      DravV2SemanticTensorHasher::put_tile_header(piece_, p.tile_index, p.tile_len, p.tile_plane_count);
    }
    DravV2SemanticTensorHasher::put_plane(piece_, p.plane_index, p.trits, p.scales);
  }

 private:
  Blake3Piece& piece_;
};

// One stretch of a scan: where it starts, how many batches (0: to the tensor's end), and
// what it found: the first failure, or the three streams' pieces and the cursors at its end.
struct Stretch {
  std::size_t tensor = 0;
  StretchStart start;
  std::uint64_t batches = 0;
  bool last = false;
  bool ran = false;  // read only after the pool has joined
  std::optional<ReadError> error;
  std::optional<Blake3Piece> payload, scales, semantic;
  std::uint64_t payload_end = 0, scale_end = 0;
};

// The streams of a tensor whose stretches are being checked.
struct StretchedTensor {
  std::optional<DravV2SemanticTensorHasher> semantic;
  Blake3Hasher payload, scales;
  std::vector<StretchStart> starts;
};

Result<void, ReadError> scan_stretch(DravV2BoundedSource& source, DravV2Codec codec, const OwnedPresenceMap& map,
                                     const IndexedTensor& t, Stretch& w) {
  ScanBuffers b;
  QV_TRY(b.reserve());
  BatchWalk walk(codec, map, t);
  walk.start_at(w.start.tile, w.start.plane);
  std::uint64_t payload_cursor = w.start.payload, scale_cursor = w.start.scales;
  PieceRecords records(*w.semantic);
  for (std::uint64_t n = 0; !walk.done() && (w.batches == 0 || n < w.batches); ++n) {
    std::uint64_t batch_payload = 0, batch_scales = 0;
    QV_TRY(walk.next(b.batch, batch_payload, batch_scales));
    QV_TRY(scan_batch(source, codec, t.scale_group_size, b, batch_payload, batch_scales, payload_cursor, scale_cursor,
                      *w.payload, *w.scales, records));
  }
  // Every stream but the last stretch's goes on into the next stretch.
  w.payload->settle(!w.last);
  w.scales->settle(!w.last);
  w.semantic->settle(!w.last);
  w.payload_end = payload_cursor;
  w.scale_end = scale_cursor;
  return {};
}

}  // namespace

void DravV2PackageReader::check_tensors_in_stretches(
    std::vector<std::optional<Result<DravV2TensorPhysical, DravV2PackageReadError>>>& checked) {
  const std::size_t n = tensors_.size();
  const std::size_t workers = std::max<std::size_t>(parallel_concurrency(), 1);
  // The steps before each scan, side by side; an earlier failure makes later ones moot.
  std::vector<std::optional<Result<DravV2TensorPhysical, DravV2PackageReadError>>> prepared;
  if (!try_resize(prepared, n)) return;
  {
    std::atomic<std::size_t> first_failure{n};
    (void)parallel_for_each<DravV2PackageReadError>(
        n,
        [&](std::size_t i) -> Result<void, DravV2PackageReadError> {
          if (i > first_failure.load(std::memory_order_relaxed)) return {};
          DravV2BoundedSource view = DravV2BoundedSource::positioned_view(source_);
          prepared[i].emplace(prepare_tensor(view, tensors_[i]));
          std::size_t seen = first_failure.load();
          while (!*prepared[i] && i < seen && !first_failure.compare_exchange_weak(seen, i)) {
          }
          return {};
        },
        [](std::string_view) { return ReadError::allocation(0); });
  }

  // Stretches of whole batches, about eight per worker over the package, each at most 16
  // batches (1 MiB of D2 payload). Rounds of four per worker are checked on the pool, two at a
  // time: while one runs, the caller fills the next and joins the pieces of the one before to
  // their tensors' streams, in order.
  std::uint64_t batches = 0;
  for (const IndexedTensor& t : tensors_) batches += ceil_div(t.planes, kDravV2BatchPlanes);
  const std::uint64_t stretch_batches = std::clamp<std::uint64_t>(batches / (8 * workers), 1, 16);
  const std::size_t round_size = 4 * workers;
  struct Round {
    DravV2PackageReader* self = nullptr;
    // Each stretch and each live tensor's streams on its own: some 90 KiB apiece, taken from
    // the heap, where the memory is reused from open to open, rather than as one fresh mapping
    // whose every page is faulted in again.
    std::vector<std::unique_ptr<Stretch>> stretches;
    std::size_t filled = 0;
    ParallelGroup group;

    void run(Stretch& w) const {
      // The pieces are made here, beside the others, rather than by the caller filling the round.
      const IndexedTensor& t = self->tensors_[w.tensor];
      w.payload.emplace(Blake3Hasher().piece(w.start.payload - t.payload_offset));
      w.scales.emplace(Blake3Hasher().piece(w.start.scales - t.scale_offset));
      w.semantic.emplace(DravV2SemanticTensorHasher::content_piece(w.start.semantic));
      DravV2BoundedSource view = DravV2BoundedSource::positioned_view(self->source_);
      if (auto r = scan_stretch(view, self->codec_, self->map_, self->tensors_[w.tensor], w); !r) {
        w.error.emplace(std::move(r.error()));
      }
      w.ran = true;
    }
    static void task(void* raw, std::size_t i) noexcept {
      auto& round = *static_cast<Round*>(raw);
      try {
        round.run(*round.stretches[i]);
      } catch (...) {
        // Left not run: the caller runs it again, where a failure can be reported.
      }
    }
  };
  Round rounds[2];
  std::vector<std::unique_ptr<StretchedTensor>> live;  // a ring: tensor i in slot i % live.size()
  for (Round& r : rounds) {
    r.self = this;
    if (!try_resize(r.stretches, round_size)) return;
    for (auto& w : r.stretches) {
      w.reset(new (std::nothrow) Stretch);
      if (!w) return;
    }
  }
  if (!try_resize(live, 2 * round_size + 1)) return;

  std::size_t next_tensor = 0, next_stretch = 0;
  bool scheduled_all = false, failed = false;
  // Fills a round in name order, stretch after stretch, and starts it.
  const auto fill = [&](Round& round) {
    round.filled = 0;
    while (!scheduled_all && round.filled < round_size) {
      if (next_tensor == n) {
        scheduled_all = true;
        break;
      }
      IndexedTensor& t = tensors_[next_tensor];
      auto& slot = live[next_tensor % live.size()];
      if (next_stretch == 0) {
        auto& ready = prepared[next_tensor];
        if (!ready || !*ready) {
          // This tensor's first failure decides, once every stretch before it has passed.
          if (ready) checked[next_tensor].emplace(std::move(*ready));
          scheduled_all = true;
          break;
        }
        slot.reset(new (std::nothrow) StretchedTensor);
        if (!slot) {
          // Without the memory this tensor and those after it are checked on the calling thread.
          scheduled_all = true;
          break;
        }
        slot->semantic.emplace(semantic_hasher_of(t));
        const BatchWalk walk(codec_, map_, t);
        const bool uniform = walk.full_plane().payload_bytes * kDravV2BatchPlanes <= kDravV2BatchPayloadBytes;
        const std::uint64_t per_stretch = uniform ? stretch_batches * kDravV2BatchPlanes : t.planes;
        if (auto planned = plan_stretches(map_, t, walk, slot->semantic->length(), per_stretch, slot->starts);
            !planned) {
          checked[next_tensor].emplace(unexpected(std::move(planned.error())));
          scheduled_all = true;
          break;
        }
      }
      Stretch& w = *round.stretches[round.filled++];
      w.tensor = next_tensor;
      w.start = slot->starts[next_stretch];
      w.last = next_stretch + 1 == slot->starts.size();
      w.batches = w.last ? 0 : stretch_batches;
      w.ran = false;
      w.error.reset();
      if (w.last) {
        ++next_tensor;
        next_stretch = 0;
      } else {
        ++next_stretch;
      }
    }
    round.group.start(round.filled, &Round::task, &round);
  };
  // Joins a round and its pieces to their streams; a tensor whose last stretch is in gets its
  // verdict. The first failure ends the checks.
  const auto assemble = [&](Round& round) {
    round.group.join();
    for (std::size_t i = 0; i < round.filled && !failed; ++i) {
      Stretch& w = *round.stretches[i];
      if (!w.ran) round.run(w);  // one the pool did not run
      IndexedTensor& t = tensors_[w.tensor];
      auto& slot = live[w.tensor % live.size()];
      if (w.error) {
        checked[w.tensor].emplace(unexpected(std::move(*w.error)));
        failed = true;
        break;
      }
      // Each piece starts where its stream ends: the plan put it there.
      (void)slot->payload.append(*w.payload);
      (void)slot->scales.append(*w.scales);
      (void)slot->semantic->append(*w.semantic);
      if (!w.last) continue;
      auto& result = checked[w.tensor];
      if (auto consumed = check_consumed(t, w.payload_end, w.scale_end); !consumed) {
        result.emplace(unexpected(std::move(consumed.error())));
      } else if (TensorSectionDigest{slot->payload.finalize(), slot->scales.finalize()} != t.sections) {
        result.emplace(unexpected(ReadError::tensor_changed(t.name)));
      } else {
        t.semantic_digest = std::move(*slot->semantic).finalize_content_digest();
        result.emplace(std::move(*prepared[w.tensor]));
      }
      slot.reset();
      failed = !*result;
    }
  };

  fill(rounds[0]);
  for (std::size_t r = 0; rounds[r].filled > 0 && !failed; r ^= 1) {
    rounds[r ^ 1].filled = 0;
    if (!scheduled_all) fill(rounds[r ^ 1]);
    assemble(rounds[r]);
  }
  // A round still running after a failure is only joined.
  for (Round& round : rounds) round.group.join();
}

Result<void, DravV2PackageReadError> DravV2PackageReader::pass_two() {
  const std::uint64_t tiles_total = ledger_.tiles;
  if (tiles_total >= kDravV2TileLimit) return unexpected(overflow());
  ledger_.allocation_map_bits = 2 * tiles_total;
  ledger_.tile_capacity = kDravV2TileCoefficients * tiles_total;
  if (!checked_add_into(ledger_.outside_map_presence_bits = ledger_.ragged_presence_bits, ledger_.header_tail_bits)) {
    return unexpected(overflow());
  }

  std::sort(tensors_.begin(), tensors_.end(),
            [](const IndexedTensor& a, const IndexedTensor& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < tensors_.size(); ++i) {
    if (tensors_[i - 1].name == tensors_[i].name) {
      return unexpected(package(DravV2PackageError::duplicate_name(tensors_[i].name)));
    }
  }

  // Each tensor's checks read only its own ranges and write only its own entry, so a large
  // package runs them side by side, each task reading at positions of its own. The verdict is
  // still the first failure in name order, and the sums are still taken in that order.
  std::vector<std::optional<Result<DravV2TensorPhysical, DravV2PackageReadError>>> checked;
  std::uint64_t payload_bytes = 0;  // at most the file length: the ranges are disjoint parts of it
  for (const IndexedTensor& t : tensors_) payload_bytes += t.payload_length;
  if (payload_bytes >= kParallelCheckBytes && try_resize(checked, tensors_.size())) {
    check_tensors_in_stretches(checked);
  }
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    IndexedTensor& t = tensors_[i];
    // Run here: every tensor of a small package, and any task the pool did not complete.
    auto r = i < checked.size() && checked[i] ? std::move(*checked[i]) : check_tensor(source_, t);
    if (!r) return unexpected(std::move(r).error());
    if (!checked_add_into(ledger_.payload_bytes, t.payload_length) ||
        !checked_add_into(ledger_.scale_bytes, t.scale_length) ||
        !checked_add_into(ledger_.padding_trits, r->padding_trits) ||
        !checked_add_into(ledger_.terminal_padding_bits, r->terminal_padding_bits)) {
      return unexpected(overflow());
    }
  }

  QV_TRY(reserve_entries(file_order_, tensors_.size()));
  for (std::size_t i = 0; i < tensors_.size(); ++i) file_order_.push_back(i);
  std::sort(file_order_.begin(), file_order_.end(),
            [this](std::size_t a, std::size_t b) { return tensors_[a].record_offset < tensors_[b].record_offset; });

  std::uint64_t unpadded = 0, total = 0;
  if (!checked_add_into(unpadded = ledger_.metadata_bytes, ledger_.layout_bytes) ||
      !checked_add_into(unpadded, ledger_.presence_map_bytes) || !checked_add_into(unpadded, ledger_.payload_bytes) ||
      !checked_add_into(unpadded, ledger_.scale_bytes) ||
      !checked_add_into(total = unpadded, ledger_.alignment_bytes)) {
    return unexpected(overflow());
  }
  if (total != source_.length()) {
    return unexpected(
        package(DravV2PackageError::noncanonical_declared(kDravV2DeclaredTotalBytes, source_.length(), total)));
  }
  ledger_.unpadded_bytes = unpadded;
  ledger_.total_bytes = total;
  return {};
}

// ---- queries ----

const IndexedTensor* DravV2PackageReader::find_tensor(std::string_view name) const {
  std::size_t lo = 0, hi = tensors_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(tensors_[mid].name) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < tensors_.size() && tensors_[lo].name == name) return &tensors_[lo];
  return nullptr;
}

std::optional<SemanticTensor> DravV2PackageReader::semantic_tensor(std::string_view name) const {
  const IndexedTensor* t = find_tensor(name);
  if (t == nullptr) return std::nullopt;
  auto semantic = SemanticTensor::from_digest(t->name, t->dims, t->semantic_digest);
  if (!semantic) return std::nullopt;  // never for a validated tensor
  return std::move(*semantic);
}

Result<TensorPlaneCounts, DravV2PackageReadError> DravV2PackageReader::tensor_plane_counts(std::string_view name) const {
  const IndexedTensor* t = find_tensor(name);
  if (t == nullptr) return unexpected(ReadError::not_found(name));
  return TensorPlaneCounts(map_, *t);
}

Result<void, DravV2PackageReadError> DravV2PackageReader::visit_packed_tensor(std::string_view name,
                                                                              DravV2PlaneVisitor& visitor) {
  const IndexedTensor* t = find_tensor(name);
  if (t == nullptr) return unexpected(ReadError::not_found(name));
  auto visited = visit_checked(*t, visitor);
  // A file found shorter than at open changed behind the reader, whatever the read said.
  if (!visited && ran_short(visited.error())) return unexpected(ReadError::tensor_changed(t->name));
  return visited;
}

Result<void, DravV2PackageReadError> DravV2PackageReader::visit_checked(const IndexedTensor& t,
                                                                        DravV2PlaneVisitor& visitor) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t now, source_.current_length(kVerifyLength));
  if (now != source_.length()) return unexpected(ReadError::tensor_changed(t.name));
  QV_ASSIGN_OR_RETURN(const bool header_same, range_matches(source_, 0, header_, kVerifyHeader));
  if (!header_same) return unexpected(ReadError::tensor_changed(t.name));
  QV_ASSIGN_OR_RETURN(const Digest32 metadata, hash_range(source_, t.record_offset, t.metadata_length, kVerifyMetadata));
  if (metadata != t.metadata_digest) return unexpected(ReadError::tensor_changed(t.name));

  const std::uint64_t first_bit = 2 * t.first_full_tile;
  const std::uint64_t end_bit = std::min(map_.bit_count(), 2 * (t.first_full_tile + t.full_tiles));
  if (first_bit < end_bit) {
    const std::uint64_t first_byte = first_bit / 8, end_byte = (end_bit - 1) / 8 + 1;
    const auto kept = map_.bytes().subspan(static_cast<std::size_t>(first_byte),
                                           static_cast<std::size_t>(end_byte - first_byte));
    QV_ASSIGN_OR_RETURN(const bool map_same, range_matches(source_, map_offset_ + first_byte, kept, kVerifyMap));
    if (!map_same) return unexpected(ReadError::tensor_changed(t.name));
  }

  auto sections = scan_tensor(source_, codec_, map_, t, visitor);
  if (!sections) {
    if (sections.error().kind == ReadError::Kind::Package) return unexpected(ReadError::tensor_changed(t.name));
    return unexpected(std::move(sections.error()));
  }
  if (*sections != t.sections) return unexpected(ReadError::tensor_changed(t.name));
  return {};
}

Result<void, DravV2PackageReadError> DravV2PackageReader::verify_unchanged() {
  QV_ASSIGN_OR_RETURN(const std::uint64_t before, source_.current_length(kVerifyLength));
  if (before != source_.length()) return unexpected(ReadError::package_changed());
  QV_TRY(source_.seek(0, kVerifyIdentity));
  PackageHasher hasher;
  if (auto read = hash_whole_file(hasher); !read) {
    if (ran_short(read.error())) return unexpected(ReadError::package_changed());
    return unexpected(std::move(read.error()));
  }
  QV_ASSIGN_OR_RETURN(const std::uint64_t after, source_.current_length(kVerifyLength));
  if (after != source_.length() || hasher.finalize() != package_id_) return unexpected(ReadError::package_changed());
  return {};
}

Result<void, DravV2PackageReadError> DravV2PackageReader::hash_whole_file(PackageHasher& hasher) {
  const std::uint64_t length = source_.length();
  // A file of more than one window is read on the pool; the bytes and their order in the
  // stream are the same, and so is the first failure.
  if (length > WindowedPackageHash::kWindowBytes) {
    WindowedPackageHash windows(source_, kVerifyIdentity, hasher);
    if (windows.ready()) return windows.run(0, length);
  }
  std::vector<std::uint8_t> buffer;
  QV_TRY(reserve_and_resize(buffer, std::min<std::uint64_t>(length, kDravV2ReadChunk)));
  for (std::uint64_t left = length; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const std::span<std::uint8_t> chunk(buffer.data(), n);
    QV_TRY(source_.read_exact(chunk, kVerifyIdentity));
    hasher.update(chunk);
    left -= n;
  }
  return {};
}

Result<DravV2IndexedRuntimeLedger, DravV2PackageReadError> DravV2PackageReader::indexed_runtime_ledger() const {
  DravV2IndexedRuntimeLedger sum;
  for (const IndexedTensor& t : tensors_) {
    auto next = DravV2IndexedRuntimeLedger::checked_add(sum, t.ledger);
    if (!next) return unexpected(package(std::move(next.error())));
    sum = *next;
  }
  return sum;
}

Result<void, std::string> DravV2ReaderTensorSource::visit_packed_tensor(std::string_view name,
                                                                        DravV2PlaneVisitor& visitor) {
  auto visited = reader_.visit_packed_tensor(name, visitor);
  if (!visited) return unexpected(visited.error().message());
  return {};
}

}  // namespace quarvel
