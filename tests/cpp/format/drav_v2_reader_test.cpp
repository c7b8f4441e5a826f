/*
 * Holds the strict DRAV V2 package reader to what the package writer produced, and to a fixed
 * message for each malformed input. Packages are built in memory with write_package, put on disk
 * through PackageFile and opened with new_strict, which reads the file in two passes; open_error
 * reduces an open to a string. Some tests edit a valid package at known offsets, others make
 * numbered file calls fail or change the file while the reader works, and the last group queries
 * an opened reader. Offsets and call numbers are counted by hand, so a change of layout or read
 * order moves them.
 */
#include "format/drav_v2_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "format/drav_v2_semantic.hpp"
#include "format/package_builder.hpp"
#include "platform/blake3.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"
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

// The codecs pack the same trits differently, so tests that loop over this list can expect equal
// semantic digests and plane contents from packages whose bytes differ.
constexpr DravV2Codec kCodecs[] = {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34};

// A package file on disk that tests can open and change behind an open reader.
class PackageFile {
 public:
  // path_ is filled from dir_, so dir_ has to stay declared first: members are initialised in
  // declaration order.
  explicit PackageFile(const Bytes& bytes) : path_(dir_.write("package.qdrav2", bytes)) {}
  const std::string& path() const { return path_; }
  File open() const {
    auto f = open_read(path_, Follow::NoLinks);
    EXPECT_TRUE(f) << f.error().message();
    return std::move(*f);
  }
  void write_at(std::uint64_t offset, const Bytes& bytes) const {
    // A second descriptor, opened without O_TRUNC, so the rest of the file stays and an open
    // reader sees the change through its own descriptor. An offset at the end of the file makes it
    // longer, which the appended-byte test uses.
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void truncate(std::uint64_t length) const { ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(length)), 0); }

 private:
  TempDir dir_;
  std::string path_;
};

// The PackageFile ends with this call while the reader keeps the File it was given. On POSIX an
// open descriptor stays readable even after its path is removed, so the returned reader can still
// be queried.
Result<DravV2PackageReader, DravV2PackageReadError> open_bytes(const Bytes& bytes) {
  PackageFile file(bytes);
  return DravV2PackageReader::new_strict(file.open());
}

std::string open_error(const Bytes& bytes) {
  auto r = open_bytes(bytes);
  return r ? std::string("ok") : r.error().message();
}

// Slot 0 of a D2 byte with -1 and +1 swapped (0 stays 0 -> -1): another canonical trit.
std::uint8_t other_valid_d2(std::uint8_t byte) {
  // The two low bits hold slot 0: code 0 becomes 2, and codes 1 and 2 become 0, while the other
  // three slots stay. The input must hold a code from 0 to 2 there; 3 is the one D2 refuses.
  const std::uint8_t code = byte & 3;
  return static_cast<std::uint8_t>((byte & ~3) | (code == 1 ? 0 : 2 - code));
}

// Every plane a visit delivers, copied.
struct RecordedPlane {
  std::uint64_t tile, plane, count, len;
  Bytes codec_bytes;
  std::vector<Trit> trits;
  std::vector<std::uint16_t> scales;
};

class Recorder final : public DravV2PlaneVisitor {
 public:
  // The spans are copied, so the records can be compared after the visit has returned and do not
  // depend on the view's memory.
  void visit_plane(const DravV2PlaneView& p) override {
    planes.push_back({p.tile_index, p.plane_index, p.tile_plane_count, p.tile_len,
                      Bytes(p.codec_bytes.begin(), p.codec_bytes.end()), std::vector<Trit>(p.trits.begin(), p.trits.end()),
                      std::vector<std::uint16_t>(p.scales.begin(), p.scales.end())});
  }
  std::vector<RecordedPlane> planes;
};

// A mixed package: ragged tails, one to three planes, group 64 beside group 128.
std::vector<TestTensor> mixed_tensors(std::mt19937_64& rng, bool with_group_64) {
  // Names stand out of sorted order, so file order and name order differ, and one name is not
  // ASCII. The lengths cover a tensor that is one ragged tile ({1}), one full tile ({256}), and
  // full tiles with a tail (1300 = 5 x 256 + 20).
  std::vector<TestTensor> t;
  t.push_back(random_tensor("model.layers.0.mlp.down_proj.weight", {4, 300}, 128, rng));
  t.push_back(random_tensor("b", {1}, 128, rng));
  t.push_back(random_tensor("a.embed", {3, 256}, with_group_64 ? 64 : 128, rng));
  t.push_back(random_tensor("z", {2, 3, 61}, 128, rng));
  t.push_back(random_tensor("résumé", {1300}, with_group_64 ? 64 : 128, rng, 3));
  t.push_back(random_tensor("single", {256}, 128, rng, 1));
  return t;
}

TEST(StrictReader, RoundTripsWhatTheWriterWrote) {
  for (const bool group_64 : {false, true}) {
    for (const DravV2Codec codec : kCodecs) {
      SCOPED_TRACE(std::string(codec.debug_name()) + (group_64 ? " with group 64" : ""));
      std::mt19937_64 rng(group_64 ? 64 : 128);
      const auto tensors = mixed_tensors(rng, group_64);
      const auto written = write_package(codec, tensors);
      auto reader = open_bytes(written.bytes);
      ASSERT_TRUE(reader) << reader.error().message();
      EXPECT_EQ(reader->package_ledger(), written.ledger);
      EXPECT_EQ(reader->version(), group_64 ? 2 : 1);
      EXPECT_EQ(reader->codec(), codec);
      EXPECT_EQ(reader->tensor_count(), tensors.size());
      EXPECT_EQ(reader->package_id(), PackageId::from_package_bytes(written.bytes));

      std::vector<std::string_view> in_file_order(reader->tensor_names_encoded_order().begin(),
                                                  reader->tensor_names_encoded_order().end());
      ASSERT_EQ(in_file_order.size(), tensors.size());
      for (std::size_t i = 0; i < tensors.size(); ++i) EXPECT_EQ(in_file_order[i], tensors[i].name);

      for (std::size_t i = 0; i < tensors.size(); ++i) {
        const TestTensor& want = tensors[i];
        const PlannedTensor& planned = written.planned[i];
        const IndexedTensor* got = reader->find_tensor(want.name);
        ASSERT_NE(got, nullptr) << want.name;
        EXPECT_EQ(got->dims, want.shape);
        EXPECT_EQ(got->transform, want.transform);
        EXPECT_EQ(got->scale_group_size, want.group);
        EXPECT_EQ(got->record_offset, planned.record_offset);
        EXPECT_EQ(got->payload_offset, planned.payload_offset);
        EXPECT_EQ(got->scale_offset, planned.scale_offset);
        EXPECT_EQ(got->first_full_tile, planned.first_full_tile);
        EXPECT_EQ(got->ragged_planes, planned.ragged_planes);

        Recorder recorder;
        auto visited = reader->visit_packed_tensor(want.name, recorder);
        ASSERT_TRUE(visited) << visited.error().message();
        // Runs over the whole tensor, so the recorded list must hold tile 0's planes first, then
        // tile 1's, with planes ascending inside a tile.
        std::size_t at = 0;
        std::uint64_t plane_total = 0;
        auto counts = reader->tensor_plane_counts(want.name);
        ASSERT_TRUE(counts);
        for (std::size_t t = 0; t < want.tiles.size(); ++t) {
          EXPECT_EQ(counts->next(), want.tiles[t].size());
          for (std::size_t k = 0; k < want.tiles[t].size(); ++k, ++at) {
            ASSERT_LT(at, recorder.planes.size());
            const RecordedPlane& p = recorder.planes[at];
            const DravV2Plane& pushed = want.tiles[t][k];
            EXPECT_EQ(p.tile, t);
            EXPECT_EQ(p.plane, k);
            EXPECT_EQ(p.count, want.tiles[t].size());
            EXPECT_EQ(p.len, want.tile_len(t));
            EXPECT_TRUE(std::ranges::equal(p.trits, pushed.trits()));
            EXPECT_TRUE(std::ranges::equal(p.scales, pushed.scales()));
            EXPECT_EQ(p.codec_bytes, *pack_drav_v2_plane(codec, pushed.trits()));
          }
          plane_total += want.tiles[t].size();
        }
        // The counter must end with the last tile, and the running index must have used up the
        // recorded planes. Together they rule out extra tiles or planes that the loop did not look
        // at.
        EXPECT_EQ(counts->next(), std::nullopt);
        EXPECT_EQ(at, recorder.planes.size());
        EXPECT_EQ(got->planes, plane_total);
        EXPECT_EQ(got->ledger.planes, plane_total);
        EXPECT_EQ(got->ledger.payload_bytes, planned.payload_length);
        EXPECT_EQ(got->ledger.scale_bytes, planned.scale_length);
      }
      EXPECT_TRUE(reader->verify_unchanged());
    }
  }
}

TEST(StrictReader, ItsIndexRebuildsTheWritersPlan) {
  // What a consumer that re-plans a package does: specs and plane counts from the reader,
  // in file order, give the plan the writer had.
  std::mt19937_64 rng(47);
  for (const DravV2Codec codec : kCodecs) {
    const auto written = write_package(codec, mixed_tensors(rng, true));
    auto reader = open_bytes(written.bytes);
    ASSERT_TRUE(reader) << reader.error().message();
    std::vector<DravV2StreamTensorSpec> specs;
    std::vector<TensorPlaneCounts> counts;
    for (const std::string_view name : reader->tensor_names_encoded_order()) {
      const IndexedTensor& t = *reader->find_tensor(name);
      specs.push_back(DravV2StreamTensorSpec{t.transform, t.name, t.dims, static_cast<std::size_t>(t.scale_group_size)});
      // Taken in the same loop as the specs, so both keep file order. The plan gets the counts
      // without names and can match them to tensors by position alone.
      counts.push_back(*reader->tensor_plane_counts(name));
    }
    std::size_t at = 0;
    // Hands out one count per call across all tensors. The index stays on a tensor until its
    // counter is empty and then moves on, so tensors of 4 and 1 tiles give five values before the
    // empty one that ends the stream.
    auto chained = [&]() -> std::optional<std::uint8_t> {
      for (; at < counts.size(); ++at) {
        if (auto next = counts[at].next()) return next;
      }
      return std::nullopt;
    };
    auto plan = DravV2PackageStreamPlan::create(codec, std::move(specs), chained);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->ledger(), reader->package_ledger());
    EXPECT_EQ(plan->ledger().to_bytes(), written.ledger.to_bytes());
    EXPECT_TRUE(std::ranges::equal(plan->presence_map(), reader->presence_map().bytes()));
    // Bytes 12 to 15 hold the count word: the tensor count in the low bits and, from bit 26 up,
    // the plane bits that do not fill a whole map byte.
    EXPECT_EQ(plan->count_word(), get_le(written.bytes, 12, 4));
  }
}

TEST(StrictReader, SemanticDigestIsTheStreamDigestAndIgnoresTheCodec) {
  std::mt19937_64 rng(7);
  for (const bool group_64 : {false, true}) {
    const auto tensors = mixed_tensors(rng, group_64);
    std::vector<std::vector<SemanticTensor>> per_codec;
    for (const DravV2Codec codec : kCodecs) {
      auto reader = open_bytes(write_package(codec, tensors).bytes);
      ASSERT_TRUE(reader) << reader.error().message();
      std::vector<SemanticTensor> digests;
      for (const auto& t : tensors) digests.push_back(*reader->semantic_tensor(t.name));
      per_codec.push_back(std::move(digests));
    }
    EXPECT_EQ(per_codec[0], per_codec[1]);
    EXPECT_EQ(per_codec[0], per_codec[2]);
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      const TestTensor& t = tensors[i];
      EXPECT_EQ(per_codec[0][i].name(), t.name);
      EXPECT_TRUE(std::ranges::equal(per_codec[0][i].shape(), t.shape));
      if (t.group != 128) continue;  // the tile stream takes group-128 tiles only
      // A second route to the digest: the tiles go straight into the stream without a package in
      // between, so a mistake shared by all three codecs would still show.
      auto stream = DravV2SemanticTensorStream::new_with_layout(t.name, t.shape, t.transform);
      ASSERT_TRUE(stream);
      for (const auto& tile : t.tiles) ASSERT_TRUE(stream->push_tile(tile));
      auto semantic = std::move(*stream).finish();
      ASSERT_TRUE(semantic);
      EXPECT_EQ(*semantic, per_codec[0][i]) << t.name;
    }
  }
}

TEST(StrictReader, PackageIdIsTheDeriveKeyDigestOfTheFile) {
  if (!testing::run_command({"b3sum", "--version"})) GTEST_SKIP() << "b3sum not installed";
  std::mt19937_64 rng(3);
  const auto written = write_package(DravV2Codec::B3, mixed_tensors(rng, true));
  PackageFile file(written.bytes);
  auto reader = DravV2PackageReader::new_strict(file.open());
  ASSERT_TRUE(reader) << reader.error().message();
  const auto b3 = testing::run_command(
      {"b3sum", "--no-names", "--derive-key", std::string(contexts::kPackageId), file.path()});
  ASSERT_TRUE(b3);
  // b3sum prints 64 hex digits for the 32-byte digest and then a newline; substr drops the newline
  // before the prefix is added.
  EXPECT_EQ("qvp1_" + b3->substr(0, 64), reader->package_id().to_string());
}

// A package large enough that pass one hashes its ranges on two threads while it reads on, and
// pass two checks its tensors side by side: the same digests, identity and ledger as the writer's and b3sum's,
// and with two damaged tensors the failure of the first in name order, at any worker count.
TEST(StrictReader, ALargePackageGivesTheSequentialResultsAtAnyWorkerCount) {
  std::mt19937_64 rng(17);
  std::vector<TestTensor> tensors;
  // File order is d, b, c, a against name order a, b, c, d. The damage checks below rest on this:
  // d's data comes before b's in the file, yet b's error must win.
  for (const char* name : {"d", "b", "c", "a"}) tensors.push_back(random_tensor(name, {1024, 1024}, 128, rng));
  tensors.push_back(random_tensor("e", {3, 100}, 128, rng));
  tensors.push_back(random_tensor("f", {2048, 1280}, 128, rng));  // a payload read in several staged pieces
  const auto written = write_package(DravV2Codec::D2, tensors);
  // Guards the premise: with a package of 2 MiB or less, the parallel paths might not run and the
  // test would pass without touching them.
  ASSERT_GT(written.bytes.size(), std::size_t{2} << 20);
  PackageFile file(written.bytes);
  const auto b3 = testing::run_command(
      {"b3sum", "--no-names", "--derive-key", std::string(contexts::kPackageId), file.path()});
  std::vector<SemanticTensor> want;
  for (const auto& t : tensors) {
    auto stream = DravV2SemanticTensorStream::new_with_layout(t.name, t.shape, t.transform);
    ASSERT_TRUE(stream);
    for (const auto& tile : t.tiles) ASSERT_TRUE(stream->push_tile(tile));
    want.push_back(*std::move(*stream).finish());
  }
  std::uint64_t b_payload = 0, d_scales = 0;
  for (const std::size_t workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    ScopedParallelWorkers scoped(workers);
    auto reader = DravV2PackageReader::new_strict(file.open());
    ASSERT_TRUE(reader) << reader.error().message();
    for (std::size_t i = 0; i < tensors.size(); ++i) EXPECT_EQ(*reader->semantic_tensor(tensors[i].name), want[i]);
    EXPECT_EQ(reader->package_ledger().to_bytes(), written.ledger.to_bytes());
    if (b3) {
      EXPECT_EQ("qvp1_" + b3->substr(0, 64), reader->package_id().to_string());
    }
    // The range digests (hashed on the pool for large ranges) are the plain digests of the bytes.
    for (const auto& t : tensors) {
      const auto* indexed = reader->find_tensor(t.name);
      ASSERT_NE(indexed, nullptr);
      const std::span<const std::uint8_t> all(written.bytes);
      EXPECT_EQ(indexed->sections.payload, blake3_hash(all.subspan(indexed->payload_offset, indexed->payload_length)));
      EXPECT_EQ(indexed->sections.scales, blake3_hash(all.subspan(indexed->scale_offset, indexed->scale_length)));
    }
    b_payload = reader->find_tensor("b")->payload_offset;
    d_scales = reader->find_tensor("d")->scale_offset;
  }
  Bytes b_bad = written.bytes, d_bad = written.bytes, both = written.bytes;
  for (Bytes* bytes : {&b_bad, &both}) (*bytes)[b_payload + 5000] = 0xff;  // D2 code 3
  // Scales are 2-byte little-endian half floats, so byte 301 is the high byte of scale 150, and
  // 0x80 is its sign bit.
  for (Bytes* bytes : {&d_bad, &both}) (*bytes)[d_scales + 301] |= 0x80;   // a negative scale
  const std::string b_error = open_error(b_bad), d_error = open_error(d_bad);
  ASSERT_NE(b_error, "ok");
  ASSERT_NE(d_error, "ok");
  ASSERT_NE(b_error, d_error);
  for (const std::size_t workers : {1u, 2u, 8u}) {
    ScopedParallelWorkers scoped(workers);
    // With several workers d may be found bad before b. The reader still has to report the first
    // failure in name order, which is why the two messages were required to differ.
    EXPECT_EQ(open_error(both), b_error) << workers;
    EXPECT_EQ(open_error(d_bad), d_error) << workers;
  }
}

// Large tensors are checked in stretches of whole batches on the pool, the ragged tail and
// group 64 included: the semantic digests are those of the records fed to one hasher in
// order, the range digests those of the bytes, in every codec at 1, 2 and 8 workers; of two
// damaged tensors the first in name order fails, with the same message at every count.
TEST(StrictReader, TensorsCheckedInStretchesGiveTheSequentialDigests) {
  for (const DravV2Codec codec : kCodecs) {
    SCOPED_TRACE(codec.debug_name());
    std::mt19937_64 rng(61);
    std::vector<TestTensor> tensors;
    // 2999 x 1001 = 3001999 coefficients make 11726 full tiles of 256 and a ragged tail of 143.
    tensors.push_back(random_tensor("m.big", {2999, 1001}, 128, rng));
    tensors.push_back(random_tensor("m.g64", {700, 801}, 64, rng));
    tensors.push_back(random_tensor("m.small", {5, 7}, 64, rng));
    tensors.push_back(random_tensor("m.square", {1024, 1024}, 128, rng, 3));
    const auto written = write_package(codec, tensors);
    PackageFile file(written.bytes);
    std::vector<Digest32> want;
    for (const auto& t : tensors) {
      // Feeds the records in tile order to a single hasher, each tile's header first and then its
      // planes. The reader may split the work over threads, but its digest has to equal the one
      // from this sequence.
      auto h = DravV2SemanticTensorHasher::new_content_only(t.shape, t.coefficients(), t.transform, t.group,
                                                            t.tiles.size());
      for (std::size_t i = 0; i < t.tiles.size(); ++i) {
        h.write_tile_header(i, t.tile_len(i), t.tiles[i].size());
        for (std::size_t k = 0; k < t.tiles[i].size(); ++k) {
          h.update_plane(k, t.tiles[i][k].trits(), t.tiles[i][k].scales());
        }
      }
      want.push_back(std::move(h).finalize_content_digest());
    }
    for (const std::size_t workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(workers);
      ScopedParallelWorkers scoped(workers);
      auto reader = DravV2PackageReader::new_strict(file.open());
      ASSERT_TRUE(reader) << reader.error().message();
      EXPECT_EQ(reader->package_ledger().to_bytes(), written.ledger.to_bytes());
      const std::span<const std::uint8_t> all(written.bytes);
      for (std::size_t i = 0; i < tensors.size(); ++i) {
        const IndexedTensor* t = reader->find_tensor(tensors[i].name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->semantic_digest, want[i]) << tensors[i].name;
        EXPECT_EQ(t->sections.payload, blake3_hash(all.subspan(t->payload_offset, t->payload_length)));
        EXPECT_EQ(t->sections.scales, blake3_hash(all.subspan(t->scale_offset, t->scale_length)));
      }
    }
    auto reader = DravV2PackageReader::new_strict(file.open());
    ASSERT_TRUE(reader);
    const IndexedTensor& big = *reader->find_tensor("m.big");
    const IndexedTensor& square = *reader->find_tensor("m.square");
    // A negative scale in the ragged tail of the first tensor in name order, and one in the
    // middle of the last.
    Bytes both = written.bytes, square_bad = written.bytes;
    both[big.scale_offset + big.scale_length - 1] |= 0x80;
    // The + 1 lands on a high byte: 4096 tiles of three planes with two scales each make 49152
    // bytes, half of that is 24576, and byte 24577 is the high byte of scale 12288, where 0x80 is
    // the sign.
    for (Bytes* b : {&both, &square_bad}) (*b)[square.scale_offset + square.scale_length / 2 + 1] |= 0x80;
    std::string first_error, square_error;
    for (const std::size_t workers : {1u, 2u, 8u}) {
      ScopedParallelWorkers scoped(workers);
      const std::string e = open_error(both), f = open_error(square_bad);
      // The single-worker run sets the messages that the runs with 2 and 8 workers must repeat, so
      // 1 has to stay first in the list.
      if (workers == 1) {
        first_error = e;
        square_error = f;
        EXPECT_NE(e, "ok");
        EXPECT_NE(f, "ok");
        EXPECT_NE(e, f);
      }
      EXPECT_EQ(e, first_error) << workers;
      EXPECT_EQ(f, square_error) << workers;
    }
  }
}

// ---- the Part's edge cases, on bytes edited from a small valid package ----

Bytes small_package(DravV2Codec codec = DravV2Codec::D2, std::vector<std::uint64_t> shape = {256}, int planes = 1) {
  // With the defaults the size is 24 header + 64 record + 1 name + 8 dimension + 64 payload + 4
  // scales = 165 bytes, padded by 3 to 168. The plane bits of the single tile fit in the count
  // word, so there is no map byte.
  std::mt19937_64 rng(11);
  auto t = random_tensor("w", std::move(shape), 128, rng, planes);
  // Without a transform the seed bytes of the record must be zero. The record tests rely on this
  // when they set one of them and expect a refusal.
  t.transform = DravV2Transform::none();
  return write_package(codec, {t}).bytes;
}

TEST(StrictReader, ChecksTheHeaderInOrder) {
  const Bytes good = small_package();
  ASSERT_EQ(good.size(), 168u);
  ASSERT_EQ(open_error(good), "ok");
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::string error;
  };
  // Where an edit breaks two rules, the message shows which check comes first: 1000001 records
  // would also run past the file, yet the limit is reported. For 3 tensors the records need 3 x 64
  // = 192 bytes, and 168 - 24 = 144 remain after the header.
  const std::vector<Case> cases = {
      {"23 bytes", [](Bytes& b) { b.resize(23); }, "DRAV V2 package: truncated DRAV V2 package: need 24 bytes, 23 remain"},
      {"empty file", [](Bytes& b) { b.clear(); }, "DRAV V2 package: truncated DRAV V2 package: need 24 bytes, 0 remain"},
      {"magic", [](Bytes& b) { b[7] = 'H'; }, "DRAV V2 package: DRAV V2 package has bad magic"},
      {"version", [](Bytes& b) { put_le(b, 8, 3, 2); }, "DRAV V2 package: unsupported DRAV V2 package version 3"},
      {"codec tag", [](Bytes& b) { b[10] = 4; }, "DRAV V2 package: unsupported DRAV V2 codec tag 4"},
      {"codec tag 0 before reserved", [](Bytes& b) { b[10] = 0; b[11] = 1; },
       "DRAV V2 package: unsupported DRAV V2 codec tag 0"},
      {"reserved", [](Bytes& b) { b[11] = 0x80; }, "DRAV V2 package: DRAV V2 package reserved flags are 0x80"},
      {"declared total one more", [](Bytes& b) { put_le(b, 16, 169, 8); },
       "DRAV V2 package: DRAV V2 package declares 169 bytes but received 168"},
      {"no tensors", [](Bytes& b) { put_le(b, 12, 0, 4); }, "DRAV V2 package: DRAV V2 package contains no tensors"},
      {"tensor count limit before truncation", [](Bytes& b) { put_le(b, 12, 1'000'001, 4); },
       "DRAV V2 package tensor count 1000001 exceeds limit 1000000"},
      {"records past the file", [](Bytes& b) { put_le(b, 12, 3, 4); },
       "DRAV V2 package: truncated DRAV V2 package: need 192 bytes, 144 remain"},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    EXPECT_EQ(open_error(b), c.error) << c.what;
  }
}

TEST(StrictReader, ChecksEachRecordInOrder) {
  // One tensor "w" [256]: record at 24, name at 88, dimension at 89, payload at 97.
  const Bytes good = small_package();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::string error;
  };
  // The numbers in the messages follow from the 168-byte layout. After offset 88, where the name
  // starts, 80 bytes remain. A payload of 1000 plus 4 bytes of scales is 1004, and 168 - 97 = 71
  // remain. Eight added bytes on top of 3 of padding are 11. The minimum of 64 and 4 is one D2
  // plane of 256 trits and its two scales.
  const std::vector<Case> cases = {
      {"rank limit", [](Bytes& b) { put_le(b, 28, 4097, 4); }, "DRAV V2 package tensor rank 4097 exceeds limit 4096"},
      {"name bytes limit", [](Bytes& b) { put_le(b, 24, 100'000'001, 4); },
       "DRAV V2 package total tensor-name bytes 100000001 exceeds limit 100000000"},
      {"layout zero bytes", [](Bytes& b) { b[66] = 1; }, "DRAV V2 package: DRAV V2 transform metadata is not canonical"},
      {"group 64 in version 1", [](Bytes& b) { b[65] = 1; },
       "DRAV V2 package: DRAV V2 transform metadata is not canonical"},
      {"transform tag", [](Bytes& b) { b[64] = 2; }, "DRAV V2 package: unsupported DRAV V2 transform tag 2"},
      {"seed without transform", [](Bytes& b) { b[72] = 1; },
       "DRAV V2 package: DRAV V2 transform metadata is not canonical"},
      {"name not UTF-8", [](Bytes& b) { b[88] = 0xFF; }, "DRAV V2 package: DRAV V2 tensor name is not UTF-8"},
      {"name past the file", [](Bytes& b) { put_le(b, 24, 1000, 4); },
       "DRAV V2 package: truncated DRAV V2 package: need 1000 bytes, 80 remain"},
      {"zero dimension", [](Bytes& b) { put_le(b, 89, 0, 8); }, "DRAV V2 package: tensor dimension 0 is zero"},
      {"dimension product", [](Bytes& b) { put_le(b, 89, 255, 8); },
       "DRAV V2 package: declared logical coefficient count is 256, canonical value is 255"},
      {"tile count", [](Bytes& b) { put_le(b, 40, 2, 8); },
       "DRAV V2 package: declared allocation tile count is 2, canonical value is 1"},
      {"ragged bits on a whole tensor", [](Bytes& b) { put_le(b, 40, 1 | 1ull << 62, 8); },
       "DRAV V2 package: optional-plane map has nonzero padding bits"},
      {"payload below the minimum", [](Bytes& b) { put_le(b, 48, 63, 8); },
       "DRAV V2 package: declared payload bytes is 63, below geometry minimum 64"},
      {"scales below the minimum", [](Bytes& b) { put_le(b, 56, 3, 8); },
       "DRAV V2 package: declared scale bytes is 3, below geometry minimum 4"},
      {"payload past the file", [](Bytes& b) { put_le(b, 48, 1000, 8); },
       "DRAV V2 package: truncated DRAV V2 package: need 1004 bytes, 71 remain"},
      {"payload length overflow", [](Bytes& b) { put_le(b, 48, ~0ull, 8); },
       "DRAV V2 package: DRAV V2 package length arithmetic overflow"},
      {"map tail bit past the used ones", [](Bytes& b) { b[15] |= 0x10; },
       "DRAV V2 package: optional-plane map has nonzero padding bits"},
      {"plane three without two in the tail", [](Bytes& b) { b[15] |= 0x08; },
       "DRAV V2 package: tile 0 has plane three without plane two"},
      {"eight more zero bytes", [](Bytes& b) { b.resize(b.size() + 8); put_le(b, 16, b.size(), 8); },
       "DRAV V2 package: 11 bytes remain where 3 alignment bytes are canonical"},
      {"alignment byte", [](Bytes& b) { b[166] = 1; }, "DRAV V2 package: DRAV V2 package alignment padding is not zero"},
      {"scale sign", [](Bytes& b) { put_le(b, 161, 0xBC00, 2); },
       "DRAV V2 package: negative f16 scale 0xbc00 in group 0"},
      {"scale infinite", [](Bytes& b) { put_le(b, 163, 0x7C00, 2); },
       "DRAV V2 package: non-finite f16 scale 0x7c00 in group 1"},
      {"scale zero over nonzero trits", [](Bytes& b) { put_le(b, 161, 0, 2); },
       "DRAV V2 package: zero scale for nonzero group 0"},
      {"D2 code 3", [](Bytes& b) { b[97] |= 0x03; },
       "DRAV V2 package: DRAV V2 codec error: invalid D2 code 0b11 at physical trit slot 0"},
  };
  // Among the edits above, 0xBC00 and 0x7C00 are -1 and infinity as half floats, written over the
  // scales of groups 0 and 1 at 161 and 163. In byte 15, bits 2 and 3 stand for planes two and
  // three of tile 0, so 0x08 claims plane three alone and 0x10 is padding.
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    EXPECT_EQ(open_error(b), c.error) << c.what;
  }
}

TEST(StrictReader, ReadsTheRaggedTileWord) {
  // [300]: one full tile and a ragged tile of 44 coefficients with two planes.
  std::mt19937_64 rng(5);
  auto t = random_tensor("r", {300}, 128, rng, 2);
  const Bytes good = write_package(DravV2Codec::D2, {t}).bytes;
  // The low part of the word counts both tiles, and bits 62 and 63 say whether the ragged tile has
  // planes two and three. The full tile's planes are not in this word; they stand in the presence
  // map.
  ASSERT_EQ(get_le(good, 40, 8), 2 | 1ull << 62);
  Bytes b = good;
  put_le(b, 40, 2 | 1ull << 63, 8);
  EXPECT_EQ(open_error(b), "DRAV V2 package: tile 1 has plane three without plane two");
  b = good;
  // Three tail planes would need 161 bytes: 2 x 64 for the full tile and 3 x 11 for the tail,
  // since 44 trits at four per byte take 11. The record still declares 128 + 22 = 150.
  put_le(b, 40, 2 | 3ull << 62, 8);  // three planes declared, two stored
  EXPECT_EQ(open_error(b), "DRAV V2 package: declared payload bytes is 150, canonical value is 161");
}

TEST(StrictReader, ReadsFiveFullTilesFromTheMapByteAndTheTail) {
  // Tiles 0-3 live in the one map byte, tile 4 in count-word bits 26-27.
  std::mt19937_64 rng(41);
  auto t = random_tensor("m", {5, 256}, 128, rng, 1);
  for (const std::size_t tile : {1u, 4u}) t.tiles[tile].push_back(testing::random_plane(256, 128, rng));
  const auto written = write_package(DravV2Codec::S34, {t});
  const std::size_t map_at = written.planned[0].scale_offset + written.planned[0].scale_length;
  // Tile t owns bits 2t and 2t + 1, for planes two and three. Tile 1 with two planes therefore
  // sets bit 2. Tile 4 goes to the tail, where 01 means plane two without plane three.
  ASSERT_EQ(written.bytes[map_at], 0b0000'0100);
  ASSERT_EQ(written.bytes[15] >> 2, 0b01);
  auto reader = open_bytes(written.bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  auto counts = reader->tensor_plane_counts("m");
  for (const int want : {1, 2, 1, 1, 2}) EXPECT_EQ(counts->next(), want);
  EXPECT_EQ(reader->package_ledger().header_tail_bits, 2);
  EXPECT_EQ(reader->package_ledger().presence_map_bytes, 1u);

  Bytes b = written.bytes;
  b[15] |= 1 << 4;  // count-word bit 28
  EXPECT_EQ(open_error(b), "DRAV V2 package: optional-plane map has nonzero padding bits");
  b = written.bytes;
  b[map_at] |= 1 << 5;  // plane three of tile 2 without its plane two
  EXPECT_EQ(open_error(b), "DRAV V2 package: tile 2 has plane three without plane two");
  b = written.bytes;
  b[15] = static_cast<std::uint8_t>(b[15] ^ (0b11 << 2));  // tile 4: plane three alone
  EXPECT_EQ(open_error(b), "DRAV V2 package: tile 4 has plane three without plane two");

  // The arguments are the tail bits, the whole bytes and the number of full tiles. Five tiles make
  // 10 bits, which is one byte and 2 tail bits, so a second byte is refused. For 2^63 tiles the
  // bit count, two per tile, no longer fits in 64 bits.
  auto map = OwnedPresenceMap::create(0, {0}, 5);
  ASSERT_TRUE(map);
  EXPECT_EQ(OwnedPresenceMap::create(0, {0, 0}, 5).error().message(),
            "declared presence map bytes is 2, canonical value is 1");
  EXPECT_EQ(OwnedPresenceMap::create(0, {}, 1ull << 63).error().index(), 25u);
  // Three tiles in the tail use all six of its bits; none are padding.
  EXPECT_TRUE(OwnedPresenceMap::create(0b11'01'11, {}, 3));
  // Two tiles use tail bits 0 to 3, so bit 4, set here, is padding.
  EXPECT_EQ(OwnedPresenceMap::create(0b01'00'00, {}, 2).error().index(), 42u);
}

// The plane totals of a tensor come from counting the map's bits in its range; every range of
// maps with and without tail bits against the bits read one by one.
TEST(StrictReader, MapBitCountsMatchTheBitsOneByOne) {
  std::mt19937_64 rng(43);
  for (const std::uint64_t full : {1u, 3u, 4u, 5u, 31u, 32u, 33u, 67u, 257u, 1030u}) {
    SCOPED_TRACE(full);
    std::vector<bool> bits;
    for (std::uint64_t t = 0; t < full; ++t) {
      const unsigned pair = std::array{0u, 1u, 3u}[rng() % 3];  // never plane three alone
      bits.push_back((pair & 1) != 0);
      bits.push_back((pair & 2) != 0);
    }
    // Whole bytes alone: 33 tiles make 66 bits, which is 8 bytes and 2 tail bits. With 1 or 3
    // tiles there are no bytes and the tail holds the whole map.
    std::vector<std::uint8_t> bytes(2 * full / 8);
    std::uint8_t tail = 0;
    for (std::size_t b = 0; b < bits.size(); ++b) {
      if (!bits[b]) continue;
      if (b < 8 * bytes.size()) {
        bytes[b / 8] = static_cast<std::uint8_t>(bytes[b / 8] | 1u << (b % 8));
      } else {
        tail = static_cast<std::uint8_t>(tail | 1u << (b - 8 * bytes.size()));
      }
    }
    auto map = OwnedPresenceMap::create(tail, bytes, full);
    ASSERT_TRUE(map) << map.error().message();
    for (int round = 0; round < 200; ++round) {
      // Ranges are half open and may be empty, since both ends are drawn from 0 up to and
      // including the bit count; round 0 takes the whole map. An end can fall inside a byte,
      // inside the tail or between the two bits of one tile.
      std::uint64_t first = rng() % (bits.size() + 1), end = rng() % (bits.size() + 1);
      if (round == 0) first = 0, end = bits.size();
      if (first > end) std::swap(first, end);
      const auto want = static_cast<std::uint64_t>(std::count(bits.begin() + static_cast<std::ptrdiff_t>(first),
                                                              bits.begin() + static_cast<std::ptrdiff_t>(end), true));
      ASSERT_EQ(map->set_bits(first, end), want) << first << " " << end;
    }
  }
}

TEST(StrictReader, RejectsDuplicateNamesWhereverTheyStand) {
  std::mt19937_64 rng(9);
  auto a = random_tensor("same", {256}, 128, rng);
  auto b = random_tensor("other", {256}, 128, rng);
  // Differs from the first name in its last letter, so one byte makes it a duplicate: the name
  // starts 64 bytes into the record and its fourth letter is at + 3. The tensor between them means
  // that comparing neighbours in file order would miss it.
  auto c = random_tensor("samf", {256}, 128, rng);
  const auto written = write_package(DravV2Codec::B3, {a, b, c});
  Bytes bytes = written.bytes;
  ASSERT_EQ(open_error(bytes), "ok");
  // Rename the third tensor (same length) onto the first: everything else stays valid.
  bytes[written.planned[2].record_offset + 64 + 3] = 'e';
  EXPECT_EQ(open_error(bytes), "DRAV V2 package: duplicate tensor name `same`");
}


TEST(StrictReader, RechecksExactLengthsAndTheVersionAfterAllRecords) {
  std::mt19937_64 rng(13);
  auto t = random_tensor("w", {256}, 128, rng, 1);
  t.transform = DravV2Transform::none();
  const auto written = write_package(DravV2Codec::D2, {t});
  // A declared payload one byte longer than the exact length, with the byte in the file.
  Bytes b = written.bytes;
  // The payload covers 97 to 160, so the extra byte goes in at 161 and the scales move up by one;
  // the content then ends at 97 + 65 + 4 = 166. A length of 65 passes the lower bound of 64 and
  // the file has the bytes, so the refusal must come from the exact length that the plane counts
  // give.
  b.insert(b.begin() + 161, 0x55);
  put_le(b, 48, 65, 8);
  testing::repad(b, 166);
  EXPECT_EQ(open_error(b), "DRAV V2 package: declared payload bytes is 65, canonical value is 64");
  // Version 2 with every tensor on groups of 128.
  b = written.bytes;
  put_le(b, 8, 2, 2);
  EXPECT_EQ(open_error(b), "DRAV V2 package: DRAV V2 package version 2 is noncanonical; expected 1");
}

TEST(StrictReader, AnotherValidTritChangesBothDigests) {
  const Bytes good = small_package();
  auto before = open_bytes(good);
  ASSERT_TRUE(before);
  Bytes b = good;
  // The first payload byte. The result still decodes, so the open must succeed; the changed trit
  // shows in both digests, while the lengths, and with them the ledger, stay the same.
  b[97] = other_valid_d2(b[97]);
  auto after = open_bytes(b);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_NE(after->package_id(), before->package_id());
  EXPECT_NE(after->semantic_tensor("w")->content_digest(), before->semantic_tensor("w")->content_digest());
  EXPECT_EQ(after->package_ledger(), before->package_ledger());
}

TEST(StrictReader, ClosesTheFileWhenItRefusesIt) {
  Bytes b = small_package();
  b[0] = 'X';
  PackageFile file(b);
  File f = file.open();
  // Taken before the move, so that the descriptor can be asked for after the failed open. EBADF
  // then shows that new_strict closed the file it had taken over. Nothing may open a file in
  // between, because the system could hand out the same number again.
  const int fd = f.fd();
  auto r = DravV2PackageReader::new_strict(std::move(f));
  ASSERT_FALSE(r);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// ---- I/O failures and files that change under the reader ----

class ReaderFaults : public ::testing::Test {
 protected:
  // Faults and hooks are shared by the whole process. Resetting here also covers a test that
  // leaves early through an ASSERT, whose pending fault could otherwise hit the next test.
  void TearDown() override { fs_testing::reset(); }
};

TEST_F(ReaderFaults, LabelEveryFailedCall) {
  const Bytes good = small_package();
  PackageFile file(good);
  struct Case {
    FsOp op;
    unsigned skip;
    std::string error;
  };
  // The skip value is the number of calls of that kind that succeed first. Reads 0 to 12 are pass
  // one: header, seven record fields, name, dimension, payload, scales and padding. Reads 13 to 15
  // are pass two: metadata, payload and scales. Merging or splitting a read in the reader shifts
  // the entries after it.
  const Case cases[] = {
      {FsOp::Seek, 0, "DRAV V2 package seek source end: Input/output error (os error 5)"},
      {FsOp::Seek, 1, "DRAV V2 package seek source start: Input/output error (os error 5)"},
      {FsOp::Read, 0, "DRAV V2 package read package header: Input/output error (os error 5)"},
      {FsOp::Read, 1, "DRAV V2 package read tensor name length: Input/output error (os error 5)"},
      {FsOp::Read, 7, "DRAV V2 package read transform metadata: Input/output error (os error 5)"},
      {FsOp::Read, 8, "DRAV V2 package read tensor name: Input/output error (os error 5)"},
      {FsOp::Read, 9, "DRAV V2 package read tensor dimension: Input/output error (os error 5)"},
      {FsOp::Read, 10, "DRAV V2 package read tensor payload for package identity: Input/output error (os error 5)"},
      {FsOp::Read, 11, "DRAV V2 package read tensor scales for package identity: Input/output error (os error 5)"},
      {FsOp::Read, 12, "DRAV V2 package read package padding: Input/output error (os error 5)"},
      {FsOp::Read, 13, "DRAV V2 package hash tensor metadata: Input/output error (os error 5)"},
      {FsOp::Read, 14, "DRAV V2 package read tensor payload batch: Input/output error (os error 5)"},
      {FsOp::Read, 15, "DRAV V2 package read tensor scale batch: Input/output error (os error 5)"},
      {FsOp::Seek, 3, "DRAV V2 package seek tensor payload batch: Input/output error (os error 5)"},
      {FsOp::Seek, 4, "DRAV V2 package seek tensor scale batch: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    fs_testing::fail_after(c.op, c.skip, EIO);
    auto r = DravV2PackageReader::new_strict(file.open());
    fs_testing::reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().io_kind, io_error_kind_from_errno(EIO));
  }
  fs_testing::fail_after(FsOp::Read, 0, ENOENT);
  auto r = DravV2PackageReader::new_strict(file.open());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DravV2PackageReadError::Kind::Io);
  EXPECT_EQ(r.error().io_kind, IoErrorKind::NotFound);
}

// A large tensor body is read in parts on the pool while the next record is read: a failed
// read there is still the open's failure, under its range's label. One worker reads in file
// order, so the failing read is known exactly; with more, the body's reads run in any order
// among themselves, but all of them before the map's.
TEST_F(ReaderFaults, AFailedReadOfALargeBodyKeepsItsLabel) {
  std::mt19937_64 rng(23);
  std::vector<TestTensor> tensors;
  for (const char* name : {"d", "c"}) tensors.push_back(random_tensor(name, {1024, 1024}, 128, rng, 2));
  const auto two = write_package(DravV2Codec::D2, tensors);
  tensors.pop_back();
  const auto one = write_package(DravV2Codec::D2, tensors);
  const std::string payload = "DRAV V2 package read tensor payload for package identity: Input/output error (os error 5)";
  const std::string scales = "DRAV V2 package read tensor scales for package identity: Input/output error (os error 5)";
  const auto failure = [](const PackageFile& file, unsigned skip) {
    fs_testing::fail_after(FsOp::Read, skip, EIO);
    auto r = DravV2PackageReader::new_strict(file.open());
    fs_testing::reset();
    return r ? std::string("ok") : r.error().message();
  };
  // One read for the header and ten for the first record, then its 512 KiB of payload in
  // eight reads and its 32 KiB of scales in one; the next record, or the map, follows.
  {
    PackageFile file(two.bytes);
    ScopedParallelWorkers scoped(1);
    // Reads 11 to 18 are d's payload and 19 its scales. The record of c starts at 20: seven field
    // reads, its name at 27, then two dimensions, so its payload runs from 30 to 37 and read 33
    // falls inside it.
    EXPECT_EQ(failure(file, 11), payload);
    EXPECT_EQ(failure(file, 18), payload);
    EXPECT_EQ(failure(file, 19), scales);
    EXPECT_EQ(failure(file, 27), "DRAV V2 package read tensor name: Input/output error (os error 5)");
    EXPECT_EQ(failure(file, 33), payload);
  }
  PackageFile file(one.bytes);
  for (const std::size_t workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    ScopedParallelWorkers scoped(workers);
    for (const unsigned skip : {11u, 15u, 19u}) {
      const std::string e = failure(file, skip);
      // With more than one worker the piece behind each number is not fixed, so either label is
      // accepted. The map read is still number 20, as it waits for the nine reads of the body.
      EXPECT_TRUE(e == payload || e == scales) << skip << ": " << e;
    }
    EXPECT_EQ(failure(file, 20), "DRAV V2 package read presence map: Input/output error (os error 5)");
  }
}

TEST_F(ReaderFaults, AFileShortenedDuringTheOpenIsAFailedFill) {
  const Bytes good = small_package();
  PackageFile file(good);
  // The first read finds the file cut to 20 bytes after its length was taken.
  fs_testing::before_next_read([](void* f) { static_cast<PackageFile*>(f)->truncate(20); }, &file);
  // 20 bytes are fewer than the 24 of the header, so the read itself comes up short. The length
  // taken earlier was still 168, which is why this is an I/O error and not the truncated-package
  // message of the header test.
  auto r = DravV2PackageReader::new_strict(file.open());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DRAV V2 package read package header: failed to fill whole buffer");
  EXPECT_EQ(r.error().io_kind, IoErrorKind::UnexpectedEof);
}

// Before every read, counts it; just before read number `at` rewrites one byte.
struct Race {
  PackageFile* file = nullptr;
  int calls = 0;
  int at = 0;
  std::uint64_t offset = 0;
  std::uint8_t byte = 0;
};
Race g_race;
void race_hook(void*) {
  // A hook fires for one read, so it arms itself again until its read comes and stays unarmed
  // after the write. The counter is raised before the comparison, so at counts from 1: 15 here is
  // the read that fail_after reaches with skip 14.
  if (++g_race.calls == g_race.at) {
    g_race.file->write_at(g_race.offset, Bytes{g_race.byte});
  } else {
    fs_testing::before_next_read(race_hook, nullptr);
  }
}

TEST_F(ReaderFaults, APayloadChangedBetweenThePassesIsCaught) {
  const Bytes good = small_package();
  PackageFile file(good);
  // Read 15 is pass 2's first payload batch; pass 1 has already hashed the old byte.
  g_race = Race{&file, 0, 15, 97, other_valid_d2(good[97])};
  fs_testing::before_next_read(race_hook, nullptr);
  auto r = DravV2PackageReader::new_strict(file.open());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DRAV V2 tensor `w` changed after validation");
  // The same change just before pass 2 re-hashes the record: a changed tensor, from its metadata.
  file.write_at(97, Bytes{good[97]});
  // Byte 24 is the low byte of the name length, changed from 1 to 2. The payload byte was put back
  // first, so that this is the one difference the second pass can find.
  g_race = Race{&file, 0, 14, 24, 2};
  fs_testing::before_next_read(race_hook, nullptr);
  r = DravV2PackageReader::new_strict(file.open());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DRAV V2 tensor `w` changed after validation");
}

TEST_F(ReaderFaults, AFileCutDuringAQueryIsAChangedFile) {
  std::mt19937_64 rng(43);
  const auto written = write_package(DravV2Codec::B3, mixed_tensors(rng, false));
  PackageFile file(written.bytes);
  auto reader = DravV2PackageReader::new_strict(file.open());
  ASSERT_TRUE(reader) << reader.error().message();
  const std::string name = reader->tensors()[0].name;
  // The length checks pass; the file is cut only when the first range is read.
  fs_testing::before_next_read([](void* f) { static_cast<PackageFile*>(f)->truncate(30); }, &file);
  Recorder recorder;
  EXPECT_EQ(reader->visit_packed_tensor(name, recorder).error().message(),
            "DRAV V2 tensor `" + name + "` changed after validation");
  // Writing everything back from offset 0 also restores the length. The same reader then accepts
  // the file again, so a failed query does not spoil it for later ones.
  file.write_at(0, written.bytes);
  ASSERT_TRUE(reader->verify_unchanged());
  fs_testing::before_next_read([](void* f) { static_cast<PackageFile*>(f)->truncate(30); }, &file);
  EXPECT_EQ(reader->verify_unchanged().error().message(), "DRAV V2 package bytes changed after validation");
  // A genuine read failure keeps its own variant.
  file.write_at(0, written.bytes);
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  EXPECT_EQ(reader->verify_unchanged().error().message(),
            "DRAV V2 package verify package identity: Input/output error (os error 5)");
  fs_testing::fail_after(FsOp::Seek, 0, EIO);
  EXPECT_EQ(reader->visit_packed_tensor(name, recorder).error().message(),
            "DRAV V2 package verify source length: Input/output error (os error 5)");
  // Skip 1, because a visit makes one other read before the tensor's metadata. The seek failure
  // above hits the length check, which comes before both.
  fs_testing::fail_after(FsOp::Read, 1, EIO);
  EXPECT_EQ(reader->visit_packed_tensor(name, recorder).error().message(),
            "DRAV V2 package verify tensor metadata: Input/output error (os error 5)");
}

// ---- queries ----

TEST(ReaderQueries, LookUpByExactNameBytes) {
  std::mt19937_64 rng(17);
  std::vector<TestTensor> tensors;
  for (const char* name : {"b", "ab", "a"}) tensors.push_back(random_tensor(name, {20}, 128, rng));
  auto reader = open_bytes(write_package(DravV2Codec::D2, tensors).bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  for (const char* name : {"a", "ab", "b"}) {
    const IndexedTensor* t = reader->find_tensor(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->name, name);
  }
  // Near misses: another letter case, a name between two stored ones, one that extends a stored
  // name, and one past the end. A lookup that stops at the nearest entry must still compare for
  // equality.
  for (const char* absent : {"", "A", "aa", "abc", "c"}) {
    EXPECT_EQ(reader->find_tensor(absent), nullptr) << absent;
    EXPECT_FALSE(reader->semantic_tensor(absent));
  }
  // The explicit length keeps the zero byte in the key. Built from the plain literal, the view
  // would stop at it and find b.
  EXPECT_EQ(reader->find_tensor(std::string_view("b\0", 2)), nullptr);
  std::vector<std::string_view> sorted;
  for (const auto& t : reader->tensors()) sorted.push_back(t.name);
  EXPECT_EQ(sorted, (std::vector<std::string_view>{"a", "ab", "b"}));
  std::vector<std::string_view> file_order(reader->tensor_names_encoded_order().begin(),
                                           reader->tensor_names_encoded_order().end());
  EXPECT_EQ(file_order, (std::vector<std::string_view>{"b", "ab", "a"}));

  EXPECT_EQ(reader->tensor_plane_counts("c").error().message(), "DRAV V2 tensor `c` not found");
  Recorder recorder;
  EXPECT_EQ(reader->visit_packed_tensor("ab ", recorder).error().message(), "DRAV V2 tensor `ab ` not found");
}

TEST(ReaderQueries, PlaneCountsOfARaggedTensor) {
  std::mt19937_64 rng(19);
  auto t = random_tensor("r", {300}, 128, rng, 1);
  t.tiles[0].push_back(testing::random_plane(256, 128, rng));
  t.tiles[0].push_back(testing::random_plane(256, 128, rng));
  t.tiles[1].push_back(testing::random_plane(44, 128, rng));
  auto reader = open_bytes(write_package(DravV2Codec::S34, {t}).bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  auto counts = reader->tensor_plane_counts("r");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->next(), 3);
  EXPECT_EQ(counts->next(), 2);
  EXPECT_EQ(counts->next(), std::nullopt);
  EXPECT_EQ(counts->next(), std::nullopt);
}

TEST(ReaderQueries, RuntimeLedgerOfAWholeTensor) {
  struct Case {
    std::uint64_t tiles, rank_prefix, map_bytes, terminal_bits;
  };
  // Two bits per tile: 257 tiles make 514 bits, which is 64 whole bytes and 2 terminal bits, while
  // a single tile has no whole byte at all. In these cases the rank prefix grows by 4 bytes when
  // another run of 256 tiles begins after the first: 0 at 256, 4 at 257 and 8 at 513.
  for (const Case c : {Case{257, 4, 64, 2}, Case{256, 0, 64, 0}, Case{1, 0, 0, 2}, Case{513, 8, 128, 2}}) {
    std::mt19937_64 rng(c.tiles);
    auto t = random_tensor("w", {c.tiles * 256}, 128, rng);
    auto reader = open_bytes(write_package(DravV2Codec::B3, {t}).bytes);
    ASSERT_TRUE(reader) << reader.error().message();
    const DravV2IndexedRuntimeLedger& l = reader->find_tensor("w")->ledger;
    EXPECT_EQ(l.rank_prefix_bytes, c.rank_prefix) << c.tiles;
    EXPECT_EQ(l.allocation_map_bytes, c.map_bytes) << c.tiles;
    EXPECT_EQ(l.terminal_map_bits, c.terminal_bits) << c.tiles;
    EXPECT_EQ(l.allocation_map_bits, 2 * c.tiles);
    EXPECT_EQ(l.tiles, c.tiles);
    EXPECT_EQ(l.reserved, 0u);
    // The terminal bits have their own field and are not part of the resident bytes; neither is
    // the reserved field.
    EXPECT_EQ(l.resident_bytes, l.rank_prefix_bytes + l.payload_bytes + l.allocation_map_bytes + l.scale_bytes);
    auto sum = reader->indexed_runtime_ledger();
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, l);
  }
}

TEST(ReaderQueries, LedgerSumsAddFieldByFieldAndRefuseOverflow) {
  DravV2IndexedRuntimeLedger a;
  a.payload_bytes = 1;
  a.resident_bytes = UINT64_MAX - 1;
  DravV2IndexedRuntimeLedger b;
  b.payload_bytes = 2;
  b.resident_bytes = 1;
  // 2^64 - 2 plus 1 is the largest sum that fits. Adding 1 once more to that result has to fail as
  // a whole, even though the payload field still has room.
  auto sum = DravV2IndexedRuntimeLedger::checked_add(a, b);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->payload_bytes, 3u);
  EXPECT_EQ(sum->resident_bytes, UINT64_MAX);
  auto over = DravV2IndexedRuntimeLedger::checked_add(*sum, b);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().index(), 25u);

  IndexedTensor t;
  // The payload and scale lengths sit one below their bounds, 2^32 and 2^33, as does the second
  // argument of the first call, so the accepted call and the refused ones fix these limits from
  // both sides. The tile count is tried at its refused value alone.
  t.tiles = 1;
  t.payload_length = (1ull << 32) - 1;
  t.scale_length = (1ull << 33) - 1;
  EXPECT_TRUE(indexed_runtime_ledger(t, (1ull << 32) - 1));
  // The unary plus turns each lambda into a plain function pointer. The three lambdas have three
  // different types, which one initializer list could not hold.
  for (auto edit : {+[](IndexedTensor& x) { x.payload_length = 1ull << 32; },
                    +[](IndexedTensor& x) { x.scale_length = 1ull << 33; },
                    +[](IndexedTensor& x) { x.tiles = 1ull << 32; }}) {
    IndexedTensor u = t;
    edit(u);
    EXPECT_EQ(indexed_runtime_ledger(u, 1).error().index(), 25u);
  }
  EXPECT_EQ(indexed_runtime_ledger(t, 1ull << 32).error().index(), 25u);
}

TEST(ReaderQueries, AnAppendedByteIsAChangedPackage) {
  std::mt19937_64 rng(23);
  const auto written = write_package(DravV2Codec::D2, mixed_tensors(rng, false));
  PackageFile file(written.bytes);
  auto reader = DravV2PackageReader::new_strict(file.open());
  ASSERT_TRUE(reader) << reader.error().message();
  file.write_at(written.bytes.size(), Bytes{0});
  EXPECT_EQ(reader->verify_unchanged().error().message(), "DRAV V2 package bytes changed after validation");
  for (const auto& t : reader->tensors()) {
    Recorder recorder;
    auto visited = reader->visit_packed_tensor(t.name, recorder);
    ASSERT_FALSE(visited);
    EXPECT_EQ(visited.error().message(), "DRAV V2 tensor `" + t.name + "` changed after validation");
    // The length is compared before a plane is delivered, so the recorder stays empty. A changed
    // payload of unchanged length, as in the next test, is found after delivery.
    EXPECT_TRUE(recorder.planes.empty());
  }
  file.truncate(written.bytes.size());
  EXPECT_TRUE(reader->verify_unchanged());
}

TEST(ReaderQueries, ARewrittenPayloadFailsOnlyItsOwnTensorAfterAFullScan) {
  std::mt19937_64 rng(29);
  const auto tensors = mixed_tensors(rng, false);
  const auto written = write_package(DravV2Codec::D2, tensors);
  PackageFile file(written.bytes);
  auto reader = DravV2PackageReader::new_strict(file.open());
  ASSERT_TRUE(reader) << reader.error().message();
  // Tensor 0's first payload byte, slot 0 swapped between -1 and +1: still canonical D2.
  const std::uint64_t at = written.planned[0].payload_offset;
  const std::uint8_t byte = other_valid_d2(written.bytes[at]);
  file.write_at(at, Bytes{byte});

  Recorder recorder;
  // The recorder receives the tensor's planes, the changed one included, before the visit reports
  // failure. What a visitor has collected must not be relied on until visit_packed_tensor has
  // returned success.
  auto visited = reader->visit_packed_tensor(tensors[0].name, recorder);
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error().message(), "DRAV V2 tensor `" + tensors[0].name + "` changed after validation");
  EXPECT_EQ(recorder.planes.size(), reader->find_tensor(tensors[0].name)->planes);  // the scan ran to the end
  Recorder other;
  EXPECT_TRUE(reader->visit_packed_tensor(tensors[1].name, other));
  // Damage to one tensor leaves another readable, because a visit checks the ranges of its own
  // tensor. The identity of the whole file no longer holds.
  EXPECT_FALSE(reader->verify_unchanged());

  // A byte that no longer decodes is a changed tensor too, not a codec error.
  file.write_at(at, Bytes{static_cast<std::uint8_t>(byte | 3)});
  Recorder broken;
  EXPECT_EQ(reader->visit_packed_tensor(tensors[0].name, broken).error().message(),
            "DRAV V2 tensor `" + tensors[0].name + "` changed after validation");
}

TEST(ReaderQueries, ChangedMetadataOrMapIsAChangedTensor) {
  std::mt19937_64 rng(31);
  const auto tensors = mixed_tensors(rng, false);
  const auto written = write_package(DravV2Codec::B3, tensors);
  PackageFile file(written.bytes);
  auto reader = DravV2PackageReader::new_strict(file.open());
  ASSERT_TRUE(reader) << reader.error().message();
  // A transform seed byte of tensor 3.
  const std::uint64_t seed_at = written.planned[3].record_offset + 48;
  // The seed stands at byte 48 of the record, the same place as offset 72 in the small package,
  // whose record starts at 24. Flipping one bit is enough, since the visit compares the metadata
  // with what the open recorded.
  file.write_at(seed_at, Bytes{static_cast<std::uint8_t>(written.bytes[seed_at] ^ 1)});
  Recorder r;
  EXPECT_EQ(reader->visit_packed_tensor(tensors[3].name, r).error().message(),
            "DRAV V2 tensor `" + tensors[3].name + "` changed after validation");
  EXPECT_TRUE(reader->visit_packed_tensor(tensors[0].name, r));
  file.write_at(seed_at, Bytes{written.bytes[seed_at]});
  EXPECT_TRUE(reader->verify_unchanged());
  // The header is everyone's.
  file.write_at(11, Bytes{1});
  EXPECT_EQ(reader->visit_packed_tensor(tensors[0].name, r).error().message(),
            "DRAV V2 tensor `" + tensors[0].name + "` changed after validation");
}

TEST(ReaderQueries, ManyPlanesCrossBatchBoundaries) {
  // 1100 full tiles of up to three D2 planes: 1024 planes of 64 bytes fill a batch exactly.
  std::mt19937_64 rng(37);
  // With one plane per tile, 1100 planes pass the 1024 mark by 76. With three, the mark falls
  // inside a tile: 341 tiles make 1023 planes, so plane 1024 is the first of tile 341 and its
  // other two come after it.
  for (const int planes : {1, 3, 0}) {
    auto t = random_tensor("big", {1100, 256}, 128, rng, planes);
    auto extra = random_tensor("tail", {1025 * 256 + 3}, 64, rng, planes);
    for (const DravV2Codec codec : kCodecs) {
      const auto written = write_package(codec, {t, extra});
      auto reader = open_bytes(written.bytes);
      ASSERT_TRUE(reader) << reader.error().message();
      EXPECT_EQ(reader->package_ledger(), written.ledger);
      for (const TestTensor* want : {&t, &extra}) {
        Recorder recorder;
        ASSERT_TRUE(reader->visit_packed_tensor(want->name, recorder));
        std::size_t at = 0;
        for (std::size_t tile = 0; tile < want->tiles.size(); ++tile) {
          for (const auto& plane : want->tiles[tile]) {
            ASSERT_LT(at, recorder.planes.size());
            ASSERT_TRUE(std::ranges::equal(recorder.planes[at].trits, plane.trits())) << tile;
            ASSERT_TRUE(std::ranges::equal(recorder.planes[at].scales, plane.scales())) << tile;
            ++at;
          }
        }
        EXPECT_EQ(at, recorder.planes.size());
      }
    }
  }
}

}  // namespace
}  // namespace quarvel
