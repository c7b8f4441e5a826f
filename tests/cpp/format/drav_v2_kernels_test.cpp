#include "format/drav_v2_codec_kernels.hpp"

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel::detail {
namespace {

struct VectorKernel {
  std::string_view name;
  std::size_t (*decode)(const std::uint8_t*, std::size_t, Trit*, bool&);
  std::size_t step;  // bytes per step
};

// The set of that name, if this build and processor run it.
const PlaneDecodeKernels* available_set(std::string_view name) {
  for (const PlaneDecodeKernels* k : PlaneDecodeFamily::available()) {
    if (k->name == name) return k;
  }
  return nullptr;
}

std::vector<VectorKernel> vector_kernels() {
  std::vector<VectorKernel> out;
  for (const VectorKernel& k :
       {VectorKernel{"avx2", decode_d2_bytes_avx2, 8}, VectorKernel{"neon", decode_d2_bytes_neon, 16}}) {
    if (const PlaneDecodeKernels* set = available_set(k.name)) {
      EXPECT_EQ(set->d2, k.decode) << k.name;
      out.push_back(k);
    }
  }
  return out;
}

// The codecs run the widest set, portable first; a forced set holds while its choice lives.
TEST(PlaneDecodeKernels, TheFamilyListsPortableFirstAndTheCodecsRunTheChoice) {
  const auto sets = PlaneDecodeFamily::available();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front()->name, "portable");
  EXPECT_EQ(sets.front()->b3, nullptr);
  EXPECT_EQ(&PlaneDecodeFamily::active(), sets.back());
  for (const PlaneDecodeKernels* set : sets) {
    const ScopedKernelChoice<PlaneDecodeFamily> use(*set);
    EXPECT_EQ(&PlaneDecodeFamily::active(), set) << set->name;
  }
  EXPECT_EQ(&PlaneDecodeFamily::active(), sets.back());
}

TEST(D2Kernels, VectorKernelMatchesScalarOnEveryByteValue) {
  const auto kernels = vector_kernels();
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel on this machine";
  for (const VectorKernel& kernel : kernels) {
    SCOPED_TRACE(kernel.name);
    std::mt19937_64 rng(17);
    for (int round = 0; round < 200; ++round) {
      // Every byte value appears in the first 256 bytes; later rounds are random and some
      // rounds avoid code 3 altogether, so both flag outcomes are compared.
      std::vector<std::uint8_t> bytes(256 + rng() % 100);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = round == 0 && i < 256 ? static_cast<std::uint8_t>(i) : static_cast<std::uint8_t>(rng());
        if (round % 2 == 1) {
          for (unsigned j = 0; j < 4; ++j) {
            if (((bytes[i] >> (2 * j)) & 3) == 3) bytes[i] = static_cast<std::uint8_t>(bytes[i] & ~(1u << (2 * j)));
          }
        }
      }
      std::vector<Trit> scalar(4 * bytes.size()), vector(4 * bytes.size(), 9);
      bool scalar_flag = false, vector_flag = false;
      ASSERT_EQ(decode_d2_bytes_scalar(bytes.data(), bytes.size(), scalar.data(), scalar_flag), bytes.size());
      const std::size_t done = kernel.decode(bytes.data(), bytes.size(), vector.data(), vector_flag);
      ASSERT_EQ(done, bytes.size() / kernel.step * kernel.step);
      bool prefix_flag = false;
      std::vector<Trit> prefix(4 * done);
      decode_d2_bytes_scalar(bytes.data(), done, prefix.data(), prefix_flag);
      EXPECT_EQ(vector_flag, prefix_flag) << round;
      if (!prefix_flag) {
        EXPECT_EQ(std::vector<Trit>(vector.begin(), vector.begin() + 4 * done), prefix) << round;
      }
      for (std::size_t i = 4 * done; i < vector.size(); ++i) ASSERT_EQ(vector[i], 9);  // nothing past its share
      EXPECT_EQ(scalar_flag, round % 2 == 0);
    }
  }
}

// The B3 kernel against the base-3 digits of each byte, every valid value in every lane
// position, and its flag against the bytes it took.
TEST(B3Kernels, VectorKernelGivesTheDigitsOfEveryByteValue) {
  if (available_set("avx2") == nullptr) GTEST_SKIP() << "no vector kernel on this machine";
  std::mt19937_64 rng(19);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes(243 + rng() % 60);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i + round) % 243);
    const bool spoil = round % 3 == 2;
    if (spoil) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(243 + rng() % 13);
    std::vector<Trit> out(5 * bytes.size(), 9);
    bool invalid = false;
    const std::size_t done = decode_b3_bytes_avx2(bytes.data(), bytes.size(), out.data(), invalid);
    ASSERT_EQ(done, bytes.size() / 16 * 16);
    const bool taken_bad = std::any_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                                       [](std::uint8_t b) { return b > 242; });
    EXPECT_EQ(invalid, taken_bad) << round;
    if (!taken_bad) {
      for (std::size_t k = 0; k < done; ++k) {
        unsigned v = bytes[k];
        for (std::size_t j = 0; j < 5; ++j, v /= 3) {
          ASSERT_EQ(out[5 * k + j], static_cast<int>(v % 3) - 1) << round << " byte " << k;
        }
      }
    }
    for (std::size_t i = 5 * done; i < out.size(); ++i) ASSERT_EQ(out[i], 9);  // nothing past its share
  }
}

}  // namespace
}  // namespace quarvel::detail
