/*
 * Pins the text and the kind of the errors that the model code returns. A table covers each
 * factory with its rendered message, and further tests cover interruption, payloads that look like
 * format strings, wrapped backend errors and formatting through fmt. The messages are compared
 * whole, so a change of wording in the error type has to be made here as well.
 */
#include "nn/nn_error.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// The table is in the order of the Kind enumerators, because the loop below uses the row index as
// the expected kind. A new kind needs its row at the matching place and a higher count.
TEST(NnError, EveryVariantRendersItsPrefixAndPayload) {
  const std::vector<std::pair<NnError, std::string>> cases = {
      {NnError::shape_mismatch(6, 5), "shape mismatch: expected 6, got 5"},
      {NnError::gguf_metadata("`llama.block_count`"), "missing or mistyped GGUF metadata: `llama.block_count`"},
      {NnError::hf_config_key("x"), "missing or mistyped HF config key: x"},
      {NnError::invalid_artifact("x"), "invalid model artifact: x"},
      {NnError::resource_exhausted("x"), "model resource exhausted: x"},
      {NnError::provenance("x"), "model provenance error: x"},
      {NnError::verification("x"), "model verification failed: x"},
      {NnError::backend("x"), "backend error: x"},
      {NnError::unsupported_ggml_type(4294967295u), "unsupported ggml tensor type-id: 4294967295"},
      {NnError::missing_tensor("index.json lists no shards"), "missing tensor: index.json lists no shards"},
      {NnError::no_execution_backend(), "no execution backend available for this model"},
      {NnError::tokenizer("x"), "tokenizer error: x"},
      {NnError::interrupted("read config.json: stopped at the caller's request"),
       "read config.json: stopped at the caller's request"},
  };
  // Stops the test if a row is added or dropped without updating the expected count.
  ASSERT_EQ(cases.size(), 13u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind), i);
    EXPECT_EQ(cases[i].first.message(), cases[i].second);
  }
}

// With the flag true, the kind becomes Interrupted and the "missing tensor: " prefix disappears
// while the payload stays. With false, the error comes back equal to the one passed in.
TEST(NnError, AStoppedStepKeepsItsTextWithoutTheBlame) {
  const NnError stopped = NnError::unless_stopped(NnError::missing_tensor("read index: stopped"), true);
  EXPECT_EQ(stopped.kind, NnError::Kind::Interrupted);
  EXPECT_EQ(stopped.message(), "read index: stopped");
  EXPECT_EQ(NnError::unless_stopped(NnError::missing_tensor("read index: x"), false),
            NnError::missing_tensor("read index: x"));
}

TEST(NnError, PayloadTextIsPrintedAsIs) {
  // Braces in a payload are data, never a format directive.
  EXPECT_EQ(NnError::invalid_artifact("{} {0} `a\"b`").message(), "invalid model artifact: {} {0} `a\"b`");
  EXPECT_EQ(NnError::shape_mismatch(18446744073709551615ull, 0).message(),
            "shape mismatch: expected 18446744073709551615, got 0");
}

// from_backend stores the backend error's complete rendered text as its payload, and the prefix is
// then added on top. A backend shape mismatch therefore keeps its wording but has kind Backend, so
// code that looks at the kind will not see ShapeMismatch.
TEST(NnError, BackendFailureShowsThePrefixTwice) {
  EXPECT_EQ(NnError::from_backend(BackendError::backend("x")).message(), "backend error: backend error: x");
  const NnError shape = NnError::from_backend(BackendError::shape_mismatch(3, 4));
  EXPECT_EQ(shape.kind, NnError::Kind::Backend);
  EXPECT_EQ(shape.message(), "backend error: shape mismatch: expected 3, got 4");
  EXPECT_EQ(NnError::from_backend(BackendError::unsupported_format(TernaryFormat::I2sInt8)).message(),
            "backend error: unsupported ternary format: I2sInt8");
}

// Formats the error both as a named object and through a const reference, and expects the same
// text as message() with its prefix.
TEST(NnError, EmbedsThroughFormatOnValueAndReference) {
  const NnError error = NnError::missing_tensor("`w`");
  const NnError& ref = error;
  EXPECT_EQ(fmt::format("admission failed: {}", error), "admission failed: missing tensor: `w`");
  EXPECT_EQ(fmt::format("admission failed: {}", ref), "admission failed: missing tensor: `w`");
}

}  // namespace
}  // namespace quarvel
