// Made-up inputs the tests and benchmarks share: digests that differ from one another in a
// way a reader can see, and seeded uniform and normal values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quarvel::testing {

// Every byte `b`.
inline std::array<std::uint8_t, 32> filled_digest(std::uint8_t b) {
  std::array<std::uint8_t, 32> d;
  d.fill(b);
  return d;
}

// Bytes start, start + step, start + 2 × step, … (mod 256).
inline std::array<std::uint8_t, 32> ramp_digest(std::uint8_t start, std::uint8_t step = 1) {
  std::array<std::uint8_t, 32> d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(start + step * i);
  return d;
}

// n draws uniform in [lo, hi) in f32 from a 32-bit Mersenne Twister seeded with `seed`.
inline std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// n draws of N(0, scale²) in f32 from a 64-bit Mersenne Twister seeded with `seed`.
inline std::vector<float> normals(std::size_t n, std::uint64_t seed, float scale = 1.0f) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace quarvel::testing
