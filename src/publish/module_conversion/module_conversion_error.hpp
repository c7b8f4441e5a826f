// The one error of packing a module conversion directory: the directory's reading rules,
// its manifest and coverage checks, the admission of its weights and the packing run.
// Every failure is one fixed sentence; I/O failures name only the kind of the system error,
// and the package format's own failures pass on as their own text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/io_error.hpp"

namespace quarvel::module_conversion {

struct [[nodiscard]] ModuleConversionError {
  enum class Kind : std::uint8_t {
    // the manifest, its identity and its coverage
    UnsupportedManifest,
    ParseIdentity,  // text
    ManifestNotObject,
    EncodeIdentity,  // text
    IdentityMismatch,
    HashPayload,  // io
    UnsupportedCoverage,
    CoverageMismatch,
    NoFittedWeights,
    ReceiptOrder,
    ParseManifest,  // text
    // bounded reads of the JSON files
    InspectFile,        // io
    FileNotBounded,
    OpenFile,           // io
    InspectOpenedFile,  // io
    ReinspectFile,      // io
    FileChangedOpening,
    ReadFile,  // io
    FileChangedReading,
    // weight admission and the plane files
    InvalidReceipt,
    GroupUnsupported,
    GroupNotAligned,
    NeedsG64,  // text: the weight's path, number: its columns
    GeometryOverflow,
    PlaneLedger,
    PayloadCeiling,
    InspectPayload,  // io
    PayloadIdentity,
    OpenPayload,           // io
    InspectOpenedPayload,  // io
    ReinspectPayload,      // io
    PayloadChangedOpening,
    RewindPayload,  // io
    ReadTrits,      // io
    ReadScales,     // io
    InspectUsedPayload,  // io
    PayloadChangedWrite,
    // the packing run
    Arguments,
    Packing,
    InspectDirectory,  // io
    NotDirectory,
    OutputExists,
    OutputNoParent,
    InspectOutputParent,  // io
    OutputParentNotDirectory,
    ParseWeightReceipt,  // text
    ReadDirectory,       // io
    ReadEntry,           // io
    EntryNotUtf8,
    UnknownFiles,
    CreateOutput,  // io
    SyncOutput,    // io
    ReopenOutput,  // io
    LedgerChanged,
    PlaneCountDiffers,
    TileOffsetOverflow,
    PlaneIndexExceeds,
    SemanticsDiffer,
    // a failure of the package format (plan, plane rules, codec, writer, reader), as its text
    Package,  // text
  };

  Kind kind;
  std::string text{};
  std::uint64_t number = 0;
  IoErrorKind io = IoErrorKind::Other;

  static ModuleConversionError of(Kind kind) { return ModuleConversionError{kind}; }
  static ModuleConversionError io_error(Kind kind, const IoError& error) {
    ModuleConversionError e{kind};
    e.io = error.kind;
    return e;
  }
  static ModuleConversionError with_text(Kind kind, std::string text) {
    ModuleConversionError e{kind};
    e.text = std::move(text);
    return e;
  }
  // A failure of a lower layer whose own text is the whole message.
  static ModuleConversionError package(std::string text) { return with_text(Kind::Package, std::move(text)); }
  static ModuleConversionError needs_g64(std::string path, std::uint64_t columns) {
    ModuleConversionError e = with_text(Kind::NeedsG64, std::move(path));
    e.number = columns;
    return e;
  }

  std::string message() const;
  friend bool operator==(const ModuleConversionError&, const ModuleConversionError&) = default;
};

}  // namespace quarvel::module_conversion
