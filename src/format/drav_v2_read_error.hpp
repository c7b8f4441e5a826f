// The strict package reader's error: a broken package rule, a labelled I/O failure, a
// failed allocation, a reader limit, an absent tensor, or a file that changed after it was
// validated. The variant order is fixed; new kinds only ever go at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/drav_v2_error.hpp"
#include "platform/io_error.hpp"
#include "platform/text.hpp"

namespace quarvel {

struct [[nodiscard]] DravV2PackageReadError {
  enum class Kind : std::uint8_t {
    Package,         // 0: package
    Io,              // 1: text = label, io_text, io_kind
    Allocation,      // 2: values[0] = bytes
    Limit,           // 3: text = what, values[0] = limit, values[1] = value
    NotFound,        // 4: text = name
    TensorChanged,   // 5: text = name
    PackageChanged,  // 6
  };
  static constexpr std::size_t kVariantCount = 7;

  Kind kind = Kind::Package;
  DravV2PackageError package = DravV2PackageError::length_overflow();
  std::string text;
  std::string io_text;
  IoErrorKind io_kind = IoErrorKind::Other;
  std::uint64_t values[2] = {0, 0};

  std::size_t index() const { return static_cast<std::size_t>(kind); }
  std::string message() const;
  friend bool operator==(const DravV2PackageReadError&, const DravV2PackageReadError&) = default;

  static DravV2PackageReadError from_package(DravV2PackageError e) {
    DravV2PackageReadError r = of(Kind::Package);
    r.package = std::move(e);
    return r;
  }
  static DravV2PackageReadError io(std::string_view label, std::string error_text, IoErrorKind kind) {
    DravV2PackageReadError r = of(Kind::Io);
    r.text = std::string(label);
    r.io_text = std::move(error_text);
    r.io_kind = kind;
    return r;
  }
  // The I/O variant of a failed call: keeps the label, renders the error's text and keeps
  // its kind. (A named constructor: the safetensors reader owns the free io_error.)
  static DravV2PackageReadError io_error(std::string_view label, const IoError& error) {
    return io(label, error.message(), error.kind);
  }
  static DravV2PackageReadError allocation(std::uint64_t bytes) {
    DravV2PackageReadError r = of(Kind::Allocation);
    r.values[0] = bytes;
    return r;
  }
  static DravV2PackageReadError limit(std::string_view what, std::uint64_t limit, std::uint64_t value) {
    DravV2PackageReadError r = of(Kind::Limit);
    r.text = std::string(what);
    r.values[0] = limit;
    r.values[1] = value;
    return r;
  }
  static DravV2PackageReadError not_found(std::string_view name) {
    DravV2PackageReadError r = of(Kind::NotFound);
    r.text = std::string(name);
    return r;
  }
  static DravV2PackageReadError tensor_changed(std::string_view name) {
    DravV2PackageReadError r = of(Kind::TensorChanged);
    r.text = std::string(name);
    return r;
  }
  static DravV2PackageReadError package_changed() { return of(Kind::PackageChanged); }

 private:
  static DravV2PackageReadError of(Kind kind) {
    DravV2PackageReadError r;
    r.kind = kind;
    return r;
  }
};

}  // namespace quarvel
