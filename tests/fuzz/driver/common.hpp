// What both drivers need besides the mutations: the seeds written out as files, and the
// file names inputs are kept under.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "target.hpp"

namespace quarvel::fuzz {

// FNV-1a over the bytes; inputs are named by it. Async-signal-safe.
std::uint64_t input_hash(std::span<const std::uint8_t> input);

// Sixteen lowercase hex digits of v into out[0..16); out[16] = 0. Async-signal-safe.
void hex16(std::uint64_t v, char* out);

// Writes every seed of the target into dir as seed-<hash>; false (with a message) on failure.
bool write_seeds(const Target& target, const std::string& dir);

}  // namespace quarvel::fuzz
