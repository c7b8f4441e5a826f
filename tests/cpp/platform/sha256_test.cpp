/*
 * Checks the SHA-256 hasher against fixed digests and then against itself: input fed in uneven
 * pieces must hash like the one-shot call, and finalize may be called midway without ending the
 * stream.
 */
#include "platform/sha256.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/hex.hpp"

namespace quarvel {
namespace {

using testing::hex;

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Sha256Hasher().update(c.in).finalize()), c.out) << c.in;
}

TEST(Sha256, AnySplitGivesTheOneShotDigestAndFinalizeDoesNotConsume) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> data(10000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto whole = sha256(data);
  Sha256Hasher h;
  std::size_t off = 0;
  // Pieces of 1, 4, 13, 40 and so on cross the hash's 64-byte blocks at odd places; after 1 + 4 =
  // 5 bytes the midway digest is compared, and the updates go on.
  for (std::size_t step = 1; off < data.size(); step = step * 3 + 1) {
    const std::size_t n = std::min(step, data.size() - off);
    h.update(std::span(data).subspan(off, n));
    off += n;
    if (off == 5) {
      EXPECT_EQ(h.finalize(), sha256(std::span(data).first(5)));
    }
  }
  EXPECT_EQ(h.finalize(), whole);
}

}  // namespace
}  // namespace quarvel
