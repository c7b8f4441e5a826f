/*
 * Exercises opening a campaign preflight and its cross-check, pinning which failure is reported
 * when several are possible. Each outcome is reduced to text, so one string comparison fixes both
 * the failing step and its cause. Sparse checkpoints supply real metadata, and an armed read
 * failure marks the point where tensor bytes would first be read: a step that reports its own
 * error instead must have run earlier. The cross-check and error tests need no checkpoint on disk
 * and work on fixture parts or directly built errors.
 */
#include "store/qwen36_preflight/qwen36_preflight.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "nn/model/qwen35_tensor_schema.hpp"
#include "nn/qwen35_canonical_config.hpp"
#include "platform/fs.hpp"
#include "conversion/qwen36_proof_fixture.hpp"
#include "support/error_text.hpp"
#include "support/pinned_checkpoint.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::SparseTensor;
using testing::TempDir;

// Held as a string so that the tests can cut, extend and alter it.
const std::string kPinned(kQwen36PinnedRevision);

// The default revision is the pinned one, so a test that passes only a directory gets past the
// revision check and sees what comes next.
std::string preflight_outcome(const std::string& dir, std::string_view revision = kPinned) {
  return error_text(Qwen36CampaignPreflight::open(dir, revision));
}

// How many reads opening the checkpoint takes. With a read failure armed after exactly that
// many, the first read past the opening fails: a step that reads tensor bytes reports it.
unsigned reads_to_open(const std::string& dir) {
  // Every k below the real count makes one of the opening reads fail, so the first k that opens is
  // the count itself. The cap turns a checkpoint that can never open into a test failure instead
  // of an endless loop.
  for (unsigned k = 0; k < 10'000; ++k) {
    fs_testing::reset();
    fs_testing::fail_after(FsOp::Read, k, EIO);
    const bool opened = Qwen35HfSource::open(dir).has_value();
    // Disarmed before the return as well, so no failure stays armed for the caller.
    fs_testing::reset();
    if (opened) return k;
  }
  ADD_FAILURE() << "the checkpoint never opened";
  return 0;
}

// The preflight with a read failure armed right after the checkpoint's own opening reads.
std::string outcome_with_content_unreadable(const std::string& dir) {
  // The count has to come first: it resets the failure hook as it goes and would wipe out anything
  // armed before it.
  const unsigned reads = reads_to_open(dir);
  fs_testing::fail_after(FsOp::Read, reads, EIO);
  std::string outcome = preflight_outcome(dir);
  // The hook outlives this call, so leaving it armed would make reads in later code fail.
  fs_testing::reset();
  return outcome;
}

// The directory does not exist, so opening it before judging the revision would give the open
// error instead.
TEST(Qwen36Preflight, TheDeclaredRevisionIsJudgedBeforeTheDirectory) {
  std::string near = kPinned;
  // Picks a digit that differs whatever stood there: an 'f' becomes 'e', anything else becomes
  // 'f'.
  near[17] = near[17] == 'f' ? 'e' : 'f';
  // One changed digit, a trailing newline, a cut to 39 characters, nothing at all, and the
  // revision twice: the match must be exact, not by prefix or after trimming.
  for (const std::string& revision : {near, kPinned + "\n", kPinned.substr(0, 39), std::string(), kPinned + kPinned}) {
    EXPECT_EQ(preflight_outcome("/nonexistent/quarvel-checkpoint", revision), "Qwen3.6 campaign revision is not pinned");
  }
  // With the right revision the same path does reach the open step, which shows that the loop
  // above stopped before it.
  EXPECT_EQ(preflight_outcome("/nonexistent/quarvel-checkpoint"),
            "open Qwen3.6 source: " + Qwen35HfSource::open("/nonexistent/quarvel-checkpoint").error().message());
}

TEST(Qwen36Preflight, AnotherConfigurationFailsBeforeAnyTensorByteIsRead) {
  // The pinned tensors under a configuration that differs in one value only.
  std::string config = testing::pinned_config_text();
  const std::string key = "\"max_position_embeddings\": 262144";
  // Without this check a changed config text would make the replace below throw on npos instead of
  // failing with a clear assertion.
  ASSERT_NE(config.find(key), std::string::npos);
  config.replace(config.find(key), key.size(), "\"max_position_embeddings\": 131072");
  TempDir dir;
  testing::write_sparse_checkpoint(dir.path(), testing::pinned_sparse_tensors(), 4, config);
  auto source = Qwen35HfSource::open(dir.path());
  ASSERT_TRUE(source) << source.error().message();
  // The validator is run directly to get the expected cause, so the test does not repeat its
  // wording.
  const auto pin = validate_pinned_qwen36_27b(source->config(), kPinned);
  ASSERT_FALSE(pin);
  // Had any tensor byte been read before the config check, the armed EIO would be reported here
  // instead.
  EXPECT_EQ(outcome_with_content_unreadable(dir.path()), "pin Qwen3.6 config: " + pin.error().message());
}

TEST(Qwen36Preflight, CoverageFailsBeforeContentVerification) {
  const auto pinned = testing::pinned_sparse_tensors();
  auto extra = pinned;
  extra.push_back({"model.language_model.layers.0.extra.weight", "BF16", {4}});
  auto missing = pinned;
  // Dropping any one entry leaves 1199 - 1 = 1198, the count in the expected message.
  missing.erase(missing.begin() + 40);
  auto f16 = pinned;
  f16[20].dtype = "F16";
  struct Case {
    std::vector<SparseTensor> tensors;
    std::string expected;
  };
  const std::string cover = "cover Qwen3.6 source metadata: ";
  const Case cases[] = {
      {extra, cover + "tensor `model.language_model.layers.0.extra.weight` is not in the pinned checkpoint contract"},
      {missing, cover + "incomplete tensor metadata: expected 1199, got 1198"},
      {f16, cover + "tensor `" + f16[20].name +
                "` does not use exact BF16 source dtype; pre-quantized exports are not admissible"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_sparse_checkpoint(dir.path(), c.tensors);
    EXPECT_EQ(outcome_with_content_unreadable(dir.path()), c.expected);
  }
  // The same unreadable data behind the pinned metadata fails in the content pass: the
  // variants above would have met it there, had coverage not stopped them first.
  TempDir dir;
  testing::write_sparse_checkpoint(dir.path(), pinned);
  const std::string unreadable = outcome_with_content_unreadable(dir.path());
  // Only the start is compared, because the tensor's name and the read error follow it.
  EXPECT_TRUE(unreadable.starts_with("verify Qwen3.6 source content: missing tensor: read Qwen3.5 tensor ")) << unreadable;
}

// The contract's language and MTP tensors are the ones the checkpoint schema of the pinned
// configuration names, written apart from it.
TEST(Qwen36Preflight, ContractAgreesWithThePinnedSchema) {
  const auto config = pinned_qwen36_27b();
  std::map<std::string, std::vector<std::uint64_t>> schema;
  for (const auto& part : {*language_schema(config.text), *mtp_schema(config.text)}) {
    // Both schema parts go into one sorted map, so the final comparison ignores the order in which
    // either side lists its tensors.
    for (const auto& [name, spec] : part) schema.emplace(name, spec.shape);
  }
  std::map<std::string, std::vector<std::uint64_t>> contract;
  for (const auto& e : qwen36_contract_entries()) {
    // Vision tensors are left out because the schema side has only the language and MTP parts.
    if (e.scope != Qwen35TensorScope::DeferredVision) contract.emplace(e.name, e.shape);
  }
  EXPECT_EQ(contract, schema);
}

TEST(Qwen36Preflight, CrossCheckComparesInItsOrder) {
  const auto coverage = testing::pinned_coverage();
  // The fields are language tensors, matrices, preserved tensors, MTP and vision. They add up: 498
  // + 353 = 851, and 851 + 15 + 333 = 1199.
  const Qwen35HfLanguageReceipt language{851, 498, 353, 15, 333};
  const std::uint64_t payload = testing::pinned_payload_bytes();
  const auto manifest = testing::semantic_manifest_of(coverage);
  const auto check = [&](const SemanticModelManifest& m, std::uint64_t bytes, const Qwen35HfLanguageReceipt& l) {
    return error_text(Qwen36CampaignPreflight::cross_check(m, bytes, l, coverage));
  };
  EXPECT_EQ(check(manifest, payload, language), "<ok>");

  std::vector<SemanticTensor> fewer(manifest.tensors().begin(), manifest.tensors().end() - 1);
  // The architecture "a" and the blank config digest do not match the pinned ones either, yet the
  // count is what gets reported.
  const auto short_manifest = *SemanticModelManifest::from_parts("a", Digest32{}, fewer);
  EXPECT_EQ(check(short_manifest, payload, language),
            "Qwen3.6 preflight semantic tensor count mismatch: expected 1199, got 1198");
  // lm_head.weight sorts first; a longer name still sorts before the embedding.
  EXPECT_EQ(check(testing::semantic_manifest_of(coverage, 0, {{0, "lm_head.weightz"}}), payload, language),
            "Qwen3.6 semantic tensor 0 has mismatched name");

  std::vector<SemanticTensor> reshaped(manifest.tensors().begin(), manifest.tensors().end());
  // Name and digest are kept, so tensor 7 passes the name comparison and differs only in shape.
  reshaped[7] = *SemanticTensor::from_digest(reshaped[7].name(), {1, 2}, reshaped[7].content_digest());
  EXPECT_EQ(check(*SemanticModelManifest::from_parts("a", Digest32{}, reshaped), payload, language),
            "Qwen3.6 semantic tensor 7 has mismatched shape");
  EXPECT_EQ(check(manifest, payload - 1, language),
            "Qwen3.6 preflight source payload bytes mismatch: expected 55562855904, got 55562855903");

  struct Case {
    Qwen35HfLanguageReceipt language;
    std::string expected;
  };
  // Each row but the last also has a later field wrong, and only the first mismatch is reported.
  // In the fourth, MTP 14 is named although vision 2 is wrong too.
  const Case cases[] = {
      {{850, 497, 353, 15, 333}, "Qwen3.6 preflight language tensors mismatch: expected 851, got 850"},
      {{851, 497, 352, 15, 333}, "Qwen3.6 preflight language matrices mismatch: expected 498, got 497"},
      {{851, 498, 354, 14, 333}, "Qwen3.6 preflight language preserved tensors mismatch: expected 353, got 354"},
      {{851, 498, 353, 14, 2}, "Qwen3.6 preflight deferred MTP tensors mismatch: expected 15, got 14"},
      {{851, 498, 353, 15, 2}, "Qwen3.6 preflight deferred vision tensors mismatch: expected 333, got 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(manifest, payload, c.language), c.expected);
}

TEST(Qwen36Preflight, ErrorsCarryTheirCauses) {
  using E = Qwen36CampaignPreflightError;
  const E pin = E::source(E::Kind::PinConfig, NnError::hf_config_key("x"));
  EXPECT_EQ(pin.message(), "pin Qwen3.6 config: " + NnError::hf_config_key("x").message());
  EXPECT_EQ(E::coverage(Qwen35CoverageError::totals()).message(),
            "cover Qwen3.6 source metadata: coverage totals differ from frozen Qwen3.6-27B policy");
  EXPECT_EQ(E::source(E::Kind::VerifyContent, NnError::backend("b")).message(),
            "verify Qwen3.6 source content: backend error: b");
  EXPECT_EQ(E::source(E::Kind::Open, NnError::missing_tensor("m")).message(), "open Qwen3.6 source: missing tensor: m");
  // The cause is the same and only the step differs, so equality must take the step into account.
  EXPECT_NE(pin, E::source(E::Kind::VerifyContent, NnError::hf_config_key("x")));
}

}  // namespace
}  // namespace quarvel
