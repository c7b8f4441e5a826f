// What the selected-allocation tests share: whole-tile masters whose fitted frames live as
// records in a scratch store, definitions and receipts bound to a completion receipt, and
// maps staged from plain counts.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/selected_allocation/allocation_identity.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "format/drav_v2_master_writer.hpp"
#include "format/tensor_payload.hpp"
#include "store_fixture.hpp"
#include "support/master_tiles.hpp"

namespace quarvel::testing {

// Builds a valid master with fixed digests, so two masters differ only by what the caller passes.
// A shape whose product is a multiple of 256 gives whole tiles; other shapes are still accepted
// here and are refused later by the rate model.
inline DravV2MasterTensorSpec make_master(std::string name, std::vector<std::uint64_t> shape, std::uint64_t ordinal,
                                          DravV2FitConstraint constraint = DravV2FitConstraint::Dense,
                                          std::uint8_t pmax = 3) {
  DravV2MasterEvidence e;
  e.recipe_digest = digest_of(11);
  e.reference_solver_id = digest_of(12);
  e.activation_cache_digest = digest_of(13);
  e.curvature_evidence_digest = digest_of(14);
  // The last digest is 30 + ordinal cut to one byte, so it stays distinct for up to 256
  // consecutive ordinals and wraps to 0 at 226.
  auto m = DravV2MasterTensorSpec::create(std::move(name), std::move(shape), digest_of(21), digest_of(22),
                                          digest_of(static_cast<std::uint8_t>(30 + ordinal)), ordinal, e, constraint,
                                          pmax);
  // The streamed message is evaluated only when the check fails, so error() is not touched on a
  // success.
  EXPECT_TRUE(m) << m.error().message();
  return std::move(*m);
}

// A master stored as a record, with what its frames hold.
struct StoredMaster {
  // What the store returned for the payload record; the frames themselves stay in the store.
  TensorRecordReceipt record;
  // Reported by the frame writer when it finishes, not computed here.
  Digest32 identity{};
  std::vector<std::uint8_t> admitted;                       // per tile
  std::vector<std::vector<DravV2PrefixLoss>> losses;        // per tile, pmax pairs
};

// Fits nothing: writes tile frames of random planes, decreasing losses and admitted prefixes
// from `admitted_of(tile)` into a record of `store`.
template <class AdmittedOf>
StoredMaster store_master(const TensorWorkStore& store, const DravV2MasterTensorSpec& master, std::uint32_t seed,
                          AdmittedOf admitted_of) {
  // One generator feeds both the losses and the tile planes, so the order of draws is part of the
  // result: adding or moving a draw changes the content of every later tile for the same seed.
  std::mt19937 rng(seed);
  StoredMaster out;
  MemoryPayloadWriter sink(master.payload_length());
  auto writer = DravV2MasterFrameWriter::create(master);
  EXPECT_TRUE(writer) << writer.error().message();
  for (std::uint64_t t = 0; t < master.tile_count(); ++t) {
    std::vector<DravV2PrefixLoss> losses;
    double curvature = 100.0 + static_cast<double>(rng() % 1000);
    for (std::size_t p = 0; p < master.pmax(); ++p) {
      // Each prefix loss is the current value and half of it plus 1. Starting at 100 with a draw
      // of 50, the factor is 0.25 + 0.25 = 0.5, giving {100, 51} and then {50, 26}. The factor
      // stays between 0.25 and 0.745, so both numbers fall with each added plane.
      losses.push_back({curvature, curvature * 0.5 + 1.0});
      curvature *= 0.25 + 0.5 * static_cast<double>(rng() % 100) / 100.0;
    }
    const std::uint8_t admitted = admitted_of(t);
    // Tiles are written in index order, and the losses are moved into the result only after this
    // call has read them.
    auto r = writer->write_tile(make_tile(master.tile_length(t), master.pmax(), rng), losses, admitted, sink);
    EXPECT_TRUE(r) << r.error().message();
    out.admitted.push_back(admitted);
    out.losses.push_back(std::move(losses));
  }
  // Finishing consumes the writer, so it has to come after the last tile and nothing may be
  // written through it afterwards.
  auto done = std::move(*writer).finish();
  EXPECT_TRUE(done) << done.error().message();
  out.identity = done->identity;
  // Digests 21 and 22 are the same two that make_master uses, and the name, shape and payload
  // length are taken from the master, so record and master describe the same tensor.
  auto spec = TensorRecordSpec::create(digest_of(41), digest_of(21), digest_of(22), master.name(),
                                       std::vector<std::uint64_t>(master.shape().begin(), master.shape().end()),
                                       Bytes{1, 2, 3}, master.payload_length());
  EXPECT_TRUE(spec) << spec.error().message();
  auto put_record = put(store, *spec, Bytes(sink.bytes().begin(), sink.bytes().end()));
  EXPECT_TRUE(put_record) << put_record.error().message();
  out.record = std::move(*put_record);
  return out;
}

// A completion receipt of no campaign, for the encodings.
inline Qwen36CompleteWorkspaceReceipt sample_parent() {
  Qwen36CompleteWorkspaceReceipt p;
  // Distinct values in each field, here and in the ids below, make a swapped or skipped field
  // visible in an encoding.
  p.summary = {1, 2, 3, 4, 5, 6, 7, 8};
  p.completion_id = ContentId(digest_of(0xc1));
  p.base_workspace_id = ContentId(digest_of(0xc2));
  p.campaign_id = ContentId(digest_of(0xc3));
  p.master_set_id = digest_of(0xc4);
  p.source_model_id = digest_of(0xc5);
  p.additive_coefficients = 4096;
  p.completion_bytes = 999;
  return p;
}

// A receipt of `spec` bound to `parent`, naming the two profile receipts.
inline Qwen36SelectedAllocationReceipt receipt_for(const Qwen36CompleteWorkspaceReceipt& parent,
                                                   const Qwen36SelectedAllocationSpec& spec,
                                                   Qwen36SelectedProfileReceipt compact,
                                                   Qwen36SelectedProfileReceipt near_lossless, std::uint64_t tensors,
                                                   std::uint64_t tiles, const Digest32& pair_id) {
  auto receipt = Qwen36SelectedAllocationReceipt::create(parent, spec, std::move(compact), std::move(near_lossless),
                                                         tensors, tiles, pair_id);
  EXPECT_TRUE(receipt) << receipt.error().message();
  return std::move(*receipt);
}

// Satisfies every check in create: nonzero digests, equal metadata, and a near-lossless ceiling
// four times the compact one. The decoder tests patch its bytes and rely on both deltas being
// absent.
inline Qwen36SelectedAllocationSpec sample_spec(DravV2Codec codec = DravV2Codec::B3) {
  auto spec = Qwen36SelectedAllocationSpec::create(codec, digest_of(0xa1), digest_of(0xa2),
                                                   {{1 << 20, 1 << 21}, {4096, 2048}, std::nullopt},
                                                   {{1 << 22, 1 << 23}, {4096, 2048}, std::nullopt});
  EXPECT_TRUE(spec) << spec.error().message();
  return std::move(*spec);
}

// A staged, sealed map of `counts`.
inline StagedPackedMap staged_counts(const TensorWorkStore& store, const std::vector<std::uint8_t>& counts,
                                     std::string_view prefix = "test.map") {
  auto map = StagedPackedMap::create(store, prefix);
  EXPECT_TRUE(map) << map.error().message();
  // Counts go in by tile order, one for each tile, because the packed position is the tile index.
  for (const std::uint8_t c : counts) {
    auto r = map->push_count(c);
    EXPECT_TRUE(r) << r.error().message();
  }
  // Four tiles share a byte, rounded up, so 5 counts seal at 2 bytes. The map is returned already
  // sealed.
  auto sealed = map->seal((counts.size() + 3) / 4);
  EXPECT_TRUE(sealed) << sealed.error().message();
  return std::move(*map);
}

// The plain reference of the packing: code planes - 1, two bits a tile, low pair first.
inline Bytes pack_reference(const std::vector<std::uint8_t>& counts) {
  Bytes out((counts.size() + 3) / 4, 0);
  // Counts must lie in 1 to 4 to fit two bits after subtracting 1. For {1, 2, 3, 4} the codes 0,
  // 1, 2, 3 land at shifts 0, 2, 4, 6, giving 0 + 4 + 32 + 192 = 0xE4. Unused high pairs of the
  // last byte stay zero.
  for (std::size_t t = 0; t < counts.size(); ++t) out[t / 4] |= static_cast<std::uint8_t>((counts[t] - 1) << (2 * (t % 4)));
  return out;
}

}  // namespace quarvel::testing
