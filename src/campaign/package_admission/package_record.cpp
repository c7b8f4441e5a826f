/*
 * Turns a staged package into a durable store record and later ties admitted records back to their
 * selection. Publication takes the package id and ledgers from an opened reader, builds the
 * record's descriptor and spec from them, then streams the staged file into a record writer while
 * hashing it, and commits only when length and hash agree. The two resulting profile receipts are
 * joined into an admission receipt whose id is the hash of its canonical bytes. Pinning remembers
 * the file status of both records, so that a later validation can notice a change at either path.
 */
#include "campaign/package_admission/package_record.hpp"

#include <algorithm>
#include <vector>

#include "store/tensor_work_store/record_reader.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36PackageAdmissionError;
using W = Qwen36TensorWorkError;

constexpr std::uint8_t kMagic[8] = {'Q', 'D', 'Q', '3', '6', 'P', 'R', 0};
// Follows the magic as two little-endian bytes, so 1 is written as 01 00.
constexpr std::uint16_t kVersion = 1;

// Hashed on the first call and kept for the life of the program; the language runs this
// initialisation once even when several threads arrive together.
const ContentId& package_kind_id() {
  static const ContentId id = ContentId::of_bytes(std::span(
      reinterpret_cast<const std::uint8_t*>(contexts::kQwen36PackageRecordKind.data()),
      contexts::kQwen36PackageRecordKind.size()));
  return id;
}

// Whatever is not CompactV1 becomes 2, here as in the record name below. A further profile would
// need its own case in both, or it would share NearLosslessV1's byte and name.
std::uint8_t profile_byte(DravV2Profile profile) { return profile == DravV2Profile::CompactV1 ? 1 : 2; }

// Every resident and count total the ceilings and the selection's plane totals speak of.
bool within_selection(const Qwen36PackageProfileReceipt& profile, const Qwen36ProfileBudget& budget,
                      const Qwen36SelectedProfileReceipt& selected) {
  // Bytes have inclusive ceilings, planes an exact total. With a ceiling of 500 resident bytes and
  // 40 selected planes, 500 bytes and 40 planes pass, 500 and 39 do not.
  return profile.package_ledger.total_bytes <= budget.ceiling.serialized &&
         profile.runtime_ledger.resident_bytes <= budget.ceiling.resident &&
         profile.runtime_ledger.planes == selected.selected_planes;
}

}  // namespace

std::string_view package_record_name(DravV2Profile profile) {
  return profile == DravV2Profile::CompactV1 ? "drav-v2-compact.package" : "drav-v2-near-lossless.package";
}

std::array<std::uint8_t, kQwen36PackageDescriptorBytes> package_record_descriptor(
    const Qwen36SelectedAllocationReceipt& selection, DravV2Profile profile, const PackageId& package_id,
    const DravV2PackageLedger& package_ledger, const Qwen36PackageRuntimeLedger& runtime_ledger) {
  std::vector<std::uint8_t> out;
  out.reserve(kQwen36PackageDescriptorBytes);
  // The order of these appends is the record format. Magic (8 bytes), version (2), profile (1) and
  // codec tag (1) put the first digest at offset 12.
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  append_le<std::uint16_t>(out, kVersion);
  out.push_back(profile_byte(profile));
  out.push_back(selection.spec.codec().tag());
  for (const Digest32* d : {&selection.selection_id.bytes(), &selection.completion_id,
                            &selection.spec.spec_id().bytes(), &package_id.bytes()}) {
    out.insert(out.end(), d->begin(), d->end());
  }
  encode_package_ledger(out, package_ledger);
  encode_runtime_ledger(out, runtime_ledger);
  // The fields appended above must add up to exactly kQwen36PackageDescriptorBytes, because the
  // copy goes by the length of `out` and not of the array. A field added or widened needs the
  // constant changed with it.
  std::array<std::uint8_t, kQwen36PackageDescriptorBytes> bytes{};
  std::copy(out.begin(), out.end(), bytes.begin());
  return bytes;
}

Result<TensorRecordSpec, E> package_record_spec(const Qwen36SelectedAllocationReceipt& selection,
                                                DravV2Profile profile, const PackageId& package_id,
                                                const DravV2PackageLedger& package_ledger,
                                                const Qwen36PackageRuntimeLedger& runtime_ledger) {
  const auto descriptor = package_record_descriptor(selection, profile, package_id, package_ledger, runtime_ledger);
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint64_t> shape;
  std::string name;
  // The copies that may allocate are gathered here so that running out of memory comes back as the
  // allocation error and not as an exception.
  auto built = try_allocate([&] {
    metadata.assign(descriptor.begin(), descriptor.end());
    // The record is described as a one-dimensional tensor of bytes: a package of 4096 bytes has
    // shape {4096} and, in the call below, a payload length of 4096.
    shape.assign(1, package_ledger.total_bytes);
    name.assign(package_record_name(profile));
  });
  if (!built) return unexpected(E(W::allocation()));
  auto spec = TensorRecordSpec::create(package_kind_id().bytes(), selection.source_model_id, package_id.bytes(),
                                       std::move(name), std::move(shape), std::move(metadata),
                                       package_ledger.total_bytes);
  if (!spec) return unexpected(E::store(std::move(spec).error()));
  return std::move(*spec);
}

Result<Qwen36PackageProfileReceipt, E> publish_staged_profile(const TensorWorkStore& store,
                                                              const Qwen36SelectedAllocationReceipt& selection,
                                                              DravV2Profile profile, StagedPackage& staged,
                                                              const DravV2PackageReader& reader) {
  auto runtime = reader.indexed_runtime_ledger();
  if (!runtime) return unexpected(E::read(profile, std::move(runtime).error()));
  const PackageId expected = reader.package_id();
  // Done before the record writer begins, so a staged package refused here leaves no temporary
  // record behind.
  QV_TRY(staged.bind(expected));
  QV_ASSIGN_OR_RETURN(const TensorRecordSpec spec,
                      package_record_spec(selection, profile, expected, reader.package_ledger(), *runtime));

  // The temporary record goes with the writer, on every path.
  auto writer = TensorRecordWriter::begin(store, spec);
  if (!writer) return unexpected(E::store(std::move(writer).error()));

  const File& file = staged.file();
  const std::uint64_t length = staged.byte_count();
  const auto source = [profile](const IoError& e) { return unexpected(E::source(profile, e)); };
  // Asks the open file and not its path, so the length belongs to the very file being copied even
  // if the name has been moved meanwhile.
  const auto staged_length = [&]() -> Result<std::uint64_t, E> {
    auto status = fstat_identity(file);
    if (!status) return source(status.error());
    return status->size;
  };
  QV_ASSIGN_OR_RETURN(const std::uint64_t before, staged_length());
  if (before != length) return unexpected(E::mismatch("selected package staged length"));
  // Reads go on from wherever earlier use left the file offset, so the copy has to rewind first.
  if (auto at = seek_to(file, 0); !at) return source(at.error());

  // The copy is the record's only check: what reaches the payload writer is hashed into the
  // package id here, so bytes that moved after the strict reopen cannot be published.
  auto copy = [&]() -> Result<void, E> {
    std::vector<std::uint8_t> buffer;
    if (!try_zeroed_into(buffer, kRecordChunkBytes)) return unexpected(E(W::allocation()));
    PackageHasher hasher;
    // With a chunk of 4 bytes, a length of 10 is copied as pieces of 4, 4 and 2. The minimum is
    // taken in 64 bits before narrowing, so a large remainder is not cut off where size_t is
    // smaller. A length of zero skips the loop, and the hash is then that of no bytes.
    for (std::uint64_t remaining = length; remaining > 0;) {
      const auto piece =
          std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kRecordChunkBytes)));
      auto got = read_up_to(file, piece);
      if (!got) return source(got.error());
      // Pieces never reach past the expected length, so a short read means the file ended early,
      // for instance because it shrank after the first length check.
      if (*got != piece.size()) return unexpected(E::source(profile, IoErrorKind::UnexpectedEof));
      hasher.update(piece);
      if (auto written = writer->payload().write_all(piece); !written) return source(written.error());
      remaining -= piece.size();
    }
    // The loop stops at `length`, so bytes appended during the copy would never reach the hash;
    // asking for the length again is what catches them.
    QV_ASSIGN_OR_RETURN(const std::uint64_t after, staged_length());
    if (after != length || hasher.finalize() != expected) {
      return unexpected(E::mismatch("selected package changed before CAS publication"));
    }
    return {};
  };
  // The result is held back and not returned at once, so that the writer's state can be asked
  // first. A failed payload write is wrapped as a source error inside the copy; where the writer
  // reports it too, the store error wins.
  auto copied = copy();
  if (auto state = writer->writer_state(); !state) return unexpected(E::store(std::move(state).error()));
  if (!copied) return unexpected(std::move(copied).error());
  // Reached only after length and hash matched. The writer has to live on until the commit, which
  // takes its guard along with the finished record.
  auto record = writer->finish();
  if (!record) return unexpected(E::store(std::move(record).error()));
  auto committed = store.commit_staged(writer->guard(), std::move(*record));
  if (!committed) return unexpected(E::store(std::move(committed).error()));
  // Carries the same id and ledgers that went into the record's descriptor, so receipt and record
  // describe the package alike.
  return Qwen36PackageProfileReceipt{std::move(*committed), expected, reader.package_ledger(), *runtime};
}

Result<void, E> validate_admission_binding(const Qwen36PackageAdmissionReceipt& receipt,
                                           const Qwen36SelectedAllocationReceipt& selection) {
  // Compares the digests the receipt copied from the selection. The admission id and the content
  // ids of the two records take no part, so a match here says nothing about the stored bytes.
  const bool digests = receipt.selection_id == selection.selection_id.bytes() &&
                       receipt.completion_id == selection.completion_id &&
                       receipt.spec_id == selection.spec.spec_id().bytes() && receipt.pair_id == selection.pair_id &&
                       receipt.compact_map_id == selection.compact.map_id &&
                       receipt.compact_loss_digest == selection.compact.loss_digest &&
                       receipt.near_lossless_map_id == selection.near_lossless.map_id &&
                       receipt.near_lossless_loss_digest == selection.near_lossless.loss_digest;
  // Digests, ceilings and plane totals share one error subject, so the message does not tell which
  // of them differed.
  if (!digests || !within_selection(receipt.compact, selection.spec.compact(), selection.compact) ||
      !within_selection(receipt.near_lossless, selection.spec.near_lossless(), selection.near_lossless)) {
    return unexpected(E::mismatch("package admission selection binding"));
  }
  return {};
}

Result<PinnedPackageRecord, E> PinnedPackageRecord::pin(std::string_view path, std::uint64_t record_length) {
  // lstat does not follow a symbolic link, so a link at the record's path fails the regular-file
  // test even if its target has the right size. The size compared is that of the whole record, not
  // of the package inside it.
  auto status = lstat_identity(path);
  if (!status) return unexpected(E(W::work_io("pin admitted package record", status.error())));
  if (!status->is_regular() || status->size != record_length) {
    return unexpected(E(W::invalid("admitted package record")));
  }
  return PinnedPackageRecord(std::string(path), *status, record_length);
}

Result<void, E> PinnedPackageRecord::validate() const {
  auto now = lstat_identity(path_);
  // A record that has been removed fails here with the I/O error; the "changed" error is for a
  // path that can still be inspected but shows another status.
  if (!now) return unexpected(E(W::work_io("reinspect admitted package record", now.error())));
  // Every field, the status-change time included: a copy put in the record's place, or the
  // same file renamed away and back, shows a new inode or a new change time.
  if (!now->is_regular() || *now != status_) return unexpected(E(W::invalid("changed admitted package record")));
  return {};
}

Result<std::pair<PinnedPackageRecord, PinnedPackageRecord>, E> pin_package_records(
    const TensorWorkStore& store, const Qwen36PackageAdmissionReceipt& receipt) {
  // CompactV1 comes first in the returned pair. If the second pin fails, the first is dropped and
  // its error is the one returned.
  QV_ASSIGN_OR_RETURN(PinnedPackageRecord compact,
                      PinnedPackageRecord::pin(store.record_path(receipt.compact.record.content_id),
                                               receipt.compact.record.record_length));
  QV_ASSIGN_OR_RETURN(PinnedPackageRecord near_lossless,
                      PinnedPackageRecord::pin(store.record_path(receipt.near_lossless.record.content_id),
                                               receipt.near_lossless.record.record_length));
  return std::pair{std::move(compact), std::move(near_lossless)};
}

Result<Qwen36PackageAdmissionReceipt, Qwen36TensorWorkError> Qwen36PackageAdmissionReceipt::from_selection(
    const Qwen36SelectedAllocationReceipt& selection, Qwen36PackageProfileReceipt compact,
    Qwen36PackageProfileReceipt near_lossless) {
  // The initialisers are positional and must follow the order of the struct's fields. The
  // admission id starts out as a default value because it can only be computed from the finished
  // receipt.
  Qwen36PackageAdmissionReceipt receipt{std::move(compact), std::move(near_lossless), ContentId(),
                                        selection.selection_id.bytes(), selection.completion_id,
                                        selection.spec.spec_id().bytes(), selection.pair_id,
                                        selection.compact.map_id, selection.compact.loss_digest,
                                        selection.near_lossless.map_id, selection.near_lossless.loss_digest};
  // Must run while the admission id still has its default value and after the other fields are
  // set: the id is the hash of these bytes, so changing a field later would leave it out of date.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, receipt.canonical_bytes());
  receipt.admission_id = ContentId::of_bytes(bytes);
  return receipt;
}

}  // namespace quarvel
