// What one fuzz target is: a reader run over arbitrary bytes, the properties it must keep
// on what it accepts, the valid inputs it starts from and the repairs that carry a mutated
// input past the format's first checks. Every driver (libFuzzer, the project's own mutation
// loop, the regression replay) runs the same target through this face.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::fuzz {

using Bytes = std::vector<std::uint8_t>;

struct Target {
  // Also the executable's and the saved inputs' name: fuzz_<name>, <name>-crash-<hash>.
  std::string_view name;
  // The reader over one input: "<ok>" when it accepted the input, else its error message.
  // A broken property of an accepted input fails through `require`; nothing is caught, so
  // an unexpected exception fails the input too.
  std::string (*run)(std::span<const std::uint8_t> input);
  // Valid inputs made by the project's own writers; each must come out "<ok>".
  std::vector<Bytes> (*seeds)();
  // Re-establishes checksums, length prefixes and magics after a mutation; may be null.
  void (*fix)(Bytes& input) = nullptr;
  // Mutations never grow an input past this.
  std::size_t max_len = 65536;
  // Tokens worth splicing in (keys, type names, literals).
  std::span<const std::string_view> dictionary = {};
};

// Defined once per target, in its own file.
const Target& the_target();

// A broken property: the driver saves the input and the process ends.
[[noreturn]] inline void property_failed(std::string_view what, std::source_location where) {
  std::fprintf(stderr, "fuzz: property failed at %s:%u: %.*s\n", where.file_name(), where.line(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::source_location where = std::source_location::current()) {
  if (!holds) property_failed(what, where);
}

}  // namespace quarvel::fuzz
