// The weight receipt of a module conversion directory ("weight-00000.json"). An accepted
// receipt, written again as an object or positionally, compact or indented, reads back to
// the same fields (its mean squared error to the same double); its admission against a
// directory that holds none of its plane files returns and fails.
#include <bit>
#include <string>
#include <vector>

#include "publish/module_conversion/conversion_manifest.hpp"
#include "publish/module_conversion/weight_admission.hpp"
#include "json_fix.hpp"
#include "platform/sha256.hpp"
#include "scratch_dir.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using module_conversion::PlaneReceipt;
using module_conversion::WeightReceipt;
using testing::error_text;

// Builds the receipt as an object or as a positional list, and its planes in the same form. In the
// positional form only the order of the pairs identifies a field, so that order must stay the one
// the parser expects.
json::Value receipt_value(const WeightReceipt& w, bool positional) {
  json::Array planes;
  for (const PlaneReceipt& p : w.planes) {
    planes.push_back(record({{"trits_file", p.trits_file},
                             {"trits_digest", p.trits_digest},
                             {"trits_bytes", p.trits_bytes},
                             {"scales_file", p.scales_file},
                             {"scales_digest", p.scales_digest},
                             {"scales_bytes", p.scales_bytes},
                             {"scales_shape", list(p.scales_shape)},
                             {"group_size", p.group_size}},
                            positional));
  }
  return record({{"schema_version", w.schema_version},
                 {"recipe_id", w.recipe_id},
                 {"path", w.path},
                 {"aliases", list(w.aliases)},
                 {"shape", list(w.shape)},
                 {"weighted_mse", w.weighted_mse},
                 {"fit_chunk_rows", w.fit_chunk_rows},
                 {"max_working_bytes", w.max_working_bytes},
                 {"planes", std::move(planes)}},
                positional);
}

// The fields compared as written: the error by its bits, so -0.0 and 0.0 differ.
json::Value compared(const WeightReceipt& w) {
  // Uses the object form however the receipt was written, so a positional rewrite can be compared
  // with an object one. The error's bits then take the place of the number under the same key.
  json::Value v = receipt_value(w, false);
  v.as_object()->set("weighted_mse", std::bit_cast<std::uint64_t>(w.weighted_mse));
  return v;
}

// An accepted receipt is written in four ways and read back after each, then offered for
// admission. The result is the parser's error text or "<ok>"; a failed admission is the expected
// end and is not reported.
std::string run(std::span<const std::uint8_t> input) {
  const auto receipt = module_conversion::parse_weight_receipt(as_text(input));
  if (!receipt) return error_text(receipt);
  const json::Value value = compared(*receipt);
  for (const bool positional : {false, true}) {
    for (const bool pretty : {false, true}) {
      // Starts from the parsed receipt each time, not from the previous rewrite, so a loss in one
      // form cannot hide in the next.
      const auto written = json::write(receipt_value(*receipt, positional), {json::KeyOrder::AsBuilt, pretty});
      require(written.has_value(), "an accepted receipt writes");
      const auto again = module_conversion::parse_weight_receipt(*written);
      require(again.has_value(), "a rewritten receipt reads");
      require(compared(*again) == value, "a rewritten receipt reads back to the same fields");
    }
  }
  // The receipt's own recipe id is passed as the expected one, so the recipe cannot be what it
  // fails on. The last argument is 2^20, the same number the seeds give as max_working_bytes.
  const auto admitted = module_conversion::admit_weight(ScratchDir::get().path(), 0, *receipt, receipt->recipe_id,
                                                        std::uint64_t{1} << 20);
  // This target writes nothing into the scratch directory. The check covers every receipt the
  // parser accepts, even one that lists no planes.
  require(!admitted, "no weight is admitted without its plane files");
  return "<ok>";
}

std::string digest_text(std::string_view text) {
  return module_conversion::prefixed_digest(sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// A receipt as the demo's generator writes it: `planes` planes of a rows × columns weight
// with scale groups of `group`.
Bytes receipt_seed(std::uint64_t rows, std::uint64_t columns, std::uint64_t group, int planes, double mse,
                   const json::WriteOptions& options) {
  json::Array plane_list;
  for (int p = 0; p < planes; ++p) {
    // Plane 0 gets the stem "weight-00000-plane-0". Names and digests are derived from the stem,
    // so no two planes share them.
    const std::string stem = "weight-00000-plane-" + std::to_string(p);
    json::Object o;
    o.set("trits_file", stem + ".trits.i8");
    o.set("trits_digest", digest_text(stem + " trits"));
    // One byte for each entry of the weight: 5 × 192 gives 960.
    o.set("trits_bytes", rows * columns);
    o.set("scales_file", stem + ".scales.f16le");
    o.set("scales_digest", digest_text(stem + " scales"));
    // Two bytes for each scale, one scale per group in each row: 5 rows of 192 columns in groups
    // of 64 give 2 * 5 * 3 = 30, with the shape [5, 3]. The division drops a remainder, so group
    // must divide columns.
    o.set("scales_bytes", 2 * rows * (columns / group));
    o.set("scales_shape", json::Array{json::Value(rows), json::Value(columns / group)});
    o.set("group_size", group);
    plane_list.emplace_back(std::move(o));
  }
  json::Object w;
  w.set("schema_version", 2);
  w.set("recipe_id", digest_text("demo recipe"));
  w.set("path", "model.layers.0.mlp.down_proj.weight");
  // The weight's own path is listed among its aliases.
  w.set("aliases", json::Array{json::Value("model.layers.0.mlp.down_proj.weight")});
  w.set("shape", json::Array{json::Value(rows), json::Value(columns)});
  w.set("weighted_mse", mse);
  w.set("fit_chunk_rows", rows);
  w.set("max_working_bytes", 1 << 20);
  w.set("planes", std::move(plane_list));
  auto text = json::write(w, options);
  require(text.has_value(), "a seed receipt writes");
  return Bytes(text->begin(), text->end());
}

std::vector<Bytes> seeds() {
  // The seeds have three, two and one plane, and between them both key orders and both layouts. A
  // zero error is among them, and in the last one a single group spans the whole row, so each row
  // has one scale.
  return {receipt_seed(5, 192, 64, 3, 1.25e-4, {json::KeyOrder::AsBuilt, true}),
          receipt_seed(3, 256, 128, 2, 0.0, {json::KeyOrder::Sorted, false}),
          receipt_seed(2, 320, 320, 1, 7.5, {json::KeyOrder::AsBuilt, false})};
}

// The floating-point entries sit at the edges of a double: 1e308 is near the top of its range,
// 5e-324 reads as the smallest positive value, and -0.0 differs from 0.0 only in the sign bit.
constexpr std::string_view kDictionary[] = {
    R"("schema_version")", R"("recipe_id")", R"("path")", R"("aliases")", R"("shape")", R"("weighted_mse")",
    R"("fit_chunk_rows")", R"("max_working_bytes")", R"("planes")", R"("trits_file")", R"("trits_digest")",
    R"("trits_bytes")", R"("scales_file")", R"("scales_digest")", R"("scales_bytes")", R"("scales_shape")",
    R"("group_size")", R"("sha256:)", "18446744073709551615", "4294967296", "1e308", "-0.0", "5e-324",
    "[0,0]", "64", "128", R"("weight-00000-plane-0.trits.i8")", R"("weight-00000-plane-0.scales.f16le")",
};

}  // namespace

const Target& the_target() {
  // fix and max_len are not named here, so they keep the defaults of Target.
  static const Target target{.name = "weight_receipt", .run = run, .seeds = seeds, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
