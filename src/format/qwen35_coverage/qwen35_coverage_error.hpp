// The one error of the checkpoint coverage policy and of its canonical encoding. Every
// failure is one fixed sentence; the policy is pure, so an error leaves nothing behind.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel {

// The two kinds of decoder layer of the pinned checkpoint: every fourth layer (L mod 4 = 3)
// is full attention, the others are DeltaNet.
enum class Qwen35LanguageLayerKind : std::uint8_t { DeltaNet, FullAttention };

// "DeltaNet", "FullAttention".
std::string_view qwen35_layer_kind_name(Qwen35LanguageLayerKind kind);

struct [[nodiscard]] Qwen35CoverageError {
  enum class Kind : std::uint8_t {
    RevisionNotPinned,    // text: the pinned revision
    TooManyTensors,       // a: the frozen count
    EmptyName,
    TextTooLong,          // text: label, a: limit
    DtypeNotBf16,         // text: tensor
    OutsideContract,      // text: tensor
    LayerKindConflict,    // text: tensor, a: layer, layer_kind
    Rank,                 // text: tensor, a: actual, b: pinned
    ZeroDimension,        // text: tensor, a: index
    CoefficientOverflow,  // text: tensor
    Shape,                // text: tensor
    Duplicate,            // text: tensor
    Count,                // a: expected, b: got
    MetadataIdentity,     // a, expected_digest: frozen; b, got_digest: computed
    Totals,
    UnsupportedVersion,  // a: version
    Malformed,           // text: label
    NotCanonical,
    AggregateOverflow,
    Allocation,
  };

  Kind kind = Kind::Allocation;
  std::string text{};
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  Qwen35LanguageLayerKind layer_kind = Qwen35LanguageLayerKind::DeltaNet;
  std::array<std::uint8_t, 32> expected_digest{};
  std::array<std::uint8_t, 32> got_digest{};

  static Qwen35CoverageError revision_not_pinned(std::string_view pinned) {
    return {Kind::RevisionNotPinned, std::string(pinned)};
  }
  static Qwen35CoverageError too_many_tensors(std::uint64_t limit) { return {Kind::TooManyTensors, {}, limit}; }
  static Qwen35CoverageError empty_name() { return {Kind::EmptyName}; }
  static Qwen35CoverageError text_too_long(std::string_view label, std::uint64_t limit) {
    return {Kind::TextTooLong, std::string(label), limit};
  }
  static Qwen35CoverageError tensor(Kind kind, std::string_view name, std::uint64_t a = 0, std::uint64_t b = 0) {
    return {kind, std::string(name), a, b};
  }
  static Qwen35CoverageError layer_kind_conflict(std::string_view name, std::uint64_t layer,
                                                 Qwen35LanguageLayerKind kind) {
    Qwen35CoverageError e{Kind::LayerKindConflict, std::string(name), layer};
    e.layer_kind = kind;
    return e;
  }
  static Qwen35CoverageError count(std::uint64_t expected, std::uint64_t got) { return {Kind::Count, {}, expected, got}; }
  static Qwen35CoverageError metadata_identity(std::uint64_t expected_bytes, const std::array<std::uint8_t, 32>& expected,
                                               std::uint64_t got_bytes, const std::array<std::uint8_t, 32>& got) {
    Qwen35CoverageError e{Kind::MetadataIdentity, {}, expected_bytes, got_bytes};
    e.expected_digest = expected;
    e.got_digest = got;
    return e;
  }
  static Qwen35CoverageError totals() { return {Kind::Totals}; }
  static Qwen35CoverageError unsupported_version(std::uint8_t version) { return {Kind::UnsupportedVersion, {}, version}; }
  static Qwen35CoverageError malformed(std::string_view label) { return {Kind::Malformed, std::string(label)}; }
  static Qwen35CoverageError not_canonical() { return {Kind::NotCanonical}; }
  static Qwen35CoverageError aggregate_overflow() { return {Kind::AggregateOverflow}; }
  static Qwen35CoverageError allocation() { return {Kind::Allocation}; }

  std::string message() const;
  friend bool operator==(const Qwen35CoverageError&, const Qwen35CoverageError&) = default;
};

}  // namespace quarvel
