// A large package for the benchmarks of the bundle paths, written once per process into a
// fresh temporary directory and removed with it: `matrices` matrices of the pinned
// feed-forward shape (17408 × 5120), S34, one plane per tile, group size 128 (about 15 MB
// each). The writer refuses to start without room for twice the package on the disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "format/drav_v2_writer.hpp"
#include "platform/half.hpp"

namespace quarvel::bench {

inline constexpr std::uint64_t kFeedForwardRows = 17408;
inline constexpr std::uint64_t kFeedForwardCols = 5120;

struct SyntheticPackage {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::string failure;  // empty once the package is written

  SyntheticPackage(std::string_view tag, std::uint64_t matrices) {
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() / (std::string(tag) + "-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    file = dir / "compact.qdrav2";
    failure = write(matrices);
  }
  ~SyntheticPackage() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SyntheticPackage(const SyntheticPackage&) = delete;
  SyntheticPackage& operator=(const SyntheticPackage&) = delete;

  bool ok() const { return failure.empty(); }

 private:
  // What went wrong, or nothing.
  std::string write(std::uint64_t matrices) {
    namespace fs = std::filesystem;
    const std::uint64_t tiles = matrices * kFeedForwardRows * kFeedForwardCols / 256;
    std::error_code ec;
    const auto space = fs::space(dir, ec);
    if (ec || space.available / 2 < tiles * 44) return "not enough free disk for the benchmark package";
    std::vector<DravV2StreamTensorSpec> specs;
    for (std::uint64_t i = 0; i < matrices; ++i) {
      auto spec = DravV2StreamTensorSpec::new_with_layout("m." + std::to_string(100 + i),
                                                          {kFeedForwardRows, kFeedForwardCols}, DravV2Transform::none());
      if (!spec) return spec.error().message();
      specs.push_back(std::move(*spec));
    }
    std::uint64_t counted = 0;
    auto one = [&]() -> std::optional<std::uint8_t> {
      if (counted == tiles) return std::nullopt;
      ++counted;
      return 1;
    };
    auto plan = DravV2PackageStreamPlan::create(DravV2Codec::S34, std::move(specs), one);
    if (!plan) return plan.error().message();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot create the benchmark package";
    auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), std::move(*plan));
    if (!writer) return writer.error().message();
    std::vector<Trit> trits(256);
    for (std::size_t i = 0; i < 256; ++i) trits[i] = i % 4 == 0 ? 0 : (i % 3 == 0 ? -1 : 1);
    const std::uint16_t scale = f32_to_f16_bits(1.0f / 1024);
    auto plane = DravV2Plane::new_with_scale_group_size(trits, {scale, scale}, 128);
    if (!plane) return plane.error().message();
    for (std::uint64_t t = 0; t < tiles; ++t) {
      if (auto pushed = writer->push_planes(std::span<const DravV2Plane>(&*plane, 1)); !pushed) {
        return pushed.error().message();
      }
    }
    if (auto done = std::move(*writer).finish(); !done) return done.error().message();
    return {};
  }
};

}  // namespace quarvel::bench
