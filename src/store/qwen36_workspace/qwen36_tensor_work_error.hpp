// The one error type of the Qwen3.6 tensor workspace and of every additive-master campaign
// built on it, with the small durable-file helpers they share: the exact, no-replace write
// of a small artifact, the bounded whole read of a regular file, and the directory sync.
//
// Every failure is a kind and, where it needs one, a fixed label chosen where it is raised
// ("workspace manifest", "preserved slot", ...); failures of lower layers are kept as values
// and shown behind the prefix of their kind. An I/O failure keeps only its action and the
// kind of the system error, shown by the kind's description ("entity not found").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "store/qwen36_source_admission/qwen36_source_proof_error.hpp"
#include "store/tensor_work_store/tensor_work_error.hpp"
#include "format/drav_v2_master_error.hpp"
#include "nn/nn_error.hpp"
#include "platform/alloc.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36TensorWorkError {
  enum class Kind : std::uint8_t {
    SourceProof,                // cause: Qwen36SourceProofError
    Store,                      // cause: TensorWorkError
    Master,                     // cause: DravV2MasterError
    SourceStream,               // cause: NnError
    Io,                         // text: the action, io_kind
    Invalid,                    // text: the label
    Overflow,                   // text: the label
    Allocation,
    Malformed,                  // text: the label
    Mismatch,                   // text: the label
    Corrupt,                    // text: the label
    CampaignLocked,
    RefinedCampaignUnverified,
    MissingMaster,              // name: the tensor's
    MissingMasters,             // expected, present
  };

  using Cause = std::variant<std::monostate, Qwen36SourceProofError, TensorWorkError, DravV2MasterError, NnError>;

  Kind kind = Kind::Allocation;
  Cause cause{};
  std::string_view text{};  // always a fixed text
  IoErrorKind io_kind = IoErrorKind::Other;
  std::string name{};
  std::uint64_t expected = 0;
  std::uint64_t present = 0;

  Qwen36TensorWorkError() = default;
  // A store failure, so the store's generic paths (validated writes, verified visits) can
  // hand theirs back in this type.
  explicit Qwen36TensorWorkError(TensorWorkError e) : kind(Kind::Store), cause(std::move(e)) {}

  static Qwen36TensorWorkError source_proof(Qwen36SourceProofError e) { return wrap(Kind::SourceProof, std::move(e)); }
  static Qwen36TensorWorkError store(TensorWorkError e) { return Qwen36TensorWorkError(std::move(e)); }
  static Qwen36TensorWorkError master(DravV2MasterError e) { return wrap(Kind::Master, std::move(e)); }
  static Qwen36TensorWorkError source_stream(NnError e) { return wrap(Kind::SourceStream, std::move(e)); }
  static Qwen36TensorWorkError io(std::string_view action, IoErrorKind kind);
  // A failed system call under `action`; the system error itself is dropped, its kind kept.
  static Qwen36TensorWorkError work_io(std::string_view action, const IoError& error) {
    return io(action, error.kind);
  }
  static Qwen36TensorWorkError invalid(std::string_view label) { return labelled(Kind::Invalid, label); }
  static Qwen36TensorWorkError overflow(std::string_view label) { return labelled(Kind::Overflow, label); }
  static Qwen36TensorWorkError allocation() { return of(Kind::Allocation); }
  // The one place a failed reservation becomes this error.
  static Qwen36TensorWorkError from_alloc(AllocFailure) { return allocation(); }
  static Qwen36TensorWorkError malformed(std::string_view label) { return labelled(Kind::Malformed, label); }
  static Qwen36TensorWorkError mismatch(std::string_view label) { return labelled(Kind::Mismatch, label); }
  static Qwen36TensorWorkError corrupt(std::string_view label) { return labelled(Kind::Corrupt, label); }
  static Qwen36TensorWorkError campaign_locked() { return of(Kind::CampaignLocked); }
  static Qwen36TensorWorkError refined_campaign_unverified() { return of(Kind::RefinedCampaignUnverified); }
  static Qwen36TensorWorkError missing_master(std::string tensor_name);
  static Qwen36TensorWorkError missing_masters(std::uint64_t expected, std::uint64_t present);

  // --- durable-file helpers of the workspace and the campaigns ---

  // Writes `bytes` at `path` exactly once and durably, never replacing anything. An existing
  // file must hold exactly these bytes (then only the parent is synced); one that differs is
  // Corrupt `label` and stays as it is, as does the directory. Otherwise a fully synced
  // temporary ".<label, blanks as hyphens>.tmp.<pid>.<ns>.<n>" beside the path is
  // hard-linked at it, the parent synced, the temporary removed and the parent synced again.
  static Result<void, Qwen36TensorWorkError> persist_exact(std::string_view path, std::span<const std::uint8_t> bytes,
                                                           std::string_view label);
  // The whole regular file at `path`, at most `limit` bytes (inclusive), read through one
  // descriptor whose file is, by device, inode and length, the one the path showed before
  // and after the open. A symbolic link, another kind of file or a longer file is Invalid
  // `label`; a read that ends short or runs long is Corrupt `label`.
  static Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> read_regular_bounded(std::string_view path,
                                                                                      std::uint64_t limit,
                                                                                      std::string_view label);
  // Fully syncs a directory; a failure is Io with `label` as its action.
  static Result<void, Qwen36TensorWorkError> sync_directory(std::string_view directory, std::string_view label);
  // The name prefix of persist_exact's temporaries for `label`: a dot, the label with every
  // blank as a hyphen, ".tmp".
  static std::string temporary_prefix(std::string_view label);
  // Whether `name` is one of persist_exact's temporaries for `label`: the prefix, then a dot
  // and the process id, wall-clock nanoseconds and counter in canonical decimal, separated
  // by single dots (a StagingPattern of temporary files).
  static bool is_temporary_of(std::string_view name, std::string_view label);

  std::string message() const;
  friend bool operator==(const Qwen36TensorWorkError&, const Qwen36TensorWorkError&) = default;

 private:
  static Qwen36TensorWorkError of(Kind kind) {
    Qwen36TensorWorkError e;
    e.kind = kind;
    return e;
  }
  static Qwen36TensorWorkError labelled(Kind kind, std::string_view label) {
    Qwen36TensorWorkError e = of(kind);
    e.text = label;
    return e;
  }
  template <class E>
  static Qwen36TensorWorkError wrap(Kind kind, E inner) {
    Qwen36TensorWorkError e = of(kind);
    e.cause = std::move(inner);
    return e;
  }
};

}  // namespace quarvel

// `{}` of the error (or of a reference to one) writes its message.
template <>
struct fmt::formatter<quarvel::Qwen36TensorWorkError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quarvel::Qwen36TensorWorkError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
