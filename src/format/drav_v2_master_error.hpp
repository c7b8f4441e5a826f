// The error of tensor-master records, their tile frames and the streaming master decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_error.hpp"
#include "platform/io_error.hpp"
#include "platform/text.hpp"

namespace quarvel {

struct [[nodiscard]] DravV2MasterError {
  enum class Kind : std::uint8_t {
    InvalidName,
    InvalidShape,
    InvalidPmax,               // value
    InvalidRefinementLineage,
    InvalidPrefixLoss,
    InvalidAdmissiblePrefix,   // value
    NonMonotoneCurvatureLoss,
    WrongPlaneCount,           // expected, got
    WrongTileLength,           // tile, expected, got
    TooManyTiles,
    WrongPayloadLength,        // expected, got
    LengthOverflow,
    AllocationFailed,
    MalformedMetadata,         // label
    StreamPoisoned,
    Codec,                     // codec error
    Plane,                     // package error
    Io,                        // label, kind
  };

  Kind kind;
  std::uint64_t a = 0, b = 0, c = 0;  // numeric payload in the order listed above
  std::string_view label;             // static text
  IoErrorKind io_kind = IoErrorKind::Other;
  std::optional<DravV2CodecError> codec;
  std::optional<DravV2PackageError> plane;

  static DravV2MasterError invalid_name() { return of(Kind::InvalidName); }
  static DravV2MasterError invalid_shape() { return of(Kind::InvalidShape); }
  static DravV2MasterError invalid_pmax(std::uint8_t pmax) { return of(Kind::InvalidPmax, pmax); }
  static DravV2MasterError invalid_refinement_lineage() { return of(Kind::InvalidRefinementLineage); }
  static DravV2MasterError invalid_prefix_loss() { return of(Kind::InvalidPrefixLoss); }
  static DravV2MasterError invalid_admissible_prefix(std::uint8_t prefix) {
    return of(Kind::InvalidAdmissiblePrefix, prefix);
  }
  static DravV2MasterError non_monotone_curvature_loss() { return of(Kind::NonMonotoneCurvatureLoss); }
  static DravV2MasterError wrong_plane_count(std::uint8_t expected, std::uint8_t got) {
    return of(Kind::WrongPlaneCount, expected, got);
  }
  static DravV2MasterError wrong_tile_length(std::uint64_t tile, std::uint64_t expected, std::uint64_t got) {
    return of(Kind::WrongTileLength, tile, expected, got);
  }
  static DravV2MasterError too_many_tiles() { return of(Kind::TooManyTiles); }
  static DravV2MasterError wrong_payload_length(std::uint64_t expected, std::uint64_t got) {
    return of(Kind::WrongPayloadLength, expected, got);
  }
  static DravV2MasterError length_overflow() { return of(Kind::LengthOverflow); }
  static DravV2MasterError allocation_failed() { return of(Kind::AllocationFailed); }
  // `label` is one of the fixed texts: "too large", "truncated checksum", "checksum",
  // "truncated bytes", "magic", "version", "flags", "optional digest", "constraint",
  // "track", "reserved byte", "trailing bytes", "derived fields".
  static DravV2MasterError malformed_metadata(std::string_view label) {
    DravV2MasterError e = of(Kind::MalformedMetadata);
    e.label = label;
    return e;
  }
  static DravV2MasterError stream_poisoned() { return of(Kind::StreamPoisoned); }
  static DravV2MasterError codec_failed(DravV2CodecError error) {
    DravV2MasterError e = of(Kind::Codec);
    e.codec = std::move(error);
    return e;
  }
  static DravV2MasterError plane_failed(DravV2PackageError error) {
    DravV2MasterError e = of(Kind::Plane);
    e.plane = std::move(error);
    return e;
  }
  static DravV2MasterError io(std::string_view label, IoErrorKind kind) {
    DravV2MasterError e = of(Kind::Io);
    e.label = label;
    e.io_kind = kind;
    return e;
  }

  std::string message() const;
  friend bool operator==(const DravV2MasterError&, const DravV2MasterError&) = default;

 private:
  static DravV2MasterError of(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
    return DravV2MasterError{kind, a, b, c, {}, IoErrorKind::Other, std::nullopt, std::nullopt};
  }
};

// The I/O failure of a master operation: keeps the label and only the kind of the error.
DravV2MasterError master_io(std::string_view label, const IoError& error);

}  // namespace quarvel
