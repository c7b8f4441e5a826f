// A target that misbehaves on request, for the tests of the loop driver itself (tests/python/
// test_fuzz_driver.py): an input naming a fault commits it, anything else is accepted.
#include <chrono>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "target.hpp"

namespace quarvel::fuzz {
namespace {

std::uint8_t* volatile g_sink = nullptr;  // where a leaked block's only pointer lived

std::string run(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  if (text.starts_with("property")) require(false, "asked to fail");
  if (text.starts_with("throw")) throw std::runtime_error("asked to throw");
  if (text.starts_with("segv")) std::raise(SIGSEGV);
  if (text.starts_with("slow")) std::this_thread::sleep_for(std::chrono::seconds(5));
  if (text.starts_with("big")) {
    std::vector<std::uint8_t> big(std::size_t{128} << 20);
    return big.empty() ? "empty" : "<ok>";
  }
  if (text.starts_with("grow")) {
    // 256 MiB in blocks below the single-allocation ceiling, touched and held for a while.
    std::vector<std::vector<std::uint8_t>> held;
    for (int i = 0; i < 256; ++i) held.emplace_back(std::size_t{1} << 20, std::uint8_t{1});
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return held.empty() ? "empty" : "<ok>";
  }
  if (text.starts_with("leak")) {
    g_sink = new std::uint8_t[4096];
    g_sink = nullptr;
  }
  if (text.starts_with("ubsan")) {
    // A signed overflow: the sanitizer's report, where it runs; silent wrapping elsewhere.
    volatile int top = std::numeric_limits<int>::max();
    return top + static_cast<int>(text.size()) < 0 ? "wrapped" : "<ok>";
  }
  return "<ok>";
}

std::vector<Bytes> seeds() { return {Bytes{'f', 'i', 'n', 'e'}, Bytes{}}; }

}  // namespace

const Target& the_target() {
  static const Target target{.name = "driver_check", .run = run, .seeds = seeds, .max_len = 64};
  return target;
}

}  // namespace quarvel::fuzz
