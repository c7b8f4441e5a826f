/*
 * Pins how failures of the evidence builder, the driver and the evidence directory become a
 * KroneckerRaisedError, which is a kind plus a message, and how raw bytes and texts are decoded
 * before use. The mapping tests feed hand-made errors through build_error, driver_build_error,
 * directory_error and publication_error, and check beside them whether retryable_install_failure
 * lets the caller keep its state. A further test gets the same errors from real installs by arming
 * the file-system seam, which is global state and has to be reset after use. The decoder tests
 * cover lengths, overflow, exact bits and allocation failure, where the armed allocator is global
 * in the same way.
 */
#include "evidence/kronecker/kronecker_error.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conversion/evidence_fixture.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "evidence/kronecker/kronecker_decode.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::py {
namespace {

using K = KroneckerErrorKind;
using D = Qwen36PtqDriverError;
using B = DravV2KroneckerEvidenceBuildError;
using V = DravV2KroneckerEvidenceError;
using W = Qwen36TensorWorkError;
using namespace kronecker;

// Turns a kind into text so that a failed EXPECT_STREQ prints the two names instead of raw enum
// values. The switch has no default, so a compiler that warns about unhandled enumerators can
// point here when a kind is added.
const char* name(K k) {
  switch (k) {
    case K::Contract: return "Contract";
    case K::Resource: return "Resource";
    case K::Publication: return "Publication";
    case K::Conflict: return "Conflict";
    case K::State: return "State";
  }
  // Reached just for a value outside the five listed kinds. Two such values would compare equal as
  // text, so a new kind needs its own case above.
  return "?";
}

// The kind follows the innermost cause, not the outer wrapper: an evidence error inside a builder
// error is Publication for I/O, Resource for a failed allocation and Contract otherwise.
TEST(KroneckerErrorMapping, BuilderErrorsByKind) {
  struct Case {
    B error;
    K kind;
  };
  // The CurvatureError rows are Contract even for dimension_overflow, which also stands for an
  // accumulator's failed allocation. Changing that row to Resource would change what callers see
  // for plain dimension overflow too, since both arrive as the same error.
  const Case cases[] = {
      {B::evidence(V::evidence_io("write evidence", IoError::from_errno(ENOSPC))), K::Publication},
      {B::evidence(V::allocation()), K::Resource},
      {B::evidence(V::malformed("output curvature")), K::Contract},
      {B::evidence(V::weight_count(3, 2)), K::Contract},
      {B::evidence(V::input_limit(9)), K::Contract},
      {B::allocation(), K::Resource},
      {B::curvature(CurvatureError::dimension_overflow()), K::Contract},  // an accumulator's failed allocation
      {B::curvature(CurvatureError::of(CurvatureError::Kind::EmptyBatch)), K::Contract},
      {B::malformed("tensor name"), K::Contract},
      {B::of(B::Kind::InputHessianWithOutput), K::Contract},
      {B::of(B::Kind::FisherWithoutOutput), K::Contract},
      {B::of(B::Kind::EncodingMismatch), K::Contract},
      {B::length_mismatch("activations", 4, 3), K::Contract},
      {B::of(B::Kind::RecordTooLarge, 10, 9), K::Contract},
      {B::of(B::Kind::NodeLimit, 65, 64), K::Contract},
      {B::of(B::Kind::SelectionMismatch), K::Contract},
  };
  // The message has to pass through build_error unchanged, so each row is also checked against the
  // error's own text; the kind is compared by name to keep the failure output readable.
  for (const Case& c : cases) {
    const KroneckerRaisedError r = build_error(c.error);
    EXPECT_STREQ(name(r.kind), name(c.kind)) << c.error.message();
    EXPECT_EQ(r.message, c.error.message());
  }
  // Spelled out in full because the loop compares the text with itself at the source: a changed
  // prefix in message() would pass there and is caught here. The nested error shows both layers,
  // the builder's prefix and then the evidence text.
  EXPECT_EQ(build_error(B::evidence(V::allocation())).message,
            "Kronecker evidence failed: Kronecker evidence allocation failed");
  EXPECT_EQ(build_error(B::curvature(CurvatureError::dimension_overflow())).message,
            "Kronecker curvature failed: curvature dimensions overflow addressable storage");
}

// driver_build_error removes the "tensor N evidence build failed" frame from a builder failure, so
// a caller that made one builder does not read about a tensor number it never gave.
TEST(KroneckerErrorMapping, BuilderCreationStripsTheDriverFrame) {
  const auto too_large = D::evidence_build(3, B::of(B::Kind::RecordTooLarge, 300, 200));
  // The framed text is checked first, to prove that there is a frame to strip. Here 300 bytes are
  // needed against a limit of 200, and the tensor number is 3.
  EXPECT_EQ(too_large.message(), "Qwen3.6 PTQ tensor 3 evidence build failed: Kronecker evidence requires 300 bytes, "
                                 "limit is 200");
  const auto r = driver_build_error(too_large);
  EXPECT_EQ(r.kind, K::Contract);
  EXPECT_EQ(r.message, "Kronecker evidence requires 300 bytes, limit is 200");
  // The kind comes from the builder error inside the frame, so an allocation failure stays
  // Resource after stripping.
  EXPECT_EQ(driver_build_error(D::evidence_build(3, B::allocation())),
            (KroneckerRaisedError{K::Resource, "Kronecker builder allocation failed"}));
  // A driver error that wraps no builder error keeps its own message, as there is nothing inside
  // to unwrap.
  EXPECT_EQ(driver_build_error(D::allocation()), (KroneckerRaisedError{K::Resource, "Qwen3.6 PTQ allocation failed"}));
  // The same sort of evidence I/O error is Publication in directory_error, but Contract here. The
  // three mapping functions therefore cannot be swapped for one another, even where their messages
  // agree.
  const auto io = D::evidence_io("inspect evidence directory", std::nullopt, IoError::from_errno(EIO));
  EXPECT_EQ(driver_build_error(io), (KroneckerRaisedError{K::Contract, io.message()}));
}

// The failures of the evidence directory, with how opening or walking it reports them, how
// an install inside finish reports them, and whether the builder or group keeps its state.
TEST(KroneckerErrorMapping, DirectoryPublicationAndRetentionAsOneTable) {
  // In this table retained is true exactly where the directory kind is Publication or Resource.
  // The publication kind does not decide it: a changed directory identity is Publication during an
  // install, yet terminal. Mismatches differ by label as well: "immutable record identity" stays
  // Conflict, "global tensor ordinal" becomes Contract, and the other labels listed become
  // Publication.
  struct Case {
    D error;
    K directory;
    K publication;
    bool retained;
  };
  // Builds an I/O error from a kind without an errno, so the table covers errors of both origins:
  // these, and the from_errno rows.
  const auto io = [](IoErrorKind kind) { return IoError::of_kind(kind); };
  const Case cases[] = {
      {D::contract("directory identity changed"), K::Contract, K::Publication, false},
      {D::contract("staging directory type"), K::Contract, K::Publication, false},
      {D::evidence_io("sync evidence directory", 7, io(IoErrorKind::StorageFull)), K::Publication, K::Publication, true},
      {D::evidence_io("inspect evidence directory", std::nullopt, io(IoErrorKind::NotFound)), K::Publication,
       K::Publication, true},
      {D::evidence(7, V::malformed("encoded length")), K::Contract, K::Contract, false},
      {D::evidence(7, V::weight_count(1, 2)), K::Contract, K::Contract, false},
      {D::evidence(7, V::input_limit(100)), K::Contract, K::Contract, false},
      {D::evidence(7, V::allocation()), K::Resource, K::Resource, true},
      {D::evidence(7, V::evidence_io("sync evidence", IoError::from_errno(EIO))), K::Publication, K::Publication,
       true},
      {D::evidence_build(7, B::allocation()), K::Resource, K::Resource, true},
      {D::evidence_build(7, B::evidence(V::allocation())), K::Resource, K::Resource, true},
      {D::evidence_build(7, B::evidence(V::evidence_io("write evidence", IoError::from_errno(EIO)))), K::Publication,
       K::Publication, true},
      {D::evidence_build(7, B::evidence(V::malformed("output curvature"))), K::Contract, K::Contract, false},
      {D::evidence_build(7, B::of(B::Kind::SelectionMismatch)), K::Contract, K::Contract, false},
      {D::mismatch(7, "immutable record identity"), K::Conflict, K::Conflict, false},
      {D::mismatch(7, "global tensor ordinal"), K::Conflict, K::Contract, false},
      {D::mismatch(7, "published canonical record"), K::Conflict, K::Publication, false},
      {D::mismatch(7, "staged canonical record"), K::Conflict, K::Publication, false},
      {D::mismatch(7, "published inode identity"), K::Conflict, K::Publication, false},
      {D::mismatch(7, "record path type"), K::Conflict, K::Publication, false},
      {D::mismatch(7, "stable staged record identity"), K::Conflict, K::Publication, false},
      {D::source(7, Qwen36CampaignPreflightError::revision_not_pinned()), K::Publication, K::Publication, true},
      {D::fit(7, DravV2Error::group_size(3)), K::Publication, K::Publication, true},
      {D::workspace_store(TensorWorkError::io("create temporary record", IoErrorKind::StorageFull)), K::Publication,
       K::Publication, true},
      {D::workspace_store(TensorWorkError::allocation_failed()), K::Resource, K::Resource, true},
      {D::workspace_store(TensorWorkError::invalid_work("PTQ evidence directory")), K::Contract, K::Contract, false},
      {D::workspace(W::io("create campaign directory", IoErrorKind::ReadOnlyFilesystem)), K::Publication,
       K::Publication, true},
      {D::workspace(W::allocation()), K::Resource, K::Resource, true},
      {D::workspace(W::campaign_locked()), K::Contract, K::Contract, false},
      {D::workspace(W::refined_campaign_unverified()), K::Contract, K::Contract, false},
      {D::workspace(W::corrupt("workspace manifest")), K::Contract, K::Contract, false},
      {D::allocation(), K::Resource, K::Resource, true},
  };
  // Runs both mappings and the retry rule on the same error object, so a row fails if the three
  // functions disagree about what the error is.
  for (const Case& c : cases) {
    const auto dir = directory_error(c.error);
    const auto pub = publication_error(c.error);
    EXPECT_STREQ(name(dir.kind), name(c.directory)) << c.error.message();
    EXPECT_STREQ(name(pub.kind), name(c.publication)) << c.error.message();
    EXPECT_EQ(retryable_install_failure(c.error), c.retained) << c.error.message();
    // A builder failure inside the driver's frame shows the builder's text alone.
    const std::string text = c.error.kind == D::Kind::EvidenceBuild ? c.error.build_error()->message() : c.error.message();
    EXPECT_EQ(dir.message, text);
    EXPECT_EQ(pub.message, text);
  }
  // Written out in full because the loop derives its expected text from build_error(), and would
  // not notice if that text itself changed.
  const auto framed = D::evidence_build(7, B::allocation());
  EXPECT_EQ(directory_error(framed).message, "Kronecker builder allocation failed");
  EXPECT_EQ(publication_error(framed).message, "Kronecker builder allocation failed");
  // Labels compare as whole texts.
  EXPECT_EQ(publication_error(D::mismatch(7, "immutable record identity ")).kind, K::Publication);
}

// The same rule over failures made by real installs, each injected into the file-system seam.
TEST(KroneckerErrorMapping, InstallFailuresFromTheFileSystem) {
  // Holds the directories of the whole test; each case below takes a fresh one inside it.
  testing::TempDir tmp;
  const auto record = testing::evidence_record(7);
  struct Case {
    // The operation to fail, how many calls of it pass first, and the errno given to the next one.
    // Sync with skip 0 hits the record file, and with skip 1 the root that is synced after it. A
    // change in the order of file operations inside install would shift what these rows hit.
    FsOp op;
    unsigned skip;
    int errnum;
    K publication;
    bool retained;
  };
  const Case cases[] = {
      {FsOp::Sync, 0, EIO, K::Publication, true},     // the record file
      {FsOp::Sync, 1, ENOSPC, K::Publication, true},  // the root
      {FsOp::Write, 0, ENOSPC, K::Publication, true},
      {FsOp::Open, 1, EMFILE, K::Publication, true},  // the temporary, in the store's service
      {FsOp::Link, 0, EXDEV, K::Publication, true},
      {FsOp::Stat, 0, EACCES, K::Publication, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new directory per case (d0, d1 and so on), so a record or temporary left by one failed
    // install cannot alter the next. The result is dereferenced unchecked, so creation has to
    // succeed for the test to go on.
    const auto dir = *Qwen36PtqEvidenceDirectory::create_bounded(tmp.file(fmt::format("d{}", i++)), 1 << 24);
    // Staging is opened before the failure is armed; otherwise its own file operations would use
    // up the skip count and the error would strike outside the install.
    ASSERT_TRUE(dir.open_staging());
    fs_testing::fail_after(c.op, c.skip, c.errnum);
    const auto r = dir.install(record);
    // Reset comes before the assertion, because ASSERT_FALSE returns from the test on failure and
    // would leave the seam armed for whatever runs next.
    fs_testing::reset();
    ASSERT_FALSE(r);
    EXPECT_STREQ(name(publication_error(r.error()).kind), name(c.publication)) << r.error().message();
    EXPECT_EQ(retryable_install_failure(r.error()), c.retained) << r.error().message();
  }
  // A replaced root: reported as a publication failure, yet terminal.
  const auto dir = *Qwen36PtqEvidenceDirectory::create_bounded(tmp.file("moved"), 1 << 24);
  // Moving the directory away and making a new one at the same path leaves the path valid but its
  // identity changed, which is what install has to notice.
  std::filesystem::rename(tmp.file("moved"), tmp.file("aside"));
  std::filesystem::create_directory(tmp.file("moved"));
  const auto changed = dir.install(record);
  ASSERT_FALSE(changed);
  EXPECT_EQ(publication_error(changed.error()), (KroneckerRaisedError{K::Publication, "invalid PTQ evidence directory "
                                                                                        "identity changed"}));
  EXPECT_FALSE(retryable_install_failure(changed.error()));
  // A different record under the ordinal: a conflict, terminal.
  const auto fresh = *Qwen36PtqEvidenceDirectory::create_bounded(tmp.file("conflict"), 1 << 24);
  ASSERT_TRUE(fresh.install(record));
  // Ordinal 7 again, but built with another argument, so the contents differ from the record just
  // installed. Overwriting would lose a published record, so this has to be refused rather than
  // retried.
  const auto conflict = fresh.install(testing::evidence_record(7, 4));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(publication_error(conflict.error()).kind, K::Conflict);
  EXPECT_FALSE(retryable_install_failure(conflict.error()));
}

// These texts are compared as whole errors, kind and message together, since KroneckerRaisedError
// has an equality operator. An argument such as "token mask" is placed inside the fixed sentence,
// and the two numbers are the required count and the received count, in that order.
TEST(KroneckerRaisedError, FixedTextsAndTheirKinds) {
  using T = KroneckerRaisedError::Text;
  using R = KroneckerRaisedError;
  EXPECT_EQ(R::of(T::Mask), (R{K::Contract, "token_mask_u8 must contain exactly samples bytes in {0,1}"}));
  EXPECT_EQ(R::of(T::Allocate, "token mask"), (R{K::Resource, "allocate token mask failed"}));
  EXPECT_EQ(R::of(T::BuilderFinished), (R{K::State, "evidence builder is already finished"}));
  EXPECT_EQ(R::of(T::GroupFinished), (R{K::State, "evidence group is already finished"}));
  EXPECT_EQ(R::of(T::StreamBuffers, {}, 2, 1), (R{K::Contract, "activations_f32le requires 2 stream buffers, got 1"}));
  EXPECT_EQ(R::of(T::MemberBuffers, {}, 3, 0), (R{K::Contract, "output_factors_f32le requires 3 member buffers, got 0"}));
  EXPECT_EQ(contract_error(CurvatureError::of(CurvatureError::Kind::MissingTokenStreamDigest)),
            (R{K::Contract, "curvature token-stream digest must be present"}));
}

// Copies n bytes, not n elements, in the host's own byte order. The result is valid input for the
// little-endian decoders on a little-endian host.
std::vector<std::uint8_t> bytes_of(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return {b, b + n};
}

TEST(KroneckerDecode, FixedWidthValuesPassBitForBit) {
  // Values that a careless conversion would change: negative zero, infinity and a NaN with a
  // payload. The check uses memcmp because a NaN is unequal to itself, and because -0.0 == 0.0
  // would hide a lost sign.
  const float f[] = {1.5f, -0.0f, std::numeric_limits<float>::infinity(), std::nanf("0x7"), -2.25f};
  const auto fb = bytes_of(f, sizeof f);
  const auto got = decode_f32le("activations", fb, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::memcmp(got->data(), f, sizeof f), 0);
  EXPECT_TRUE(std::signbit((*got)[1]));
  const double d[] = {-0.0, 3.0};
  const auto dd = decode_f64le(bytes_of(d, sizeof d), 2);
  ASSERT_TRUE(dd);
  EXPECT_TRUE(std::signbit((*dd)[0]));
  // The eight bytes of the second value all differ, so a decoder that swapped or dropped one would
  // give another number.
  const std::uint64_t u[] = {0, 0xfedcba9876543210ull};
  EXPECT_EQ(*decode_u64le(bytes_of(u, sizeof u), 2), (std::vector<std::uint64_t>{0, 0xfedcba9876543210ull}));
  // Zero elements from zero bytes is a success with an empty vector, not an error.
  EXPECT_TRUE(decode_f32le("activations", {}, 0)->empty());

  // Eleven bytes are one short of three floats (12) and three more than one double (8), so one
  // buffer covers both a short and a long input. The length has to match exactly; extra bytes are
  // not ignored.
  const std::vector<std::uint8_t> eleven(11, 0);
  EXPECT_EQ(decode_f32le("activations", eleven, 3).error().message, "activations requires 12 bytes, got 11");
  EXPECT_EQ(decode_f64le(eleven, 1).error().message, "token weights requires 8 bytes, got 11");
  // 2^61 elements of 8 bytes make 2^64, which wraps to 0 in 64 bits. The multiplication has to be
  // checked before the length is compared, and 2^62 floats of 4 bytes below hit the same limit.
  EXPECT_EQ(decode_u64le(eleven, std::uint64_t{1} << 61).error().message, "output indices byte count overflows");
  EXPECT_EQ(decode_f32le("output factors", eleven, std::uint64_t{1} << 62).error(),
            (KroneckerRaisedError{K::Contract, "output factors byte count overflows"}));
  // 2^40 times 2^30 is 2^70, too large for 64 bits, while 3 times 128 gives the plain 384.
  EXPECT_EQ(checked_elements("activations", std::uint64_t{1} << 40, std::uint64_t{1} << 30).error().message,
            "activations element count overflows");
  EXPECT_EQ(*checked_elements("activations", 3, 128), 384u);

  // Zero skipped calls means that the first allocation of the decoder fails. The input is
  // otherwise valid, so the error can come from the allocation alone, and its label is placed
  // inside the text.
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(decode_f32le("indexed output factors", fb, 5).error(),
            (KroneckerRaisedError{K::Resource, "allocate indexed output factors failed"}));
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(decode_mask(std::vector<std::uint8_t>{1, 0}, 2).error(),
            (KroneckerRaisedError{K::Resource, "allocate token mask failed"}));
  // Disarms the allocator hook, so that no failure stays pending for later tests.
  alloc_testing::reset();
}

// Masks, digests and curvature names are taken strictly: a wrong length or an unknown value gives
// one fixed text, with no attempt to repair the input.
TEST(KroneckerDecode, MasksDigestsAndCurvatures) {
  const std::string mask_text = "token_mask_u8 must contain exactly samples bytes in {0,1}";
  // The first input has the right length but holds a 2, the second is one byte short of two
  // samples; both give the same message.
  EXPECT_EQ(decode_mask(std::vector<std::uint8_t>{1, 2}, 2).error().message, mask_text);
  EXPECT_EQ(decode_mask(std::vector<std::uint8_t>{1}, 2).error().message, mask_text);
  EXPECT_EQ(*decode_mask(std::vector<std::uint8_t>{0, 1}, 2), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(decode_mask({}, 0)->empty());

  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto a = parse_digest("source_model_digest", lower);
  ASSERT_TRUE(a);
  // Two characters make one byte, high half first, so "00", "11" and the sixteenth pair "ff" land
  // at indices 0, 1 and 15.
  EXPECT_EQ((*a)[0], 0x00);
  EXPECT_EQ((*a)[1], 0x11);
  EXPECT_EQ((*a)[15], 0xff);
  EXPECT_EQ(*parse_digest("source_model_digest", upper), *a);
  const std::string bad = "source_model_digest must be exactly 64 hexadecimal characters";
  // In turn 63 characters, 65, 64 with a letter outside the hexadecimal digits, and 64 spaces. The
  // last two show that the length alone is not enough.
  for (const std::string& text : {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string(64, ' ')}) {
    EXPECT_EQ(parse_digest("source_model_digest", text).error().message, bad) << text;
  }

  EXPECT_EQ(*parse_curvature("input-hessian"), DravV2Curvature::InputHessian);
  EXPECT_EQ(*parse_curvature("guided-fisher"), DravV2Curvature::GuidedFisher);
  EXPECT_EQ(*parse_curvature("forward-kl-kronecker"), DravV2Curvature::ForwardKlKronecker);
  // Curvature names match whole and case-sensitively, and a trailing space is not trimmed.
  for (const char* text : {"Input-hessian", "input-Hessian", "INPUT-HESSIAN", "diagonal-fisher", "", "input-hessian "}) {
    EXPECT_EQ(parse_curvature(text).error().message,
              "curvature must be input-hessian, guided-fisher, or forward-kl-kronecker")
        << text;
  }
}

}  // namespace
}  // namespace quarvel::py
