// The byte cost of one package choice: what the file takes on disk and what a loaded
// package holds in memory. Package sizing, the plane-count planner and the campaign's
// ceilings all speak in these pairs.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

struct PhysicalBytes {
  std::uint64_t serialized = 0;  // the file's length
  std::uint64_t resident = 0;    // planes plus the runtime's map and rank-prefix bytes
  friend bool operator==(const PhysicalBytes&, const PhysicalBytes&) = default;
};

// "PhysicalBytes { serialized: 4096, resident: 8192 }", the form messages embed.
std::string physical_bytes_debug(const PhysicalBytes& bytes);

}  // namespace quarvel
