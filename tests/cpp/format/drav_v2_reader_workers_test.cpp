// The strict reader on the pool against the same reader on one worker, over packages large
// enough that every path the pool takes is taken (bodies read in parts beside the records,
// tensors checked in stretches, the whole file hashed in windows), and over many damaged
// copies of them: the same verdict and message for every file, the same identity, ledgers and
// digests for every file accepted, and the same verify_unchanged verdict for every change
// made behind an open reader.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/drav_v2_reader.hpp"
#include "format/package_builder.hpp"
#include "platform/fs.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::get_le;
using testing::put_le;
using testing::random_tensor;
using testing::TempDir;
using testing::TestTensor;
using testing::write_package;

// Above the largest size at which the reader still reads a whole file on the calling thread
// (one verification window): the pool's paths are the ones under test.
constexpr std::size_t kWellPastOneWindow = std::size_t{5} << 20;

std::string hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes.data(), bytes.size()); }

// Everything an accepted package's reader tells its callers, as one text: two readers that
// agree on it agree on every result of the open.
std::string summary(const DravV2PackageReader& r) {
  std::string s = r.package_id().to_string() + " " + hex(r.package_ledger().to_bytes()) + " v" +
                  std::to_string(r.version()) + " map " + std::to_string(r.map_offset()) + " " +
                  hex(r.presence_map().bytes()) + "\n";
  for (const IndexedTensor& t : r.tensors()) {
    const auto& l = t.ledger;
    s += t.name + " " + hex(t.semantic_digest) + " " + hex(t.sections.payload) + " " + hex(t.sections.scales) + " " +
         hex(t.metadata_digest) + " planes " + std::to_string(t.planes) + " ledger " +
         std::to_string(l.resident_bytes) + "/" + std::to_string(l.payload_bytes) + "/" + std::to_string(l.scale_bytes) +
         "/" + std::to_string(l.tiles) + "/" + std::to_string(l.planes) + " at " + std::to_string(t.record_offset) + "/" +
         std::to_string(t.payload_offset) + "/" + std::to_string(t.scale_offset) + "\n";
  }
  for (const std::string_view name : r.tensor_names_encoded_order()) s += std::string(name) + ",";
  return s;
}

// The open's verdict: its message, or "ok" and the summary.
std::string verdict(const Result<DravV2PackageReader, DravV2PackageReadError>& r) {
  return r ? "ok\n" + summary(*r) : r.error().message();
}

class WorkersTest : public ::testing::Test {
 protected:
  void TearDown() override { fs_testing::reset(); }

  void put(const Bytes& bytes) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  File open() const {
    auto f = open_read(path_, Follow::NoLinks);
    EXPECT_TRUE(f) << f.error().message();
    return std::move(*f);
  }
  Result<DravV2PackageReader, DravV2PackageReadError> open_with(std::size_t workers) const {
    std::optional<ScopedParallelWorkers> scope;
    if (workers != 0) scope.emplace(workers);
    return DravV2PackageReader::new_strict(open());
  }
  void put_at(std::uint64_t offset, std::uint8_t byte) {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
    ::close(fd);
  }
  // The verdict on one worker, and the same from the pool (of `workers`, or the process's own
  // when 0), which must be equal; returns the one-worker verdict.
  std::string same_verdict(const Bytes& bytes, std::size_t workers, const std::string& what) {
    put(bytes);
    return same_verdict_in_place(workers, what);
  }
  std::string same_verdict_in_place(std::size_t workers, const std::string& what) {
    const std::string one = verdict(open_with(1));
    EXPECT_EQ(verdict(open_with(workers)), one) << what << " (" << workers << " workers)";
    return one;
  }

  TempDir dir_;
  std::string path_ = dir_.path() + "/package.qdrav2";
};

// Tensors of very different sizes in a file order other than their name order: bodies large
// and small (the small ones between the large), ragged tails, one to three planes, group 64
// beside 128. Some 2 MB of D2, or `scale` times as many rows of the large ones.
std::vector<TestTensor> mixed_sizes(std::mt19937_64& rng, std::uint64_t scale = 1) {
  std::vector<TestTensor> t;
  t.push_back(random_tensor("w.mid", {2048 * scale, 1024}, 128, rng));
  t.push_back(random_tensor("w.small", {48, 512}, 128, rng));
  t.push_back(random_tensor("w.ragged", {1001 * scale, 701}, 128, rng));
  t.push_back(random_tensor("v.g64", {300, 801}, 64, rng));
  t.push_back(random_tensor("w.tiny", {5}, 128, rng, 1));
  t.push_back(random_tensor("a.wide", {512 * scale, 1536}, 128, rng, 3));
  t.push_back(random_tensor("m.one", {1024 * scale, 512}, 128, rng, 1));
  t.push_back(random_tensor("z.last", {300}, 64, rng, 2));
  return t;
}

// Where a damage loop aims, beside uniformly drawn offsets: the edges and middle of every
// range the reader treats apart.
std::vector<std::uint64_t> aimed_offsets(const DravV2PackageReader& r, std::uint64_t length) {
  std::vector<std::uint64_t> at = {0, 8, 10, 11, 12, 15, 16, 23};
  for (const IndexedTensor& t : r.tensors()) {
    for (const std::uint64_t o : {t.record_offset, t.record_offset + 4, t.record_offset + 8, t.record_offset + 16,
                                  t.record_offset + 19, t.record_offset + 24, t.record_offset + 40,
                                  t.record_offset + t.metadata_length - 1}) {
      at.push_back(o);
    }
    for (const auto& [offset, len] : {std::pair{t.payload_offset, t.payload_length}, {t.scale_offset, t.scale_length}}) {
      for (const std::uint64_t o : {offset, offset + 1, offset + len / 2, offset + len - 1}) at.push_back(o);
    }
  }
  if (!r.presence_map().bytes().empty()) {
    at.push_back(r.map_offset());
    at.push_back(r.map_offset() + r.presence_map().bytes().size() - 1);
  }
  at.push_back(length - 1);
  return at;
}

TEST_F(WorkersTest, DamagedPackagesGetTheOneWorkerVerdict) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    SCOPED_TRACE(codec.debug_name());
    std::mt19937_64 rng(0x5eed + codec.tag());
    const auto written = write_package(codec, mixed_sizes(rng));
    const Bytes& good = written.bytes;
    put(good);
    auto reference = open_with(1);
    ASSERT_TRUE(reference) << reference.error().message();
    EXPECT_EQ(reference->package_id(), PackageId::from_package_bytes(good));
    EXPECT_EQ(reference->package_ledger(), written.ledger);
    for (const std::size_t workers : {0u, 2u, 3u, 8u}) {
      EXPECT_EQ(verdict(open_with(workers)), verdict(reference)) << workers << " workers";
    }

    // One byte changed: at every aimed offset with two values, at uniformly drawn ones with
    // random values. Most land in a payload or a scale and either still decode (a new identity
    // and new digests) or name the plane rule they break.
    std::vector<std::uint64_t> offsets = aimed_offsets(*reference, good.size());
    const bool all = codec == DravV2Codec::D2;  // the other codecs take the drawn value alone, fewer offsets
    for (std::size_t i = 0; i < (all ? 40u : 20u); ++i) offsets.push_back(rng() % good.size());
    std::size_t accepted = 0, refused = 0, case_number = 0;
    for (const std::uint64_t at : offsets) {
      const std::uint8_t flips[] = {0x01, static_cast<std::uint8_t>(1 + rng() % 255)};
      for (std::size_t k = all ? 0 : 1; k < 2; ++k) {
        put_at(at, static_cast<std::uint8_t>(good[at] ^ flips[k]));
        const std::string v = same_verdict_in_place(std::array{0u, 3u}[case_number++ % 2],
                                                    "byte " + std::to_string(at) + " ^ " + std::to_string(flips[k]));
        (v.starts_with("ok\n") ? accepted : refused) += 1;
        put_at(at, good[at]);
      }
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);

    // Cut short or made longer, with the header's total left as it was (the first check that
    // sees the length) or set to the new length (the reading then runs into the missing or
    // extra bytes wherever they fall).
    std::vector<std::uint64_t> lengths = {0, 23, 24, 63, 100};
    for (const IndexedTensor& t : reference->tensors()) {
      lengths.push_back(t.payload_offset + t.payload_length / 2);
      lengths.push_back(t.scale_offset + t.scale_length - 1);
    }
    for (int i = 0; i < 8; ++i) lengths.push_back(rng() % good.size());
    for (const std::uint64_t n : lengths) {
      for (const bool fix_total : {false, true}) {
        Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        if (fix_total && n >= 24) put_le(b, 16, n, 8);
        same_verdict(b, std::array{0u, 2u}[case_number++ % 2], "cut to " + std::to_string(n));
      }
    }
    for (const std::size_t extra : {1u, 7u, 8u, 4096u, 1u << 20}) {
      for (const bool fix_total : {false, true}) {
        Bytes b = good;
        b.resize(good.size() + extra, static_cast<std::uint8_t>(extra & 1));
        if (fix_total) put_le(b, 16, b.size(), 8);
        same_verdict(b, 0, "extended by " + std::to_string(extra));
      }
    }
  }
}

TEST_F(WorkersTest, EachKindOfStructuralDamageGetsTheOneWorkerVerdict) {
  std::mt19937_64 rng(0xda);
  const auto written = write_package(DravV2Codec::D2, mixed_sizes(rng));
  const Bytes& good = written.bytes;
  put(good);
  auto r = open_with(1);
  ASSERT_TRUE(r) << r.error().message();
  const IndexedTensor& mid = *r->find_tensor("w.mid");
  const IndexedTensor& ragged = *r->find_tensor("w.ragged");
  const IndexedTensor& wide = *r->find_tensor("a.wide");
  const IndexedTensor& small = *r->find_tensor("w.small");
  const IndexedTensor& last = *r->find_tensor("z.last");
  ASSERT_GT(r->package_ledger().alignment_bytes, 0u);  // the last byte is padding
  const std::uint64_t map_at = r->map_offset();
  const std::uint64_t count_word = get_le(good, 12, 4);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
  };
  const std::vector<Case> cases = {
      {"declared total one more", [](Bytes& b) { put_le(b, 16, b.size() + 1, 8); }},
      {"version 1 with group 64", [](Bytes& b) { put_le(b, 8, 1, 2); }},
      {"one tensor fewer", [&](Bytes& b) { put_le(b, 12, count_word - 1, 4); }},
      {"one tensor more", [&](Bytes& b) { put_le(b, 12, count_word + 1, 4); }},
      {"tensor count limit", [&](Bytes& b) { put_le(b, 12, (count_word & ~0x3ffffffull) | 1'000'001, 4); }},
      {"duplicate name", [&](Bytes& b) {  // "z.last" becomes a second "w.tiny"
         for (std::size_t i = 0; i < 6; ++i) b[last.record_offset + 64 + i] = static_cast<std::uint8_t>("w.tiny"[i]); }},
      {"name not UTF-8", [&](Bytes& b) { b[wide.record_offset + 64] = 0xff; }},
      {"dimension product", [&](Bytes& b) { put_le(b, mid.record_offset + 64 + mid.name.size(), 2047, 8); }},
      {"tile count", [&](Bytes& b) { put_le(b, ragged.record_offset + 16, get_le(b, ragged.record_offset + 16, 8) + 1, 8); }},
      {"ragged plane three alone", [&](Bytes& b) {
         put_le(b, ragged.record_offset + 16, (get_le(b, ragged.record_offset + 16, 8) & ~(3ull << 62)) | 1ull << 63, 8); }},
      {"payload one byte short", [&](Bytes& b) { put_le(b, mid.record_offset + 24, mid.payload_length - 1, 8); }},
      {"payload one byte long", [&](Bytes& b) { put_le(b, mid.record_offset + 24, mid.payload_length + 1, 8); }},
      {"scales past the file", [&](Bytes& b) { put_le(b, wide.record_offset + 32, b.size(), 8); }},
      {"layout tag", [&](Bytes& b) { b[ragged.record_offset + 40] = 7; }},
      {"map: an extra plane", [&](Bytes& b) { b[map_at + 5] = static_cast<std::uint8_t>(b[map_at + 5] ^ 0x01); }},
      {"map: plane three alone", [&](Bytes& b) { b[map_at + 9] = static_cast<std::uint8_t>((b[map_at + 9] & ~0x03) | 0x02); }},
      {"map tail padding", [](Bytes& b) { b[15] |= 0x80; }},
      {"alignment byte", [](Bytes& b) { b[b.size() - 1] = 1; }},
      {"negative scale mid-tensor", [&](Bytes& b) { b[mid.scale_offset + mid.scale_length / 4 * 2 + 1] |= 0x80; }},
      {"infinite scale in a ragged tail", [&](Bytes& b) { put_le(b, ragged.scale_offset + ragged.scale_length - 2, 0x7c00, 2); }},
      {"zero scale over trits", [&](Bytes& b) { put_le(b, wide.scale_offset + 2 * 1000, 0, 2); }},
      {"D2 code 3 mid-payload", [&](Bytes& b) { b[wide.payload_offset + wide.payload_length / 3] |= 0x03; }},
      {"two tensors damaged, name order against file order", [&](Bytes& b) {
         b[mid.payload_offset + 7] |= 0x03;                        // earlier in the file, later by name
         b[wide.scale_offset + wide.scale_length - 1] |= 0x80; }},  // later in the file, first by name
      {"a small body damaged between large ones", [&](Bytes& b) { b[small.payload_offset + 3] |= 0x03; }},
  };
  std::size_t refused = 0, n = 0;
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    for (const std::size_t workers : {0u, 2u, 8u}) {
      refused += same_verdict(b, workers, c.what) != verdict(r) ? 1 : 0;
      ++n;
    }
  }
  EXPECT_EQ(refused, n);  // every edit breaks a rule
}

TEST_F(WorkersTest, VerifyUnchangedGetsTheOneWorkerVerdict) {
  std::mt19937_64 rng(0x7e);
  const auto written = write_package(DravV2Codec::B3, mixed_sizes(rng, 3));
  const Bytes& good = written.bytes;
  ASSERT_GT(good.size(), kWellPastOneWindow);
  put(good);
  auto reader = open_with(0);
  ASSERT_TRUE(reader) << reader.error().message();
  const auto verify_with = [&](std::size_t workers) {
    std::optional<ScopedParallelWorkers> scope;
    if (workers != 0) scope.emplace(workers);
    auto v = reader->verify_unchanged();
    return v ? std::string("ok") : v.error().message();
  };
  const auto same = [&](const std::string& what) {
    const std::string one = verify_with(1);
    for (const std::size_t workers : {0u, 3u}) EXPECT_EQ(verify_with(workers), one) << what << " " << workers;
    return one;
  };
  EXPECT_EQ(same("as opened"), "ok");
  const std::string changed = "DRAV V2 package bytes changed after validation";
  // A byte in every window, and either side of a window's edge.
  std::vector<std::uint64_t> offsets = {0, 1, (4u << 20) - 1, 4u << 20, (4u << 20) + 1, good.size() - 1};
  for (int i = 0; i < 12; ++i) offsets.push_back(rng() % good.size());
  for (const std::uint64_t at : offsets) {
    Bytes b = good;
    b[at] ^= 0x20;
    put(b);
    EXPECT_EQ(same("byte " + std::to_string(at)), changed);
  }
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{5} << 20, good.size() - 1}) {
    put(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(same("cut to " + std::to_string(n)), changed);
  }
  Bytes longer = good;
  longer.push_back(0);
  put(longer);
  EXPECT_EQ(same("one more byte"), changed);
  put(good);
  EXPECT_EQ(same("restored"), "ok");
  // A failed read anywhere is the read failure under the verification's label; a failed
  // length check before or after the reading is that check's.
  const auto reads = static_cast<unsigned>((good.size() + kDravV2ReadChunk - 1) / kDravV2ReadChunk);
  for (const unsigned skip : {0u, 1u, 40u, 63u, 64u, 65u, reads - 1}) {
    for (const std::size_t workers : {1u, 0u, 3u}) {
      fs_testing::fail_after(FsOp::Read, skip, EIO);
      const std::string got = verify_with(workers);
      fs_testing::reset();
      EXPECT_EQ(got, "DRAV V2 package verify package identity: Input/output error (os error 5)") << skip << " " << workers;
    }
  }
  for (const unsigned skip : {0u, 1u}) {
    fs_testing::fail_after(FsOp::Seek, skip, EIO);
    const std::string one = verify_with(1);
    fs_testing::reset();
    for (const std::size_t workers : {0u, 3u}) {
      fs_testing::fail_after(FsOp::Seek, skip, EIO);
      EXPECT_EQ(verify_with(workers), one) << skip;
      fs_testing::reset();
    }
  }
  EXPECT_EQ(same("after the faults"), "ok");
}

}  // namespace
}  // namespace quarvel
