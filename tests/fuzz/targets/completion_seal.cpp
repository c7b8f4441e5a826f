// The completion seal ("QDQ36CM"): an accepted seal re-encodes to itself, holds at most the
// pinned active-tensor total of receipts, and its receipt reports its own bytes.
#include "format/contexts.hpp"
#include "qwen36_records.hpp"
#include "support/error_text.hpp"

namespace quarvel::fuzz {
namespace {

// Comparing the encoding with the input byte for byte means that two different inputs cannot both
// be accepted as the same manifest: each would have to equal its one encoding.
std::string run(std::span<const std::uint8_t> input) {
  auto manifest = CompleteManifest::from_canonical_bytes(input);
  if (!manifest) return testing::error_text(manifest);
  const auto again = manifest->canonical_bytes();
  require(again && std::ranges::equal(*again, input), "an accepted seal re-encodes to itself");
  require(manifest->receipts.size() <= kQwen36PinnedWorkTotals.active_tensors, "the receipt count is bounded");
  // The receipt is made from the input, which the check above has shown equal to the encoded form,
  // so its id and size describe either.
  const Qwen36CompleteWorkspaceReceipt receipt = manifest->receipt(input);
  require(receipt.completion_id == ContentId::of_bytes(input) && receipt.completion_bytes == input.size(),
          "the receipt reports the seal's own bytes");
  return "<ok>";
}

std::vector<Bytes> seeds() {
  const Qwen36WorkspaceReceipt base = synthetic_base();
  const ContentId campaign(testing::named_digest("campaign"));
  std::vector<Qwen36AdditiveMasterReceipt> two = {synthetic_slot_receipt(0, "a.weight"),
                                                  synthetic_slot_receipt(1, "b.weight")};
  // The first seed holds no receipts and the second holds two, with ordinals 0 and 1, so mutation
  // starts both from an empty list and from a filled one.
  return {*CompleteManifest::from_masters(base, campaign, 0, {})->canonical_bytes(),
          *CompleteManifest::from_masters(base, campaign, 600, std::move(two))->canonical_bytes()};
}

// The checksum is redone after a mutation so that a changed field reaches the checks behind it.
void fix(Bytes& input) { reseal(input, contexts::kQwen36CompletionChecksum); }

constexpr std::string_view kDictionary[] = {"QDQ36CM", "QDQ36AR", "QDTWREF", "QDV2MTR"};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "completion_seal", .run = run, .seeds = seeds, .fix = fix, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
