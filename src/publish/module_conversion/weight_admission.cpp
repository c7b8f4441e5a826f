/*
 * Turns weight receipts into admitted weights and gives checked access to the plane files behind
 * them. A receipt's text is first parsed into plain fields; admit_weight then tests these against
 * each other, the geometry and the files on disk, and keeps paths and digests but no open handles.
 * open_weight later opens the same files and proves them anew, read_source_plane cuts tiles out of
 * those handles, and verify_opened_weight hashes through them once more at the end. Planes and
 * their open pairs are matched by position, so both vectors must stay in plane order.
 */
#include "publish/module_conversion/weight_admission.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "publish/module_conversion/conversion_manifest.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/file_policy.hpp"

namespace quarvel::module_conversion {
namespace {

using E = ModuleConversionError;
using K = E::Kind;
using json::Reader;
using json::Record;

// A name's position is the index that parse_weight_receipt switches on, so the list and the cases
// change together; "planes", at index 8, is the default case.
constexpr std::string_view kWeightFields[] = {"schema_version", "recipe_id",      "path",
                                               "aliases",        "shape",          "weighted_mse",
                                               "fit_chunk_rows", "max_working_bytes", "planes"};
// Paired in the same way with the switch in read_plane, where "group_size", at index 7, is the
// default case.
constexpr std::string_view kPlaneFields[] = {"trits_file",    "trits_digest",  "trits_bytes",  "scales_file",
                                              "scales_digest", "scales_bytes", "scales_shape", "group_size"};
constexpr Record kWeightRecord{"struct WeightReceipt", kWeightFields};
constexpr Record kPlaneRecord{"struct PlaneReceipt", kPlaneFields};

Result<PlaneReceipt, JsonError> read_plane(Reader& r) {
  PlaneReceipt p;
  QV_TRY(json::read_record(r, kPlaneRecord, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: return reading::into(p.trits_file, reading::string_field(r));
      case 1: return reading::into(p.trits_digest, reading::string_field(r));
      case 2: return reading::into(p.trits_bytes, r.read_u64("u64"));
      case 3: return reading::into(p.scales_file, reading::string_field(r));
      case 4: return reading::into(p.scales_digest, reading::string_field(r));
      case 5: return reading::into(p.scales_bytes, r.read_u64("u64"));
      case 6: return reading::into(p.scales_shape, reading::u64_list(r));
      default: return reading::into(p.group_size, r.read_u64("u64"));
    }
    return {};
  }));
  return p;
}

// Both looks show the same regular file: its device, inode and size.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
  // The node alone would miss a file that grew or was cut in place, so the size counts too. A
  // rewrite of equal length passes here and is left to the digest.
  return a.is_regular() && b.is_regular() && a.same_node(b) && a.size == b.size;
}

// Weight 7, plane 0 and "trits.i8" give "weight-00007-plane-0.trits.i8". Five digits are a minimum
// width: index 100000 prints all six.
std::string plane_file(std::uint64_t weight, std::size_t plane, std::string_view suffix) {
  return fmt::format("weight-{:05}-plane-{}.{}", weight, plane, suffix);
}

// The tests that need nothing but the receipt and the expected recipe. admit_weight relies on them
// before it indexes the shape, divides the columns into groups or takes the first plane.
bool receipt_is_valid(const WeightReceipt& r, std::string_view recipe_id) {
  if (r.schema_version != 2 || r.recipe_id != recipe_id || r.path.empty()) return false;
  // The first alias has to be the weight's own path; the emptiness test must come first, since
  // front() on an empty vector is undefined.
  if (r.aliases.empty() || r.aliases.front() != r.path) return false;
  if (std::any_of(r.aliases.begin(), r.aliases.end(), [](const std::string& a) { return a.empty(); })) return false;
  if (r.shape.size() != 2 || r.shape[0] == 0 || r.shape[1] == 0) return false;
  // Negative zero passes: it is not below zero.
  if (!std::isfinite(r.weighted_mse) || r.weighted_mse < 0) return false;
  if (r.fit_chunk_rows == 0 || r.fit_chunk_rows > r.shape[0] || r.max_working_bytes == 0) return false;
  return !r.planes.empty() && r.planes.size() <= 3;
}

// The check after use of one open plane file.
Result<void, ModuleConversionError> verify_used(std::string_view path, const File& file, std::string_view digest) {
  // Looks at the path and at the open handle separately, because the path may by now name another
  // file while the handle still reads the old one.
  const auto again = lstat_identity(path);
  if (!again) return unexpected(E::io_error(K::ReinspectPayload, again.error()));
  const auto opened = fstat_identity(file);
  if (!opened) return unexpected(E::io_error(K::InspectUsedPayload, opened.error()));
  // The digest covers the whole file, so hashing has to start at byte 0 wherever earlier reads
  // left the handle.
  if (auto at = seek_to(file, 0); !at) return unexpected(E::io_error(K::RewindPayload, at.error()));
  // Identity and digest catch different changes: a replaced path does not show in a hash of the
  // open handle, and a rewrite of equal length does not show in the identity. Both give the same
  // error kind.
  if (!same_file(*again, *opened)) return unexpected(E::of(K::PayloadChangedWrite));
  QV_ASSIGN_OR_RETURN(const std::string measured, hash_reader(file));
  if (measured != digest) return unexpected(E::of(K::PayloadChangedWrite));
  return {};
}

}  // namespace

Result<WeightReceipt, JsonError> parse_weight_receipt(std::string_view text) {
  Reader r(text);
  WeightReceipt w;
  QV_TRY(json::read_record(r, kWeightRecord, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: return reading::into(w.schema_version, r.read_u64("u64"));
      case 1: return reading::into(w.recipe_id, reading::string_field(r));
      case 2: return reading::into(w.path, reading::string_field(r));
      case 3: return reading::into(w.aliases, reading::string_list(r));
      case 4: return reading::into(w.shape, reading::u64_list(r));
      case 5: return reading::into(w.weighted_mse, reading::f64_field(r));
      case 6: return reading::into(w.fit_chunk_rows, r.read_u64("u64"));
      case 7: return reading::into(w.max_working_bytes, r.read_u64("u64"));
      default: {
        // An empty array parses without error; the refusal of a weight with no planes, or more
        // than three, is left to receipt_is_valid.
        QV_TRY(r.begin_array("a sequence"));
        while (true) {
          QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
          if (!more) break;
          QV_ASSIGN_OR_RETURN(PlaneReceipt p, read_plane(r));
          w.planes.push_back(std::move(p));
        }
        break;
      }
    }
    return {};
  }));
  QV_TRY(r.finish());
  return w;
}

Result<std::vector<std::uint8_t>, ModuleConversionError> read_regular(std::string_view path) {
  // This look comes before the open and does not follow links, so a symbolic link, a directory or
  // a pipe is refused without being opened.
  const auto before = lstat_identity(path);
  if (!before) return unexpected(E::io_error(K::InspectFile, before.error()));
  if (!before->is_regular() || before->size > kJsonFileLimit) return unexpected(E::of(K::FileNotBounded));
  auto looked = open_and_look_again(path);
  if (!looked) {
    // The failed step selects the error kind by position, so the entries must stay in the order
    // open, look at the handle, look at the path again.
    constexpr std::array<K, 3> kLooks = {K::OpenFile, K::InspectOpenedFile, K::ReinspectFile};
    return unexpected(E::io_error(named_step(looked.error().step, kLooks), looked.error().error));
  }
  const auto& [file, opened, again] = *looked;
  if (!same_file(again, opened)) return unexpected(E::of(K::FileChangedOpening));
  // One byte past what the open file claims, never past the bound: a file that grew, or was
  // swapped for a larger one after the first look, reads long and fails below. Not
  // read_whole_with_probe: when the open file claims more than the bound, this one read
  // stops at the bound and one byte, where a probe would take one more.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(opened.size, kJsonFileLimit)) + 1);
  const auto got = read_up_to(file, bytes);
  if (!got) return unexpected(E::io_error(K::ReadFile, got.error()));
  // With 500 bytes claimed the buffer holds 501: a file grown to 600 yields 501 and one cut to 400
  // yields 400, and both differ from 500.
  if (*got != opened.size) return unexpected(E::of(K::FileChangedReading));
  bytes.resize(*got);
  return bytes;
}

Result<File, ModuleConversionError> open_verified(std::string_view path, std::string_view digest,
                                                  std::uint64_t expected_bytes) {
  const auto before = lstat_identity(path);
  if (!before) return unexpected(E::io_error(K::InspectPayload, before.error()));
  // The length is compared before any hashing, so a file of the wrong size costs no full read.
  if (!before->is_regular() || before->size != expected_bytes) return unexpected(E::of(K::PayloadIdentity));
  auto looked = open_and_look_again(path);
  if (!looked) {
    constexpr std::array<K, 3> kLooks = {K::OpenPayload, K::InspectOpenedPayload, K::ReinspectPayload};
    return unexpected(E::io_error(named_step(looked.error().step, kLooks), looked.error().error));
  }
  if (!same_file(looked->again, looked->opened)) return unexpected(E::of(K::PayloadChangedOpening));
  QV_ASSIGN_OR_RETURN(const std::string measured, hash_reader(looked->file));
  // Computed digests are lower case, so a digest stored in upper case never matches.
  if (measured != digest) return unexpected(E::of(K::PayloadIdentity));
  // Hashing has moved the handle through the file, and callers expect to receive it at the start.
  if (auto at = seek_to(looked->file, 0); !at) return unexpected(E::io_error(K::RewindPayload, at.error()));
  return std::move(looked->file);
}

Result<Admission, ModuleConversionError> admit_weight(std::string_view conversion_dir, std::uint64_t index,
                                                      const WeightReceipt& receipt, std::string_view recipe_id,
                                                      std::uint64_t max_payload_bytes) {
  if (!receipt_is_valid(receipt, recipe_id)) return unexpected(E::of(K::InvalidReceipt));
  const std::uint64_t rows = receipt.shape[0], columns = receipt.shape[1];
  // The first plane's group stands for the whole weight; the loop below refuses a plane that
  // states another.
  const std::uint64_t g = receipt.planes.front().group_size;
  // The source group is a whole row, 64 or 128. A zero group fails here too, as columns is not
  // zero, which keeps the modulo below from dividing by zero.
  if (g != columns && g != 64 && g != 128) return unexpected(E::of(K::GroupUnsupported));
  if (columns % g != 0) return unexpected(E::of(K::GroupNotAligned));
  // The package group divides the source group, the row and the tile, so each package
  // group lies in one source group and takes its scale.
  std::uint64_t package_group = 0;
  // A source group of 64 stays 64 even with 256 columns, since a package group of 128 would span
  // two scales. The other branches serve 128 and whole-row groups: 384 columns give 128, a whole
  // row of 192 gives 64, and a whole row of 100 fits neither and is refused.
  if (g == 64) {
    package_group = 64;
  } else if (columns % 128 == 0) {
    package_group = 128;
  } else if (columns % 64 == 0) {
    package_group = 64;
  } else {
    return unexpected(E::needs_g64(receipt.path, columns));
  }
  const std::uint64_t groups_per_row = columns / g;
  // One byte per trit and two per scale: 4 rows of 256 columns with groups of 64 make 1024 trit
  // bytes, 16 scales and 32 scale bytes. An overflow in scale_count carries into scale_bytes, so
  // two tests cover all three products.
  const auto trit_bytes = checked_mul(rows, columns);
  const auto scale_count = checked_mul(rows, groups_per_row);
  const auto scale_bytes = scale_count ? checked_mul(*scale_count, 2) : std::nullopt;
  if (!trit_bytes || !scale_bytes) return unexpected(E::of(K::GeometryOverflow));

  Admission out;
  out.weight = AdmittedWeight{receipt.path, receipt.aliases, {}, rows, columns, g, package_group};
  for (std::size_t p = 0; p < receipt.planes.size(); ++p) {
    const PlaneReceipt& plane = receipt.planes[p];
    const std::string trits_name = plane_file(index, p, "trits.i8");
    const std::string scales_name = plane_file(index, p, "scales.f16le");
    const std::vector<std::uint64_t> scales_shape{rows, groups_per_row};
    // The names are computed from the weight's index and the receipt only has to agree, so the
    // paths joined below are not built from its text.
    if (plane.trits_file != trits_name || plane.scales_file != scales_name || plane.trits_bytes != *trit_bytes ||
        plane.scales_bytes != *scale_bytes || plane.scales_shape != scales_shape || plane.group_size != g) {
      return unexpected(E::of(K::PlaneLedger));
    }
    // The ceiling bounds each plane file, not their sum.
    if (*trit_bytes > max_payload_bytes || *scale_bytes > max_payload_bytes) {
      return unexpected(E::of(K::PayloadCeiling));
    }
    AdmittedPlane admitted{join_path(conversion_dir, trits_name), join_path(conversion_dir, scales_name),
                           plane.trits_digest, plane.scales_digest, *trit_bytes, *scale_bytes};
    // The handles are dropped at once: admission proves the content, and open_weight has to prove
    // it again when the files are opened for reading.
    QV_TRY(open_verified(admitted.trits_path, admitted.trits_digest, admitted.trits_bytes));
    QV_TRY(open_verified(admitted.scales_path, admitted.scales_digest, admitted.scales_bytes));
    out.files.insert(trits_name);
    out.files.insert(scales_name);
    out.weight.planes.push_back(std::move(admitted));
  }
  return out;
}

Result<std::vector<OpenPlanePair>, ModuleConversionError> open_weight(const std::vector<AdmittedPlane>& planes) {
  std::vector<OpenPlanePair> pairs;
  pairs.reserve(planes.size());
  for (const AdmittedPlane& p : planes) {
    QV_ASSIGN_OR_RETURN(File trits, open_verified(p.trits_path, p.trits_digest, p.trits_bytes));
    QV_ASSIGN_OR_RETURN(File scales, open_verified(p.scales_path, p.scales_digest, p.scales_bytes));
    pairs.push_back(OpenPlanePair{std::move(trits), std::move(scales)});
  }
  return pairs;
}

Result<DravV2Plane, ModuleConversionError> read_source_plane(const AdmittedWeight& weight, const OpenPlanePair& pair,
                                                             std::uint64_t offset, std::uint64_t length) {
  std::vector<Trit> trits(static_cast<std::size_t>(length));
  // The file's bytes land directly in the vector, one byte per Trit, so a flat coefficient offset
  // is also the byte offset in the trit file.
  const auto raw = std::span(reinterpret_cast<std::uint8_t*>(trits.data()), trits.size());
  // Positioned reads stand in for a seek and a read: the same bytes, half the calls.
  if (auto r = read_exact_at(pair.trits, offset, raw); !r) return unexpected(E::io_error(K::ReadTrits, r.error()));
  const std::uint64_t c = weight.package_group_size;
  const std::uint64_t groups_per_row = weight.columns / weight.group_size;
  // Rounded up so that a short last group still gets a scale: 200 coefficients in groups of 128
  // need two, the second covering 72.
  std::vector<std::uint16_t> scales(static_cast<std::size_t>(ceil_div(length, c)));
  for (std::size_t j = 0; j < scales.size(); ++j) {
    const std::uint64_t m = offset + j * c;
    // Row times groups per row, plus the group within the row. With 256 columns and both groups
    // 128, offset 256 and j = 1 give m = 384: row 1, column 128, index 3, byte 6. The offset must
    // be a multiple of c, or a package group could straddle two source groups and take only the
    // first one's scale.
    const std::uint64_t index = (m / weight.columns) * groups_per_row + (m % weight.columns) / weight.group_size;
    std::array<std::uint8_t, 2> le{};
    if (auto r = read_exact_at(pair.scales, 2 * index, le); !r) {
      return unexpected(E::io_error(K::ReadScales, r.error()));
    }
    // The scale stays a 16-bit pattern and is not converted to a floating-point value, so no
    // rounding can creep in.
    scales[j] = load_le<std::uint16_t>(le.data());
  }
  auto plane = DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales), c);
  if (!plane) return unexpected(E::package(plane.error().message()));
  return std::move(*plane);
}

Result<void, ModuleConversionError> verify_opened_weight(const std::vector<AdmittedPlane>& planes,
                                                         const std::vector<OpenPlanePair>& pairs) {
  // Vouches only for reads made before it runs, so it belongs after the weight's last
  // read_source_plane.
  for (std::size_t p = 0; p < planes.size() && p < pairs.size(); ++p) {
    QV_TRY(verify_used(planes[p].trits_path, pairs[p].trits, planes[p].trits_digest));
    QV_TRY(verify_used(planes[p].scales_path, pairs[p].scales, planes[p].scales_digest));
  }
  return {};
}

}  // namespace quarvel::module_conversion
