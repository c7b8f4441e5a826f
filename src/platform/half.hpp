// IEEE binary16 and bfloat16 conversions, round to nearest with ties to even, subnormals
// kept. Values travel as their bit patterns (std::uint16_t), the form files store.
#pragma once

#include <bit>
#include <cstdint>

namespace quarvel {

// Rounds a double straight to half precision (no intermediate f32 rounding). NaN stays
// NaN (quiet, sign kept); magnitudes from 65520 up become infinity.
constexpr std::uint16_t f64_to_f16_bits(double x) {
  const auto b = std::bit_cast<std::uint64_t>(x);
  const auto sign = static_cast<std::uint16_t>((b >> 48) & 0x8000u);
  const auto exp = static_cast<int>((b >> 52) & 0x7ff);
  const std::uint64_t man = b & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0x7ff) {
    if (man == 0) return static_cast<std::uint16_t>(sign | 0x7c00u);
    return static_cast<std::uint16_t>(sign | 0x7e00u | (man >> 42));
  }
  if (exp == 0) return sign;  // double subnormals are far below the half range
  const int he = exp - 1023 + 15;
  if (he >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  const std::uint64_t m = man | (std::uint64_t{1} << 52);
  int shift = 42;
  std::uint64_t base = 0;
  if (he <= 0) {
    shift = 42 + 1 - he;
    if (shift > 63) return sign;
  } else {
    base = static_cast<std::uint64_t>(he) << 10;
  }
  std::uint64_t h = base + ((he <= 0) ? (m >> shift) : ((m >> shift) & 0x3ffu));
  const std::uint64_t rest = m & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (h & 1u))) ++h;  // a carry may reach infinity, as it should
  return static_cast<std::uint16_t>(sign | h);
}

// f32 widens to double exactly, so this is the correctly rounded f32 -> f16 conversion.
constexpr std::uint16_t f32_to_f16_bits(float x) { return f64_to_f16_bits(static_cast<double>(x)); }

constexpr float f16_bits_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t man = h & 0x3ffu;
  if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (man << 13));
  if (exp == 0) {
    if (man == 0) return std::bit_cast<float>(sign);
    int e = -1;
    do {
      man <<= 1;
      ++e;
    } while ((man & 0x400u) == 0);
    const std::uint32_t fexp = static_cast<std::uint32_t>(127 - 15 - e);
    return std::bit_cast<float>(sign | (fexp << 23) | ((man & 0x3ffu) << 13));
  }
  return std::bit_cast<float>(sign | ((exp + 127 - 15) << 23) | (man << 13));
}

// The f32 nearest to x among half-precision values: what a scale becomes once it is stored
// as binary16 and read back. Overflow gives infinity, tiny values keep half subnormals.
constexpr float f32_round_through_f16(float x) { return f16_bits_to_f32(f32_to_f16_bits(x)); }

// True when the half value is neither infinite nor NaN.
constexpr bool f16_bits_is_finite(std::uint16_t h) { return (h & 0x7c00u) != 0x7c00u; }

constexpr std::uint16_t f32_to_bf16_bits(float x) {
  const auto b = std::bit_cast<std::uint32_t>(x);
  if ((b & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((b >> 16) | 0x0040u);
  return static_cast<std::uint16_t>((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}

constexpr float bf16_bits_to_f32(std::uint16_t h) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
}

}  // namespace quarvel
