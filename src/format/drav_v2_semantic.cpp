/*
 * Turns a ternary tensor's layout and decoded planes into a digest of its content. The hasher
 * first takes a preamble that fixes the transform, shape and counts, then for each tile a header
 * followed by its planes; the order of these calls is part of the digest. The stream sits on top
 * of the hasher: it validates the layout, checks each tile against the count of tiles already
 * pushed, and finishes only when the last tile has arrived. The hasher itself leaves layout and
 * tile order to its callers, so input errors come back from the stream as results, while a broken
 * assumption in the hasher ends the process.
 */
#include "format/drav_v2_semantic.hpp"

#include <cstdio>
#include <cstdlib>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

[[noreturn]] void invariant_broken(const char* what) {
  std::fprintf(stderr, "quarvel: %s\n", what);
  std::abort();
}

}  // namespace

DravV2SemanticTensorHasher::DravV2SemanticTensorHasher(std::string name, std::vector<std::uint64_t> shape)
    : name_(std::move(name)), shape_(std::move(shape)), hasher_(semantic_content_hasher()) {}

void DravV2SemanticTensorHasher::put_u64(std::uint64_t v) { update_le(hasher_, v); }

void DravV2SemanticTensorHasher::with_inner(std::span<const std::uint64_t> dims, std::uint64_t coefficient_count,
                                            const DravV2Transform& transform, std::uint64_t scale_group_size,
                                            std::uint64_t tile_count) {
  hasher_.update(contexts::kDravV2SemanticTensorTag);
  // The first byte after the tag tells the two forms apart: 0x00 stands alone, while 0x01 is
  // followed by seed and domain.
  if (transform.kind == DravV2Transform::Kind::None) {
    const std::uint8_t none = 0x00;
    hasher_.update(&none, 1);
  } else {
    const std::uint8_t rht = 0x01;
    hasher_.update(&rht, 1);
    put_u64(transform.seed);
    put_u64(transform.domain);
  }
  // Group-128 tensors, the common case, carry no marker; any other group size is marked.
  if (scale_group_size != 128) {
    const std::uint8_t marker = 0x02;
    hasher_.update(&marker, 1);
    put_u64(scale_group_size);
  }
  // The rank goes in before the dimensions, so {6} and {2, 3} hash differently although both have
  // 6 coefficients.
  put_u64(dims.size());
  for (const std::uint64_t d : dims) put_u64(d);
  put_u64(coefficient_count);
  put_u64(tile_count);
}

DravV2SemanticTensorHasher DravV2SemanticTensorHasher::create(std::string name, std::vector<std::uint64_t> dims,
                                                              std::uint64_t coefficient_count,
                                                              const DravV2Transform& transform,
                                                              std::uint64_t scale_group_size,
                                                              std::uint64_t tile_count) {
  DravV2SemanticTensorHasher h(std::move(name), std::move(dims));
  // Reads the shape back from the hasher because `dims` has already been moved from.
  h.with_inner(h.shape_, coefficient_count, transform, scale_group_size, tile_count);
  return h;
}

DravV2SemanticTensorHasher DravV2SemanticTensorHasher::new_content_only(std::span<const std::uint64_t> dims,
                                                                        std::uint64_t coefficient_count,
                                                                        const DravV2Transform& transform,
                                                                        std::uint64_t scale_group_size,
                                                                        std::uint64_t tile_count) {
  // Name and shape stay empty here; the dimensions are hashed from the caller's span and not kept.
  DravV2SemanticTensorHasher h({}, {});
  h.with_inner(dims, coefficient_count, transform, scale_group_size, tile_count);
  return h;
}

// The result can be dropped because staging changes only how the bytes are gathered, not the
// digest.
void DravV2SemanticTensorHasher::stage(std::size_t bytes) noexcept { (void)hasher_.stage(bytes); }

void DravV2SemanticTensorHasher::write_tile_header(std::uint64_t tile_index, std::uint64_t tile_length,
                                                   std::uint64_t plane_count) {
  put_tile_header(hasher_, tile_index, tile_length, plane_count);
}

void DravV2SemanticTensorHasher::update_plane(std::uint64_t plane_index, std::span<const Trit> trits,
                                              std::span<const std::uint16_t> scales) {
  put_plane(hasher_, plane_index, trits, scales);
}

void DravV2SemanticTensorHasher::plane_longer_than_a_tile() {
  invariant_broken("semantic digest plane longer than a tile");
}

// Consumes the hasher: name and shape are moved out. A layout that SemanticTensor refuses aborts
// here, since create() took it unchecked.
SemanticTensor DravV2SemanticTensorHasher::finalize() && {
  auto t = SemanticTensor::from_digest(std::move(name_), std::move(shape_), hasher_.finalize());
  if (!t) invariant_broken("semantic digest finished for a layout that was never validated");
  return std::move(*t);
}

Digest32 DravV2SemanticTensorHasher::finalize_content_digest() && { return hasher_.finalize(); }

// The first failing check decides the error, and the name is checked before the shape.
Result<DravV2SemanticTensorStream, DravV2PackageError> DravV2SemanticTensorStream::new_with_layout(
    std::string name, std::vector<std::uint64_t> shape, const DravV2Transform& transform) {
  constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;
  if (name.empty()) return unexpected(DravV2PackageError::empty_name());
  if (name.size() >= u32_limit) return unexpected(DravV2PackageError::name_length(name.size()));
  if (shape.empty()) return unexpected(DravV2PackageError::empty_shape());
  if (shape.size() >= u32_limit) return unexpected(DravV2PackageError::rank_overflow(shape.size()));
  std::uint64_t coefficients = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Dimensions are taken in order, so {2^40, 2^40, 0} reports the overflow at the second one
    // before the zero is seen. With zeros refused, the product is at least 1 and there is at least
    // one tile.
    if (shape[i] == 0) return unexpected(DravV2PackageError::zero_dimension(i));
    if (!checked_mul_into(coefficients, shape[i])) return unexpected(DravV2PackageError::dimension_product_overflow());
  }
  const std::uint64_t tiles = ceil_div(coefficients, kDravV2TileCoefficients);
  // The group size 128 hashed here must equal the stream's scale_group_size_, which push_tile_of
  // demands of every plane.
  auto hasher = DravV2SemanticTensorHasher::create(std::move(name), std::move(shape), coefficients, transform, 128,
                                                   tiles);
  return DravV2SemanticTensorStream(std::move(hasher), coefficients, tiles);
}

Result<void, DravV2PackageError> DravV2SemanticTensorStream::push_tile(std::span<const DravV2Plane> planes) {
  return push_tile_of(planes);
}

Result<void, DravV2PackageError> DravV2SemanticTensorStream::push_tile(std::span<const DravV2PlaneSpan> planes) {
  return push_tile_of(planes);
}

// Every check comes before the first hashed byte, because the hasher cannot take bytes back; that
// is what lets a rejected tile leave the stream usable.
template <class Plane>
Result<void, DravV2PackageError> DravV2SemanticTensorStream::push_tile_of(std::span<const Plane> planes) {
  if (planes.empty() || planes.size() > kDravV2MaxTilePlanes)
    return unexpected(DravV2PackageError::tile_plane_count(planes.size()));
  const std::uint64_t i = tiles_pushed_;
  if (i >= tile_count_) {
    if (i >= kDravV2TileLimit) return unexpected(DravV2PackageError::length_overflow());
    return unexpected(DravV2PackageError::tile_count(tile_count_, i + 1));
  }
  // Full tiles expect 256 and the last one the rest: 600 coefficients make 3 tiles, and tile 2
  // expects 600 - 512 = 88. The subtraction cannot wrap, since i is below tile_count_ here.
  const std::uint64_t expected = std::min<std::uint64_t>(kDravV2TileCoefficients, coefficient_count_ - 256 * i);
  for (const auto& p : planes) {
    if (p.len() != expected) return unexpected(DravV2PackageError::tile_length(i, expected, p.len()));
    if (p.scale_group_size() != scale_group_size_)
      return unexpected(DravV2PackageError::scale_group_size(p.scale_group_size()));
  }
  hasher_.write_tile_header(i, expected, planes.size());
  for (std::size_t k = 0; k < planes.size(); ++k) hasher_.update_plane(k, planes[k].trits(), planes[k].scales());
  tiles_pushed_ = i + 1;
  return {};
}

Result<SemanticTensor, DravV2PackageError> DravV2SemanticTensorStream::finish() && {
  // Too many tiles were already refused by push_tile_of, so only a shortfall is left to test. On
  // this error the hasher has not been moved from.
  if (tiles_pushed_ < tile_count_) return unexpected(DravV2PackageError::tile_count(tile_count_, tiles_pushed_));
  return std::move(hasher_).finalize();
}

}  // namespace quarvel
