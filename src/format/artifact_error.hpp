// The error of the artifact identities: semantic tensors, model manifests and their
// canonical encoding.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

// A kind plus the details that kind needs. The factories below set the fields noted beside each
// enumerator and leave the others empty or zero, so errors built through them compare equal
// exactly when kind and relevant details agree.
struct [[nodiscard]] ArtifactError {
  // The message table in the source file follows this order, so reordering or inserting here means
  // changing the table alike.
  enum class Kind : std::uint8_t {
    EmptyArchitecture,
    EmptyTensorName,
    EmptyTensorShape,     // tensor
    ZeroTensorDimension,  // tensor, dimension
    DuplicateTensorName,  // tensor
    CountOverflow,
    BadMagic,
    UnsupportedVersion,  // version
    Truncated,
    InvalidUtf8,
    NonCanonical,
  };

  Kind kind;
  std::string tensor;
  // The position of the offending dimension within the shape, not its size, which is zero in the
  // one kind that uses this field.
  std::uint64_t dimension = 0;
  std::uint8_t version = 0;

  static ArtifactError empty_architecture() { return {Kind::EmptyArchitecture, {}, 0, 0}; }
  static ArtifactError empty_tensor_name() { return {Kind::EmptyTensorName, {}, 0, 0}; }
  static ArtifactError empty_tensor_shape(std::string tensor) { return {Kind::EmptyTensorShape, std::move(tensor), 0, 0}; }
  static ArtifactError zero_tensor_dimension(std::string tensor, std::uint64_t dimension) {
    return {Kind::ZeroTensorDimension, std::move(tensor), dimension, 0};
  }
  static ArtifactError duplicate_tensor_name(std::string tensor) {
    return {Kind::DuplicateTensorName, std::move(tensor), 0, 0};
  }
  static ArtifactError count_overflow() { return {Kind::CountOverflow, {}, 0, 0}; }
  static ArtifactError bad_magic() { return {Kind::BadMagic, {}, 0, 0}; }
  static ArtifactError unsupported_version(std::uint8_t version) { return {Kind::UnsupportedVersion, {}, 0, version}; }
  static ArtifactError truncated() { return {Kind::Truncated, {}, 0, 0}; }
  static ArtifactError invalid_utf8() { return {Kind::InvalidUtf8, {}, 0, 0}; }
  static ArtifactError non_canonical() { return {Kind::NonCanonical, {}, 0, 0}; }

  std::string message() const;
  // Details count too: unsupported versions 2 and 3 give unequal errors.
  friend bool operator==(const ArtifactError&, const ArtifactError&) = default;
};

}  // namespace quarvel
