// A matrix in the DRAV V2 tile form, borrowed from four arrays (the operands of the DRAV V2
// operators, or the arenas of a host linear): coefficients numbered row-major and cut into
// tiles of 256, each tile one to three additive ternary planes with one f16 scale per group
// of 64 or 128 of its coefficients.
//
// Layout (C = rows × columns, T = ceil(C / 256)):
// - tile t's plane count minus one is a 2-bit code: in allocation_map byte t / 4 at bits
//   2 (t mod 4) for the first 4 floor(T / 4) tiles, in terminal_map_value for the last
//   T mod 4 (every higher bit zero); code 3 is invalid;
// - planes are ranked globally in tile order, then plane order; rank_prefixes[k] holds the
//   rank of tile 256 (k + 1), for floor((T - 1) / 256) entries;
// - plane (t, i) starts in payload at rank(t) × full-plane bytes + i × payload_bytes(len(t))
//   and its scales at rank(t) × ceil(256 / G) + i × ceil(len(t) / G);
// - a scale is +0, a positive subnormal or a positive normal (bits at most 0x7BFF), and a
//   group whose scale is +0 holds only zero trits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/trit.hpp"
#include "format/drav_v2_codec.hpp"
#include "onnx/lib/onnx_ternary_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

class HostDravV2Linear;

inline constexpr std::uint64_t kDravV2TileLength = 256;

struct DravV2PackedMatrix {
  std::span<const std::uint8_t> payload;
  std::span<const std::uint16_t> scales;
  std::span<const std::uint8_t> allocation_map;
  std::span<const std::uint32_t> rank_prefixes;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  DravV2Codec codec = DravV2Codec::D2;
  std::uint64_t scale_group_size = 128;
  std::uint32_t terminal_map_value = 0;

  // Geometry, metadata and arena lengths, allocation codes, rank prefixes and scale signs,
  // without decoding a plane.
  Result<void, OnnxTernaryError> validate_structure() const;
  // validate_structure, then every plane decoded and the zero-scale rule tested.
  Result<void, OnnxTernaryError> validate() const;
  // The same checks one tile and one plane at a time, in the order the failures are
  // defined; validate() takes wide passes and must report exactly what this reports.
  Result<void, OnnxTernaryError> validate_in_order() const;

  // 1, 2 or 3.
  Result<std::uint64_t, OnnxTernaryError> tile_plane_count(std::uint64_t tile) const;
  // Bytes of one plane of n coefficients: D2 ceil(n / 4), B3 ceil(n / 5), S34 ceil(5 ceil(n / 4) / 8).
  static std::uint64_t payload_bytes(DravV2Codec codec, std::uint64_t n);

  struct Plane {
    std::span<const std::uint8_t> payload;
    std::span<const std::uint16_t> scales;
  };
  // Plane `index` of tile `tile`, a tile of `len` coefficients.
  Result<Plane, OnnxTernaryError> plane(std::uint64_t tile, std::uint64_t index, std::uint64_t len) const;
};

// The view over a staged host linear's arenas (the export's source of every packed matrix);
// it borrows them, so the linear must outlive it.
DravV2PackedMatrix drav_v2_packed_matrix_of(const HostDravV2Linear& linear);

// output[m][r] = Σ over row r's segments (each ends at the row's end, its tile's end or its
// scale group's end), over the tile's planes in order, of f32(scale) × (Σ ascending of
// activation × trit from +0.0), from +0.0. Validates the matrix fully first; M × rows values.
// Where every check passes, the product of whole-tile rows itself vouches for the planes'
// codes; any failure is reported as drav_v2_mpgemm_in_order reports it.
Result<std::vector<float>, OnnxTernaryError> drav_v2_mpgemm_kernel(std::span<const float> activation, std::uint64_t m,
                                                                   const DravV2PackedMatrix& matrix);
// The kernel's steps one after the other, each in its plain form: validate_in_order, the
// activation's length and values, then the reference walk. What the kernel must return,
// bits and errors alike.
Result<std::vector<float>, OnnxTernaryError> drav_v2_mpgemm_in_order(std::span<const float> activation,
                                                                     std::uint64_t m, const DravV2PackedMatrix& matrix);
// The walk exactly as the product is defined, one segment and plane at a time, over a
// matrix already validated and an activation already checked; the fast path must give
// its bits.
Result<std::vector<float>, OnnxTernaryError> drav_v2_mpgemm_reference(std::span<const float> activation,
                                                                      std::uint64_t m, const DravV2PackedMatrix& matrix);

// Rows tokens[q] of the matrix, the product of `token_dims` of them, each coefficient the
// sum over its tile's planes in order of f32(scale) × trit. Checks the token count and
// ids, not the matrix (the caller validates it).
Result<std::vector<float>, OnnxTernaryError> drav_v2_embedding_kernel(std::span<const std::int64_t> tokens,
                                                                      std::span<const std::uint64_t> token_dims,
                                                                      const DravV2PackedMatrix& matrix);

}  // namespace quarvel
