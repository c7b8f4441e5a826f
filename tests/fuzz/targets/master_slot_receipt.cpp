// The master slot receipt ("QDQ36AR"): an accepted receipt re-encodes to itself, its
// identity is the ContentId of its bytes, and its record receipt is canonical on its own.
#include "format/contexts.hpp"
#include "qwen36_records.hpp"
#include "support/error_text.hpp"

namespace quarvel::fuzz {
namespace {

std::string run(std::span<const std::uint8_t> input) {
  auto receipt = Qwen36AdditiveMasterReceipt::from_canonical_bytes(input);
  if (!receipt) return testing::error_text(receipt);
  const auto again = receipt->canonical_bytes();
  require(again && std::ranges::equal(*again, input), "an accepted receipt re-encodes to itself");
  require(receipt->receipt_id() == ContentId::of_bytes(input), "the receipt identity is that of its bytes");
  const auto record = receipt->record().canonical_bytes();
  require(record && TensorRecordReceipt::from_canonical_bytes(*record).has_value(), "the record receipt is canonical");
  return "<ok>";
}

std::vector<Bytes> seeds() {
  return {*synthetic_slot_receipt(0, "a.weight").canonical_bytes(),
          *synthetic_slot_receipt(12345, "model.layers.7.mlp.down_proj.weight").canonical_bytes()};
}

void fix(Bytes& input) { reseal(input, contexts::kQwen36MasterSlotReceipt); }

constexpr std::string_view kDictionary[] = {"QDQ36AR", "QDTWREF", "QDV2MTR"};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "master_slot_receipt", .run = run, .seeds = seeds, .fix = fix, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
