// The one error of the package stage: the master stage's failure, the selection's, the
// admission's (every check of an export included) and the failure of a caller's output
// writer. Each prints one fixed sentence around the complete text of what it wraps; of a
// writer's failure only the kind is kept, since the writer is the caller's own file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_driver_error.hpp"
#include "campaign/package_admission/package_admission_error.hpp"
#include "campaign/selected_allocation/physical_allocation_error.hpp"
#include "platform/io_error.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36PtqPackageError {
  enum class Kind : std::uint8_t {
    Driver,      // cause: Qwen36PtqDriverError
    Allocation,  // cause: Qwen36PhysicalAllocationError
    Admission,   // cause: Qwen36PackageAdmissionError
    Export,      // profile, action, io_kind (printed by its name)
  };

  using Cause =
      std::variant<std::monostate, Qwen36PtqDriverError, Qwen36PhysicalAllocationError, Qwen36PackageAdmissionError>;

  Kind kind = Kind::Export;
  Cause cause{};
  DravV2Profile profile = DravV2Profile::CompactV1;
  std::string_view action{};  // a fixed text
  IoErrorKind io_kind = IoErrorKind::Other;

  // The master stage hands its failures over as this error's Driver values.
  explicit Qwen36PtqPackageError(Qwen36PtqDriverError e) : kind(Kind::Driver), cause(std::move(e)) {}
  static Qwen36PtqPackageError driver(Qwen36PtqDriverError e) { return Qwen36PtqPackageError(std::move(e)); }
  static Qwen36PtqPackageError allocation(Qwen36PhysicalAllocationError e) {
    return wrap(Kind::Allocation, std::move(e));
  }
  static Qwen36PtqPackageError admission(Qwen36PackageAdmissionError e) { return wrap(Kind::Admission, std::move(e)); }
  // A check or read of an admitted record: the admission's store failure.
  static Qwen36PtqPackageError admission_store(TensorWorkError e) {
    return admission(Qwen36PackageAdmissionError::store(std::move(e)));
  }
  // The output writer of `profile` failed while it was written.
  static Qwen36PtqPackageError export_write(DravV2Profile profile, const IoError& error) {
    Qwen36PtqPackageError e;
    e.kind = Kind::Export;
    e.profile = profile;
    e.action = "write";
    e.io_kind = error.kind;
    return e;
  }

  // The wrapped errors, or null when the kind wraps another (or none).
  const Qwen36PtqDriverError* driver_error() const { return std::get_if<Qwen36PtqDriverError>(&cause); }
  const Qwen36PhysicalAllocationError* allocation_error() const {
    return std::get_if<Qwen36PhysicalAllocationError>(&cause);
  }
  const Qwen36PackageAdmissionError* admission_error() const {
    return std::get_if<Qwen36PackageAdmissionError>(&cause);
  }

  std::string message() const;
  // The display text as an owned string: what the Python function raises.
  std::string to_string() const { return message(); }

 private:
  Qwen36PtqPackageError() = default;
  template <class E>
  static Qwen36PtqPackageError wrap(Kind kind, E inner) {
    Qwen36PtqPackageError e;
    e.kind = kind;
    e.cause = std::move(inner);
    return e;
  }
};

}  // namespace quarvel
