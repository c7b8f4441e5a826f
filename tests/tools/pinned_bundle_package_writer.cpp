// Writes the package of a synthetic bundle of the pinned Qwen3.6-27B geometry, for the
// opt-in slow tests: every matrix of the joined language and MTP schema in S34, group size
// 128, one plane per tile, fixed sign patterns and small positive scales. A few GB; built
// on demand into a temporary directory, never committed.
//
//   pinned_bundle_package_writer CONFIG_JSON OUT_PACKAGE
//
// Prints every schema entry, one JSON array [role, name, [extents...]] a line (role "m" for
// a packaged matrix, "p" for a preserved tensor), for the Python side to write
// preserved.safetensors with and to derive the ledgers from.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../cpp/support/file_contents.hpp"
#include "format/drav_v2_writer.hpp"
#include "nn/model/bundle_admission.hpp"
#include "platform/checked.hpp"
#include "platform/half.hpp"

namespace {

using namespace quarvel;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Each group of four holds exactly one zero (S34); the zero's place and the signs follow
// the pattern's index, so neighbouring tiles differ.
DravV2Plane pattern_plane(std::size_t pattern, std::uint16_t scale) {
  std::vector<Trit> trits(256);
  for (std::size_t g = 0; g < 64; ++g) {
    const std::size_t zero = (g + pattern) % 4;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t i = 4 * g + j;
      trits[i] = j == zero ? 0 : (((i * 7 + pattern * 3) / 5) % 2 == 0 ? 1 : -1);
    }
  }
  return *DravV2Plane::new_with_scale_group_size(std::move(trits), {scale, scale}, 128);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: pinned_bundle_package_writer CONFIG_JSON OUT_PACKAGE");
  auto config = Qwen35CheckpointConfig::from_hf_config(testing::read_text_file(argv[1]));
  if (!config) return fail(config.error().message());
  auto schema = combined_schema(*config);
  if (!schema) return fail(schema.error().message());

  std::vector<DravV2StreamTensorSpec> specs;
  std::uint64_t tiles = 0;
  for (const auto& [name, spec] : *schema) {
    std::string dims;
    for (auto d : spec.shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    std::printf("[\"%s\", \"%s\", [%s]]\n", spec.role == TensorRole::Matrix ? "m" : "p", name.c_str(), dims.c_str());
    if (spec.role != TensorRole::Matrix) continue;
    auto s = DravV2StreamTensorSpec::new_with_layout(name, spec.shape, DravV2Transform::none());
    if (!s) return fail(s.error().message());
    const std::uint64_t n = *checked_product(spec.shape);
    if (n % 256 != 0) return fail(fmt::format("matrix {} is not whole tiles", name));
    tiles += n / 256;
    specs.push_back(std::move(*s));
  }
  std::uint64_t counted = 0;
  auto one_plane = [&]() -> std::optional<std::uint8_t> {
    if (counted == tiles) return std::nullopt;
    ++counted;
    return 1;
  };
  auto plan = DravV2PackageStreamPlan::create(DravV2Codec::S34, std::move(specs), one_plane);
  if (!plan) return fail(plan.error().message());
  const int fd = ::open(argv[2], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("create {}", argv[2]));
  auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), std::move(*plan));
  if (!writer) return fail("create the package writer");
  std::array<DravV2Plane, 7> planes = {
      pattern_plane(0, f32_to_f16_bits(1.0f / 1024)), pattern_plane(1, f32_to_f16_bits(1.5f / 1024)),
      pattern_plane(2, f32_to_f16_bits(0.75f / 1024)), pattern_plane(3, f32_to_f16_bits(1.25f / 1024)),
      pattern_plane(4, f32_to_f16_bits(1.0f / 1024)), pattern_plane(5, f32_to_f16_bits(0.5f / 1024)),
      pattern_plane(6, f32_to_f16_bits(2.0f / 1024)),
  };
  for (std::uint64_t t = 0; t < tiles; ++t) {
    auto pushed = writer->push_planes(std::span<const DravV2Plane>(&planes[t % planes.size()], 1));
    if (!pushed) return fail(fmt::format("push tile {}", t));
  }
  auto done = std::move(*writer).finish();
  if (!done) return fail("finish the package");
  return ::fsync(done->second.fd()) == 0 ? 0 : fail("sync the package");
}
