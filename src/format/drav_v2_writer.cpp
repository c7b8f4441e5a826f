/*
 * Plans a package completely, then writes it as its planes arrive. From the tensor specs and one
 * plane count per tile, the plan fixes the file offsets, the presence map and the byte ledger
 * before any plane is seen. The stream writer puts the header, records, map and zero fill into an
 * empty file, leaving room for payloads and scales, which tensor writers fill through their own
 * cursors. Tiles must arrive in plan order with the planned plane counts, and finishing checks the
 * tile total and the file size.
 */
#include "format/drav_v2_writer.hpp"

#include <set>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// An exclusive bound: name length and rank take 4 bytes each in a record, so 2^32 - 1 is the
// largest value that fits.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
// Planes reach the file in runs of about this size per region, not one write per plane.
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

// Starts from zero and stops at the first addition that overflows, because the fold over &&
// short-circuits; after false, out holds no usable sum. Only the additions are checked, since a
// product passed as an argument is computed before the call.
template <class... Values>
bool checked_sum(std::uint64_t& out, Values... values) {
  out = 0;
  return (checked_add_into(out, values) && ...);
}

// Appends the low bytes of v, least significant first, and drops the rest: 0x1234 in 2 bytes
// becomes 34 12. A caller writing fewer than 8 bytes must have bounded v beforehand.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

DravV2PackageStreamError package_error(DravV2PackageError e) { return DravV2PackageStreamError::from_package(std::move(e)); }

// Placeholder {0} takes the inner error's text and {1} to {3} take the three numeric fields. The
// kind selects the entry, so the order here has to follow the enum.
constexpr std::string_view kStreamMessages[] = {
    "streamed DRAV V2 package: {0}",
    "streamed DRAV V2 package I/O failed: {0}",
    "streamed DRAV V2 output already contains {1} bytes",
    "streamed DRAV V2 source has extra tiles",
    "streamed DRAV V2 source supplied {2} tiles, expected {1}",
    "streamed DRAV V2 tile {1} has {3} planes, selected map requires {2}",
};
static_assert(message_table_covers<DravV2PackageStreamError::Kind>(kStreamMessages));

}  // namespace

// ---- specs ----

Result<DravV2StreamTensorSpec, DravV2PackageError> DravV2StreamTensorSpec::new_with_layout(
    std::string_view name, std::vector<std::uint64_t> shape, DravV2Transform transform) {
  if (name.empty()) return unexpected(DravV2PackageError::empty_name());
  if (name.size() >= kU32Limit) return unexpected(DravV2PackageError::name_length(name.size()));
  if (shape.empty()) return unexpected(DravV2PackageError::empty_shape());
  if (shape.size() >= kU32Limit) return unexpected(DravV2PackageError::rank_overflow(shape.size()));
  // The product is built only to prove that it fits in 64 bits; it is not stored, and the plan
  // computes it again. Zero dimensions are refused before they are multiplied in.
  std::uint64_t product = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return unexpected(DravV2PackageError::zero_dimension(i));
    if (!checked_mul_into(product, shape[i])) return unexpected(DravV2PackageError::dimension_product_overflow());
  }
  return DravV2StreamTensorSpec{transform, std::string(name), std::move(shape), 128};
}

// ---- ledger ----

std::array<std::uint8_t, DravV2PackageLedger::kEncodedBytes> DravV2PackageLedger::to_bytes() const {
  // This order is the encoding: word w lands at byte 8 * w, so moving or inserting a word changes
  // the output. The 15 words fill bytes 0 to 119, and the one-byte tail count goes into the last
  // byte of the array.
  const std::uint64_t words[] = {metadata_bytes, layout_bytes, presence_map_bytes, allocation_map_bits,
                                 outside_map_presence_bits, ragged_presence_bits, tiles, tile_capacity,
                                 payload_bytes, scale_bytes, alignment_bytes, unpadded_bytes, total_bytes,
                                 padding_trits, terminal_padding_bits};
  std::array<std::uint8_t, kEncodedBytes> out{};
  for (std::size_t w = 0; w < std::size(words); ++w) {
    store_le(out.data() + 8 * w, words[w]);
  }
  out[kEncodedBytes - 1] = header_tail_bits;
  return out;
}

// ---- plan ----

Result<DravV2PackageStreamPlan, DravV2PackageError> DravV2PackageStreamPlan::create(
    DravV2Codec codec, std::vector<DravV2StreamTensorSpec> specs, DravV2PlaneCountSource plane_counts) {
  // Planning takes three passes. The first checks shapes and counts tiles, because the map must be
  // sized before a plane count can be recorded. The second consumes the plane counts and adds up
  // payload and scale lengths. The third turns those lengths into file offsets.
  const std::uint64_t n = specs.size();
  if (n == 0) return unexpected(DravV2PackageError::no_tensors());
  if (n >= kDravV2TensorCountLimit) return unexpected(DravV2PackageError::tensor_count(n));
  {
    // The set holds views into the specs' own strings, so it gets a scope of its own that ends
    // long before the specs are moved from.
    std::set<std::string_view> names;
    for (const auto& spec : specs) {
      if (!names.insert(spec.name).second) return unexpected(DravV2PackageError::duplicate_name(spec.name));
    }
  }
  DravV2PackageStreamPlan plan;
  plan.codec_ = codec;
  plan.version_ = kDravV2Version1;
  // A single tensor with another group size moves the whole package to the second version; if all
  // groups are 128 it stays on the first.
  for (const auto& spec : specs) {
    if (spec.scale_group != 128) plan.version_ = kDravV2Version2;
  }

  // The last field counts the full tiles of all earlier tensors, which makes it this tensor's
  // first index in the shared presence map. Ragged tiles have no index there.
  struct Geometry {
    std::uint64_t coefficients, tiles, full_tiles, first_full_tile;
  };
  std::vector<Geometry> geometry;
  if (!try_reserve_exact(geometry, specs.size())) return unexpected(DravV2PackageError::allocation_failed());
  std::uint64_t full_total = 0, ragged_total = 0, tiles_total = 0;
  for (const auto& spec : specs) {
    // A package the reader would refuse is never planned: the name and the group are
    // checked here as well as in the tensor declaration's constructor, since producers may build tensor declarations.
    if (spec.name.empty()) return unexpected(DravV2PackageError::empty_name());
    if (spec.scale_group != 64 && spec.scale_group != 128) {
      return unexpected(DravV2PackageError::scale_group_size(spec.scale_group));
    }
    if (spec.shape.empty()) return unexpected(DravV2PackageError::empty_shape());
    std::uint64_t c = 1;
    for (std::size_t i = 0; i < spec.shape.size(); ++i) {
      if (spec.shape[i] == 0) return unexpected(DravV2PackageError::zero_dimension(i));
      if (!checked_mul_into(c, spec.shape[i])) return unexpected(DravV2PackageError::dimension_product_overflow());
    }
    // A 3 x 200 tensor has 600 coefficients: 2 full tiles and a ragged one of 88, so 3 tiles in
    // all.
    const std::uint64_t full = c / kDravV2TileCoefficients;
    const bool ragged = c % kDravV2TileCoefficients != 0;
    const std::uint64_t tiles = full + (ragged ? 1 : 0);
    // The running total is stored before this tensor's own tiles are added to it, so it is a start
    // index and not an end.
    geometry.push_back({c, tiles, full, full_total});
    if (!checked_add_into(full_total, full) || !checked_add_into(ragged_total, ragged ? 1 : 0) ||
        !checked_add_into(tiles_total, tiles)) {
      return unexpected(DravV2PackageError::length_overflow());
    }
  }

  // Only full tiles are given room in the map; the plane count of a ragged tile goes into its
  // tensor's record.
  const std::uint64_t map_bytes = drav_v2_map_bytes(full_total);
  if (!try_resize(plan.map_, map_bytes) || !try_reserve_exact(plan.tensors_, specs.size())) {
    return unexpected(DravV2PackageError::allocation_failed());
  }
  if (tiles_total >= kDravV2TileLimit) return unexpected(DravV2PackageError::length_overflow());

  DravV2PackageLedger& ledger = plan.ledger_;
  ledger.metadata_bytes = kDravV2HeaderBytes;
  // The number of bits the map bytes can hold. Setting and reading a map bit both take it along
  // with the tail, which travels in the header's count word and not in the map.
  const std::size_t stored_bits = 8 * plan.map_.size();
  std::uint64_t received = 0;
  for (std::size_t k = 0; k < specs.size(); ++k) {
    DravV2StreamTensorSpec& spec = specs[k];
    const Geometry& g = geometry[k];
    PlannedTensor planned;
    planned.coefficients = g.coefficients;
    planned.tiles = g.tiles;
    planned.full_tiles = g.full_tiles;
    planned.first_full_tile = g.first_full_tile;
    planned.ragged = g.tiles != g.full_tiles ? 1 : 0;
    // A tile has one of two possible lengths, so plane sizes are worked out once per tensor and
    // not per tile. Without a ragged tile the second length is 0, but its result is then never
    // used, as every tile index is below the full count.
    const DravV2PlanePhysical full_plane = drav_v2_plane_physical(codec, kDravV2TileCoefficients, spec.scale_group);
    const DravV2PlanePhysical tail_plane =
        drav_v2_plane_physical(codec, g.coefficients % kDravV2TileCoefficients, spec.scale_group);
    DravV2TensorPhysical sums;
    for (std::uint64_t t = 0; t < g.tiles; ++t) {
      // Counts are pulled tensor by tensor, with the ragged tile last in each. A source that runs
      // dry is reported with the number received so far.
      const std::optional<std::uint8_t> next = plane_counts.next();
      if (!next) return unexpected(DravV2PackageError::tile_count(tiles_total, received));
      ++received;
      const std::uint8_t p = *next;
      // The range test has to come before the map value is formed, since that mapping would turn 0
      // into the bits for 1 plane and 4 into those for 3.
      if (p < 1 || p > kDravV2MaxTilePlanes) return unexpected(DravV2PackageError::tile_plane_count(p));
      const bool full = t < g.full_tiles;
      if (!add_drav_v2_planes(sums, full ? full_plane : tail_plane, p)) {
        return unexpected(DravV2PackageError::length_overflow());
      }
      if (full) {
        const std::uint8_t v = plane_count_map_value(p);
        // Each full tile owns two adjacent bits, the lower for a second plane and the upper for a
        // third. Tile 5 with 3 planes sets bits 10 and 11; with 2 planes it sets bit 10 alone.
        const std::uint64_t global = g.first_full_tile + t;
        if (v & 1) set_global_map_bit(plan.map_, plan.tail_, stored_bits, 2 * global);
        if (v >= 2) set_global_map_bit(plan.map_, plan.tail_, stored_bits, 2 * global + 1);
      } else {
        planned.ragged_planes = p;
      }
    }
    planned.payload_length = sums.payload_bytes;
    planned.scale_length = sums.scale_bytes;
    // A name of 5 bytes and 2 dimensions add 5 + 16 = 21 bytes to the fixed part. Layout records
    // are counted apart, in the ledger's layout bytes.
    std::uint64_t record_meta = 0;
    if (!checked_sum(record_meta, kDravV2RecordFixedBytes, spec.name.size(), 8 * spec.shape.size()) ||
        !checked_add_into(ledger.metadata_bytes, record_meta) ||
        !checked_add_into(ledger.payload_bytes, sums.payload_bytes) ||
        !checked_add_into(ledger.scale_bytes, sums.scale_bytes) ||
        !checked_add_into(ledger.padding_trits, sums.padding_trits) ||
        !checked_add_into(ledger.terminal_padding_bits, sums.terminal_padding_bits)) {
      return unexpected(DravV2PackageError::length_overflow());
    }
    // The sums above read the name and shape sizes, so they must run before this move.
    planned.spec = std::move(spec);
    plan.tensors_.push_back(std::move(planned));
  }
  // One more pull proves that the source is used up. A surplus is reported as one above the
  // expected total, however many counts are left.
  if (plane_counts.next()) return unexpected(DravV2PackageError::tile_count(tiles_total, tiles_total + 1));

  // Tensors are laid end to end, each as record, name and dimensions, payload, then scales. Every
  // region starts where the one before it ends, so after the loop h is the place for the map.
  std::uint64_t h = kDravV2HeaderBytes;
  std::uint64_t first_tile = 0;
  for (PlannedTensor& t : plan.tensors_) {
    t.first_tile = first_tile;
    first_tile += t.tiles;  // below tiles_total, checked above
    t.record_offset = h;
    if (!checked_sum(t.payload_offset, h, kDravV2TensorRecordBytes, t.spec.name.size(), 8 * t.spec.shape.size()) ||
        !checked_sum(t.scale_offset, t.payload_offset, t.payload_length) ||
        !checked_sum(h, t.scale_offset, t.scale_length)) {
      return unexpected(DravV2PackageError::length_overflow());
    }
  }
  plan.map_offset_ = h;
  ledger.layout_bytes = kDravV2LayoutRecordBytes * n;
  ledger.presence_map_bytes = map_bytes;
  ledger.tiles = tiles_total;
  ledger.allocation_map_bits = 2 * tiles_total;
  ledger.ragged_presence_bits = 2 * ragged_total;
  ledger.header_tail_bits = static_cast<std::uint8_t>(drav_v2_map_tail_bits(full_total));
  // These presence bits are not in the map bytes: two for each ragged tile, plus the leftover bits
  // kept in the header.
  ledger.outside_map_presence_bits = ledger.ragged_presence_bits + ledger.header_tail_bits;
  ledger.tile_capacity = kDravV2TileCoefficients * tiles_total;
  if (!checked_sum(ledger.unpadded_bytes, ledger.layout_bytes, ledger.metadata_bytes, map_bytes, ledger.payload_bytes,
                   ledger.scale_bytes)) {
    return unexpected(DravV2PackageError::length_overflow());
  }
  // The fill depends on the sum of all other parts, so it can be worked out only once that sum is
  // known.
  ledger.alignment_bytes = drav_v2_alignment_bytes(ledger.unpadded_bytes);
  if (!checked_sum(ledger.total_bytes, ledger.unpadded_bytes, ledger.alignment_bytes)) {
    return unexpected(DravV2PackageError::length_overflow());
  }
  plan.total_tiles_ = tiles_total;
  // The tail is complete only after every plane count has been recorded, so the word cannot be
  // built earlier. The cast relies on the tensor count limit tested at the start.
  plan.count_word_ = drav_v2_count_word(static_cast<std::uint32_t>(n), plan.tail_);
  return plan;
}

// Reverses the recording done while planning: one plane plus one for each set bit, so 00, 01 and
// 11 give 1, 2 and 3. The index counts full tiles across the whole package, so a caller adds the
// tensor's first full tile to its local index.
std::uint8_t DravV2PackageStreamPlan::full_plane_count(std::uint64_t i) const {
  const std::size_t stored = 8 * map_.size();
  return static_cast<std::uint8_t>(1 + (global_map_bit(map_, tail_, stored, 2 * i) ? 1 : 0) +
                                   (global_map_bit(map_, tail_, stored, 2 * i + 1) ? 1 : 0));
}

// ---- errors ----

std::size_t DravV2PackageStreamError::index() const {
  // Package errors keep their own index and the other kinds are numbered after them. Subtracting 1
  // closes the gap left by the package kind, so the kind with value 1 gets exactly the variant
  // count.
  if (kind == Kind::Package) return package.index();
  return DravV2PackageError::kVariantCount + static_cast<std::size_t>(kind) - 1;
}

std::string DravV2PackageStreamError::message() const {
  const std::string inner = kind == Kind::Package ? package.message()
                            : kind == Kind::Io    ? std::string(io.kind_name())
                                                  : std::string();
  return message_text(kStreamMessages, kind, inner, fields[0], fields[1], fields[2]);
}

// ---- writer ----

DravV2PackageTensorWriter::DravV2PackageTensorWriter(const DravV2PackageStreamPlan& plan, const FileWriter& file,
                                                     std::size_t tensor)
    : plan_(&plan), file_(&file), tensor_(tensor) {
  // Cursors and region offsets start equal but move differently: a cursor advances as bytes are
  // packed, an offset only once they are written. The distance between them is what is still
  // buffered.
  const PlannedTensor& t = plan.tensors()[tensor];
  payload_cursor_ = t.payload_offset;
  scale_cursor_ = t.scale_offset;
  payload_.offset = t.payload_offset;
  scales_.offset = t.scale_offset;
}

bool DravV2PackageTensorWriter::complete() const { return tile_ == plan_->tensors()[tensor_].tiles; }

// Payload and scales grow side by side in memory but lie in separate stretches of the file, so
// each write names its own position. The offset and buffer change only after a successful write.
Result<void, DravV2PackageStreamError> DravV2PackageTensorWriter::flush(Pending& region) {
  if (region.bytes.empty()) return {};
  QV_TRY_MAP(file_->write_all_from(region.offset, region.bytes), stream_io);
  region.offset += region.bytes.size();
  region.bytes.clear();
  return {};
}

Result<void, DravV2PackageStreamError> DravV2PackageTensorWriter::push_planes(std::span<const DravV2Plane> planes) {
  return push_planes_of(planes);
}

Result<void, DravV2PackageStreamError> DravV2PackageTensorWriter::push_planes(std::span<const DravV2PlaneSpan> planes) {
  return push_planes_of(planes);
}

// Checks every plane of the tile before packing the first, so a wrong count, length or group
// leaves the buffers and tile index untouched. A packing or write error comes later, when part of
// the tile may already be buffered, so the same tile cannot simply be pushed again.
template <class Plane>
Result<void, DravV2PackageStreamError> DravV2PackageTensorWriter::push_planes_of(std::span<const Plane> planes) {
  const PlannedTensor& t = plan_->tensors()[tensor_];
  if (tile_ >= t.tiles) return unexpected(DravV2PackageStreamError::extra_tiles());
  const bool full = tile_ < t.full_tiles;
  const std::uint64_t required = full ? plan_->full_plane_count(t.first_full_tile + tile_) : t.ragged_planes;
  // This error names the tile by its position in the whole package, while the length error below
  // uses its index within the tensor.
  if (planes.size() != required) {
    return unexpected(DravV2PackageStreamError::plane_count(t.first_tile + tile_, required, planes.size()));
  }
  // The remainder cannot be 0 here, because a tile past the full ones exists only in a ragged
  // tensor. With 600 coefficients the lengths are 256, 256 and 88.
  const std::uint64_t length = full ? kDravV2TileCoefficients : t.coefficients % kDravV2TileCoefficients;
  for (const Plane& p : planes) {
    if (p.len() != length) return unexpected(package_error(DravV2PackageError::tile_length(tile_, length, p.len())));
    if (p.scale_group_size() != t.spec.scale_group) {
      return unexpected(package_error(DravV2PackageError::scale_group_size(p.scale_group_size())));
    }
  }
  for (const Plane& p : planes) {
    // The packed size is read from the buffer's growth, so the cursor follows what the packer
    // really produced and can be held against the plan at the end.
    const std::size_t before = payload_.bytes.size();
    auto packed = pack_drav_v2_plane_append(plan_->codec(), p.trits(), payload_.bytes);
    if (!packed) return unexpected(package_error(std::move(packed).error()));
    payload_cursor_ += payload_.bytes.size() - before;
    for (std::uint16_t s : p.scales()) put_le(scales_.bytes, s, 2);
    scale_cursor_ += 2 * p.scales().size();
  }
  if (payload_.bytes.size() >= kFlushBytes) QV_TRY(flush(payload_));
  if (scales_.bytes.size() >= kFlushBytes) QV_TRY(flush(scales_));
  ++tile_;
  if (tile_ == t.tiles) {
    // A payload longer than planned would run into this tensor's scales, and a shorter one would
    // leave a gap. Both ends are therefore compared before the last buffered bytes go out.
    if (payload_cursor_ != t.payload_offset + t.payload_length || scale_cursor_ != t.scale_offset + t.scale_length) {
      return unexpected(package_error(DravV2PackageError::length_overflow()));
    }
    QV_TRY(flush(payload_));
    QV_TRY(flush(scales_));
    // A finished tensor may wait a while to be taken; its buffers need not.
    payload_.bytes = {};
    scales_.bytes = {};
  }
  return {};
}

DravV2PackageStreamWriter::DravV2PackageStreamWriter(FileWriter file, DravV2PackageStreamPlan plan)
    : plan_(std::move(plan)), file_(std::move(file)) {}

Result<DravV2PackageStreamWriter, DravV2PackageStreamError> DravV2PackageStreamWriter::create(
    FileWriter file, DravV2PackageStreamPlan plan) {
  // The plan's offsets count from the start of the file, so the output must be empty. Everything
  // but payloads and scales is written here.
  const auto end_offset = file.end_offset();
  if (!end_offset) return unexpected(stream_io(end_offset.error()));
  const std::uint64_t end = *end_offset;
  if (end != 0) return unexpected(DravV2PackageStreamError::output_not_empty(end));
  // The total size is already known from the plan, so the header is final when first written and
  // needs no later patch.
  const auto header =
      encode_drav_v2_header(plan.version(), plan.codec(), plan.count_word(), plan.ledger().total_bytes);
  QV_TRY_MAP(file.write_all_at(0, header), stream_io);
  std::vector<std::uint8_t> record;
  for (const PlannedTensor& t : plan.tensors()) {
    const std::uint64_t name_len = t.spec.name.size();
    const std::uint64_t rank = t.spec.shape.size();
    // The plan does not bound these two lengths itself, and a larger value would lose its high
    // bytes in the 4-byte fields.
    if (name_len >= kU32Limit || rank >= kU32Limit) return unexpected(package_error(DravV2PackageError::length_overflow()));
    record.clear();
    put_le(record, name_len, 4);
    put_le(record, rank, 4);
    put_le(record, t.coefficients, 8);
    // This word is where a ragged tile's plane count is stored, with 0 standing for no ragged
    // tile.
    put_le(record, drav_v2_tile_word(t.tiles, t.ragged ? t.ragged_planes : 0), 8);
    put_le(record, t.payload_length, 8);
    put_le(record, t.scale_length, 8);
    // Only this write names an offset. The layout and then the name with its dimensions follow
    // from wherever the last write ended, so the three must stay together and in this order.
    QV_TRY_MAP(file.write_all_at(t.record_offset, record), stream_io);
    QV_TRY_MAP(write_layout(file, plan.version(), t.spec.transform, t.spec.scale_group), stream_io);
    record.assign(t.spec.name.begin(), t.spec.name.end());
    for (std::uint64_t d : t.spec.shape) put_le(record, d, 8);
    QV_TRY_MAP(file.write_all(record), stream_io);
  }
  QV_TRY_MAP(file.write_all_at(plan.map_offset(), plan.presence_map()), stream_io);
  QV_TRY_MAP(file.write_zeros(plan.ledger().alignment_bytes), stream_io);
  return DravV2PackageStreamWriter(std::move(file), std::move(plan));
}

Result<void, DravV2PackageStreamError> DravV2PackageStreamWriter::push_planes(std::span<const DravV2Plane> planes) {
  return push_planes_of(planes);
}

Result<void, DravV2PackageStreamError> DravV2PackageStreamWriter::push_planes(std::span<const DravV2PlaneSpan> planes) {
  return push_planes_of(planes);
}

// Runs one tensor writer at a time, made at a tensor's first tile and dropped once the tensor is
// accepted. Every planned tensor has at least one tile, so a new writer is never complete before
// its first push.
template <class Plane>
Result<void, DravV2PackageStreamError> DravV2PackageStreamWriter::push_planes_of(std::span<const Plane> planes) {
  if (tensor_ >= plan_.tensors().size()) return unexpected(DravV2PackageStreamError::extra_tiles());
  if (!current_) current_.emplace(tensor_writer(tensor_));
  // The writer may have moved since the last tile; its tensor writer follows it.
  current_->plan_ = &plan_;
  current_->file_ = &file_;
  QV_TRY(current_->push_planes(planes));
  if (current_->complete()) {
    QV_TRY(accept(*current_));
    current_.reset();
  }
  return {};
}

// The result points at this object's plan and file, so this object must outlive it and stay in
// place while it is used. Different tensors write to separate ranges of the file.
DravV2PackageTensorWriter DravV2PackageStreamWriter::tensor_writer(std::size_t k) const {
  return DravV2PackageTensorWriter(plan_, file_, k);
}

// Takes finished tensors strictly in plan order: tensor 2 is refused while tensor 1 is
// outstanding, even if its bytes are already written. Comparing plan addresses ties the writer to
// this object at its present location. The counters move only on success.
Result<void, DravV2PackageStreamError> DravV2PackageStreamWriter::accept(const DravV2PackageTensorWriter& done) {
  if (done.plan_ != &plan_ || done.tensor() != tensor_ || !done.complete()) {
    return unexpected(DravV2PackageStreamError::tile_count(plan_.total_tiles(), written_ + done.tiles_written()));
  }
  written_ += done.tiles_written();
  ++tensor_;
  return {};
}

// Hands the file back, not closed, together with the ledger. On failure the file is closed and the
// result of closing is ignored, so the caller sees the error that came first.
Result<std::pair<DravV2PackageLedger, FileWriter>, DravV2PackageStreamError> DravV2PackageStreamWriter::finish() && {
  auto fail = [this](DravV2PackageStreamError e) -> Result<std::pair<DravV2PackageLedger, FileWriter>, DravV2PackageStreamError> {
    (void)file_.close();
    return unexpected(std::move(e));
  };
  // A tensor still in progress counts with the tiles it has so far, whereas one filled through a
  // separate writer counts only once accepted.
  const std::uint64_t written = written_ + (current_ ? current_->tiles_written() : 0);
  if (written != plan_.total_tiles()) return fail(DravV2PackageStreamError::tile_count(plan_.total_tiles(), written));
  auto end = file_.end_offset();
  if (!end) return fail(stream_io(end.error()));
  // Creation already wrote the map and fill at the far end, so the size alone cannot reveal
  // missing tiles; the tile count above does that.
  if (*end != plan_.ledger().total_bytes) {
    return fail(package_error(
        DravV2PackageError::noncanonical_declared(kDravV2DeclaredStreamedTotalBytes, *end, plan_.ledger().total_bytes)));
  }
  return std::pair{plan_.ledger(), std::move(file_)};
}

}  // namespace quarvel
