/*
 * Builds and encodes the definition of a selected allocation, and tests whether its byte ceilings
 * can be met at all. Every definition passes through create, which checks the ids and budgets and
 * then hashes the fixed 184-byte encoding into spec_id. for_uniform_full_tiles sits on top of it:
 * it derives a rate model from the masters, uses the model's fixed costs as the metadata of both
 * budgets, calls create, and then requires room for one plane per tile. The encoders here fix the
 * byte offsets that the strict readers of the codec depend on.
 */
#include "campaign/selected_allocation/selected_allocation_definition.hpp"

#include <algorithm>
#include <vector>

#include "format/drav_v2_layout.hpp"
#include "format/drav_v2_writer.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;
using PE = Qwen36PhysicalAllocationError;

// Writes 16 bytes, so the caller must have that many left at the pointer.
void put_pair(std::uint8_t* at, const PhysicalBytes& pair) {
  store_le<std::uint64_t>(at, pair.serialized);
  store_le<std::uint64_t>(at + 8, pair.resident);
}

// Whether (C, R) holds one plane of every tile: with C rounded down to a multiple of 8 the
// plane budget min((R - m) / h, (C8 - l) / h, 3B) must reach B.
bool holds_one_plane_per_tile(const DravV2UniformRateModel& model, const PhysicalBytes& ceiling) {
  const std::uint64_t l = model.fixed_serialized_bytes();
  const std::uint64_t m = model.fixed_resident_bytes();
  const std::uint64_t h = model.bytes_per_plane();
  const std::uint64_t tiles = model.total_tiles();
  // Integer division drops the remainder: 143 becomes 136.
  const std::uint64_t c8 = ceiling.serialized / 8 * 8;
  // These tests must come before the budget: the subtractions are unsigned and would wrap to huge
  // values, and h is the divisor.
  if (c8 < l || ceiling.resident < m || h == 0) return false;
  const std::uint64_t most = checked_mul(tiles, 3u).value_or(kU64Max);
  // With l = 100, m = 50, h = 10 and 4 tiles, a ceiling of 143 serialized and 95 resident gives
  // min(45 / 10, 36 / 10, 12) = 3 planes, one too few. At 144 serialized the middle term is 44 /
  // 10 = 4 and the ceiling holds.
  const std::uint64_t budget = std::min({(ceiling.resident - m) / h, (c8 - l) / h, most});
  return budget >= tiles;
}

}  // namespace

Result<Qwen36SelectedAllocationSpec, Qwen36TensorWorkError> Qwen36SelectedAllocationSpec::create(
    DravV2Codec codec, const Digest32& allocator_id, const Digest32& recipe_id, Qwen36ProfileBudget compact,
    Qwen36ProfileBudget near_lossless) {
  if (digest_is_zero(allocator_id) || digest_is_zero(recipe_id)) {
    return unexpected(E::malformed("selected allocation provenance"));
  }
  // Both profiles have to be measured against the same fixed cost, so a difference is refused even
  // if each budget makes sense alone.
  if (compact.metadata_cost != near_lossless.metadata_cost || compact.byte_delta != near_lossless.byte_delta) {
    return unexpected(E::mismatch("selected allocation metadata costs"));
  }
  const PhysicalBytes& c = compact.ceiling;
  const PhysicalBytes& n = near_lossless.ceiling;
  if (c.serialized == 0 || c.resident == 0 || n.serialized == 0 || n.resident == 0 || c.serialized > n.serialized ||
      c.resident > n.resident) {
    return unexpected(E::mismatch("selected allocation profile ceilings"));
  }
  Qwen36SelectedAllocationSpec spec(codec, allocator_id, recipe_id, compact, near_lossless);
  // The identity can be set after construction because canonical_bytes does not include spec_id_.
  spec.spec_id_ = ContentId::of_bytes(spec.canonical_bytes());
  return spec;
}

std::array<std::uint8_t, kQwen36AllocationSpecBytes> Qwen36SelectedAllocationSpec::canonical_bytes() const {
  // Zero filling supplies the reserved bytes 1 to 7. The fields then follow without gaps: 8 + 32 =
  // 40, 40 + 32 = 72, 72 + 56 = 128, 128 + 56 = 184.
  std::array<std::uint8_t, kQwen36AllocationSpecBytes> out{};
  out[0] = codec_.tag();
  std::ranges::copy(allocator_id_, out.begin() + 8);
  std::ranges::copy(recipe_id_, out.begin() + 40);
  std::ranges::copy(encode_profile_budget(compact_), out.begin() + 72);
  std::ranges::copy(encode_profile_budget(near_lossless_), out.begin() + 128);
  return out;
}

std::array<std::uint8_t, kQwen36ProfileBudgetBytes> encode_profile_budget(const Qwen36ProfileBudget& budget) {
  std::array<std::uint8_t, kQwen36ProfileBudgetBytes> out{};
  put_pair(out.data(), budget.ceiling);
  put_pair(out.data() + 16, budget.metadata_cost);
  // Without a delta, bytes 32 to 55 stay zero, the only form decode_profile_budget accepts for an
  // absent one. With a delta, bytes 33 to 39 still stay zero.
  if (budget.byte_delta) {
    out[32] = 1;
    put_pair(out.data() + 40, *budget.byte_delta);
  }
  return out;
}

Result<DravV2UniformRateModel, Qwen36PhysicalAllocationError> uniform_rate_model(
    DravV2Codec codec, std::span<const DravV2MasterTensorSpec> masters) {
  std::vector<DravV2StreamTensorSpec> specs;
  QV_TRY_MAP(try_reserve_exact(specs, masters.size()), [](AllocFailure) { return PE(E::allocation()); });
  for (const DravV2MasterTensorSpec& master : masters) {
    // The dimensions are copied because the stream description takes a vector of its own, while
    // the masters are only borrowed.
    std::vector<std::uint64_t> shape;
    QV_TRY_MAP(try_allocate([&] { shape.assign(master.shape().begin(), master.shape().end()); }),
               [](AllocFailure) { return PE(E::allocation()); });
    auto spec = DravV2StreamTensorSpec::new_with_layout(master.name(), std::move(shape), DravV2Transform::none());
    if (!spec) return unexpected(PE::rate_model(DravV2UniformRateError::from_package(std::move(spec).error())));
    specs.push_back(std::move(*spec));  // within the reserved capacity
  }
  auto model = DravV2UniformRateModel::create(codec, specs);
  if (!model) return unexpected(PE::rate_model(std::move(model).error()));
  return *model;
}

Result<Qwen36SelectedAllocationSpec, Qwen36PhysicalAllocationError> Qwen36SelectedAllocationSpec::for_uniform_full_tiles(
    DravV2Codec codec, const Digest32& allocator_id, const Digest32& recipe_id,
    std::span<const DravV2MasterTensorSpec> masters, PhysicalBytes compact_ceiling,
    PhysicalBytes near_lossless_ceiling) {
  // Only S34 ties the masters to the codec; under the others the fit constraint is not looked at.
  if (codec == DravV2Codec::S34) {
    for (const DravV2MasterTensorSpec& master : masters) {
      if (master.constraint() != DravV2FitConstraint::S34) {
        return unexpected(PE(E::mismatch("selected allocation codec and fit constraint")));
      }
    }
  }
  QV_ASSIGN_OR_RETURN(const DravV2UniformRateModel model, uniform_rate_model(codec, masters));
  const PhysicalBytes metadata{model.fixed_serialized_bytes(), model.fixed_resident_bytes()};
  // Passing one metadata pair twice and no delta meets create's equality rule. Bad ids or ceilings
  // are therefore reported before any lack of room.
  auto spec = create(codec, allocator_id, recipe_id, Qwen36ProfileBudget{compact_ceiling, metadata, std::nullopt},
                     Qwen36ProfileBudget{near_lossless_ceiling, metadata, std::nullopt});
  if (!spec) return unexpected(PE(std::move(spec).error()));
  // create has ensured that the compact ceilings are no larger than the near-lossless ones, so the
  // tighter profile is tested first.
  for (const DravV2Profile profile : {DravV2Profile::CompactV1, DravV2Profile::NearLosslessV1}) {
    const PhysicalBytes& ceiling = spec->budget(profile).ceiling;
    if (holds_one_plane_per_tile(model, ceiling)) continue;
    // One plane per tile: l + B·h rounded up to 8 and m + B·h, which the model keeps in range.
    const auto required = model.physical_bytes(model.total_tiles());
    if (!required) return unexpected(PE(E::overflow("selected allocation required bytes")));
    return unexpected(PE::ceiling_exceeded(profile, *required, ceiling));
  }
  return std::move(*spec);
}

}  // namespace quarvel
