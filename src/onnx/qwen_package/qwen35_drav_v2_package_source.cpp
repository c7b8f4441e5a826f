/*
 * Loads a model's weights from two open files, a package of packed matrices and a companion
 * safetensors file, and refuses them unless they match an admission listing names, shapes, byte
 * totals and ceilings. from_files checks the admission itself, then both file lengths, then loads
 * the matrices, and last widens the companion's BF16 tensors to floats. Each stage settles its
 * byte total before it loads or widens tensors. The last stage needs the matrices of the one
 * before, to refuse a name found in both. Once built, the source hands out weights by name through
 * matrix and vector.
 */
#include "onnx/qwen_package/qwen35_drav_v2_package_source.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "format/drav_v2_reader.hpp"
#include "format/identity.hpp"
#include "format/safetensors.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/file_policy.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Entries are matched to Msg by position, and each {} is filled by the arguments in the order the
// caller passes them. Changing a text's placeholders means changing its call sites too.
constexpr std::string_view kMessages[] = {
    "Qwen package source admission ledgers must be nonzero",
    "Qwen serialized source bytes exceed caller policy ceilings",
    "Qwen matrix admission contains an invalid duplicate",
    "Qwen preserved admission contains an invalid duplicate",
    "inspect {}: {}",
    "{} handle must be a regular file",
    "{} size {} differs from admitted {}",
    "open DRAV V2 package: {}",
    "DRAV V2 package identity differs from admission",
    "{} tensor names differ from exact admission",
    "missing packed matrix `{}`",
    "packed matrix `{}` shape or transform differs from admission",
    "aggregate DRAV resident bytes overflow",
    "aggregate DRAV resident bytes {} differ from admitted {} or exceed policy {}",
    "read DRAV V2 matrix `{}`: {}",
    "DRAV V2 package changed while reading: {}",
    "seek preserved safetensors: {}",
    "could not allocate {} snapshot bytes",
    "read preserved safetensors snapshot: {}",
    "preserved safetensors changed size while reading: {}/{}",
    "preserved safetensors identity differs from admission",
    "open preserved safetensors: {}",
    "aggregate preserved fp32 bytes overflow",
    "aggregate preserved fp32 bytes {} differ from admitted {} or exceed policy {}",
    "tensor `{}` occurs in both packed and preserved sources",
    "preserved tensor `{}` dtype or shape differs from admission",
    "read preserved tensor `{}`: {}",
    "missing preserved tensor `{}`",
};

// The numeric value is the index into kMessages: MissingMatrix is 10 and selects the eleventh
// text. A new enumerator needs its text at the same position.
enum class Msg : std::uint8_t {
  ZeroLedger,
  SerializedCeiling,
  BadMatrixSpec,
  BadPreservedSpec,
  Inspect,
  NotRegular,
  SizeDiffers,
  OpenPackage,
  PackageIdentity,
  NamesDiffer,
  MissingMatrix,
  MatrixLayout,
  ResidentOverflow,
  ResidentLedger,
  ReadMatrix,
  PackageChanged,
  SeekPreserved,
  SnapshotAllocation,
  ReadSnapshot,
  SnapshotSize,
  PreservedIdentity,
  OpenPreserved,
  WidenedOverflow,
  WidenedLedger,
  BothSources,
  PreservedLayout,
  ReadPreserved,
  MissingVector,
};
// Ties the enum to the table at build time.
static_assert(message_table_covers<Msg>(kMessages));

// A rejected structure, name set or ledger.
template <class... Args>
OnnxModelError invalid(Msg m, const Args&... args) {
  return OnnxModelError::invalid_model(message_text(kMessages, m, args...));
}

// A file whose length or identity is not the admitted one.
template <class... Args>
OnnxModelError identity(Msg m, const Args&... args) {
  return OnnxModelError::external_data_mismatch(message_text(kMessages, m, args...));
}

constexpr std::string_view kPackageLabel = "DRAV V2 package";
constexpr std::string_view kPreservedLabel = "preserved safetensors";

// The preserved widening never calls back with a failure of its own.
struct NoChunkError {};

// Every spec valid by `valid` and no name twice.
template <class Spec, class Valid>
bool specs_valid_and_distinct(std::span<const Spec> specs, Valid valid) {
  // Views into the specs, which outlive this call, so no name is copied.
  std::vector<std::string_view> names;
  names.reserve(specs.size());
  for (const Spec& spec : specs) {
    if (spec.name.empty() || !valid(spec)) return false;
    names.push_back(spec.name);
  }
  // Sorting brings equal names together, which adjacent_find relies on: b, a, b becomes a, b, b
  // and is refused. An empty list would pass, but from_files has refused that earlier.
  std::ranges::sort(names);
  return std::ranges::adjacent_find(names) == names.end();
}

// Compares the names as sets, so order and repeats do not count: found b, a, b matches specs a, b.
// The error carries the label only, not the names that differ.
template <class Spec>
Result<void, OnnxModelError> exact_names(std::string_view label, std::span<const std::string_view> found,
                                         std::span<const Spec> specs) {
  std::vector<std::string_view> have(found.begin(), found.end());
  std::vector<std::string_view> want;
  want.reserve(specs.size());
  for (const Spec& spec : specs) want.push_back(spec.name);
  // Both lists get the same treatment in place. The sort has to come first, since unique drops
  // only neighbouring repeats.
  for (auto* names : {&have, &want}) {
    std::ranges::sort(*names);
    const auto repeats = std::ranges::unique(*names);
    // unique leaves the surplus elements at the tail and returns that range; without the erase
    // they would still take part in the comparison.
    names->erase(repeats.begin(), repeats.end());
  }
  if (have != want) return unexpected(invalid(Msg::NamesDiffer, label));
  return {};
}

// The matrices, staged from the strict reader of the package file (steps 6 to 12).
Result<std::map<std::string, HostDravV2Linear, std::less<>>, OnnxModelError> stage_matrices(
    DravV2PackageReader& reader, std::string_view expected_package_id, const Qwen35PackageSourceAdmission& admission,
    std::vector<std::string>& names) {
  // Printed forms compare as bytes: an upper-case spelling of the same digest never matches.
  if (reader.package_id().to_string() != expected_package_id) return unexpected(identity(Msg::PackageIdentity));

  // These views point at names held by the reader and are used only while it is alive.
  std::vector<std::string_view> found;
  found.reserve(reader.tensors().size());
  for (const IndexedTensor& t : reader.tensors()) found.push_back(t.name);
  QV_TRY(Qwen35DravV2PackageSource::require_exact_names(kPackageLabel, found,
                                                        std::span<const Qwen35PackageMatrixSpec>(admission.matrices)));

  // The resident total is settled before a single plane is loaded.
  std::uint64_t resident = 0;
  // Spec names are distinct by now, so a tensor is counted once. Two matrices of 100 and 150
  // resident bytes need an admitted total of exactly 250.
  for (const Qwen35PackageMatrixSpec& spec : admission.matrices) {
    const IndexedTensor* tensor = reader.find_tensor(spec.name);
    // The name sets already agree, but the pointer is dereferenced next, so a failed lookup still
    // has to end here.
    if (tensor == nullptr) return unexpected(invalid(Msg::MissingMatrix, spec.name));
    // Order matters: a spec of 3 rows and 5 columns does not match dims of {5, 3}.
    const bool layout = tensor->dims == std::vector<std::uint64_t>{spec.rows, spec.columns} &&
                        tensor->transform == DravV2Transform::none();
    if (!layout) return unexpected(invalid(Msg::MatrixLayout, spec.name));
    if (!checked_add_into(resident, tensor->ledger.resident_bytes)) return unexpected(invalid(Msg::ResidentOverflow));
  }
  // The second test decides only when the admission contradicts itself: with 300 admitted and a
  // ceiling of 200, a total of 300 passes the first and fails the second. from_files does not
  // compare these two figures, so this is where it shows.
  if (resident != admission.drav_resident_bytes || resident > admission.max_drav_resident_bytes) {
    return unexpected(
        invalid(Msg::ResidentLedger, resident, admission.drav_resident_bytes, admission.max_drav_resident_bytes));
  }

  std::map<std::string, HostDravV2Linear, std::less<>> matrices;
  // Reads through the reader, which must stay alive until the loop below is done.
  DravV2ReaderTensorSource source(reader);
  for (const Qwen35PackageMatrixSpec& spec : admission.matrices) {
    auto linear = HostDravV2Linear::from_reader(source, spec.name);
    if (!linear) return unexpected(invalid(Msg::ReadMatrix, spec.name, linear.error().message()));
    matrices.emplace(spec.name, std::move(*linear));
  }
  // Has to follow the last matrix read; done earlier, it would miss a change made while the
  // remaining matrices were loading.
  if (auto same = reader.verify_unchanged(); !same) {
    return unexpected(identity(Msg::PackageChanged, same.error().message()));
  }
  // Names are copied as strings because the reader is gone once from_files leaves its block.
  for (const IndexedTensor& t : reader.tensors()) names.push_back(t.name);
  return matrices;
}

// The preserved tensors, widened from the companion's snapshot (steps 13 to 18).
Result<std::map<std::string, std::vector<float>, std::less<>>, OnnxModelError> widen_preserved(
    File preserved, std::string_view expected_preserved_id, const Qwen35PackageSourceAdmission& admission,
    const std::map<std::string, HostDravV2Linear, std::less<>>& matrices, std::vector<std::string>& names) {
  // The whole companion is taken into memory, and the identity check, the parsing and the widening
  // all work from that one copy. A later change to the file cannot make them disagree.
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> snapshot,
                      Qwen35DravV2PackageSource::read_exact_snapshot(std::move(preserved), admission.preserved_bytes));
  if (PackageId::from_package_bytes(snapshot).to_string() != expected_preserved_id) {
    return unexpected(identity(Msg::PreservedIdentity));
  }
  // The snapshot moves into the reader and must not be used after this line.
  auto reader = SafeTensorsReader::from_image(std::move(snapshot));
  if (!reader) return unexpected(invalid(Msg::OpenPreserved, reader.error().message()));

  std::vector<std::string_view> found;
  found.reserve(reader->tensors().size());
  for (const auto& entry : reader->tensors()) found.push_back(entry.first);
  QV_TRY(Qwen35DravV2PackageSource::require_exact_names(
      kPreservedLabel, found, std::span<const Qwen35PackagePreservedSpec>(admission.preserved)));

  // The widened total is settled before a single tensor is widened.
  std::uint64_t widened = 0;
  // The total is worked out from the admitted shapes, not from the file; the layout check further
  // down then holds the file to those same shapes.
  for (const Qwen35PackagePreservedSpec& spec : admission.preserved) {
    // Starts at 4, the size of one f32, and is multiplied by each dimension: a shape of {2, 3}
    // gives 4 × 2 × 3 = 24 bytes.
    std::uint64_t bytes = 4;
    for (const std::uint64_t d : spec.shape) {
      if (!checked_mul_into(bytes, d)) return unexpected(invalid(Msg::WidenedOverflow));
    }
    if (!checked_add_into(widened, bytes)) return unexpected(invalid(Msg::WidenedOverflow));
  }
  // Equality and ceiling work as for the resident total: the ceiling matters only when the
  // admitted figure itself lies above it.
  if (widened != admission.preserved_fp32_bytes || widened > admission.max_preserved_fp32_bytes) {
    return unexpected(
        invalid(Msg::WidenedLedger, widened, admission.preserved_fp32_bytes, admission.max_preserved_fp32_bytes));
  }

  std::map<std::string, std::vector<float>, std::less<>> vectors;
  for (const Qwen35PackagePreservedSpec& spec : admission.preserved) {
    // The two admission lists are not compared anywhere earlier. Without this test one name could
    // be served by both matrix and vector and appear twice in the joined name list.
    if (matrices.contains(spec.name)) return unexpected(invalid(Msg::BothSources, spec.name));
    const std::string* dtype = reader->dtype(spec.name);
    const auto entry = reader->tensors().find(spec.name);
    // The order of the tests protects the dereferences: dtype is read only after the null test,
    // and entry only after the comparison with end().
    if (dtype == nullptr || *dtype != "BF16" || entry == reader->tensors().end() || entry->second.shape != spec.shape) {
      return unexpected(invalid(Msg::PreservedLayout, spec.name));
    }
    // The callback ignores the raw chunks and reports success each time, so the loop's only
    // failures are the reader's own.
    auto values = reader->try_tensor_f32_with_raw_chunks<NoChunkError>(
        spec.name, [](std::span<const std::uint8_t>) -> Result<void, NoChunkError> { return {}; });
    // std::get<0> throws if the variant holds its other alternative; the callback never returning
    // a NoChunkError is what makes index 0 the right one. A callback that can fail would need both
    // cases handled.
    if (!values) return unexpected(invalid(Msg::ReadPreserved, spec.name, std::get<0>(values.error()).message()));
    vectors.emplace(spec.name, std::move(*values));
  }
  // Appends to the matrix names already in the list; from_files sorts the two groups together.
  for (const auto& entry : reader->tensors()) names.push_back(entry.first);
  return vectors;
}

}  // namespace

// Takes ownership of both files. Checks run from cheap to costly: the admission's own figures, the
// file lengths, then the contents. A failure at any step returns its error and drops what was
// loaded so far.
Result<Qwen35DravV2PackageSource, OnnxModelError> Qwen35DravV2PackageSource::from_files(
    File package, File preserved, std::string_view expected_package_id, std::string_view expected_preserved_id,
    const Qwen35PackageSourceAdmission& admission) {
  const Qwen35PackageSourceAdmission& a = admission;
  // Admitted figures and ceilings are tested alike, so a ceiling of 0 is refused and does not mean
  // unlimited.
  const std::array<std::uint64_t, 8> ledgers = {a.package_bytes,         a.max_package_bytes,
                                                a.preserved_bytes,       a.max_preserved_bytes,
                                                a.drav_resident_bytes,   a.max_drav_resident_bytes,
                                                a.preserved_fp32_bytes,  a.max_preserved_fp32_bytes};
  if (a.matrices.empty() || a.preserved.empty() || std::ranges::find(ledgers, 0u) != ledgers.end()) {
    return unexpected(invalid(Msg::ZeroLedger));
  }
  // Covers the serialized sizes only; the resident and widened ceilings are applied once those
  // totals have been computed.
  if (a.package_bytes > a.max_package_bytes || a.preserved_bytes > a.max_preserved_bytes) {
    return unexpected(invalid(Msg::SerializedCeiling));
  }
  // The two lists are not compared with each other here: a name in both is refused once
  // both files have been read.
  if (!specs_valid_and_distinct(std::span<const Qwen35PackageMatrixSpec>(a.matrices),
                                [](const Qwen35PackageMatrixSpec& s) { return s.rows > 0 && s.columns > 0; })) {
    return unexpected(invalid(Msg::BadMatrixSpec));
  }
  // A zero dimension would make the tensor's byte count 0 and let it slip through the widened
  // total unnoticed, so {0, 4} is refused here, as is an empty shape.
  if (!specs_valid_and_distinct(std::span<const Qwen35PackagePreservedSpec>(a.preserved),
                                [](const Qwen35PackagePreservedSpec& s) {
                                  return !s.shape.empty() && std::ranges::find(s.shape, 0u) == s.shape.end();
                                })) {
    return unexpected(invalid(Msg::BadPreservedSpec));
  }
  // Both lengths are held to the admission before either file is read.
  QV_TRY(require_regular_size(package, kPackageLabel, a.package_bytes));
  QV_TRY(require_regular_size(preserved, kPreservedLabel, a.preserved_bytes));

  // Filled in step by step as a local, so a caller never receives a partly loaded source.
  Qwen35DravV2PackageSource source;
  {
    auto reader = DravV2PackageReader::new_strict(std::move(package));
    if (!reader) return unexpected(invalid(Msg::OpenPackage, reader.error().message()));
    QV_ASSIGN_OR_RETURN(source.matrices_, stage_matrices(*reader, expected_package_id, a, source.tensor_names_));
  }  // the reader closes the package file here
  // Must run after the matrices are in place: it reads them to find names present in both files,
  // and adds its own names behind theirs.
  QV_ASSIGN_OR_RETURN(source.vectors_, widen_preserved(std::move(preserved), expected_preserved_id, a,
                                                       source.matrices_, source.tensor_names_));
  // Merges the package's names and the companion's into one sorted list.
  std::ranges::sort(source.tensor_names_);
  // The expected identities can be stored as the real ones because both were compared with the
  // files' contents above.
  source.package_id_ = std::string(expected_package_id);
  source.preserved_id_ = std::string(expected_preserved_id);
  return source;
}

// The map's std::less<> comparator lets a string_view be looked up without building a std::string.
// An unknown name is an error value, not an exception.
Result<DravV2PackedMatrix, OnnxModelError> Qwen35DravV2PackageSource::matrix(std::string_view name) const {
  const auto it = matrices_.find(name);
  if (it == matrices_.end()) return unexpected(invalid(Msg::MissingMatrix, name));
  return drav_v2_packed_matrix_of(it->second);
}

// The span borrows the floats held in this source and is valid only as long as they are.
Result<std::span<const float>, OnnxModelError> Qwen35DravV2PackageSource::vector(std::string_view name) const {
  const auto it = vectors_.find(name);
  if (it == vectors_.end()) return unexpected(invalid(Msg::MissingVector, name));
  return std::span<const float>(it->second);
}

// Inspects the open handle and not a path, so the file measured is the one read later. A wrong
// length is reported as an identity mismatch, while a failed inspection or a non-regular file
// counts as an invalid model.
Result<void, OnnxModelError> Qwen35DravV2PackageSource::require_regular_size(const File& handle,
                                                                             std::string_view label,
                                                                             std::uint64_t expected) {
  auto status = fstat_identity(handle);
  if (!status) return unexpected(invalid(Msg::Inspect, label, status.error().message()));
  if (!status->is_regular()) return unexpected(invalid(Msg::NotRegular, label));
  if (status->size != expected) return unexpected(identity(Msg::SizeDiffers, label, status->size, expected));
  return {};
}

Result<std::vector<std::uint8_t>, OnnxModelError> Qwen35DravV2PackageSource::read_exact_snapshot(
    File handle, std::uint64_t expected) {
  // The handle may arrive at any position, and the snapshot has to begin at byte 0.
  if (auto at = seek_to(handle, 0); !at) return unexpected(invalid(Msg::SeekPreserved, at.error().message()));
  std::vector<std::uint8_t> bytes;
  // The admitted length may be large, so a failed reservation comes back as an error value. It has
  // to precede the resize, which then needs no allocation of its own.
  if (!try_reserve_exact(bytes, expected)) return unexpected(invalid(Msg::SnapshotAllocation, expected));
  bytes.resize(static_cast<std::size_t>(expected));  // within the reservation
  // The read limit is one byte past the admitted length, so a file that grew since its
  // length was checked is caught here instead of being cut to the expected size.
  auto got = read_whole_with_probe(handle, bytes);
  if (!got) return unexpected(invalid(Msg::ReadSnapshot, got.error().message()));
  (void)handle.close();  // read-only: a failed close loses nothing
  // Catches both directions. If 100 bytes are admitted and the file now holds 99, the last byte of
  // the buffer is only the zero that resize put there, so the buffer must not be used.
  if (*got != expected) return unexpected(identity(Msg::SnapshotSize, *got, expected));
  return bytes;
}

// One overload per spec type, both passing to the same template, so packed and preserved names are
// compared under identical rules.
Result<void, OnnxModelError> Qwen35DravV2PackageSource::require_exact_names(
    std::string_view label, std::span<const std::string_view> found, std::span<const Qwen35PackageMatrixSpec> specs) {
  return exact_names(label, found, specs);
}

Result<void, OnnxModelError> Qwen35DravV2PackageSource::require_exact_names(
    std::string_view label, std::span<const std::string_view> found,
    std::span<const Qwen35PackagePreservedSpec> specs) {
  return exact_names(label, found, specs);
}

}  // namespace quarvel
