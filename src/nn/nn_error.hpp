// The one error type of checkpoint input and of the host model runtime. A lower-level
// failure is rendered into the text when the error is built, so the value carries no
// cause chain and can be moved across any layer unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "backend/backend.hpp"
#include "platform/alloc.hpp"

namespace quarvel {

struct [[nodiscard]] NnError {
  enum class Kind : std::uint8_t {
    ShapeMismatch,
    GgufMetadata,
    HfConfigKey,
    InvalidArtifact,
    ResourceExhausted,
    Provenance,
    Verification,
    Backend,
    UnsupportedGgmlType,
    MissingTensor,
    NoExecutionBackend,
    Tokenizer,
    // A step that stopped because the call was asked to (platform/interrupt.hpp): its text
    // alone, under none of the prefixes above, which would blame the input.
    Interrupted,
  };
  Kind kind;
  std::uint64_t expected = 0;  // ShapeMismatch
  std::uint64_t got = 0;       // ShapeMismatch
  std::uint32_t type_id = 0;   // UnsupportedGgmlType
  std::string text{};          // every other variant but NoExecutionBackend

  static NnError shape_mismatch(std::uint64_t expected, std::uint64_t got);
  static NnError gguf_metadata(std::string text);
  static NnError hf_config_key(std::string text);
  static NnError invalid_artifact(std::string text);
  static NnError resource_exhausted(std::string text);
  static NnError provenance(std::string text);
  static NnError verification(std::string text);
  static NnError backend(std::string text);
  static NnError unsupported_ggml_type(std::uint32_t type_id);
  static NnError missing_tensor(std::string text);
  static NnError no_execution_backend();
  static NnError tokenizer(std::string text);
  static NnError interrupted(std::string text);
  // `error`, the failure of a step over a file, unless the step stopped because the call was
  // asked to (`stopped`): then the same text as Interrupted.
  static NnError unless_stopped(NnError error, bool stopped);
  // A failed allocation, as a Backend error: what was being allocated, then why it failed.
  static NnError allocation(std::string_view what, AllocFailure failure);
  // Keeps only the backend error's own text, under the "backend error: " prefix.
  static NnError from_backend(BackendError error);

  std::string message() const;
  friend bool operator==(const NnError&, const NnError&) = default;
};

}  // namespace quarvel

// `{}` of an NnError (or a reference to one) writes its display text, so other modules'
// messages can embed it after their own prefix.
template <>
struct fmt::formatter<quarvel::NnError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quarvel::NnError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
