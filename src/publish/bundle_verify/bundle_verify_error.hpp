// The error of re-verifying a published bundle's package and preserved companion against
// the values its manifest records. Every failure is one fixed sentence; an I/O failure
// names only the kind of the system error, and a package reader's failure passes on as
// the reader's own text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace quarvel {

struct [[nodiscard]] BundleVerifyError {
  enum class Kind : std::uint8_t {
    // the package
    PackageArgumentsEmpty,
    InspectPackage,       // io
    PackageNotRegular,
    PackageLength,        // values: length, expected
    OpenPackage,          // io
    PackageReader,        // text: the reader's message
    PackageIdentity,      // text: measured, second: expected
    PackageTensorCount,   // values: count, expected
    PackageLedger,        // values: serialized, resident, expected serialized, expected resident
    // the preserved companion
    PreservedArgumentsEmpty,
    InspectPreserved,     // io
    PreservedNotRegular,
    PreservedLength,
    OpenPreserved,        // io
    ReadHeaderLength,     // io
    PayloadExceedsTotal,
    HeaderLedger,
    AllocateHeader,
    ReadHeader,           // io
    ParseHeader,          // text: the parser's message
    HeaderNotObject,
    Metadata,
    DescriptorFields,
    DtypeOrShape,
    Shape,
    Dimension,
    ShapeOverflow,
    Offsets,
    StartOffset,
    EndOffset,
    NotContiguous,
    ByteLengthOverflow,
    RangeMismatch,
    CountOverflow,
    TensorLedger,
    ReadPayload,          // io
    PayloadLengthOverflow,
    PayloadIdentity,
  };

  Kind kind;
  std::string text{};
  std::string second{};
  std::array<std::uint64_t, 4> values{};
  IoErrorKind io = IoErrorKind::Other;

  static BundleVerifyError of(Kind kind) { return BundleVerifyError{kind}; }
  static BundleVerifyError io_failure(Kind kind, const IoError& error) {
    BundleVerifyError e{kind};
    e.io = error.kind;
    return e;
  }
  static BundleVerifyError with_text(Kind kind, std::string text, std::string second = {}) {
    BundleVerifyError e{kind};
    e.text = std::move(text);
    e.second = std::move(second);
    return e;
  }
  static BundleVerifyError with_values(Kind kind, std::array<std::uint64_t, 4> values) {
    BundleVerifyError e{kind};
    e.values = values;
    return e;
  }

  std::string message() const;
  friend bool operator==(const BundleVerifyError&, const BundleVerifyError&) = default;
};

}  // namespace quarvel
