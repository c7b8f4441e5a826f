/*
 * Holds one ternary matrix in packed form and multiplies activations by it or copies out rows,
 * decoding one tile plane at a time in the walks below. Loading streams planes in tile order
 * through a stager into arenas reserved from the tensor's ledger, then compares the totals with
 * that ledger. A lookup finds a tile's planes by rank, the number of planes stored before it,
 * taken from a prefix per 256 tiles plus a scan of two-bit counts. The product tries a block
 * kernel when rows are whole tiles and otherwise, or when the kernel declines, runs the reference
 * walk, which also reports the errors.
 */
#include "nn/layers/host_drav_v2_linear.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "format/drav_v2_tile.hpp"
#include "nn/layers/host_drav_v2_kernel.hpp"
#include "platform/checked.hpp"
#include "platform/half.hpp"

namespace quarvel {
namespace {

// Coefficients in a full tile; only the last tile of a tensor may hold fewer. The literal 256 used
// with the rank prefixes counts tiles and is a separate quantity.
constexpr std::uint64_t kTile = 256;

// Failures of the indexed layout and of the walks over it, shown after
// "host DRAV V2 indexed layout: ".
constexpr std::string_view kLayoutPrefix = "host DRAV V2 indexed layout: {}";
constexpr std::string_view kOrderChanged = "package visitor changed canonical plane order";
constexpr std::string_view kTileOffsetOverflow = "visited tile offset overflows host usize";
constexpr std::string_view kTileAfterTensor = "visited tile starts after tensor";
constexpr std::string_view kPlaneGeometry = "visited plane geometry disagrees with tensor catalog";
constexpr std::string_view kRankContract = "plane rank exceeds indexed u32 contract";
constexpr std::string_view kPlaneTotalOverflow = "present-plane count overflows host usize";
constexpr std::string_view kTileBeyondMap = "tile index exceeds allocation map";
constexpr std::string_view kTooManyPlanes = "allocation map encodes too many planes";
constexpr std::string_view kRankAbsent = "rank prefix is absent";
constexpr std::string_view kRankOverflow = "plane rank overflows host usize";
constexpr std::string_view kPayloadOffsetOverflow = "payload offset overflows host usize";
constexpr std::string_view kScaleOffsetOverflow = "scale offset overflows host usize";
constexpr std::string_view kPayloadAbsent = "indexed payload range is absent";
constexpr std::string_view kScaleRangeAbsent = "indexed scale range is absent";
constexpr std::string_view kRowOffsetOverflow = "row offset overflows host usize";
constexpr std::string_view kRowEndOverflow = "row end overflows host usize";
constexpr std::string_view kTileAfterLogical = "tile starts after logical tensor";
constexpr std::string_view kDecodeFailed = "decode indexed plane: {}";
constexpr std::string_view kScaleAbsent = "indexed plane scale is absent";
constexpr std::string_view kTritOutside = "decoded trit is outside {-1,0,1}";

// Tensors the host linear cannot hold, shown after "DRAV V2 tensor `{name}`: ".
constexpr std::string_view kInvalidPrefix = "DRAV V2 tensor `{}`: {}";
constexpr std::string_view kUnsupportedTransform = "unsupported transform {}; expected None";
constexpr std::string_view kRankNot2 = "matrix rank must be 2, got {}";
constexpr std::string_view kDimensionOverflow = "matrix dimension product overflows usize";
constexpr std::string_view kDimensionsDisagree = "matrix dimensions disagree with coefficient count";
constexpr std::string_view kScaleLedgerAlign = "scale ledger is not f16-aligned";
constexpr std::string_view kRankLedgerAlign = "rank-prefix ledger is not u32-aligned";
constexpr std::string_view kMapBitsOverflow = "allocation-map bit count overflows host usize";
constexpr std::string_view kVisitFailed = "package visit failed: {}";
constexpr std::string_view kLedgerDisagrees =
    "streamed arenas disagree with validated ledger: payload={}/{}, scales={}/{}, tiles={}/{}, planes={}/{}, "
    "rank-prefixes={}/{}";

constexpr std::string_view kActivationNonFinite = "host DRAV V2 activation {} is non-finite ({:#010x})";
constexpr std::string_view kOutputNonFinite = "host DRAV V2 output row {} became non-finite at column {}";
constexpr std::string_view kTokenRow = "token_embd row {}";

NnError layout(std::string_view message) {
  return NnError::backend(format_message(kLayoutPrefix, message));
}

// Unwraps the result of a checked calculation, turning an empty optional into a layout error with
// the given message.
template <class T>
Result<T, NnError> layout_or(std::optional<T> value, std::string_view message) {
  if (value) return *value;
  return unexpected(layout(message));
}


// Bytes of one plane of `len` trits.
std::uint64_t plane_bytes(DravV2Codec codec, std::uint64_t len) {
  // D2 packs four trits to a byte, B3 five to a byte, and S34 four trits to five bits. A full tile
  // of 256 trits therefore takes 64, 52 or 40 bytes; for S34 that is 64 groups of 5 bits, 320 bits
  // in all.
  switch (codec) {
    case DravV2Codec::D2: return ceil_div(len, 4);
    case DravV2Codec::B3: return ceil_div(len, 5);
    case DravV2Codec::S34: return ceil_div(5 * ceil_div(len, 4), 8);
  }
  return 0;
}

bool finite(float x) { return std::isfinite(x); }

}  // namespace

// The visitor of `from_reader`: appends each plane to the arenas reserved from the ledger
// and builds the allocation map and rank prefixes as the planes arrive.
class HostDravV2Stager final : public DravV2PlaneVisitor {
 public:
  // `map_bits` is the size of the allocation map in bits; the codes of tiles beyond it go to the
  // terminal word.
  HostDravV2Stager(HostDravV2Linear& linear, std::uint64_t map_bits) : linear_(linear), map_bits_(map_bits) {}

  void visit_plane(const DravV2PlaneView& plane) override {
    if (failure_) return;  // the first failure is kept; the reader still finishes the tensor
    // The visitor method returns nothing, so an error is parked here until from_reader collects it
    // with take_failure.
    if (auto staged = stage_plane(plane); !staged) failure_ = std::move(staged.error());
  }

  Result<void, NnError> stage_plane(const DravV2PlaneView& plane) {
    const std::uint64_t t = plane.tile_index, k = plane.plane_index, count = plane.tile_plane_count;
    // Planes must arrive as 0 to count-1 of one tile, then plane 0 of the next. The arenas carry
    // no per-plane index, so a plane's position in them is known only from this order.
    if (t != next_tile_ || k != next_plane_) return unexpected(layout(kOrderChanged));
    // Tile 2^56 would start at coefficient 2^64, which no longer fits the multiplication below.
    if (t >= (std::uint64_t{1} << 56)) return unexpected(layout(kTileOffsetOverflow));
    const std::uint64_t start = t * kTile;
    // Keeps the subtraction in the next step from wrapping below zero.
    if (linear_.coefficients_ < start) return unexpected(layout(kTileAfterTensor));
    // With 600 coefficients, tile 2 starts at 512 and is 88 long.
    const std::uint64_t len = std::min(linear_.coefficients_ - start, kTile);
    if (plane.tile_len != len || count < 1 || count > 3) return unexpected(layout(kPlaneGeometry));
    // Each plane's own extent must fit its tile, so a visit cannot shift later planes.
    if (plane.codec_bytes.size() != plane_bytes(linear_.codec_, len) ||
        plane.scales.size() != ceil_div(len, linear_.scale_group_size_)) {
      return unexpected(layout(kPlaneGeometry));
    }
    // The map code and the rank prefix belong to the tile, so they are written once, with its
    // first plane.
    if (k == 0) {
      // Entry j holds the planes stored before tile 256 × (j + 1). The first 256 tiles get no
      // entry, because their count starts from zero.
      if (t != 0 && t % 256 == 0) {
        if (plane_total_ > 0xFFFF'FFFFu) return unexpected(layout(kRankContract));
        // The counter advances even when the entry is not stored, so a surplus shows up in the
        // comparison with the ledger.
        if (rank_prefixes_seen_++ < linear_.rank_prefixes_.capacity()) {
          linear_.rank_prefixes_.push_back(static_cast<std::uint32_t>(plane_total_));
        }
      }
      // One to three planes are stored as codes 0 to 2; code 3 is refused when the map is read.
      const auto code = static_cast<std::uint32_t>(count - 1);
      if (2 * t < map_bits_) {
        // Each byte holds four tiles, lowest bits first: the code of tile 5 goes to byte 1, bits 2
        // and 3. OR is enough because the map starts as zeros.
        linear_.allocation_map_[t / 4] = static_cast<std::uint8_t>(linear_.allocation_map_[t / 4] | (code << (2 * (t % 4))));
      } else if (2 * t - map_bits_ < 32) {
        // The codes continue in a 32-bit word where the map ends. After a two-byte map, which
        // covers tiles 0 to 7, tile 8 takes bits 0 and 1 of the word. The bound on the shift
        // matters because shifting a 32-bit value by 32 or more is undefined.
        linear_.terminal_map_value_ |= code << (2 * t - map_bits_);
      }
    }
    // Arenas never grow past their reservation; an overrun shows in the ledger comparison.
    payload_seen_ += plane.codec_bytes.size();
    if (linear_.payload_.size() + plane.codec_bytes.size() <= linear_.payload_.capacity()) {
      linear_.payload_.insert(linear_.payload_.end(), plane.codec_bytes.begin(), plane.codec_bytes.end());
    }
    scales_seen_ += plane.scales.size();
    if (linear_.scales_.size() + plane.scales.size() <= linear_.scales_.capacity()) {
      linear_.scales_.insert(linear_.scales_.end(), plane.scales.begin(), plane.scales.end());
    }
    next_plane_ = k + 1;
    if (next_plane_ == count) {
      // The total moves only when a tile is complete. At a tile's first plane it therefore equals
      // the planes of all earlier tiles, which is the value the rank prefix needs.
      QV_ASSIGN_OR_RETURN(plane_total_, layout_or(checked_add(plane_total_, count), kPlaneTotalOverflow));
      next_tile_ = t + 1;
      next_plane_ = 0;
    }
    return {};
  }

  std::optional<NnError> take_failure() { return std::move(failure_); }
  std::uint64_t next_tile() const { return next_tile_; }
  std::uint64_t next_plane() const { return next_plane_; }
  std::uint64_t plane_total() const { return plane_total_; }
  std::uint64_t payload_seen() const { return payload_seen_; }
  std::uint64_t scales_seen() const { return scales_seen_; }
  std::uint64_t rank_prefixes_seen() const { return rank_prefixes_seen_; }

 private:
  // Borrowed from from_reader and filled in place; it must outlive the stager. Its codec,
  // scale-group size and coefficient count have to be set before the first visit.
  HostDravV2Linear& linear_;
  std::uint64_t map_bits_;
  // The tile and plane the next visit must carry. Both stay put when a plane is refused.
  std::uint64_t next_tile_ = 0;
  std::uint64_t next_plane_ = 0;
  std::uint64_t plane_total_ = 0;
  // These counters record what arrived, including data an arena had no room for.
  std::uint64_t payload_seen_ = 0;
  std::uint64_t scales_seen_ = 0;
  std::uint64_t rank_prefixes_seen_ = 0;
  std::optional<NnError> failure_;
};

NnError HostDravV2Linear::invalid(std::string_view name, std::string_view message) {
  return NnError::invalid_artifact(format_message(kInvalidPrefix, name, message));
}

NnError HostDravV2Linear::non_finite(std::uint64_t row, std::uint64_t column) {
  return NnError::backend(format_message(kOutputNonFinite, row, column));
}

Result<std::pair<std::uint64_t, std::uint64_t>, NnError> HostDravV2Linear::validate_geometry(
    std::string_view name, const IndexedTensor& tensor) {
  if (tensor.transform.kind != DravV2Transform::Kind::None) {
    return unexpected(invalid(name, format_message(kUnsupportedTransform, drav_v2_transform_debug(tensor.transform))));
  }
  if (tensor.dims.size() != 2) return unexpected(invalid(name, format_message(kRankNot2, tensor.dims.size())));
  const auto product = checked_mul(tensor.dims[0], tensor.dims[1]);
  if (!product) return unexpected(invalid(name, kDimensionOverflow));
  // The zero tests are needed on top of the product: a 0 × 5 matrix with no coefficients would
  // pass the comparison alone.
  if (*product != tensor.coefficients || tensor.dims[0] == 0 || tensor.dims[1] == 0) {
    return unexpected(invalid(name, kDimensionsDisagree));
  }
  return std::pair{tensor.dims[0], tensor.dims[1]};
}

Result<HostDravV2Linear, NnError> HostDravV2Linear::from_reader(DravV2PackedTensorSource& reader,
                                                                std::string_view name) {
  const auto index = reader.indexed_tensors();
  // The binary search relies on the index being sorted by name. It may stop at the next greater
  // name, hence the equality test that follows.
  const auto found = std::lower_bound(index.begin(), index.end(), name,
                                      [](const IndexedTensor& t, std::string_view n) { return std::string_view(t.name) < n; });
  if (found == index.end() || found->name != name) return unexpected(NnError::missing_tensor(std::string(name)));
  const IndexedTensor& tensor = *found;
  QV_ASSIGN_OR_RETURN(const auto shape, validate_geometry(name, tensor));
  const DravV2IndexedRuntimeLedger& ledger = tensor.ledger;
  // The byte counts are divided by the element size below, and a remainder would be dropped
  // without notice.
  if (ledger.scale_bytes % 2 != 0) return unexpected(invalid(name, kScaleLedgerAlign));
  if (ledger.rank_prefix_bytes % 4 != 0) return unexpected(invalid(name, kRankLedgerAlign));

  HostDravV2Linear linear;
  QV_ASSIGN_OR_RETURN(linear.payload_, reserved_vec<std::uint8_t>(ledger.payload_bytes, "payload"));
  QV_ASSIGN_OR_RETURN(linear.scales_, reserved_vec<std::uint16_t>(ledger.scale_bytes / 2, "scales"));
  QV_ASSIGN_OR_RETURN(linear.allocation_map_, reserved_vec<std::uint8_t>(ledger.allocation_map_bytes, "allocation map"));
  // The other arenas start empty and are appended to. The map gets its full size in zeros at once,
  // because the stager sets codes in it by index.
  linear.allocation_map_.resize(ledger.allocation_map_bytes);  // within capacity
  QV_ASSIGN_OR_RETURN(linear.rank_prefixes_, reserved_vec<std::uint32_t>(ledger.rank_prefix_bytes / 4, "rank prefixes"));
  const auto map_bits = checked_mul(ledger.allocation_map_bytes, 8);
  if (!map_bits) return unexpected(invalid(name, kMapBitsOverflow));
  // These fields come before the visit because the stager checks every plane against them.
  linear.rows_ = shape.first;
  linear.cols_ = shape.second;
  linear.scale_group_size_ = tensor.scale_group_size;
  linear.coefficients_ = tensor.coefficients;
  linear.tiles_ = tensor.tiles;
  linear.codec_ = reader.codec();
  // Both sizes divide 256, so a full tile has exactly four or two scale groups and the division in
  // `plane` leaves no remainder.
  if (linear.scale_group_size_ != 64 && linear.scale_group_size_ != 128) {
    // The reader admits no other size; a zero would otherwise divide the walks by zero.
    return unexpected(invalid(name, kPlaneGeometry));
  }

  HostDravV2Stager stager(linear, *map_bits);
  if (auto visited = reader.visit_packed_tensor(name, stager); !visited) {
    return unexpected(invalid(name, format_message(kVisitFailed, visited.error())));
  }
  // The visit can succeed although the stager refused a plane, since the reader is not told of it.
  // This test must come before the totals are compared, or the first cause would be hidden behind
  // a ledger mismatch.
  if (auto failure = stager.take_failure()) return unexpected(std::move(*failure));

  const std::uint64_t scale_count = ledger.scale_bytes / 2, rank_count = ledger.rank_prefix_bytes / 4;
  // Equal totals show that no arena was left short or overrun. A nonzero next plane means that the
  // stream ended in the middle of a tile.
  if (stager.payload_seen() != ledger.payload_bytes || stager.scales_seen() != scale_count ||
      stager.next_tile() != tensor.tiles || stager.next_plane() != 0 || stager.plane_total() != ledger.planes ||
      stager.rank_prefixes_seen() != rank_count) {
    return unexpected(invalid(name, format_message(kLedgerDisagrees, stager.payload_seen(), ledger.payload_bytes,
                                                   stager.scales_seen(), scale_count, stager.next_tile(), tensor.tiles,
                                                   stager.plane_total(), ledger.planes, stager.rank_prefixes_seen(),
                                                   rank_count)));
  }
  linear.planes_ = stager.plane_total();
  return linear;
}

Result<std::uint64_t, NnError> HostDravV2Linear::tile_plane_count(std::uint64_t tile) const {
  // Codes exist only for real tiles; padding bits after the last tile would otherwise read as a
  // count.
  if (tile >= tiles_) return unexpected(layout(kTileBeyondMap));
  const std::uint64_t bit = 2 * tile, map_bits = 8 * static_cast<std::uint64_t>(allocation_map_.size());
  std::uint32_t code;
  if (bit < map_bits) {
    code = (allocation_map_[tile / 4] >> (2 * (tile % 4))) & 3u;
  } else {
    // Mirrors the stager's split: with a two-byte map, tile 9 has bit 18, so its code is at bits 2
    // and 3 of the terminal word.
    const std::uint64_t shift = bit - map_bits;
    code = shift < 32 ? (terminal_map_value_ >> shift) & 3u : 0u;
  }
  if (code == 3) return unexpected(layout(kTooManyPlanes));
  return code + 1;
}

Result<HostDravV2Linear::PlaneSlices, NnError> HostDravV2Linear::plane(std::uint64_t tile, std::uint64_t k,
                                                                      std::uint64_t tile_len) const {
  // Counts the planes stored before this tile. For tile 600 the block is 2, so the count starts
  // from rank_prefixes_[1], the planes before tile 512, and adds those of tiles 512 to 599. The
  // scan covers at most 255 tiles.
  std::uint64_t rank = 0;
  const std::uint64_t block = tile / 256;
  if (block > 0) {
    if (block - 1 >= rank_prefixes_.size()) return unexpected(layout(kRankAbsent));
    rank = rank_prefixes_[block - 1];
  }
  for (std::uint64_t t = block * 256; t < tile; ++t) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t count, tile_plane_count(t));
    QV_ASSIGN_OR_RETURN(rank, layout_or(checked_add(rank, count), kRankOverflow));
  }
  // Every tile before this one is full, so earlier planes are counted at the full size; only
  // planes within this tile use its own length. For D2 with rank 3, plane 1 and a tile of 100
  // trits, the offset is 3 × 64 + 1 × 25 = 217 bytes.
  const std::uint64_t size = plane_bytes(codec_, tile_len), full = plane_bytes(codec_, kTile);
  std::optional<std::uint64_t> offset;
  if (const auto base = checked_mul(rank, full)) {
    if (const auto within = checked_mul(k, size)) offset = checked_add(*base, *within);
  }
  QV_ASSIGN_OR_RETURN(const std::uint64_t payload_offset, layout_or(offset, kPayloadOffsetOverflow));
  const std::uint64_t count = ceil_div(tile_len, scale_group_size_);
  std::optional<std::uint64_t> scale_at;
  // The same scheme in scales: with groups of 64 and the tile of 100 trits, the offset is 3 × 4 +
  // 1 × 2 = 14.
  if (const auto base = checked_mul(rank, kTile / scale_group_size_)) {
    if (const auto within = checked_mul(k, count)) scale_at = checked_add(*base, *within);
  }
  QV_ASSIGN_OR_RETURN(const std::uint64_t scale_offset, layout_or(scale_at, kScaleOffsetOverflow));
  // Comparing the size with what remains after the offset avoids adding the two, which could
  // overflow.
  if (payload_offset > payload_.size() || size > payload_.size() - payload_offset) {
    return unexpected(layout(kPayloadAbsent));
  }
  if (scale_offset > scales_.size() || count > scales_.size() - scale_offset) {
    return unexpected(layout(kScaleRangeAbsent));
  }
  // The spans point into this object's arenas and are valid only while those stay in place.
  return PlaneSlices{std::span(payload_).subspan(payload_offset, size), std::span(scales_).subspan(scale_offset, count)};
}

Result<void, NnError> HostDravV2Linear::forward(std::span<const float> input, std::uint64_t n,
                                                std::span<float> output) const {
  const std::uint64_t in_len = product_or_max(n, cols_), out_len = product_or_max(n, rows_);
  if (input.size() != in_len) return unexpected(NnError::shape_mismatch(in_len, input.size()));
  if (output.size() != out_len) return unexpected(NnError::shape_mismatch(out_len, output.size()));
  // The whole input is checked before any output is written, and the reported index runs over all
  // n rows together, not within one row.
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (!finite(input[i])) {
      return unexpected(NnError::backend(format_message(kActivationNonFinite, i, std::bit_cast<std::uint32_t>(input[i]))));
    }
  }
  if (n == 0) return {};
  // A false return from the kernel is not an error yet. The reference walk starts over and assigns
  // each output itself, so whatever the kernel left there does not matter. If the walk fails too,
  // outputs computed before the failure stay written.
  if (cols_ % kTile == 0 && forward_whole_tile_rows(input, n, output, true)) return {};
  return forward_reference(input, n, output);
}

bool HostDravV2Linear::forward_whole_tile_rows(std::span<const float> input, std::uint64_t n,
                                               std::span<float> output, bool allow_simd) const {
  // Without SIMD the portable copy is named directly, whatever copy is currently active.
  return forward_whole_tile_rows_with(input, n, output,
                                      allow_simd ? host_kernel::active_whole_tile_rows()
                                                 : &host_kernel::run_whole_tile_rows_portable);
}

bool HostDravV2Linear::forward_whole_tile_rows_with(std::span<const float> input, std::uint64_t n,
                                                    std::span<float> output,
                                                    bool (*kernel)(const host_kernel::WholeTileJob&)) const {
  // The kernel job requires whole-tile rows, so this holds for direct calls as well as those from
  // `forward`.
  if (cols_ % kTile != 0) return false;
  // One accumulator for each activation row and lane: 10 activation rows with 64 lanes take 640
  // floats.
  const auto lanes = checked_mul(n, host_kernel::kLanes);
  if (!lanes) return false;
  // The reference walk needs neither scratch, so it also covers a failed allocation.
  std::vector<float> accumulators, planes;
  if (!try_zeroed_into(accumulators, *lanes) || !try_zeroed_into(planes, host_kernel::kPlaneScratch)) return false;
  // The job carries bare pointers into this object, the caller's spans and the two scratch
  // vectors, all of which must stay alive until the kernel returns.
  host_kernel::WholeTileJob job;
  job.payload = payload_.data();
  job.payload_len = payload_.size();
  job.scales = scales_.data();
  job.scales_len = scales_.size();
  job.allocation_map = allocation_map_.data();
  job.map_bytes = allocation_map_.size();
  job.terminal_map_value = terminal_map_value_;
  job.codec = codec_;
  job.group = scale_group_size_;
  job.rows = rows_;
  job.cols = cols_;
  job.tiles = tiles_;
  job.input = input.data();
  job.n = n;
  job.output = output.data();
  job.accumulators = accumulators.data();
  job.planes = planes.data();
  return kernel(job);
}

// Defines the order of additions that the kernels have to reproduce. Float addition is not
// associative, so regrouping the loops or sums here can change the result bits.
Result<void, NnError> HostDravV2Linear::forward_reference(std::span<const float> input, std::uint64_t n,
                                                          std::span<float> output) const {
  QV_ASSIGN_OR_RETURN(auto scratch, reserved_vec<Trit>(kTile, "decode scratch"));
  const std::uint64_t g = scale_group_size_;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* x = input.data() + i * cols_;
    for (std::uint64_t r = 0; r < rows_; ++r) {
      QV_ASSIGN_OR_RETURN(const std::uint64_t row_start, layout_or(checked_mul(r, cols_), kRowOffsetOverflow));
      QV_ASSIGN_OR_RETURN(const std::uint64_t row_end, layout_or(checked_add(row_start, cols_), kRowEndOverflow));
      float acc = 0.0f;
      // Splits the row into segments that stay within one tile and one scale group. With 100
      // columns and groups of 64, row 2 covers coefficients 200 to 299: the first segment runs
      // from 200 to the tile end at 256 in group 3, the second from 256 to 300 in group 0 of tile
      // 1.
      for (std::uint64_t q = row_start; q < row_end;) {
        const std::uint64_t t = q / kTile, tile_start = t * kTile;
        if (tile_start > coefficients_) return unexpected(layout(kTileAfterLogical));
        const std::uint64_t len = std::min(coefficients_ - tile_start, kTile);
        const std::uint64_t u = (q - tile_start) / g;
        // Rows times columns equals the coefficient count, so q lies inside its tile and the
        // segment has at least one element. That is what makes the loop advance.
        const std::uint64_t seg_end = std::min(row_end, tile_start + std::min(len, (u + 1) * g));
        QV_ASSIGN_OR_RETURN(const std::uint64_t count, tile_plane_count(t));
        // A tile's planes add up: each contributes its own scale times its own signed sum of the
        // same activations.
        for (std::uint64_t k = 0; k < count; ++k) {
          QV_ASSIGN_OR_RETURN(const PlaneSlices slices, plane(t, k, len));
          // The full tile plane is decoded even when the segment needs only part of it, so scratch
          // is indexed from the tile start.
          if (auto decoded = unpack_semantic_plane_into(codec_, slices.bytes, len, scratch); !decoded) {
            return unexpected(layout(format_message(kDecodeFailed, decoded.error().message())));
          }
          if (u >= slices.scales.size()) return unexpected(layout(kScaleAbsent));
          // The activations are summed first and scaled once per segment, which is possible
          // because one scale covers the whole segment.
          float partial = 0.0f;
          for (std::uint64_t c = q; c < seg_end; ++c) {
            const Trit trit = scratch[c - tile_start];
            const float a = x[c - row_start];
            // A trit only selects adding, subtracting or skipping the activation, so no
            // multiplication is needed here.
            if (trit == 1) {
              partial = partial + a;
            } else if (trit == -1) {
              partial = partial - a;
            } else if (trit != 0) {
              return unexpected(layout(kTritOutside));
            }
            // Testing after each step lets the error name the exact column at which the sum left
            // the finite range.
            if (!finite(partial)) return unexpected(non_finite(r, c - row_start));
          }
          const float scaled = f16_bits_to_f32(slices.scales[u]) * partial;
          // Scaling and accumulating concern the whole segment, so their failures are reported at
          // its last column.
          if (!finite(scaled)) return unexpected(non_finite(r, seg_end - 1 - row_start));
          const float sum = acc + scaled;
          if (!finite(sum)) return unexpected(non_finite(r, seg_end - 1 - row_start));
          acc = sum;
        }
        q = seg_end;
      }
      output[i * rows_ + r] = acc;
    }
  }
  return {};
}

Result<void, NnError> HostDravV2Linear::gather_rows(std::span<const std::uint32_t> tokens,
                                                    std::span<float> output) const {
  const std::uint64_t out_len = product_or_max(tokens.size(), cols_);
  if (output.size() != out_len) return unexpected(NnError::shape_mismatch(out_len, output.size()));
  // All tokens are checked before the output is touched, so an unknown one leaves it as it was.
  for (const std::uint32_t token : tokens) {
    if (token >= rows_) return unexpected(NnError::missing_tensor(format_message(kTokenRow, token)));
  }
  // Planes are added onto the output, so it has to start from zero.
  std::fill(output.begin(), output.end(), 0.0f);
  QV_ASSIGN_OR_RETURN(auto scratch, reserved_vec<Trit>(kTile, "decode scratch"));
  const std::uint64_t g = scale_group_size_;
  // A repeated token is decoded again for each of its positions.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    float* out = output.data() + i * cols_;
    QV_ASSIGN_OR_RETURN(const std::uint64_t row_start, layout_or(checked_mul(tokens[i], cols_), kRowOffsetOverflow));
    QV_ASSIGN_OR_RETURN(const std::uint64_t row_end, layout_or(checked_add(row_start, cols_), kRowEndOverflow));
    for (std::uint64_t q = row_start; q < row_end;) {
      const std::uint64_t t = q / kTile, tile_start = t * kTile;
      if (tile_start > coefficients_) return unexpected(layout(kTileAfterLogical));
      const std::uint64_t len = std::min(coefficients_ - tile_start, kTile);
      // Segments end only at tile borders here. Each coefficient goes to its own output, so there
      // is no shared sum to scale and the group is looked up per coefficient.
      const std::uint64_t seg_end = std::min(row_end, tile_start + len);
      QV_ASSIGN_OR_RETURN(const std::uint64_t count, tile_plane_count(t));
      for (std::uint64_t k = 0; k < count; ++k) {
        QV_ASSIGN_OR_RETURN(const PlaneSlices slices, plane(t, k, len));
        if (auto decoded = unpack_semantic_plane_into(codec_, slices.bytes, len, scratch); !decoded) {
          return unexpected(layout(format_message(kDecodeFailed, decoded.error().message())));
        }
        for (std::uint64_t c = q; c < seg_end; ++c) {
          const std::uint64_t u = (c - tile_start) / g;
          if (u >= slices.scales.size()) return unexpected(layout(kScaleAbsent));
          // With scales 0.5 and 0.25 and trits 1 and -1 in two planes, the coefficient becomes 0.5
          // - 0.25 = 0.25.
          const float term = f16_bits_to_f32(slices.scales[u]) * static_cast<float>(scratch[c - tile_start]);
          out[c - row_start] = out[c - row_start] + term;
        }
      }
      q = seg_end;
    }
  }
  return {};
}

}  // namespace quarvel
