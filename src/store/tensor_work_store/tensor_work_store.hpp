// The content-addressed, crash-safe store of tensor work records.
//
// A store root holds `objects`, where each record lives at objects/<first byte as two hex
// digits>/<identity text>.twr, and `.tmp`, where writers build records. A record is written
// into a unique temporary, re-read and checked whole, fully synced and published by a hard
// link that never replaces anything, so a crash leaves either no record or a complete one
// under its identity. An identical record published by another writer is verified and
// accepted; a different file at the name is reported and left alone.
//
// The store keeps no state beyond the process-wide counter of temporary names. Each writer
// holds the lock of its own temporary while it works, so every write first removes the record
// temporaries no live writer holds. The whole-store sweeps (`scavenge_temporary`, the
// unreferenced-record scavenge) assume no other writer: callers run them under the exclusive
// lock that covers the store.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/tensor_work_store/record_reader.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "store/tensor_work_store/tensor_work_error.hpp"
#include "format/tensor_payload.hpp"
#include "platform/file_policy.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Owns the path of a temporary file and removes it when it goes, ignoring any failure
// (the path may already be gone: publication removes it), and holds the file's staging lock
// until then, so no sweep takes a temporary whose writer is alive.
using TemporaryRecordGuard = StagingFileGuard;

// A new, empty temporary file open for reading and writing, removed when `guard` goes:
// TemporaryFile (platform/file_policy.hpp).

// A complete record in a temporary file, with the receipt it was written for: what
// commit_staged publishes. Shaped like TensorRecordReader.
struct StagedRecord {
  TensorRecordReceipt receipt;
  std::uint64_t prefix_length = 0;
  File file;
};

// One record found by prepare_unreferenced_scavenge: its file, its prefix directory and the
// file's attributes as inspected then.
struct OrphanRecord {
  std::string path;
  std::string prefix_directory;
  FileIdentity identity;
};

// The payload writer of a record under construction: it holds the payload to the declared
// length, writes through the record's sink (content hash and count) and keeps the payload
// digest. After a failed write it refuses every later one; the store reads its state after
// the payload step, so a step that ignores a failure cannot publish a record.
class StorePayloadWriter final : public TensorPayloadWriter {
 public:
  StorePayloadWriter(RecordSink sink, std::uint64_t declared)
      : declaration_(declared), sink_(std::move(sink)), payload_hasher_(tensor_payload_hasher()) {
    if (declared >= kRecordStagedHashBytes) (void)payload_hasher_.stage(kRecordHashStageBytes);
  }

  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;

  std::uint64_t declared() const { return declaration_.declared(); }
  std::uint64_t written() const { return declaration_.written(); }
  bool exceeded() const { return declaration_.exceeded(); }
  // The kind of the first failed file write (or sink count overflow), if any.
  std::optional<IoErrorKind> failure() const { return failure_; }

  // The writer's state as the store reports it: PayloadExceeded first, then Io "write
  // record payload" with the stored kind.
  Result<void, TensorWorkError> check_state() const;

  RecordSink& sink() { return sink_; }
  Digest32 payload_digest() const { return payload_hasher_.finalize(); }

 private:
  PayloadDeclaration declaration_;
  RecordSink sink_;
  Blake3StagedHasher payload_hasher_;
  std::optional<IoErrorKind> failure_;
};

class TensorWorkStore;

// The checked record writer: a record built in a store's `.tmp` from a declaration. `begin` sweeps
// the record temporaries that dead writers left in `.tmp`, creates its own ("record.tmp"
// prefix) and writes the prefix; the caller streams the payload
// through `payload()`, reads `writer_state()` (which takes precedence over the payload
// source's own failure), and `finish` writes the footer and hands over the staged record for
// TensorWorkStore::commit_staged. The temporary is removed when the writer goes; the declaration is
// borrowed and must outlive the writer.
class TensorRecordWriter {
 public:
  static Result<TensorRecordWriter, TensorWorkError> begin(const TensorWorkStore& store, const TensorRecordSpec& spec);

  TensorPayloadWriter& payload() { return writer_; }
  Result<void, TensorWorkError> writer_state() const { return writer_.check_state(); }
  // Once, after the payload: the writer's state, the payload length against the declaration,
  // the footer ("write record footer") and the record length.
  Result<StagedRecord, TensorWorkError> finish();
  const TemporaryRecordGuard& guard() const { return guard_; }

 private:
  TensorRecordWriter(TemporaryRecordGuard guard, StorePayloadWriter writer, const TensorRecordSpec& spec,
                     std::uint64_t prefix_length)
      : guard_(std::move(guard)), writer_(std::move(writer)), spec_(&spec), prefix_length_(prefix_length) {}

  TemporaryRecordGuard guard_;
  StorePayloadWriter writer_;
  const TensorRecordSpec* spec_;
  std::uint64_t prefix_length_;
};

// A validator run over a record's payload before it is published: `try_push` gets every
// chunk of the re-read payload in order (at most 65536 bytes each; no other chunking may be
// relied on), `finish` runs once after the record passed the store's checks and gives the
// validator's output. Both return Results with the same error type.
template <class V>
concept TensorPayloadValidator = requires(V& v, std::span<const std::uint8_t> chunk) {
  typename decltype(v.try_push(chunk))::error_type;
  typename decltype(std::move(v).finish())::value_type;
  requires std::same_as<typename decltype(v.try_push(chunk))::error_type,
                        typename decltype(std::move(v).finish())::error_type>;
};

template <TensorPayloadValidator V>
using validator_error_t = typename decltype(std::declval<V&>().try_push(std::span<const std::uint8_t>()))::error_type;
template <TensorPayloadValidator V>
using validator_output_t = typename decltype(std::declval<V&&>().finish())::value_type;

// What a validated put returns: the receipt of the published record and the validator's output.
template <class Output>
struct ValidatedRecord {
  TensorRecordReceipt receipt;
  Output output;
};

class TensorWorkStore {
 public:
  // Makes `root` absolute and ensures it, `objects` and `.tmp` as durable directories.
  // Nothing is scanned, verified or swept.
  static Result<TensorWorkStore, TensorWorkError> open(std::string_view root);

  const std::string& root() const { return root_; }
  const std::string& objects() const { return objects_; }
  const std::string& temporary() const { return temporary_; }

  // objects/<xx>/<identity>.twr, xx the identity's first byte in lowercase hex.
  std::string record_path(const ContentId& id) const;

  // Writes, verifies and publishes one record. `step` (TensorPayloadWriter& ->
  // Result<void, E>) writes the payload; the validator re-checks the payload as the store
  // re-reads the finished temporary, and its `finish` runs only after the footer digest, the
  // length and the content identity were confirmed. Store failures come back converted into
  // E, the step's and the validator's as they are; a writer overrun or a failed write takes
  // precedence over the step's own result. Nothing but the record is left behind.
  template <TensorPayloadValidator V, class Step>
    requires std::constructible_from<validator_error_t<V>, TensorWorkError> &&
             std::convertible_to<std::invoke_result_t<Step&, TensorPayloadWriter&>, Result<void, validator_error_t<V>>>
  Result<ValidatedRecord<validator_output_t<V>>, validator_error_t<V>> put_validated_checked(
      const TensorRecordSpec& spec, V validator, Step&& step) const;

  // The record path of the staged receipt, with its prefix directory made durable and
  // `objects` synced (every time).
  Result<std::string, TensorWorkError> prepare_publish(const StagedRecord& staged) const;
  // Links `temporary_path` at `record_path` without replacing anything (an existing record
  // is verified against `receipt` instead, and left as it is when it fails), syncs the
  // record's directory, removes the temporary and syncs `.tmp`.
  Result<void, TensorWorkError> publish_prepared(std::string_view temporary_path, const TensorRecordReceipt& receipt,
                                                 std::string_view record_path) const;
  // Fully syncs the staged file ("sync temporary record").
  Result<void, TensorWorkError> sync_staged(const StagedRecord& staged) const;
  // sync_staged, prepare_publish, publish_prepared of the guard's path. The staged file is
  // not re-read: its writer answers for its content. Returns the receipt.
  Result<TensorRecordReceipt, TensorWorkError> commit_staged(const TemporaryRecordGuard& guard,
                                                             StagedRecord staged) const;

  // The record `receipt` names, verified whole against it.
  Result<TensorRecordReader, TensorWorkError> open_verified(const TensorRecordReceipt& receipt) const;
  // visit_verified_file at the record `receipt` names.
  template <class Visitor>
    requires std::constructible_from<chunk_visitor_error_t<Visitor>, TensorWorkError>
  Result<void, chunk_visitor_error_t<Visitor>> try_visit_verified(const TensorRecordReceipt& receipt,
                                                                  Visitor&& visitor) const {
    return visit_verified_file(record_path(receipt.content_id), receipt, std::forward<Visitor>(visitor));
  }

  // Removes every regular file in `.tmp`, whatever its name (only under the store's lock);
  // anything else there stops the sweep. Returns how many files were removed.
  Result<std::uint64_t, TensorWorkError> scavenge_temporary() const;
  // Every record under `objects` whose identity is not in `live`, in walk order; every name
  // on the way must be one the store writes. Removes nothing.
  Result<std::vector<OrphanRecord>, TensorWorkError> prepare_unreferenced_scavenge(
      std::span<const ContentId> live) const;
  // Re-checks every orphan first, then removes them in order, syncing each one's prefix
  // directory; the first failure stops it. Prefix directories stay.
  static Result<void, TensorWorkError> commit_unreferenced_scavenge(std::vector<OrphanRecord> orphans);

  // --- Durable-file helpers, shared by the workspace, campaigns and evidence writers ---
  // The policies live in platform/file_policy.hpp; these give their failures the store's
  // texts.

  // `path` made absolute against the working directory, without resolving links or
  // dropping "." components; a ".." component anywhere fails ("store root traversal").
  static Result<std::string, TensorWorkError> absolute_path(std::string_view path);
  // Makes sure `path` and every ancestor are directories (a symbolic link is not one),
  // creating the missing ones with mode 0777 and syncing each new one's parent. Ancestors
  // fail with the label "directory ancestor", the path itself with `label` (a fixed text).
  static Result<void, TensorWorkError> ensure_durable_directory(std::string_view path, std::string_view label);
  // A new, empty read-write file "<prefix>.<pid>.<wall-clock ns>.<counter>" in `directory`
  // (created new, mode 0666), its staging lock taken before anything is written and held by
  // the guard; up to 128 names are tried (a name a sweep took meanwhile counts as taken).
  static Result<TemporaryFile, TensorWorkError> create_temporary_file(std::string_view directory,
                                                                      std::string_view prefix);
  // Removes the temporaries of `prefix` in `directory` that no live writer holds (left by a
  // writer that died); best-effort, it never fails. Returns how many went.
  static std::uint64_t sweep_temporary_files(std::string_view directory, std::string_view prefix);
  // Fully syncs a directory; a failure is Io with `action`.
  static Result<void, TensorWorkError> sync_directory(std::string_view path, std::string_view action);

 private:
  TensorWorkStore(std::string root, std::string objects, std::string temporary)
      : root_(std::move(root)), objects_(std::move(objects)), temporary_(std::move(temporary)) {}

  std::string root_, objects_, temporary_;
};

// Whether every orphan is still the file that was found: a regular file of the same device,
// inode and size ("changed orphan record" otherwise).
Result<void, TensorWorkError> validate_orphan_records(std::span<const OrphanRecord> orphans);

namespace tensor_work_testing {
// The next temporary name takes counter value `next`.
void set_temp_counter(std::uint64_t next);
}  // namespace tensor_work_testing

template <TensorPayloadValidator V, class Step>
  requires std::constructible_from<validator_error_t<V>, TensorWorkError> &&
           std::convertible_to<std::invoke_result_t<Step&, TensorPayloadWriter&>, Result<void, validator_error_t<V>>>
Result<ValidatedRecord<validator_output_t<V>>, validator_error_t<V>> TensorWorkStore::put_validated_checked(
    const TensorRecordSpec& spec, V validator, Step&& step) const {
  using E = validator_error_t<V>;
  using Out = ValidatedRecord<validator_output_t<V>>;
  const auto store_failure = [](TensorWorkError e) { return Result<Out, E>(unexpected(E(std::move(e)))); };

  auto writer = TensorRecordWriter::begin(*this, spec);
  if (!writer) return store_failure(std::move(writer).error());
  Result<void, E> stepped = std::invoke(step, writer->payload());
  if (auto state = writer->writer_state(); !state) return store_failure(std::move(state).error());
  if (!stepped) return unexpected(std::move(stepped).error());
  auto staged = writer->finish();
  if (!staged) return store_failure(std::move(staged).error());

  auto push = [&validator](std::span<const std::uint8_t> chunk) { return validator.try_push(chunk); };
  auto checked = tensor_work_detail::with_visitor<E>(push, [&](tensor_work_detail::ChunkVisitor visit) {
        return tensor_work_detail::verify_open_record(staged->file, staged->receipt, visit);
      });
  if (!checked) return unexpected(std::move(checked).error());
  auto output = std::move(validator).finish();
  if (!output) return unexpected(std::move(output).error());
  auto receipt = commit_staged(writer->guard(), std::move(*staged));
  if (!receipt) return store_failure(std::move(receipt).error());
  return Out{std::move(*receipt), std::move(*output)};
}

}  // namespace quarvel
