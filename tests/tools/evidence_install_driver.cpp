// One install into a PTQ evidence directory, for Python tests that watch it from outside:
//   evidence_install_driver ROOT [GROUPS]
// creates ROOT and its `.staging`, then installs one record of GROUPS input groups (1 by
// default) as tensor 7. The install alone lies between two probes of the names
// ROOT/.install-begin and ROOT/.install-end (access calls that find nothing), so a trace
// can be cut to it. Prints "ok <record digest> <bytes>" or "error <message>".
#include <unistd.h>

#include <iostream>
#include <string>

#include "../cpp/conversion/evidence_fixture.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "platform/text.hpp"

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: evidence_install_driver ROOT [GROUPS]\n";
    return 2;
  }
  const std::string root = argv[1];
  const std::uint64_t groups = argc > 2 ? std::stoull(argv[2]) : 1;
  const auto record = testing::evidence_record(7, 0, 4, groups);
  auto dir = Qwen36PtqEvidenceDirectory::create_bounded(root, kDefaultEvidenceRecordLimit);
  if (!dir || !dir->open_staging()) {
    std::cout << "error cannot prepare " << root << "\n";
    return 1;
  }
  (void)::access((root + "/.install-begin").c_str(), F_OK);
  const auto receipt = dir->install(record);
  (void)::access((root + "/.install-end").c_str(), F_OK);
  if (!receipt) {
    std::cout << "error " << receipt.error().message() << "\n";
    return 1;
  }
  std::cout << "ok " << hex_lower(receipt->record_digest.data(), receipt->record_digest.size()) << " "
            << receipt->record_bytes << "\n";
  return 0;
}
