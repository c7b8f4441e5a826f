/*
 * Checks the rule that a tensor payload may reach its declared length but not pass it, first on
 * the plain counter and then on the in-memory writer. A caller asks with admit(), stores the bytes
 * and then counts them with accept(); going past the declaration closes it.
 */
#include "format/tensor_payload.hpp"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "platform/checked.hpp"

namespace quarvel {
namespace {

std::string outcome(const Result<std::uint64_t, IoError>& r) {
  return r ? std::to_string(*r) : std::string(io_error_kind_name(r.error().kind)) + ": " + r.error().message();
}

TEST(PayloadDeclaration, AcceptsUpToTheDeclarationAndRefusesForGoodPastIt) {
  PayloadDeclaration d(10);
  EXPECT_EQ(outcome(d.admit(4)), "4");
  EXPECT_EQ(d.written(), 0u);  // nothing counts until the caller stored the bytes
  d.accept(4);
  EXPECT_EQ(outcome(d.admit(6)), "10");
  // 4 + 7 = 11 is over 10, and the refusal sticks: check_open() fails from here on, though
  // written() stays at 4.
  EXPECT_EQ(outcome(d.admit(7)), "InvalidData: tensor work payload exceeds declared length");
  EXPECT_TRUE(d.exceeded());
  EXPECT_EQ(d.written(), 4u);
  const auto closed = d.check_open();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "tensor work payload already exceeded its declaration");
  EXPECT_EQ(closed.error().kind, IoErrorKind::InvalidData);

  PayloadDeclaration big(kU64Max);
  big.accept(kU64Max - 2);
  // 2^64 - 3 plus 5 does not fit in 64 bits; adding 2 gives exactly the maximum.
  EXPECT_EQ(outcome(big.admit(5)), "InvalidInput: payload length overflow");
  EXPECT_FALSE(big.exceeded());  // an overflow is refused without closing the declaration
  EXPECT_EQ(outcome(big.admit(2)), std::to_string(kU64Max));
}

TEST(MemoryPayloadWriter, KeepsTheSameRule) {
  MemoryPayloadWriter w(4);
  const std::vector<std::uint8_t> three(3, 1);
  ASSERT_TRUE(w.write_all(three));
  EXPECT_EQ(w.write_all(three).error().message(), "tensor work payload exceeds declared length");
  // The first refusal closed the writer, hence another message for the same bytes.
  EXPECT_EQ(w.write_all(three).error().message(), "tensor work payload already exceeded its declaration");
  EXPECT_EQ(w.written(), 3u);
  MemoryPayloadWriter failing(4);
  failing.fail_on_call(0, IoError::from_errno(ENOSPC));
  EXPECT_EQ(failing.write_all(three).error().kind, IoErrorKind::StorageFull);
  EXPECT_EQ(failing.written(), 0u);
}

}  // namespace
}  // namespace quarvel
