/*
 * Renders a driver error as one sentence: text_of picks the template from the kind, and message()
 * fills in the label, the ordinal and the inner text. The inner text is the name of the I/O kind
 * for Io and the wrapped error's message otherwise.
 */
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_driver_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// The sentences, one per kind but two for Io (with and without a tensor ordinal).
enum class Text : std::uint8_t {
  Contract, Io, IoTensor, Evidence, EvidenceBuild, EvidenceMismatch, Source, Fit, Workspace, Allocation,
};

// {0} the label or action, {1} the ordinal, {2} the wrapped error's text or the I/O kind's name.
constexpr std::string_view kMessages[] = {
    "invalid PTQ evidence {0}",
    "Qwen3.6 PTQ {0} failed: {2}",
    "Qwen3.6 PTQ tensor {1} {0} failed: {2}",
    "Qwen3.6 PTQ tensor {1} evidence failed: {2}",
    "Qwen3.6 PTQ tensor {1} evidence build failed: {2}",
    "Qwen3.6 PTQ tensor {1} evidence mismatches {0}",
    "Qwen3.6 PTQ tensor {1} source failed: {2}",
    "Qwen3.6 PTQ tensor {1} fit failed: {2}",
    "Qwen3.6 PTQ workspace failed: {2}",
    "Qwen3.6 PTQ allocation failed",
};
static_assert(message_table_covers<Text>(kMessages));

Text text_of(const Qwen36PtqDriverError& e) {
  using K = Qwen36PtqDriverError::Kind;
  switch (e.kind) {
    case K::Contract: return Text::Contract;
    // The only kind with two sentences: with ordinal 7 the text names tensor 7, without one it
    // names no tensor.
    case K::Io: return e.ordinal ? Text::IoTensor : Text::Io;
    case K::Evidence: return Text::Evidence;
    case K::EvidenceBuild: return Text::EvidenceBuild;
    case K::EvidenceMismatch: return Text::EvidenceMismatch;
    case K::Source: return Text::Source;
    case K::Fit: return Text::Fit;
    case K::Workspace: return Text::Workspace;
    case K::Allocation: return Text::Allocation;
  }
  return Text::Allocation;
}

}  // namespace

std::string Qwen36PtqDriverError::message() const {
  const std::string inner = kind == Kind::Io ? std::string(io_error_kind_name(io_kind)) : cause_message(cause);
  // The 0 standing in for an absent ordinal stays invisible for Io, Contract, Workspace and
  // Allocation, whose templates have no {1}.
  return message_text(kMessages, text_of(*this), label, ordinal.value_or(0), inner);
}

}  // namespace quarvel
