/*
 * Builds records in `.tmp`, publishes them under their content identity and reclaims what is left
 * over. TensorRecordWriter::begin writes the prefix, StorePayloadWriter takes the payload, finish
 * adds the footer, and commit_staged syncs the file before linking it into `objects`. That order
 * keeps an incomplete file from getting a record name. Removing unreferenced records takes two
 * steps, a walk that lists them and a commit that deletes them after checking that each is still
 * the same file. Failures of the platform calls are turned into TensorWorkError with a fixed
 * action text.
 */
#include "store/tensor_work_store/tensor_work_store.hpp"

#include <algorithm>
#include <atomic>

#include "platform/alloc.hpp"
#include "platform/file_policy.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

// The one piece of state the store shares across threads: every creation attempt of a
// temporary takes the next value.
constinit std::atomic<std::uint64_t> TEMP_COUNTER{0};

// When this many names are all taken, create_temporary_file gives up with AlreadyExists.
constexpr unsigned kTemporaryAttempts = 128;
// begin sweeps and creates with this same prefix, which is how it finds the temporaries of earlier
// writers that died.
constexpr std::string_view kRecordTemporaryPrefix = "record.tmp";
constexpr std::string_view kRecordExtension = ".twr";

TensorWorkError work_io(std::string_view action, const IoError& error) {
  return TensorWorkError::work_io(action, error);
}

// The identity a record file name spells, when the name is exactly the one the store would
// write for it inside the prefix directory `prefix`.
std::optional<ContentId> record_name_identity(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kText = ContentId::kTextPrefix;
  if (!is_valid_utf8(name) || !name.ends_with(kRecordExtension)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kRecordExtension.size());
  // The identity's 32 bytes take 64 hex digits, so any other length is refused before the digits
  // are parsed.
  if (stem.size() != kText.size() + 64 || !stem.starts_with(kText)) return std::nullopt;
  const std::string_view digits = stem.substr(kText.size());
  Digest32 bytes;
  // The directory must repeat the first two digits: an identity starting "ab" is refused inside
  // "ac", where record_path would never look for it.
  if (!parse_hex_bytes(digits, bytes, HexLetters::Lower) || digits.substr(0, 2) != prefix) return std::nullopt;
  const ContentId id(bytes);
  if (id.to_string() + std::string(kRecordExtension) != name) return std::nullopt;
  return id;
}

// A failure to read the directory itself and a failure at one of its entries get different action
// texts.
Result<std::vector<std::string>, TensorWorkError> list_names(std::string_view dir, std::string_view action,
                                                             std::string_view entry_action) {
  auto names = list_directory(dir);
  if (!names) return unexpected(work_io(names.error().at_entry ? entry_action : action, names.error().error));
  return std::move(*names);
}

}  // namespace

Result<void, IoError> StorePayloadWriter::write_all(std::span<const std::uint8_t> bytes) {
  QV_TRY(declaration_.check_open());
  if (failure_) return unexpected(IoError::of_kind(IoErrorKind::Other, "tensor work payload writer is poisoned"));
  // `total` is the payload length this write would reach. It is only recorded by accept below,
  // once the bytes are in the file, so written() does not count a failed write.
  QV_ASSIGN_OR_RETURN(const std::uint64_t total, declaration_.admit(bytes.size()));
  // The sink writes, then hashes and counts: a failed write advances nothing.
  if (auto r = sink_.write_all(bytes); !r) {
    // Keeping the kind makes the failure permanent: later writes are refused, and check_state
    // still reports it if the caller dropped this error.
    failure_ = r.error().kind;
    return unexpected(r.error());
  }
  // This digest covers the payload alone, while the sink's hash also takes in the prefix and the
  // footer.
  payload_hasher_.update(bytes);
  declaration_.accept(total);
  return {};
}

Result<void, TensorWorkError> StorePayloadWriter::check_state() const {
  if (exceeded()) return unexpected(TensorWorkError::payload_exceeded(declared()));
  if (failure_) return unexpected(TensorWorkError::io("write record payload", *failure_));
  return {};
}

// Validation and the length computation come before any disk access, so a bad description leaves
// `.tmp` untouched. Once the temporary exists, its guard removes it on every early return.
Result<TensorRecordWriter, TensorWorkError> TensorRecordWriter::begin(const TensorWorkStore& store,
                                                                      const TensorRecordSpec& spec) {
  QV_TRY(validate_info(spec.info()));
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, record_length(spec.info()));
  (void)TensorWorkStore::sweep_temporary_files(store.temporary(), kRecordTemporaryPrefix);
  QV_ASSIGN_OR_RETURN(TemporaryFile temporary,
                      TensorWorkStore::create_temporary_file(store.temporary(), kRecordTemporaryPrefix));
  // The full record length, not just the payload's, decides whether the sink hashes in stages.
  RecordSink sink(std::move(temporary.file), length);
  QV_TRY(write_record_prefix(sink, spec, length));
  // Only the prefix has gone through the sink so far, so its count is the payload's offset. A
  // 1-byte name, rank 2 and no metadata give 136 + 1 + 16 = 153.
  const std::uint64_t prefix_length = sink.count();
  return TensorRecordWriter(std::move(temporary.guard), StorePayloadWriter(std::move(sink), spec.info().payload_length),
                            spec, prefix_length);
}

Result<StagedRecord, TensorWorkError> TensorRecordWriter::finish() {
  QV_TRY(writer_.check_state());
  // An overrun was already caught by check_state, so a difference here means the payload is too
  // short.
  if (writer_.written() != writer_.declared()) {
    return unexpected(TensorWorkError::payload_length_mismatch(writer_.declared(), writer_.written()));
  }
  const Digest32 digest = writer_.payload_digest();
  // The footer goes straight to the sink, past the payload writer: it counts toward the content
  // identity and the record length but not toward the payload digest or its declared length.
  if (auto r = writer_.sink().write_all(digest); !r) return unexpected(work_io("write record footer", r.error()));
  // This moves the sink, and the file with it, out of the writer, which is why finish can run only
  // once.
  RecordSink::Finished done = std::move(writer_.sink()).finish();
  const std::uint64_t length = spec_->record_length();
  // With a prefix of 153 bytes and a payload of 10, the count must be 153 + 10 + 32 = 195.
  if (done.count != length) return unexpected(TensorWorkError::record_length_mismatch(length, done.count));
  return StagedRecord{TensorRecordReceipt{spec_->info(), done.content_id, length, digest}, prefix_length_,
                      std::move(done.file)};
}

Result<std::string, TensorWorkError> TensorWorkStore::absolute_path(std::string_view path) {
  auto absolute = absolute_lexical_path(path);
  if (absolute) return std::move(*absolute);
  // The error is optional: an empty one means the path was refused for its form, a filled one that
  // a system call failed.
  if (!absolute.error()) return unexpected(TensorWorkError::invalid_work("store root traversal"));
  return unexpected(work_io("resolve tensor work root", *absolute.error()));
}

Result<void, TensorWorkError> TensorWorkStore::ensure_durable_directory(std::string_view path, std::string_view label) {
  using Step = DurableDirectoryFailure::Step;
  auto made = make_durable_directories(path);
  if (made) return {};
  const DurableDirectoryFailure& f = made.error();
  switch (f.step) {
    case Step::Empty:
    // `label` names only the requested path; a bad directory higher up gets the fixed ancestor
    // label, so the message does not blame the wrong one.
    case Step::NotADirectory: return unexpected(TensorWorkError::invalid_work(f.at_ancestor ? "directory ancestor" : label));
    case Step::NoParent: return unexpected(TensorWorkError::invalid_work("directory parent"));
    case Step::Inspect: return unexpected(work_io("inspect tensor work directory", f.error));
    case Step::Create: return unexpected(work_io("create tensor work directory", f.error));
    case Step::InspectCreated: return unexpected(work_io("inspect created tensor work directory", f.error));
    case Step::SyncParent: return unexpected(work_io("sync tensor work parent directory", f.error));
  }
  return unexpected(work_io("inspect tensor work directory", f.error));  // every step is named above
}

Result<TemporaryFile, TensorWorkError> TensorWorkStore::create_temporary_file(std::string_view directory,
                                                                              std::string_view prefix) {
  auto made = create_locked_temporary(directory, prefix, TEMP_COUNTER, kTemporaryAttempts);
  if (made) return std::move(*made);
  // An empty error means that every name tried was taken, not that a system call failed.
  if (!made.error()) return unexpected(TensorWorkError::io("create unique temporary record", IoErrorKind::AlreadyExists));
  return unexpected(work_io("create temporary record", *made.error()));
}

std::uint64_t TensorWorkStore::sweep_temporary_files(std::string_view directory, std::string_view prefix) {
  return sweep_staging(directory, StagingPattern{StagingPattern::Shape::TemporaryFile, prefix});
}

Result<void, TensorWorkError> TensorWorkStore::sync_directory(std::string_view path, std::string_view action) {
  // The qualification is needed: inside the class the plain name finds this two-argument member,
  // which hides the platform function.
  if (auto r = quarvel::sync_directory(path); !r) return unexpected(work_io(action, r.error()));
  return {};
}

Result<TensorWorkStore, TensorWorkError> TensorWorkStore::open(std::string_view root) {
  QV_ASSIGN_OR_RETURN(std::string absolute, absolute_path(root));
  QV_TRY(ensure_durable_directory(absolute, "store root"));
  std::string objects = join_path(absolute, "objects");
  QV_TRY(ensure_durable_directory(objects, "object directory"));
  std::string temporary = join_path(absolute, ".tmp");
  QV_TRY(ensure_durable_directory(temporary, "temporary directory"));
  return TensorWorkStore(std::move(absolute), std::move(objects), std::move(temporary));
}

std::string TensorWorkStore::record_path(const ContentId& id) const {
  // An identity whose first byte is 0xAB goes to objects/ab. record_name_identity and the orphan
  // walk check for this same layout, so all of them must change together.
  const std::string prefix = join_path(objects_, hex_lower(id.bytes().data(), 1));
  return join_path(prefix, id.to_string() + std::string(kRecordExtension));
}

Result<std::string, TensorWorkError> TensorWorkStore::prepare_publish(const StagedRecord& staged) const {
  std::string path = record_path(staged.receipt.content_id);
  const auto prefix = parent_of(path, std::string_view());
  if (!prefix || prefix->empty()) return unexpected(TensorWorkError::invalid_work("record parent"));
  QV_TRY(ensure_durable_directory(*prefix, "record prefix directory"));
  // ensure_durable_directory syncs the parents of directories it creates. A prefix directory that
  // already exists may be another writer's, not yet synced, so `objects` is synced here in either
  // case.
  QV_TRY(sync_directory(objects_, "sync object directory"));
  return path;
}

// The order matters: the record's new name is made durable before the temporary name is removed,
// so a crash in between leaves at least one name for the data.
Result<void, TensorWorkError> TensorWorkStore::publish_prepared(std::string_view temporary_path,
                                                                const TensorRecordReceipt& receipt,
                                                                std::string_view record_path) const {
  const auto parent = parent_of(record_path, std::string_view());
  if (!parent || parent->empty()) return unexpected(TensorWorkError::invalid_work("record parent"));
  // A hard link fails when the target exists, which makes publishing atomic and keeps an existing
  // record from being overwritten.
  if (auto linked = hard_link(temporary_path, record_path); !linked) {
    if (linked.error().kind != IoErrorKind::AlreadyExists) {
      return unexpected(work_io("publish tensor record", linked.error()));
    }
    // Someone published this identity first: accept it only if it is this very record.
    QV_TRY(open_and_verify(record_path, receipt));
  }
  // This also runs when another writer linked the record first, since that writer may not have
  // synced the directory yet.
  QV_TRY(sync_directory(*parent, "sync record directory"));
  // From here on a failure is reported although the record already stands at its path. A later put
  // of the same record then meets AlreadyExists and verifies it.
  if (auto removed = remove_file(temporary_path); !removed) {
    return unexpected(work_io("remove temporary record", removed.error()));
  }
  return sync_directory(temporary_, "sync temporary directory");
}

Result<void, TensorWorkError> TensorWorkStore::sync_staged(const StagedRecord& staged) const {
  if (auto r = full_sync(staged.file); !r) return unexpected(work_io("sync temporary record", r.error()));
  return {};
}

Result<TensorRecordReceipt, TensorWorkError> TensorWorkStore::commit_staged(const TemporaryRecordGuard& guard,
                                                                            StagedRecord staged) const {
  // The content must be durable before the link exists; otherwise a crash could leave a record
  // name on a file whose bytes never reached the disk.
  QV_TRY(sync_staged(staged));
  QV_ASSIGN_OR_RETURN(const std::string path, prepare_publish(staged));
  QV_TRY(publish_prepared(guard.path(), staged.receipt, path));
  // `staged.receipt` is a member, not a whole local object, so without the move its name, shape
  // and metadata would be copied.
  return std::move(staged.receipt);
}

Result<TensorRecordReader, TensorWorkError> TensorWorkStore::open_verified(const TensorRecordReceipt& receipt) const {
  return open_and_verify(record_path(receipt.content_id), receipt);
}

// Unlike sweep_temporary_files, this looks at neither staging locks nor name prefixes, so it would
// also take the temporary of a writer still at work.
Result<std::uint64_t, TensorWorkError> TensorWorkStore::scavenge_temporary() const {
  QV_ASSIGN_OR_RETURN(const auto names,
                      list_names(temporary_, "read temporary record directory", "read temporary record entry"));
  std::uint64_t removed = 0;
  for (const std::string& name : names) {
    const std::string path = join_path(temporary_, name);
    // The entry itself is inspected, not what it points to, so a symbolic link counts as not
    // regular and stops the sweep.
    auto seen = lstat_identity(path);
    if (!seen) return unexpected(work_io("inspect temporary record", seen.error()));
    if (!seen->is_regular()) return unexpected(TensorWorkError::invalid_work("temporary record"));
    if (auto r = remove_file(path); !r) return unexpected(work_io("remove stale temporary record", r.error()));
    ++removed;
  }
  if (removed > 0) QV_TRY(sync_directory(temporary_, "sync scavenged temporary directory"));
  return removed;
}

// An unexpected entry fails the whole walk instead of being skipped, so the caller gets a complete
// list or none. An empty `live` makes every record an orphan.
Result<std::vector<OrphanRecord>, TensorWorkError> TensorWorkStore::prepare_unreferenced_scavenge(
    std::span<const ContentId> live) const {
  std::vector<OrphanRecord> orphans;
  QV_ASSIGN_OR_RETURN(const auto prefixes,
                      list_names(objects_, "read record object directory", "read record prefix entry"));
  for (const std::string& prefix : prefixes) {
    const std::string prefix_path = join_path(objects_, prefix);
    auto seen = lstat_identity(prefix_path);
    if (!seen) return unexpected(work_io("inspect record prefix", seen.error()));
    if (!seen->is_directory()) return unexpected(TensorWorkError::invalid_work("record prefix directory"));
    // record_path spells one byte in lowercase, so "ab" passes while "AB" and "abc" stop the walk.
    if (prefix.size() != 2 || !is_hex_text(prefix, HexLetters::Lower)) {
      return unexpected(TensorWorkError::invalid_work("record prefix name"));
    }
    QV_ASSIGN_OR_RETURN(const auto names, list_names(prefix_path, "read record prefix directory", "read record entry"));
    for (const std::string& name : names) {
      std::string path = join_path(prefix_path, name);
      auto entry = lstat_identity(path);
      if (!entry) return unexpected(work_io("inspect record entry", entry.error()));
      if (!entry->is_regular()) return unexpected(TensorWorkError::invalid_work("record object"));
      const auto id = record_name_identity(name, prefix);
      if (!id) return unexpected(TensorWorkError::invalid_work("record object name"));
      // The search is linear, so the walk costs the number of records times the size of `live`;
      // duplicates in `live` do no harm.
      if (std::ranges::find(live, *id) != live.end()) continue;
      // `path` is done with and can be moved, but `prefix_path` is copied because the next names
      // in this directory still need it.
      QV_TRY_MAP(try_allocate([&] { orphans.push_back({std::move(path), prefix_path, *entry}); }),
                 TensorWorkError::from_alloc);
    }
  }
  // The walk can take a while, so the files found early are inspected again before the list is
  // handed out.
  QV_TRY(validate_orphan_records(orphans));
  return orphans;
}

Result<void, TensorWorkError> validate_orphan_records(std::span<const OrphanRecord> orphans) {
  for (const OrphanRecord& orphan : orphans) {
    auto now = lstat_identity(orphan.path);
    if (!now) return unexpected(work_io("reinspect orphan record", now.error()));
    // Device and inode tell a replaced file from the one found, and the size catches one that grew
    // or shrank in place. A file that is gone fails earlier, at the inspection.
    if (!now->is_regular() || !now->same_node(orphan.identity) ||
        now->size != orphan.identity.size) {
      return unexpected(TensorWorkError::invalid_work("changed orphan record"));
    }
  }
  return {};
}

Result<void, TensorWorkError> TensorWorkStore::commit_unreferenced_scavenge(std::vector<OrphanRecord> orphans) {
  // All orphans are checked before the first removal, so one changed file means nothing is
  // deleted. A list that was already committed fails here too, as its files no longer exist.
  QV_TRY(validate_orphan_records(orphans));
  for (const OrphanRecord& orphan : orphans) {
    if (auto r = remove_file(orphan.path); !r) return unexpected(work_io("remove orphan record", r.error()));
    // Syncing after each removal makes the ones already done durable even if a later orphan fails.
    QV_TRY(sync_directory(orphan.prefix_directory, "sync reclaimed record prefix"));
  }
  return {};
}

namespace tensor_work_testing {
// The counter is process-wide, so this affects the temporary names of every store in the process.
void set_temp_counter(std::uint64_t next) { TEMP_COUNTER.store(next); }
}  // namespace tensor_work_testing

}  // namespace quarvel
