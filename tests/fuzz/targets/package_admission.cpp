// The package admission receipt (package-admission.qv36p). What the reader accepts
// re-encodes to exactly its input, carries the identity of those bytes, and holds runtime
// ledgers whose resident total is the sum of their four byte fields.
#include <algorithm>
#include <string>
#include <vector>

#include "campaign/package_admission/package_admission_receipt.hpp"
#include "format/contexts.hpp"
#include "support/error_text.hpp"
#include "checksum_fix.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// A rejected input ends with the reader's error text, so the checks below run on accepted receipts
// alone; a failing one means the reader and the writer disagree.
std::string run(std::span<const std::uint8_t> input) {
  const auto receipt = decode_admission(input);
  if (!receipt) return error_text(receipt);
  const auto again = receipt->canonical_bytes();
  require(again.has_value() && std::ranges::equal(*again, input), "an accepted receipt re-encodes to its bytes");
  require(receipt->admission_id == ContentId::of_bytes(input), "the admission id names the bytes");
  // Both profiles go through the same ledger check, by pointer so that neither receipt is copied.
  for (const auto* p : {&receipt->compact, &receipt->near_lossless}) {
    const auto& r = p->runtime_ledger;
    require(r.reserved == 0 &&
                r.resident_bytes == r.payload_bytes + r.scale_bytes + r.allocation_map_bytes + r.rank_prefix_bytes,
            "an accepted runtime ledger adds up");
  }
  return "<ok>";
}

// Builds one seed profile. The digests and ids use the consecutive values fill to fill + 5, so
// calls with 0x10 and 0x20 share none of them and a mix-up between the two profiles would show.
Qwen36PackageProfileReceipt profile(std::uint8_t fill, const char* name) {
  auto spec = TensorRecordSpec::create(filled(fill), filled(fill + 1), filled(fill + 2), name, {100},
                                       std::vector<std::uint8_t>(348, fill), 100);
  require(spec.has_value(), "seed record declaration");
  Qwen36PackageProfileReceipt p{TensorRecordReceipt{spec->info(), ContentId(filled(fill + 3)), spec->record_length(),
                                                    filled(fill + 4)},
                                PackageId(filled(fill + 5)), {}, {}};
  p.package_ledger.total_bytes = 100;
  p.package_ledger.header_tail_bits = 3;
  // The resident total has to match the sum that run checks: 64 + 8 + 1 = 73, with the rank prefix
  // left at zero. Change one of these fields and the total must change too.
  p.runtime_ledger.payload_bytes = 64;
  p.runtime_ledger.scale_bytes = 8;
  p.runtime_ledger.allocation_map_bytes = 1;
  p.runtime_ledger.resident_bytes = 73;
  p.runtime_ledger.planes = 5;
  return p;
}

std::vector<std::vector<std::uint8_t>> seeds() {
  Qwen36PackageAdmissionReceipt r;
  r.compact = profile(0x10, "drav-v2-compact.package");
  r.near_lossless = profile(0x20, "drav-v2-near-lossless.package");
  r.selection_id = filled(0x51);
  r.pair_id = filled(0x54);
  const auto bytes = r.canonical_bytes();
  require(bytes.has_value(), "seed receipt bytes");
  return {*bytes};
}

// Recomputes the trailing checksum under the receipt's own context after a mutation, so that an
// altered field can be judged by the checks on its content instead of failing on the checksum.
void fix(Bytes& input) { fix_trailing_checksum(input, contexts::kQwen36PackageAdmissionChecksum, 40); }

constexpr std::string_view kDictionary[] = {"QDQ36PK", "QDTWREF", "drav-v2-compact.package",
                                            "drav-v2-near-lossless.package"};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "package_admission", .run = run, .seeds = seeds, .fix = fix, .max_len = 8192, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
