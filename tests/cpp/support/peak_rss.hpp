// How far this process's resident memory rose over a stretch of a test: Linux's high-water
// mark (VmHWM) is reset to the current size at the start through /proc/self/clear_refs and
// read at the end. Tests run one per process, so the stretch is theirs alone.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::testing {

class PeakRss {
 public:
  // Empty where the mark cannot be reset (no /proc, or not writable).
  static std::optional<PeakRss> start() {
    std::ofstream clear("/proc/self/clear_refs");
    if (!(clear << "5" << std::flush)) return std::nullopt;
    const auto rss = status_kib("VmRSS:");
    if (!rss) return std::nullopt;
    return PeakRss(*rss);
  }

  // The high-water mark now, less the resident size at the start.
  std::uint64_t growth_bytes() const {
    const std::uint64_t peak = status_kib("VmHWM:").value_or(0);
    return peak > start_kib_ ? 1024 * (peak - start_kib_) : 0;
  }

 private:
  explicit PeakRss(std::uint64_t start_kib) : start_kib_(start_kib) {}

  static std::optional<std::uint64_t> status_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
    }
    return std::nullopt;
  }

  std::uint64_t start_kib_;
};

}  // namespace quarvel::testing
