// A target that misbehaves on request, for the tests of the loop driver itself (tests/python/
// test_fuzz_driver.py): an input naming a fault commits it, anything else is accepted.
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "target.hpp"

namespace quarvel::fuzz {
namespace {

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
  return "<ok>";
}

std::vector<Bytes> seeds() { return {Bytes{'f', 'i', 'n', 'e'}, Bytes{}}; }

}  // namespace

const Target& the_target() {
  static const Target target{.name = "driver_check", .run = run, .seeds = seeds, .max_len = 64};
  return target;
}

}  // namespace quarvel::fuzz
