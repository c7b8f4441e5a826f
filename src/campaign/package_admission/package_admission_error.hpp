// The error of package materialisation and admission: the campaign's own failures, and the
// package reader's, the package file's I/O and the package writer's, each naming the
// profile whose package failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "format/drav_v2_read_error.hpp"
#include "format/drav_v2_writer.hpp"
#include "platform/io_error.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36PackageAdmissionError {
  enum class Kind : std::uint8_t {
    Workspace,  // cause: Qwen36TensorWorkError
    Read,       // profile, cause: DravV2PackageReadError
    Source,     // profile, io_kind
    Stream,     // profile, cause: DravV2PackageStreamError
  };

  using Cause = std::variant<std::monostate, Qwen36TensorWorkError, DravV2PackageReadError, DravV2PackageStreamError>;

  Kind kind = Kind::Workspace;
  Cause cause{};
  DravV2Profile profile = DravV2Profile::CompactV1;
  IoErrorKind io_kind = IoErrorKind::Other;

  // Implicit: a campaign failure is one of this error's values.
  Qwen36PackageAdmissionError(Qwen36TensorWorkError e)  // NOLINT(google-explicit-constructor)
      : kind(Kind::Workspace), cause(std::move(e)) {}

  static Qwen36PackageAdmissionError read(DravV2Profile profile, DravV2PackageReadError e) {
    return wrap(Kind::Read, profile, std::move(e));
  }
  static Qwen36PackageAdmissionError source(DravV2Profile profile, IoErrorKind kind) {
    Qwen36PackageAdmissionError e;
    e.kind = Kind::Source;
    e.profile = profile;
    e.io_kind = kind;
    return e;
  }
  static Qwen36PackageAdmissionError source(DravV2Profile profile, const IoError& error) {
    return source(profile, error.kind);
  }
  static Qwen36PackageAdmissionError stream(DravV2Profile profile, DravV2PackageStreamError e) {
    return wrap(Kind::Stream, profile, std::move(e));
  }
  // The store's own failure, carried as the workspace's Store (explicit, as the workspace's own).
  explicit Qwen36PackageAdmissionError(TensorWorkError e) : Qwen36PackageAdmissionError(Qwen36TensorWorkError::store(std::move(e))) {}
  static Qwen36PackageAdmissionError store(TensorWorkError e) { return Qwen36PackageAdmissionError(std::move(e)); }

  // The workspace's Mismatch of `subject`, the failure of every check of the admitted pair.
  static Qwen36PackageAdmissionError mismatch(std::string_view subject) {
    return Qwen36TensorWorkError::mismatch(subject);
  }

  // The campaign failure this value carries, if it is one.
  const Qwen36TensorWorkError* workspace() const { return std::get_if<Qwen36TensorWorkError>(&cause); }

  std::string message() const;
  friend bool operator==(const Qwen36PackageAdmissionError&, const Qwen36PackageAdmissionError&) = default;

 private:
  Qwen36PackageAdmissionError() = default;
  template <class E>
  static Qwen36PackageAdmissionError wrap(Kind kind, DravV2Profile profile, E inner) {
    Qwen36PackageAdmissionError e;
    e.kind = kind;
    e.profile = profile;
    e.cause = std::move(inner);
    return e;
  }
};

}  // namespace quarvel

// `{}` of the error (or of a reference to one) writes its message.
template <>
struct fmt::formatter<quarvel::Qwen36PackageAdmissionError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quarvel::Qwen36PackageAdmissionError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
