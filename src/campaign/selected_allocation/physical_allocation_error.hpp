// The error of the campaign's physical allocation: the byte model of a campaign, the check
// that a definition's ceilings admit every tile, and the selection of the two nested
// profiles. Every campaign-side failure travels inside it as the workspace's own error, so
// a `Qwen36TensorWorkError` converts to it implicitly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "format/drav_v2_rate.hpp"
#include "format/physical_bytes.hpp"
#include "quantize/drav_profile.hpp"
#include "quantize/uniform_rate_error.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36PhysicalAllocationError {
  enum class Kind : std::uint8_t {
    Campaign,          // cause: Qwen36TensorWorkError
    RateModel,         // cause: DravV2UniformRateError
    Solver,            // cause: UniformProfileAllocError
    MetadataMismatch,  // first: computed, second: expected
    CeilingExceeded,   // profile, first: required, second: ceiling
  };

  using Cause = std::variant<std::monostate, Qwen36TensorWorkError, DravV2UniformRateError, UniformProfileAllocError>;

  Kind kind = Kind::Campaign;
  Cause cause{};
  DravV2Profile profile = DravV2Profile::CompactV1;
  PhysicalBytes first{};
  PhysicalBytes second{};

  // Implicit: a campaign failure is one of this error's values.
  Qwen36PhysicalAllocationError(Qwen36TensorWorkError e)  // NOLINT(google-explicit-constructor)
      : kind(Kind::Campaign), cause(std::move(e)) {}

  static Qwen36PhysicalAllocationError rate_model(DravV2UniformRateError e) { return wrap(Kind::RateModel, std::move(e)); }
  static Qwen36PhysicalAllocationError solver(UniformProfileAllocError e) { return wrap(Kind::Solver, std::move(e)); }
  static Qwen36PhysicalAllocationError metadata_mismatch(PhysicalBytes computed, PhysicalBytes expected);
  static Qwen36PhysicalAllocationError ceiling_exceeded(DravV2Profile profile, PhysicalBytes required,
                                                        PhysicalBytes ceiling);

  // The campaign failure this value carries, if it is one.
  const Qwen36TensorWorkError* campaign() const { return std::get_if<Qwen36TensorWorkError>(&cause); }

  std::string message() const;
  friend bool operator==(const Qwen36PhysicalAllocationError&, const Qwen36PhysicalAllocationError&) = default;

 private:
  Qwen36PhysicalAllocationError() = default;
  template <class E>
  static Qwen36PhysicalAllocationError wrap(Kind kind, E inner) {
    Qwen36PhysicalAllocationError e;
    e.kind = kind;
    e.cause = std::move(inner);
    return e;
  }
};

}  // namespace quarvel

// `{}` of the error (or of a reference to one) writes its message.
template <>
struct fmt::formatter<quarvel::Qwen36PhysicalAllocationError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quarvel::Qwen36PhysicalAllocationError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
