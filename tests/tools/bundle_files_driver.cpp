// Lets Python tests put files written by Python's own json and os modules in front of the
// bundle-file and asset checks:
//   bundle_files_driver manifest PATH        -> "ok" after parse and validation, else the error
//   bundle_files_driver asset NAME PATH      -> "ok" when the bytes pass the asset check, else the error
#include <iostream>
#include <string>
#include <vector>

#include "../cpp/support/file_contents.hpp"
#include "nn/hf_assets.hpp"
#include "nn/model/bundle_files.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::string path = argv[argc - 1];
  const std::vector<std::uint8_t> bytes = quarvel::testing::read_file(path);
  if (command == "manifest") {
    auto m = quarvel::parse_bundle_manifest(bytes);
    if (!m) {
      std::cout << m.error().message() << "\n";
      return 0;
    }
    auto v = quarvel::validate_manifest(*m);
    std::cout << (v ? std::string("ok") : v.error().message()) << "\n";
    return 0;
  }
  if (command == "asset" && argc == 4) {
    auto v = quarvel::validate_asset(argv[2], bytes);
    std::cout << (v ? std::string("ok") : v.error()) << "\n";
    return 0;
  }
  return 2;
}
