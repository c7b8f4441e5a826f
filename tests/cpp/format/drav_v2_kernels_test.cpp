#include "format/drav_v2_codec_kernels.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel::detail {
namespace {

TEST(D2Kernels, VectorKernelMatchesScalarOnEveryByteValue) {
  if (!drav_v2_avx2_available()) GTEST_SKIP() << "no AVX2 kernel on this machine";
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
    const std::size_t done = decode_d2_bytes_avx2(bytes.data(), bytes.size(), vector.data(), vector_flag);
    ASSERT_EQ(done, bytes.size() / 8 * 8);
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

}  // namespace
}  // namespace quarvel::detail
