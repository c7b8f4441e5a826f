#include "onnx/lib/drav_v2_packed_matrix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "format/drav_v2_error.hpp"
#include "format/drav_v2_tile.hpp"
#include "nn/layers/host_drav_v2_kernel.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/half.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using Error = OnnxTernaryError;

constexpr std::string_view kGroupSize = "unsupported scale-group size {}";
constexpr std::string_view kNotPositive = "rows and columns must be positive";
constexpr std::string_view kMetadata = "metadata lengths differ from geometry: map {}/{}, ranks {}/{}";
constexpr std::string_view kTerminalPadding = "terminal allocation-map padding is nonzero";
constexpr std::string_view kRankPrefix = "rank prefix before tile {} is {}, expected {}";
constexpr std::string_view kArenas = "arena lengths differ from geometry: payload {}/{}, scales {}/{}";
constexpr std::string_view kScaleSign = "scale {} must be finite with a clear sign bit";
constexpr std::string_view kTileIndex = "tile index exceeds matrix geometry";
constexpr std::string_view kTileCode = "tile {} encodes {} planes";
constexpr std::string_view kRankAbsent = "rank prefix is absent";
constexpr std::string_view kPayloadAbsent = "plane payload is absent";
constexpr std::string_view kScalesAbsent = "plane scales are absent";
constexpr std::string_view kScratch = "decode scratch allocation failed";
constexpr std::string_view kZeroScale = "tile {} plane {} group {} has zero scale with nonzero trits";
constexpr std::string_view kNonFinite = "contraction produced a non-finite value";

constexpr std::string_view kCoefficients = "DRAV V2 coefficient count";
constexpr std::string_view kTilePayload = "DRAV V2 tile payload bytes";
constexpr std::string_view kPayloadTotal = "DRAV V2 payload bytes";
constexpr std::string_view kTileScales = "DRAV V2 tile scales";
constexpr std::string_view kScaleTotal = "DRAV V2 scale count";
constexpr std::string_view kPlaneRank = "DRAV V2 plane rank";
constexpr std::string_view kPayloadOffset = "DRAV V2 payload offset";
constexpr std::string_view kScaleOffset = "DRAV V2 scale offset";
constexpr std::string_view kActivationElements = "DRAV V2 activation element count";
constexpr std::string_view kOutputElements = "DRAV V2 output element count";
constexpr std::string_view kTokenElements = "token element count";
constexpr std::string_view kEmbeddingElements = "DRAV V2 embedding output element count";
constexpr std::string_view kEmbeddingRow = "DRAV V2 embedding row offset";

constexpr std::uint16_t kLargestFiniteScale = 0x7BFF;

OnnxTernaryError operand(std::string text) { return OnnxTernaryError::drav_operand(std::move(text)); }

template <class... Args>
OnnxTernaryError operand(std::string_view pattern, const Args&... args) {
  return operand(format_message(pattern, args...));
}

// C, after rows and columns are known positive.
Result<std::uint64_t, OnnxTernaryError> coefficient_count(const DravV2PackedMatrix& m) {
  if (m.rows == 0 || m.columns == 0) return unexpected(operand(std::string(kNotPositive)));
  return Error::or_overflow(checked_mul(m.rows, m.columns), kCoefficients);
}

// The 2-bit code of tile t of a matrix with `map_tiles` tiles in its map bytes.
std::uint32_t raw_code(const DravV2PackedMatrix& m, std::uint64_t t) {
  const std::uint64_t map_tiles = 4 * static_cast<std::uint64_t>(m.allocation_map.size());
  if (t < map_tiles) return (m.allocation_map[t / 4] >> (2 * (t % 4))) & 3u;
  const std::uint64_t bit = 2 * (t - map_tiles);
  return bit < 32 ? (m.terminal_map_value >> bit) & 3u : 0u;
}

Result<std::uint64_t, OnnxTernaryError> count_of(const DravV2PackedMatrix& m, std::uint64_t t) {
  const std::uint32_t code = raw_code(m, t);
  if (code == 3) return unexpected(operand(kTileCode, t, 4));
  return code + 1;
}

std::uint64_t tile_len(std::uint64_t coefficients, std::uint64_t t) {
  return std::min(kDravV2TileLength, coefficients - t * kDravV2TileLength);
}

// A trit buffer for one tile plane, reserved without throwing.
Result<std::vector<Trit>, OnnxTernaryError> decode_scratch() {
  std::vector<Trit> scratch;
  if (!try_reserve_exact(scratch, kDravV2TileLength)) return unexpected(operand(std::string(kScratch)));
  return scratch;
}

// Decodes one tile plane of `len` coefficients into `scratch`, with room for S34's whole
// groups of four reserved first.
Result<void, OnnxTernaryError> decode_plane(DravV2Codec codec, std::span<const std::uint8_t> bytes, std::uint64_t len,
                                            std::vector<Trit>& scratch) {
  scratch.clear();
  const std::uint64_t room = codec == DravV2Codec::S34 ? 4 * ceil_div(len, std::uint64_t{4}) : len;
  if (!try_reserve_exact(scratch, room)) {
    return unexpected(operand(DravV2PackageError::allocation_failed().message()));
  }
  if (auto r = unpack_semantic_plane_into(codec, bytes, static_cast<std::size_t>(len), scratch); !r) {
    return unexpected(operand(r.error().message()));
  }
  return {};
}

bool finite(float v) { return std::isfinite(v); }

}  // namespace

DravV2PackedMatrix drav_v2_packed_matrix_of(const HostDravV2Linear& linear) {
  return DravV2PackedMatrix{linear.payload(), linear.scales(), linear.allocation_map(), linear.rank_prefixes(),
                            linear.rows(),    linear.cols(),   linear.codec(),          linear.scale_group_size(),
                            linear.terminal_map_value()};
}

std::uint64_t DravV2PackedMatrix::payload_bytes(DravV2Codec codec, std::uint64_t n) {
  switch (codec) {
    case DravV2Codec::D2: return ceil_div(n, std::uint64_t{4});
    case DravV2Codec::B3: return ceil_div(n, std::uint64_t{5});
    case DravV2Codec::S34: {
      // 5 bits per group of four; computed wide so that no n overflows.
      const unsigned __int128 bits = static_cast<unsigned __int128>(ceil_div(n, std::uint64_t{4})) * 5;
      return static_cast<std::uint64_t>((bits + 7) / 8);
    }
  }
  return 0;
}

Result<std::uint64_t, OnnxTernaryError> DravV2PackedMatrix::tile_plane_count(std::uint64_t tile) const {
  QV_ASSIGN_OR_RETURN(const std::uint64_t c, coefficient_count(*this));
  if (tile >= ceil_div(c, kDravV2TileLength)) return unexpected(operand(std::string(kTileIndex)));
  return count_of(*this, tile);
}

Result<void, OnnxTernaryError> DravV2PackedMatrix::validate_structure() const {
  if (scale_group_size != 64 && scale_group_size != 128) return unexpected(operand(kGroupSize, scale_group_size));
  QV_ASSIGN_OR_RETURN(const std::uint64_t c, coefficient_count(*this));
  const std::uint64_t tiles = ceil_div(c, kDravV2TileLength);
  const std::uint64_t map_len = tiles / 4, ranks_len = (tiles - 1) / 256;
  if (allocation_map.size() != map_len || rank_prefixes.size() != ranks_len) {
    return unexpected(operand(kMetadata, allocation_map.size(), map_len, rank_prefixes.size(), ranks_len));
  }
  if ((terminal_map_value >> (2 * (tiles % 4))) != 0) return unexpected(operand(std::string(kTerminalPadding)));
  std::uint64_t rank = 0, payload_total = 0, scale_total = 0;
  // One tile in the walk's order: its rank prefix (at every 256th tile), its code, and what
  // its planes add to the arenas.
  auto visit = [&](std::uint64_t t) -> Result<void, OnnxTernaryError> {
    if (t != 0 && t % 256 == 0 && rank_prefixes[t / 256 - 1] != rank) {
      return unexpected(operand(kRankPrefix, t, rank_prefixes[t / 256 - 1], rank));
    }
    QV_ASSIGN_OR_RETURN(const std::uint64_t count, count_of(*this, t));
    const std::uint64_t len = tile_len(c, t);
    QV_ASSIGN_OR_RETURN(const std::uint64_t tile_payload,
                        Error::or_overflow(checked_mul(count, payload_bytes(codec, len)), kTilePayload));
    QV_ASSIGN_OR_RETURN(payload_total, Error::or_overflow(checked_add(payload_total, tile_payload), kPayloadTotal));
    QV_ASSIGN_OR_RETURN(const std::uint64_t tile_scales,
                        Error::or_overflow(checked_mul(count, ceil_div(len, scale_group_size)), kTileScales));
    QV_ASSIGN_OR_RETURN(scale_total, Error::or_overflow(checked_add(scale_total, tile_scales), kScaleTotal));
    rank += count;
    return {};
  };
  // Whole map bytes of full tiles go four tiles at a time: the plane count of a byte is a
  // table lookup, and a byte holding code 3 is walked tile by tile to name its tile. Every
  // full tile adds the same bytes and scales per plane; with at most 3 planes of at most 64
  // bytes and 4 scales per tile of 256 coefficients, these totals cannot overflow.
  static constexpr auto kBytePlanes = [] {
    std::array<std::uint8_t, 256> planes{};
    for (int b = 0; b < 256; ++b) {
      int sum = 0;
      for (int j = 0; j < 4; ++j) {
        const int code = (b >> (2 * j)) & 3;
        sum = code == 3 ? -1000 : sum + code + 1;
      }
      planes[b] = static_cast<std::uint8_t>(sum < 0 ? 0 : sum);  // 0: some slot holds code 3
    }
    return planes;
  }();
  const std::uint64_t full_bytes = std::min(map_len, (tiles - 1) / 4);  // bytes of full tiles only
  const std::uint64_t full_payload = payload_bytes(codec, kDravV2TileLength);
  const std::uint64_t full_scales = ceil_div(kDravV2TileLength, scale_group_size);
  std::uint64_t t = 0;
  for (std::uint64_t b = 0; b < full_bytes; ++b, t += 4) {
    if (t != 0 && t % 256 == 0 && rank_prefixes[t / 256 - 1] != rank) {
      return unexpected(operand(kRankPrefix, t, rank_prefixes[t / 256 - 1], rank));
    }
    const std::uint64_t planes = kBytePlanes[allocation_map[b]];
    if (planes == 0) {
      for (std::uint64_t k = 0; k < 4; ++k) QV_TRY(visit(t + k));
      continue;
    }
    rank += planes;
    payload_total += planes * full_payload;
    scale_total += planes * full_scales;
  }
  for (; t < tiles; ++t) QV_TRY(visit(t));
  if (payload.size() != payload_total || scales.size() != scale_total) {
    return unexpected(operand(kArenas, payload.size(), payload_total, scales.size(), scale_total));
  }
  // One pass that only notices (a maximum, which vectorises), then the first offender named.
  std::uint16_t largest = 0;
  for (const std::uint16_t bits : scales) largest = std::max(largest, bits);
  if (largest > kLargestFiniteScale) {
    for (std::size_t i = 0; i < scales.size(); ++i) {
      if (scales[i] > kLargestFiniteScale) return unexpected(operand(kScaleSign, i));
    }
  }
  return {};
}

Result<DravV2PackedMatrix::Plane, OnnxTernaryError> DravV2PackedMatrix::plane(std::uint64_t tile, std::uint64_t index,
                                                                              std::uint64_t len) const {
  const std::uint64_t block = tile / 256;
  std::uint64_t rank = 0;
  if (block != 0) {
    if (block - 1 >= rank_prefixes.size()) return unexpected(operand(std::string(kRankAbsent)));
    rank = rank_prefixes[block - 1];
  }
  for (std::uint64_t t = 256 * block; t < tile; ++t) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t count, tile_plane_count(t));
    QV_ASSIGN_OR_RETURN(rank, Error::or_overflow(checked_add(rank, count), kPlaneRank));
  }
  const std::uint64_t bytes = payload_bytes(codec, len), groups = ceil_div(len, scale_group_size);
  const auto payload_at = [&]() -> std::optional<std::uint64_t> {
    const auto a = checked_mul(rank, payload_bytes(codec, kDravV2TileLength));
    const auto b = checked_mul(index, bytes);
    return a && b ? checked_add(*a, *b) : std::nullopt;
  }();
  QV_ASSIGN_OR_RETURN(const std::uint64_t payload_offset, Error::or_overflow(payload_at, kPayloadOffset));
  const auto scale_at = [&]() -> std::optional<std::uint64_t> {
    const auto a = checked_mul(rank, ceil_div(kDravV2TileLength, scale_group_size));
    const auto b = checked_mul(index, groups);
    return a && b ? checked_add(*a, *b) : std::nullopt;
  }();
  QV_ASSIGN_OR_RETURN(const std::uint64_t scale_offset, Error::or_overflow(scale_at, kScaleOffset));
  if (payload_offset > payload.size() || payload.size() - payload_offset < bytes) {
    return unexpected(operand(std::string(kPayloadAbsent)));
  }
  if (scale_offset > scales.size() || scales.size() - scale_offset < groups) {
    return unexpected(operand(std::string(kScalesAbsent)));
  }
  return Plane{payload.subspan(payload_offset, bytes), scales.subspan(scale_offset, groups)};
}

Result<void, OnnxTernaryError> DravV2PackedMatrix::validate() const {
  QV_TRY(validate_structure());
  QV_ASSIGN_OR_RETURN(std::vector<Trit> scratch, decode_scratch());
  const std::uint64_t c = rows * columns, tiles = ceil_div(c, kDravV2TileLength);
  const std::uint64_t full = payload_bytes(codec, kDravV2TileLength);
  const std::uint64_t groups_per_tile = ceil_div(kDravV2TileLength, scale_group_size);
  // Planes are visited in rank order, so each one's place follows from the running rank;
  // the structure check has already tied every place to the arenas' lengths.
  std::uint64_t rank = 0;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    const std::uint64_t count = raw_code(*this, t) + 1, len = tile_len(c, t);
    const std::uint64_t bytes = payload_bytes(codec, len), groups = ceil_div(len, scale_group_size);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::span<const std::uint8_t> plane_bytes = payload.subspan(rank * full + i * bytes, bytes);
      const std::span<const std::uint16_t> plane_scales = scales.subspan(rank * groups_per_tile + i * groups, groups);
      QV_TRY(decode_plane(codec, plane_bytes, len, scratch));
      for (std::uint64_t g = 0; g < groups; ++g) {
        if (plane_scales[g] != 0) continue;
        const std::uint64_t begin = g * scale_group_size, end = std::min(len, begin + scale_group_size);
        if (std::any_of(scratch.begin() + begin, scratch.begin() + end, [](Trit v) { return v != 0; })) {
          return unexpected(operand(kZeroScale, t, i, g));
        }
      }
    }
    rank += count;
  }
  return {};
}

Result<std::vector<float>, OnnxTernaryError> drav_v2_mpgemm_reference(std::span<const float> activation,
                                                                      std::uint64_t m, const DravV2PackedMatrix& matrix) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t c, coefficient_count(matrix));
  const std::uint64_t cols = matrix.columns, rows = matrix.rows, g = matrix.scale_group_size;
  QV_ASSIGN_OR_RETURN(const std::uint64_t out_len, Error::or_overflow(checked_mul(m, rows), kOutputElements));
  std::vector<float> out;
  if (!try_zeroed_into(out, out_len)) return unexpected(OnnxTernaryError::overflow(kOutputElements));
  QV_ASSIGN_OR_RETURN(std::vector<Trit> scratch, decode_scratch());
  for (std::uint64_t i = 0; i < m; ++i) {
    const float* x = activation.data() + i * cols;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t row_start = r * cols, row_end = row_start + cols;
      float sum = 0.0f;
      for (std::uint64_t p = row_start; p < row_end;) {
        const std::uint64_t t = p / kDravV2TileLength, tile_start = t * kDravV2TileLength, len = tile_len(c, t);
        const std::uint64_t group = (p - tile_start) / g;
        const std::uint64_t end = std::min({row_end, tile_start + len, tile_start + (group + 1) * g});
        QV_ASSIGN_OR_RETURN(const std::uint64_t count, matrix.tile_plane_count(t));
        for (std::uint64_t k = 0; k < count; ++k) {
          QV_ASSIGN_OR_RETURN(const DravV2PackedMatrix::Plane plane, matrix.plane(t, k, len));
          QV_TRY(decode_plane(matrix.codec, plane.payload, len, scratch));
          float dot = 0.0f;
          for (std::uint64_t q = p; q < end; ++q) {
            const float term = x[q - row_start] * static_cast<float>(scratch[q - tile_start]);
            dot = dot + term;
          }
          const float scaled = f16_bits_to_f32(plane.scales[group]) * dot;
          sum = sum + scaled;
          if (!finite(sum)) return unexpected(operand(std::string(kNonFinite)));
        }
        p = end;
      }
      out[i * rows + r] = sum;
    }
  }
  return out;
}

Result<std::vector<float>, OnnxTernaryError> drav_v2_mpgemm_kernel(std::span<const float> activation, std::uint64_t m,
                                                                   const DravV2PackedMatrix& matrix) {
  QV_TRY(matrix.validate());
  QV_ASSIGN_OR_RETURN(const std::uint64_t act_len,
                      Error::or_overflow(checked_mul(m, matrix.columns), kActivationElements));
  if (activation.size() != act_len) {
    return unexpected(OnnxTernaryError::activation_length(activation.size(), act_len));
  }
  for (std::size_t i = 0; i < activation.size(); ++i) {
    if (!finite(activation[i])) return unexpected(OnnxTernaryError::drav_activation(i));
  }
  QV_ASSIGN_OR_RETURN(const std::uint64_t out_len, Error::or_overflow(checked_mul(m, matrix.rows), kOutputElements));
  if (m == 0) return std::vector<float>{};
  // Rows of whole tiles (every projection of the Qwen models) take the host linear's lane
  // kernel, which forms the same sums in the same order; it declines whatever it cannot
  // finish (a non-finite sum), and the reference walk then reports it.
  if (matrix.columns % kDravV2TileLength == 0) {
    std::vector<float> out, accumulators, planes;
    const auto lanes = checked_mul(m, std::uint64_t{host_kernel::kLanes});
    if (lanes && try_zeroed_into(out, out_len) && try_zeroed_into(accumulators, *lanes) &&
        try_zeroed_into(planes, host_kernel::kPlaneScratch)) {
      host_kernel::WholeTileJob job;
      job.payload = matrix.payload.data();
      job.payload_len = matrix.payload.size();
      job.scales = matrix.scales.data();
      job.scales_len = matrix.scales.size();
      job.allocation_map = matrix.allocation_map.data();
      job.map_bytes = matrix.allocation_map.size();
      job.terminal_map_value = matrix.terminal_map_value;
      job.codec = matrix.codec;
      job.group = matrix.scale_group_size;
      job.rows = matrix.rows;
      job.cols = matrix.columns;
      job.tiles = matrix.rows * matrix.columns / kDravV2TileLength;
      job.input = activation.data();
      job.n = m;
      job.output = out.data();
      job.accumulators = accumulators.data();
      job.planes = planes.data();
      const host_kernel::WholeTileFn simd = host_kernel::vector_whole_tile_rows();
      if (simd != nullptr ? simd(job) : host_kernel::run_whole_tile_rows_portable(job)) return out;
    }
  }
  return drav_v2_mpgemm_reference(activation, m, matrix);
}

Result<std::vector<float>, OnnxTernaryError> drav_v2_embedding_kernel(std::span<const std::int64_t> tokens,
                                                                      std::span<const std::uint64_t> token_dims,
                                                                      const DravV2PackedMatrix& matrix) {
  const auto count = checked_product(token_dims);
  if (!count) return unexpected(OnnxTernaryError::overflow(kTokenElements));
  if (tokens.size() != *count) return unexpected(OnnxTernaryError::token_shape(*count, tokens.size()));
  const std::uint64_t cols = matrix.columns, rows = matrix.rows;
  QV_ASSIGN_OR_RETURN(const std::uint64_t out_len, Error::or_overflow(checked_mul(*count, cols), kEmbeddingElements));
  std::vector<float> out;
  if (!try_zeroed_into(out, out_len)) return unexpected(OnnxTernaryError::overflow(kEmbeddingElements));
  QV_ASSIGN_OR_RETURN(const std::uint64_t c, coefficient_count(matrix));
  QV_ASSIGN_OR_RETURN(std::vector<Trit> scratch, decode_scratch());
  const std::uint64_t g = matrix.scale_group_size;
  for (std::uint64_t q = 0; q < tokens.size(); ++q) {
    const std::int64_t v = tokens[q];
    if (v < 0 || static_cast<std::uint64_t>(v) >= rows) return unexpected(OnnxTernaryError::token_out_of_range(v, q, rows));
    QV_ASSIGN_OR_RETURN(const std::uint64_t row_start,
                        Error::or_overflow(checked_mul(static_cast<std::uint64_t>(v), cols), kEmbeddingRow));
    const std::uint64_t row_end = row_start + cols;
    float* o = out.data() + q * cols;
    for (std::uint64_t p = row_start; p < row_end;) {
      const std::uint64_t t = p / kDravV2TileLength, tile_start = t * kDravV2TileLength, len = tile_len(c, t);
      const std::uint64_t end = std::min(row_end, tile_start + len);
      QV_ASSIGN_OR_RETURN(const std::uint64_t planes, matrix.tile_plane_count(t));
      for (std::uint64_t k = 0; k < planes; ++k) {
        QV_ASSIGN_OR_RETURN(const DravV2PackedMatrix::Plane plane, matrix.plane(t, k, len));
        QV_TRY(decode_plane(matrix.codec, plane.payload, len, scratch));
        for (std::uint64_t x = p; x < end; ++x) {
          const std::uint64_t at = x - tile_start;
          const float term = f16_bits_to_f32(plane.scales[at / g]) * static_cast<float>(scratch[at]);
          o[x - row_start] = o[x - row_start] + term;
        }
      }
      p = end;
    }
  }
  return out;
}

}  // namespace quarvel
