/*
 * Builds each kind of NnError and renders it as text. The factories set only the fields their kind
 * uses and leave the rest at zero or empty, so comparing two errors field by field depends on what
 * the failure carries. message() picks the pattern by kind from one table and fills it at the time
 * of the call; the prefix is never stored in the error.
 */
#include "nn/nn_error.hpp"

#include <utility>

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// One row per Kind, in the order of the enum, since the kind selects the row: MissingTensor has
// value 9 and row 9 is "missing tensor: {}". A new kind needs its row at the same position.
constexpr std::string_view kNnMessages[] = {
    "shape mismatch: expected {}, got {}",
    "missing or mistyped GGUF metadata: {}",
    "missing or mistyped HF config key: {}",
    "invalid model artifact: {}",
    "model resource exhausted: {}",
    "model provenance error: {}",
    "model verification failed: {}",
    "backend error: {}",
    "unsupported ggml tensor type-id: {}",
    "missing tensor: {}",
    "no execution backend available for this model",
    "tokenizer error: {}",
    "{}",
};
static_assert(message_table_covers<NnError::Kind>(kNnMessages));

NnError with_text(NnError::Kind kind, std::string text) {
  NnError e{kind};
  e.text = std::move(text);
  return e;
}

}  // namespace

NnError NnError::shape_mismatch(std::uint64_t expected, std::uint64_t got) {
  NnError e{Kind::ShapeMismatch};
  e.expected = expected;
  e.got = got;
  return e;
}
NnError NnError::gguf_metadata(std::string text) { return with_text(Kind::GgufMetadata, std::move(text)); }
NnError NnError::hf_config_key(std::string text) { return with_text(Kind::HfConfigKey, std::move(text)); }
NnError NnError::invalid_artifact(std::string text) { return with_text(Kind::InvalidArtifact, std::move(text)); }
NnError NnError::resource_exhausted(std::string text) {
  return with_text(Kind::ResourceExhausted, std::move(text));
}
NnError NnError::provenance(std::string text) { return with_text(Kind::Provenance, std::move(text)); }
NnError NnError::verification(std::string text) { return with_text(Kind::Verification, std::move(text)); }
NnError NnError::backend(std::string text) { return with_text(Kind::Backend, std::move(text)); }
NnError NnError::unsupported_ggml_type(std::uint32_t type_id) {
  NnError e{Kind::UnsupportedGgmlType};
  e.type_id = type_id;
  return e;
}
NnError NnError::missing_tensor(std::string text) { return with_text(Kind::MissingTensor, std::move(text)); }
NnError NnError::no_execution_backend() { return NnError{Kind::NoExecutionBackend}; }
NnError NnError::tokenizer(std::string text) { return with_text(Kind::Tokenizer, std::move(text)); }
NnError NnError::interrupted(std::string text) { return with_text(Kind::Interrupted, std::move(text)); }
// Only the text survives a stop, so the prefix of the old kind goes too: backend("x") reads
// "backend error: x", and "x" once stopped.
NnError NnError::unless_stopped(NnError error, bool stopped) {
  return stopped ? interrupted(std::move(error.text)) : error;
}
NnError NnError::allocation(std::string_view what, AllocFailure failure) {
  return backend(format_message("{}: {}", what, alloc_failure_text(failure)));
}
NnError NnError::from_backend(BackendError error) { return backend(std::move(error).message()); }

// The arguments of each case must fit the placeholders of its row: shape_mismatch(8, 6) gives
// "shape mismatch: expected 8, got 6". A kind that carries anything but text needs its own case,
// because the default formats text alone.
std::string NnError::message() const {
  const auto pattern = message_row(kNnMessages, kind);
  switch (kind) {
    case Kind::ShapeMismatch: return format_message(pattern, expected, got);
    case Kind::UnsupportedGgmlType: return format_message(pattern, type_id);
    case Kind::NoExecutionBackend: return std::string(pattern);
    default: return format_message(pattern, text);
  }
}

}  // namespace quarvel
