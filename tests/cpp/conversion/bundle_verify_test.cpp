// The re-verification of a package and of a preserved companion where only a C++ test can
// reach: failed system calls at each step and a file that changes while it is being read.
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/bundle_verify/package_verify.hpp"
#include "publish/bundle_verify/preserved_verify.hpp"
#include "format/identity.hpp"
#include "format/package_builder.hpp"
#include "platform/fs.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::error_text;
using testing::TempDir;

// Clears injected faults when the scope ends, also when an ASSERT leaves the test early, so that a
// fault armed here cannot reach the next test.
struct FaultGuard {
  ~FaultGuard() { fs_testing::reset(); }
};

// A companion of two BF16 tensors: "a" [2, 3] and "b" [] (12 + 2 payload bytes).
Bytes companion() {
  // The offsets follow from the shapes at two bytes an element: "a" has 2 * 3 elements and fills 0
  // to 12, while "b" is a scalar of one element and fills 12 to 14. The header names "b" first
  // although its bytes come last.
  std::string header =
      R"({"__metadata__":{"format":"pt"},"b":{"dtype":"BF16","shape":[],"data_offsets":[12,14]},)"
      R"("a":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]}})";
  // Rounds the header up to a multiple of 8 with spaces, which JSON allows after the value. The
  // text is 144 bytes as it stands, so nothing is added; 145 would become 152. This must come
  // before the length prefix is written, which counts the padding.
  header.resize((header.size() + 7) / 8 * 8, ' ');
  Bytes out(8);
  testing::put_le(out, 0, header.size(), 8);
  out.insert(out.end(), header.begin(), header.end());
  for (int i = 0; i < 14; ++i) out.push_back(static_cast<std::uint8_t>(0x3f + i));
  return out;
}

// The expected values are taken from the intact bytes, so a failure comes from what happens to the
// file or its reads, not from a wrong manifest value.
Result<VerifiedPreservedFile, BundleVerifyError> verify_companion(const std::string& path, const Bytes& bytes) {
  const std::string id = PackageId::from_package_bytes(bytes).to_string();
  return verify_preserved_safetensors_file(path, id, 2, 14, bytes.size());
}

TEST(PreservedVerify, PassesAndMeasuresItsValues) {
  TempDir dir;
  const Bytes bytes = companion();
  const std::string path = dir.write("preserved.safetensors", bytes);
  auto r = verify_companion(path, bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->package_id, PackageId::from_package_bytes(bytes).to_string());
  EXPECT_EQ(r->tensors, 2u);
  EXPECT_EQ(r->payload_bytes, 14u);
  EXPECT_EQ(r->total_bytes, bytes.size());
}

TEST(PreservedVerify, FailedSystemCallsNameTheirStepAndKind) {
  FaultGuard guard;
  TempDir dir;
  const Bytes bytes = companion();
  const std::string path = dir.write("preserved.safetensors", bytes);
  const struct {
    FsOp op;
    // The number of calls of that kind let through before the failing one: for reads, 0 hits the
    // length prefix, 1 the header and 2 the payload.
    unsigned skip;
    int errnum;
    const char* message;
  } cases[] = {
      {FsOp::Open, 0, EACCES, "open preserved file failed: PermissionDenied"},
      {FsOp::Read, 0, EIO, "read preserved header length failed: Uncategorized"},
      {FsOp::Read, 1, EINTR, "read preserved header failed: Interrupted"},
      {FsOp::Read, 2, ENOMEM, "read preserved payload failed: OutOfMemory"},
  };
  for (const auto& c : cases) {
    fs_testing::fail_after(c.op, c.skip, c.errnum);
    EXPECT_EQ(error_text(verify_companion(path, bytes)), c.message);
    fs_testing::reset();
  }
  // With the faults cleared the same file passes, so the failures above came from the injected
  // errors alone.
  EXPECT_EQ(error_text(verify_companion(path, bytes)), "<ok>");
}

struct Appender {
  std::string path;
  int calls = 0;
  static void hook(void* self) {
    auto* a = static_cast<Appender*>(self);
    // Reads 1 and 2 are the length prefix and the header; the third starts the payload.
    if (++a->calls < 3) {
      // The hook has to arm itself again to be called for the following read.
      fs_testing::before_next_read(&Appender::hook, self);
      return;
    }
    // The temporary stream closes at the end of this statement, so both bytes are in the file
    // before the payload read goes on.
    std::ofstream(a->path, std::ios::binary | std::ios::app) << "xy";
  }
};

TEST(PreservedVerify, AFileThatGrowsWhileReadFailsTheLastCheck) {
  FaultGuard guard;
  TempDir dir;
  const Bytes bytes = companion();
  Appender appender{dir.write("preserved.safetensors", bytes)};
  fs_testing::before_next_read(&Appender::hook, &appender);
  EXPECT_EQ(error_text(verify_companion(appender.path, bytes)),
            "preserved payload length or identity differs from manifest");
  // Shows that the file grew at the payload read and not earlier.
  EXPECT_EQ(appender.calls, 3);
}

TEST(PreservedVerify, RandomDamageOnlyEverFails) {
  TempDir dir;
  const Bytes good = companion();
  // The identity stays that of the undamaged file, so damage that leaves the structure readable
  // still has to fail on it.
  const std::string id = PackageId::from_package_bytes(good).to_string();
  const std::string path = dir.file("damaged.safetensors");
  std::mt19937_64 rng(48);
  for (int trial = 0; trial < 600; ++trial) {
    Bytes bytes = good;
    if (trial % 3 == 0) {
      // The remainder is below the current size, so the file always loses at least one byte and
      // may become empty.
      bytes.resize(rng() % bytes.size());
    } else {
      // Trials with remainder 1 flip two bits, those with remainder 2 flip three.
      for (int k = 0; k < 1 + trial % 3; ++k) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    dir.write("damaged.safetensors", bytes);
    // The manifest values of the damaged file itself, so that the checks inside it are reached.
    std::uint64_t payload = 0;
    if (bytes.size() >= 8) {
      const std::uint64_t n = testing::get_le(bytes, 0, 8);
      // A damaged prefix can claim more than the file holds; the payload then stays 0 instead of
      // the subtraction wrapping round. With the prefix of 144 intact, a file cut from 166 to 160
      // bytes gives 8.
      if (n <= bytes.size() - 8) payload = bytes.size() - 8 - n;
    }
    auto r = verify_preserved_safetensors_file(path, id, 2, payload, bytes.size());
    EXPECT_FALSE(r) << trial;
  }
}

TEST(PackageVerify, OpensStrictlyAndComparesEveryManifestValue) {
  FaultGuard guard;
  TempDir dir;
  std::mt19937_64 rng(3);
  const auto written =
      testing::write_package(DravV2Codec::B3, {testing::random_tensor("w", {3, 300}, 64, rng),
                                               testing::random_tensor("v", {2, 128}, 128, rng)});
  const std::string path = dir.write("p.qdrav2", written.bytes);
  const std::string id = PackageId::from_package_bytes(written.bytes).to_string();
  const std::uint64_t total = written.bytes.size();
  // A resident total of 0 is passed on purpose: the ledger error it provokes carries the real
  // total, which the later calls use.
  auto first = verify_drav_v2_package_file(path, id, total, 0, std::nullopt);
  ASSERT_FALSE(first);
  // The resident total is the one value this test cannot know before the reader says it.
  ASSERT_EQ(first.error().kind, BundleVerifyError::Kind::PackageLedger);
  const std::uint64_t resident = first.error().values[1];
  EXPECT_GT(resident, 0u);
  auto r = verify_drav_v2_package_file(path, id, total, resident, 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->codec, "b3");
  EXPECT_EQ(r->serialized_bytes, total);
  EXPECT_EQ(error_text(verify_drav_v2_package_file(path, id, total, resident, 1)),
            "package tensor count 2 differs from manifest 1");
  fs_testing::fail_after(FsOp::Open, 0, EACCES);
  EXPECT_EQ(error_text(verify_drav_v2_package_file(path, id, total, resident, 2)),
            "open package failed: PermissionDenied");
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error_text(verify_drav_v2_package_file(path, id, total, resident, 2)).rfind("DRAV V2 package ", 0), 0u);
}

}  // namespace
}  // namespace quarvel
