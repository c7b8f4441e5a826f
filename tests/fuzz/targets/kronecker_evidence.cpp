// The curvature evidence record ("D2KF"). An accepted record re-encodes to itself, is what
// `create` makes of its fields, reads the same from a file (and not under a limit one byte
// short), proves itself against that file, and hands the master fit an input whose
// geometry and digests are its own.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "memory_file.hpp"
#include "platform/checked.hpp"
#include "quantize/kronecker_builder.hpp"
#include "quantize/kronecker_evidence.hpp"
#include "support/error_text.hpp"
#include "support/le_bytes.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// Field offsets of the fixed header.
constexpr std::size_t kRowsAt = 16;
// The fields lie end to end: rows take 8 bytes from 16, columns 8 from 24, the name length 4 from
// 32, the group count 4 from 36, and the output count 8 from 40. The repair in fix reads and
// writes them at these widths.
constexpr std::size_t kColumnsAt = 24;
constexpr std::size_t kNameLengthAt = 32;
constexpr std::size_t kGroupCountAt = 36;
constexpr std::size_t kOutputCountAt = 40;
// The fit input is built only for tensors this small.
constexpr std::uint64_t kFitWeightsLimit = 1 << 16;

// Takes an accepted record and the exact bytes it came from. The first encoding and the receipt
// are kept, because the later checks on create, the file and verify_written compare against them.
void check_record(const DravV2KroneckerEvidence& record, std::span<const std::uint8_t> bytes) {
  const auto again = record.canonical_bytes();
  require(again && std::ranges::equal(*again, bytes), "an accepted record re-encodes to itself");
  require(std::ranges::equal(record.checksum(), bytes.last(32)), "the checksum closes the record");
  const auto receipt = record.receipt();
  require(receipt && receipt->record_digest == record.checksum() && receipt->record_bytes == bytes.size(),
          "the receipt names the checksum and the length");
  // The record only lends a view of its groups, while create is handed a vector to take over, so
  // they are copied first.
  std::vector<DensePsdMetric> groups(record.groups().begin(), record.groups().end());
  const auto made = DravV2KroneckerEvidence::create(
      record.curvature(), record.source_id(), record.upstream_evidence_digest(), record.tensor_ordinal(),
      record.tensor_name(), record.rows(), record.columns(), record.damping(), std::move(groups),
      {record.output_curvature().begin(), record.output_curvature().end()});
  require(made.has_value(), "create accepts an accepted record's fields");
  const auto made_bytes = made->canonical_bytes();
  require(made_bytes && *made_bytes == *again, "create makes the same record of them");

  const File file = memory_file(bytes);
  const auto read = DravV2KroneckerEvidence::read_from(file, bytes.size());
  require(read.has_value(), "the record reads from a file of its bytes");
  require(read->canonical_bytes() == again, "and reads as the same record");
  // Reading moves the file position past what was read. Without the rewind, the next read could
  // fail because it starts at the end, and the short limit would not be what was tested.
  require(seek_to(file, 0).has_value(), "rewind the record file");
  require(!DravV2KroneckerEvidence::read_from(file, bytes.size() - 1), "a limit one byte short refuses it");
  // The refused read may have moved the position as well, so the file goes back to its start
  // before the proof.
  require(seek_to(file, 0).has_value(), "rewind the record file");
  const auto proved = record.verify_written(file);
  require(proved && *proved == *receipt, "the record proves itself against its file");

  const DravV2CurvatureArtifact artifact = record.artifact();
  // The output curvature has one value per row, for every curvature kind, the input-only one
  // included.
  require(artifact.evidence_digest == record.checksum() && artifact.factors.blocks.size() == record.groups().size() &&
              artifact.factors.output_curvature.size() == record.rows() &&
              artifact.factors.damping == record.damping(),
          "the artifact binds the checksum and the factors");
  // A product that overflows comes back empty and skips the fit, as does one above 65536, so huge
  // claimed shapes never lead to a huge allocation.
  const auto count = checked_mul(record.rows(), record.columns());
  if (count && *count <= kFitWeightsLimit) {
    const std::vector<float> weights(static_cast<std::size_t>(*count), 0.25f);
    const auto input = record.tensor_fit_input(weights);
    require(input && input->rows == record.rows() && input->columns == record.columns() &&
                input->curvature_digest == artifact.bound_digest && input->upstream_evidence_digest == record.checksum(),
            "the fit input carries the record's geometry and digests");
    require(!record.tensor_fit_input(std::span(weights).first(weights.size() - 1)), "a short weight span is refused");
  }
}

std::string run(std::span<const std::uint8_t> input) {
  const auto record = DravV2KroneckerEvidence::from_canonical_bytes(input);
  if (!record) return error_text(record);
  check_record(*record, input);
  return "<ok>";
}

// Byte i is seed + 7i + 1, cut to eight bits: seed 1 gives 2, 9, 16 and so on. Neighbouring seeds
// differ in every byte, which keeps the three source digests distinct.
Digest32 digest_of(std::uint8_t seed) {
  Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + 7 * i + 1);
  return d;
}

// A record from the evidence builder over random activations (and output factors for the
// Fisher kinds).
Bytes built(DravV2Curvature curvature, std::string name, std::uint64_t rows, std::uint64_t columns, double damping,
            std::uint64_t samples, std::uint64_t seed) {
  const auto source = CurvatureSourceId::create(digest_of(1), digest_of(2), digest_of(3));
  require(source.has_value(), "a seed source identity");
  auto spec = DravV2KroneckerEvidenceSpec::new_bounded(curvature, *source, 5, std::move(name), rows, columns, damping,
                                                       std::uint64_t{1} << 24);
  require(spec.has_value(), "a seed evidence spec");
  auto builder = DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(std::move(*spec), 0, false);
  require(builder.has_value(), "a seed evidence builder");
  // The fixed seed makes the draws repeatable with one standard library. The engine's sequence is
  // set by the standard, but that of normal_distribution is not, so seed bytes may differ between
  // libraries.
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // One row of activations per sample: 200 samples of 128 columns make 25600 values. The output
  // factors below have one value per sample and row, 600 for 3 rows.
  std::vector<float> x(static_cast<std::size_t>(samples * columns));
  for (float& v : x) v = normal(rng);
  std::vector<float> g(static_cast<std::size_t>(samples * rows));
  for (float& v : g) v = normal(rng);
  // The output factors are drawn for every kind but passed on only for the Fisher ones;
  // InputHessian gets nullopt in their place.
  const bool fisher = curvature != DravV2Curvature::InputHessian;
  const auto added = builder->accumulate_batch(x, fisher ? std::optional<std::span<const float>>(g) : std::nullopt,
                                               samples, std::nullopt, std::nullopt);
  require(added.has_value(), "a seed batch accumulates");
  const auto record = builder->finish();
  require(record.has_value(), "a seed record finishes");
  const auto bytes = record->canonical_bytes();
  require(bytes.has_value(), "a seed record encodes");
  return *bytes;
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  // The seeds vary the kind, the shape, the name length and the damping, zero included. The last
  // has fewer samples than columns, 64 against 256.
  out.push_back(built(DravV2Curvature::GuidedFisher, "model.layers.0.mlp.up_proj.weight", 3, 128, 0.01, 200, 40));
  out.push_back(built(DravV2Curvature::InputHessian, "w", 2, 128, 0.0, 150, 41));
  out.push_back(built(DravV2Curvature::ForwardKlKronecker, "model.layers.1.self_attn.o_proj.weight", 5, 256, 0.5, 64, 42));
  return out;
}

// The magic, version and reserved byte; the group count from the columns; the output count
// and rows from the bytes left after the groups; the checksum.
void fix(Bytes& b) {
  // An input too short for the header and the closing checksum is left as it is, since the writes
  // below need both to be there.
  if (b.size() < kKroneckerHeaderBytes + 32) return;
  std::copy_n("D2KF", 4, b.begin());
  testing::put_le(b, 4, 1, 2);
  b[6] = 0;
  const std::uint64_t columns = testing::get_le(b, kColumnsAt, 8);
  const std::uint64_t groups = columns / kKroneckerGroupColumns;
  // The count field holds four bytes. A larger quotient is not written, and the old count stays
  // and is read back below to size the groups.
  if (groups <= 0xffffffffu) testing::put_le(b, kGroupCountAt, groups, 4);
  const std::uint64_t name = testing::get_le(b, kNameLengthAt, 4);
  const auto fixed = checked_mul(testing::get_le(b, kGroupCountAt, 4), kKroneckerGroupBytes);
  const std::uint64_t taken = kKroneckerHeaderBytes + 32 + name;
  // The order of these tests matters: each subtraction is unsigned and is made only once the test
  // before it has shown that it cannot wrap. What remains must be whole 8-byte output values, so
  // 24 spare bytes give 3 rows; otherwise rows and output count keep their mutated values.
  if (fixed && taken <= b.size() && *fixed <= b.size() - taken && (b.size() - taken - *fixed) % 8 == 0) {
    const std::uint64_t rows = (b.size() - taken - *fixed) / 8;
    testing::put_le(b, kRowsAt, rows, 8);
    testing::put_le(b, kOutputCountAt, rows, 8);
  }
  // This has to come last, because the sum covers every byte before the final 32, including the
  // fields just rewritten.
  const Digest32 sum = drav_v2_evidence::checksum(std::span(b).first(b.size() - 32));
  std::ranges::copy(sum, b.end() - 32);
}

using namespace std::string_view_literals;
// The sv suffix keeps the full length of each literal. Built from a plain pointer, the entries
// with zero bytes would end at the first one, and some would be empty.
constexpr std::string_view kDictionary[] = {
    "D2KF"sv,
    "\x80\x00\x00\x00"sv,                  // one group's dimension
    "\x00\x00\x00\x00\x00\x00\xf0\x7f"sv,  // +inf
    "\x00\x00\x00\x00\x00\x00\x00\x80"sv,  // -0.0
    "\x01\x00\x00\x00\x00\x00\x00\x80"sv,  // the smallest negative subnormal
    "\x00\x00\x00\x00\x00\x00\xf8\x7f"sv,  // a quiet NaN
};

}  // namespace

const Target& the_target() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Designated initialisers must follow the order in which Target declares its members.
  static const Target target{.name = "kronecker_evidence",
                             .run = run,
                             .seeds = seeds,
                             .fix = fix,
                             .max_len = 600000,
                             .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
