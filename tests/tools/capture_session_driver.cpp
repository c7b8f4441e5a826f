// A capture session over a small catalog, for Python tests that recompute its evidence-set
// digest from the record files with struct and blake3:
//   capture_session_driver DIR   (params.txt: damping_bits HEX, kind N, seed N)
// The catalog is "a.down" 4 × 128, "a.up" 8 × 256, "b.gate" 3 × 128; the digests are the
// fixture's. Records go to DIR/evidence: the first is installed before the session opens
// (reused), the others through the scan (produced). Prints "model HEX", "cache HEX",
// "stream HEX", "produced N", "reused N", "digest HEX".
#include <bit>
#include <iostream>

#include "../cpp/conversion/evidence_fixture.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_capture.hpp"
#include "driver_main.hpp"
#include "platform/text.hpp"

namespace {

using namespace quarvel;

Qwen36AdditiveWorkSlot entry(std::string name, std::uint64_t rows, std::uint64_t columns) {
  Qwen36AdditiveWorkSlot e;
  e.name = std::move(name);
  e.shape = {rows, columns};
  e.coefficients = rows * columns;
  return e;
}

std::string hex(const Digest32& d) { return hex_lower(d.data(), d.size()); }

std::string run(const testing::DriverDir& dir) {
  const double damping = std::bit_cast<double>(std::stoull(dir.text("damping_bits"), nullptr, 16));
  const auto kind = static_cast<DravV2Curvature>(dir.u64("kind"));
  const auto seed = dir.u32("seed");
  const std::vector<Qwen36AdditiveWorkSlot> catalog = {entry("a.down", 4, 128), entry("a.up", 8, 256),
                                                    entry("b.gate", 3, 128)};
  const Digest32 model = testing::evidence_digest(1), cache = testing::evidence_digest(2),
                 stream = testing::evidence_digest(3);
  auto directory = Qwen36PtqEvidenceDirectory::create_bounded(dir.path("evidence"), 1 << 24);
  if (!directory) return directory.error().message();
  const auto install = [&](const Qwen36PtqEvidenceCaptureTask& task) -> std::string {
    auto spec = task.spec(1 << 24);
    if (!spec) return spec.error().message();
    auto record = testing::built_record(*spec, seed + static_cast<std::uint32_t>(task.tensor_index));
    if (!record) return "cannot build the record of " + task.tensor_name;
    auto installed = directory->install(*record);
    return installed ? std::string() : installed.error().message();
  };
  {
    auto probe = Qwen36PtqEvidenceCaptureSession::open_slots(catalog, model, *directory, kind, cache, stream, damping);
    if (!probe) return probe.error().message();
    if (auto failed = install(probe->tasks()[0]); !failed.empty()) return failed;
  }
  auto session = Qwen36PtqEvidenceCaptureSession::open_slots(catalog, model, *directory, kind, cache, stream, damping);
  if (!session) return session.error().message();
  for (;;) {
    auto next = session->next_request();
    if (!next) return next.error().message();
    if (!*next) break;
    if (auto failed = install(**next); !failed.empty()) return failed;
    auto accepted = session->accept_current();
    if (!accepted || !*accepted) return "not accepted";
  }
  auto receipt = session->finish();
  if (!receipt || !*receipt) return "not finished";
  std::cout << "model " << hex(model) << "\ncache " << hex(cache) << "\nstream " << hex(stream) << "\nproduced "
            << (*receipt)->produced << "\nreused " << (*receipt)->reused << "\ndigest "
            << hex((*receipt)->evidence_set_digest) << "\n";
  return {};
}

}  // namespace

int main(int argc, char** argv) { return quarvel::testing::driver_main(argc, argv, run); }
