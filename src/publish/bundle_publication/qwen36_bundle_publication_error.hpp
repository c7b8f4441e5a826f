// The error of publishing a PTQ bundle: which step failed, and what fills its sentence. A
// failed system call keeps only its kind, printed by name ("NotFound"); a lower layer's
// failure (the evidence directory, admission, the stages, the asset checks, the package
// reader) is carried as its finished text and shown as it is; a failed write of the
// preserved companion alone keeps the system error's own text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36BundlePublicationError {
  enum class Kind : std::uint8_t {
    OutputName,
    CanonicalizeParent,        // io
    OutputExists,
    InspectOutput,             // io
    OutputInsideInputs,
    CanonicalizeModel,         // io
    Lower,                     // text: a lower layer's finished message
    CreateStaging,             // io
    StagingExhausted,
    CreateCompact,             // io
    CreateNearLossless,        // io
    CreatePreserved,           // io
    SyncCompact,               // io
    SyncNearLossless,          // io
    SyncPreserved,             // io
    CreateManifest,            // io
    WriteManifest,             // io
    SyncManifest,              // io
    SyncStaging,               // io
    Publish,                   // io
    SyncParent,                // io
    AllocateAssetReceipts,
    PreservedSink,             // text: the system error's own text
    Preserved,                 // text: the workspace error's message
    ReopenPackage,             // io
    PackageChanged,            // text: the file name
    InspectStagedPreserved,    // io
    StagedPreservedNotRegular,
    StagedPreservedLength,
    ReopenStagedPreserved,     // io
    InspectOpenedPreserved,    // io
    ReadStagedPreserved,       // io
    ReinspectPreserved,        // io
    StagedPreservedChanged,
  };

  Kind kind = Kind::Lower;
  std::string text;  // what fills the sentence's {}, empty for fixed sentences

  static Qwen36BundlePublicationError of(Kind kind) { return {kind, {}}; }
  static Qwen36BundlePublicationError io(Kind kind, const IoError& error) {
    return {kind, std::string(error.kind_name())};
  }
  static Qwen36BundlePublicationError lower(std::string message) { return {Kind::Lower, std::move(message)}; }
  static Qwen36BundlePublicationError with_text(Kind kind, std::string text) { return {kind, std::move(text)}; }

  std::string message() const;
};

}  // namespace quarvel
