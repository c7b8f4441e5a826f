// The weights of a module conversion directory: the weight receipt and its planes, the
// admission of one weight with the scale group it gets in the package, and the
// identity-checked access to the directory's files that the whole packing run uses.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "publish/module_conversion/module_conversion_error.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace quarvel::module_conversion {

// Every JSON file of the directory is at most this long and is read whole.
inline constexpr std::uint64_t kJsonFileLimit = 1048576;

struct PlaneReceipt {
  std::string trits_file;
  std::string trits_digest;
  std::uint64_t trits_bytes = 0;
  std::string scales_file;
  std::string scales_digest;
  std::uint64_t scales_bytes = 0;
  std::vector<std::uint64_t> scales_shape;
  std::uint64_t group_size = 0;
};

struct WeightReceipt {
  std::uint64_t schema_version = 0;
  std::string recipe_id;
  std::string path;
  std::vector<std::string> aliases;
  std::vector<std::uint64_t> shape;
  double weighted_mse = 0;
  std::uint64_t fit_chunk_rows = 0;
  std::uint64_t max_working_bytes = 0;
  std::vector<PlaneReceipt> planes;
};

// "weight-{:05}.json" under the directory's reading rules.
Result<WeightReceipt, JsonError> parse_weight_receipt(std::string_view text);

struct AdmittedPlane {
  std::string trits_path;
  std::string scales_path;
  std::string trits_digest;
  std::string scales_digest;
  std::uint64_t trits_bytes = 0;
  std::uint64_t scales_bytes = 0;
};

struct AdmittedWeight {
  std::string path;
  std::vector<std::string> aliases;
  std::vector<AdmittedPlane> planes;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t group_size = 0;          // g: the source scale group
  std::uint64_t package_group_size = 0;  // 64 or 128
};

struct Admission {
  AdmittedWeight weight;
  std::set<std::string> files;  // the plane files the weight owns
};

// The two plane files of one plane, open read-only and proved.
struct OpenPlanePair {
  File trits;
  File scales;
};

// The whole of a JSON file of the directory: a regular file of at most kJsonFileLimit bytes
// that stays the file opened while it is read.
Result<std::vector<std::uint8_t>, ModuleConversionError> read_regular(std::string_view path);

// Weight `index` of the directory from its parsed receipt: the receipt's own tests, the
// package scale group, the plane files' names and byte ledgers against the geometry, each
// plane file at most `max_payload_bytes` long, and each opened once and proved by its digest.
Result<Admission, ModuleConversionError> admit_weight(std::string_view conversion_dir, std::uint64_t index,
                                                      const WeightReceipt& receipt, std::string_view recipe_id,
                                                      std::uint64_t max_payload_bytes);

// One plane file opened after its identity and content were proved, positioned at its start.
Result<File, ModuleConversionError> open_verified(std::string_view path, std::string_view digest,
                                                  std::uint64_t expected_bytes);

// Every plane's trit file and scale file, opened and proved in plane order.
Result<std::vector<OpenPlanePair>, ModuleConversionError> open_weight(const std::vector<AdmittedPlane>& planes);

// The plane of one tile: `length` (1 to 256) coefficients from flat offset `offset`, with
// the scale of each package group taken from the source group that holds it.
Result<DravV2Plane, ModuleConversionError> read_source_plane(const AdmittedWeight& weight, const OpenPlanePair& pair,
                                                             std::uint64_t offset, std::uint64_t length);

// Every plane file is still the file that was opened and still holds the admitted bytes.
Result<void, ModuleConversionError> verify_opened_weight(const std::vector<AdmittedPlane>& planes,
                                                         const std::vector<OpenPlanePair>& pairs);

}  // namespace quarvel::module_conversion
