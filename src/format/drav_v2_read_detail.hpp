// What the DRAV V2 reader's two files share (drav_v2_reader.cpp, drav_v2_bounded_source.cpp):
// the error's short forms, the full-tile bound and the size from which hashing goes side by side.
// Internal to those files; nothing else includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "format/drav_v2_error.hpp"
#include "format/drav_v2_read_error.hpp"

namespace quarvel::drav_v2_read {

using ReadError = DravV2PackageReadError;

inline constexpr std::uint64_t kFullTileLimit = std::uint64_t{1} << 63;

// From this many bytes on, a staged piece's two hashers run on two threads.
inline constexpr std::size_t kSideBySideHashBytes = 256 * 1024;

inline ReadError package(DravV2PackageError e) { return ReadError::from_package(std::move(e)); }
inline ReadError overflow() { return package(DravV2PackageError::length_overflow()); }

}  // namespace quarvel::drav_v2_read
