// The one error of the stage-7 token evidence pack: its bounded file reads, the manifest's
// parsing, identities and admission checks, and the reader's windows. Three kinds: a failed
// system call under a fixed action text, a JSON reader failure, and a contract violation
// with a fixed text (a few embed one label, path or partition name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/alloc.hpp"
#include "platform/io_error.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace quarvel::stage7 {

struct [[nodiscard]] Stage7EvidenceError {
  enum class Kind : std::uint8_t { Io, Json, Contract };

  // Every failure by its text. The codes up to `ReadTokenSequence` are I/O actions, then the
  // one JSON failure, then the contract violations.
  enum class Code : std::uint8_t {
    // I/O: "{action}: {system error}"
    CanonicalizeManifestParent,
    OpenManifest,
    InspectManifest,
    ReadManifest,
    InspectPayload,
    SeekPayload,
    ReadPayload,
    CheckPayloadLength,
    ReinspectPayload,
    ReadPayloadSequence,
    CanonicalizePackRoot,
    OpenPayload,
    SeekTokenSequence,
    ReadTokenSequence,
    // JSON: the reader's message
    ParseManifest,
    // contract: the fixed texts; {} is `detail`
    ManifestPathEmpty,
    ManifestNoFileName,
    ManifestNotBounded,
    AllocateManifest,
    ManifestChanged,
    NotOrdinaryFile,     // {} the path
    NotCanonicalSha256,  // {} the label
    SchemaDiffers,
    PackIdDiffers,
    PackNotExpected,
    TokenizerIdentityDiffers,
    PayloadGeometryDiffers,
    PartitionInventoryDiffers,
    OpenedPayloadGeometryDiffers,
    PayloadIdentityDiffers,
    SequenceInventoryDiffers,  // {} the partition
    DatasetOutsideComposition,
    DatasetProvenanceDiffers,
    SourceRowsEmpty,
    SourceRowTextFieldDiffers,
    ReusesSourceRow,
    ReusesSourceContent,
    SequenceSpanDiffers,
    SequencePayloadDigestDiffers,
    DuplicateTokenSequences,
    TokenIdExceedsVocabulary,
    SequenceIdDiffers,
    SequenceIdsNotDisjoint,
    SmokePrefixNotC4,
    CompositionDiffers,  // {} the partition
    PartitionOutsideInventory,
    ExpectedVocabularyEmpty,
    WindowEmpty,
    WindowExceedsPartition,
    AllocateTokenWindow,
    AllocateIdentityWindow,
    SelectedSequenceChanged,
    SelectedTokenExceedsVocabulary,
  };

  Code code = Code::ParseManifest;
  std::string detail{};  // a contract text's {}
  IoError io{};          // Io
  JsonError json{};      // Json

  static Stage7EvidenceError io_error(Code action, const IoError& error) {
    Stage7EvidenceError e{action};
    e.io = error;
    return e;
  }
  // `result` with a failure of the system mapped to `action`.
  template <class T>
  static Result<T, Stage7EvidenceError> io_result(Result<T, IoError> result, Code action) {
    if (!result) return unexpected(io_error(action, result.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  static Stage7EvidenceError parse(JsonError error) {
    Stage7EvidenceError e{Code::ParseManifest};
    e.json = std::move(error);
    return e;
  }
  static Stage7EvidenceError contract(Code code, std::string detail = {}) { return {code, std::move(detail)}; }

  Kind kind() const {
    if (code < Code::ParseManifest) return Kind::Io;
    return code == Code::ParseManifest ? Kind::Json : Kind::Contract;
  }

  // The text Python shows: an I/O failure as its action, ": " and the system error's text
  // ("open token payload: No such file or directory (os error 2)"); a JSON failure as
  // "parse Stage-7 evidence manifest: " and the reader's message; a contract violation as
  // its text.
  std::string message() const;
  friend bool operator==(const Stage7EvidenceError&, const Stage7EvidenceError&) = default;
};

}  // namespace quarvel::stage7
