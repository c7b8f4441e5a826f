// The packing of one module conversion directory into one new DRAV V2 package: the whole
// directory is admitted before anything is written, the package is streamed tile by tile
// from the plane files into a hidden temporary beside the output, synced, read back
// strictly and compared trit for trit and scale for scale with the directory, and only then
// linked under the output's name, which it never replaces. Any failure removes the
// temporary, and the output too if it was already linked; a run that dies leaves at most
// the temporary, which the next run into the same directory removes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "publish/module_conversion/module_conversion_error.hpp"
#include "format/drav_v2_codec.hpp"
#include "platform/result.hpp"

namespace quarvel::module_conversion {

struct ModuleDravV2Receipt {
  std::string package_id;  // printed form, as the strict reader measured it
  std::string packing;     // "d2", "b3" or "s34"
  std::uint64_t serialized_bytes = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t tensors = 0;
};

// The checks of the call's own arguments (non-empty paths, a positive ceiling, then the
// packing text): the codec the packing names.
Result<DravV2Codec, ModuleConversionError> check_pack_arguments(std::string_view conversion_dir,
                                                               std::string_view output_file, std::string_view packing,
                                                               std::uint64_t max_payload_bytes);

// The packing run over arguments that passed `check_pack_arguments`.
Result<ModuleDravV2Receipt, ModuleConversionError> pack_module_conversion(std::string_view conversion_dir,
                                                                          std::string_view output_file,
                                                                          std::string_view packing,
                                                                          std::uint64_t max_payload_bytes);

}  // namespace quarvel::module_conversion
