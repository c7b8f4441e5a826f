// The selected allocation receipt (selected-allocation.qv36a) and, inside it, the strict
// reader of the allocation definition. What the reader accepts re-encodes to exactly its
// input, carries the identity of those bytes, and holds a definition whose own bytes
// decode to the same value.
#include <algorithm>
#include <string>
#include <vector>

#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "format/contexts.hpp"
#include "support/error_text.hpp"
#include "checksum_fix.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// A rejected input ends with the decoder's error text. For an accepted one the checks build on
// each other: the receipt has only this one byte form, its id is therefore the id of the input,
// and the definition inside it can stand alone.
std::string run(std::span<const std::uint8_t> input) {
  const auto receipt = decode_selection_receipt(input);
  if (!receipt) return error_text(receipt);
  const auto again = receipt->canonical_bytes();
  require(again.has_value() && std::ranges::equal(*again, input), "an accepted receipt re-encodes to its bytes");
  require(receipt->selection_id == ContentId::of_bytes(input), "the selection id names the bytes");
  const auto spec_bytes = receipt->spec.canonical_bytes();
  // The definition is decoded here by itself, outside the receipt, so its reader must accept the
  // bytes its own writer gives and lose no field.
  const auto spec = decode_allocation_spec(spec_bytes);
  require(spec.has_value() && *spec == receipt->spec, "the definition decodes from its own bytes");
  return "<ok>";
}

// Builds the definition first, then one record declaration for each profile from it, then the
// parent and the receipt that ties them together. The optional delta goes into both halves of the
// definition. Each step is required to succeed, so a seed that no longer fits the rules stops the
// run at once.
Bytes receipt_bytes(DravV2Codec codec, std::optional<PhysicalBytes> delta, std::uint64_t tiles) {
  const auto spec = Qwen36SelectedAllocationSpec::create(codec, filled(0xa1), filled(0xa2),
                                                         {{1 << 20, 1 << 21}, {4096, 2048}, delta},
                                                         {{1 << 22, 1 << 23}, {4096, 2048}, delta});
  require(spec.has_value(), "seed definition");
  auto profile = [&](DravV2Profile p, std::uint8_t fill) {
    // The fills 0xc1 to 0xc5 are the ids given to the parent below. Change them in both places, or
    // the declarations name a different parent.
    const auto declared = allocation_map_record_spec_from_fields(filled(0xc1), filled(0xc2), filled(0xc3),
                                                                 filled(0xc4), filled(0xc5), *spec, p, 2, tiles);
    require(declared.has_value(), "seed declaration");
    // The fill keeps the two profiles apart. With 8 tiles, 0x30 gives ids filled with 0x30, 0x31
    // and 0x32 and a count of 8 + 48 % 3 = 8, while 0x40 gives 0x40, 0x41, 0x42 and 8 + 64 % 3 =
    // 9.
    return Qwen36SelectedProfileReceipt{
        TensorRecordReceipt{declared->info(), ContentId(filled(fill)), declared->record_length(), filled(0x7f)},
        filled(static_cast<std::uint8_t>(fill + 1)), tiles + fill % 3, filled(static_cast<std::uint8_t>(fill + 2))};
  };
  Qwen36CompleteWorkspaceReceipt parent;
  parent.completion_id = ContentId(filled(0xc1));
  parent.base_workspace_id = ContentId(filled(0xc2));
  parent.campaign_id = ContentId(filled(0xc3));
  parent.master_set_id = filled(0xc4);
  parent.source_model_id = filled(0xc5);
  const auto receipt = Qwen36SelectedAllocationReceipt::create(parent, *spec, profile(DravV2Profile::CompactV1, 0x30),
                                                               profile(DravV2Profile::NearLosslessV1, 0x40), 2, tiles,
                                                               filled(0xd5));
  require(receipt.has_value(), "seed receipt");
  const auto bytes = receipt->canonical_bytes();
  require(bytes.has_value(), "seed receipt bytes");
  return *bytes;
}

std::vector<Bytes> seeds() {
  // The two seeds take both forms of the optional delta, absent and present, with different codecs
  // and tile counts.
  return {receipt_bytes(DravV2Codec::B3, std::nullopt, 8), receipt_bytes(DravV2Codec::S34, PhysicalBytes{5, 6}, 1)};
}

// Renews the trailing checksum after a mutation, so that a changed body carries a checksum of its
// own bytes.
void fix(Bytes& input) { fix_trailing_checksum(input, contexts::kQwen36SelectionChecksum, 40); }

// The entries are string views, so the literals' closing zero byte is not part of them.
constexpr std::string_view kDictionary[] = {"QDQ36AL", "QDTWREF", "QDQ36MP", "drav-v2.compact-v1.allocation-map",
                                            "drav-v2.near-lossless-v1.allocation-map"};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "selection_receipt", .run = run, .seeds = seeds, .fix = fix, .max_len = 8192, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
