#include "format/drav_v2_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "format/drav_v2_semantic.hpp"
#include "format/package_builder.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::get_le;
using testing::put_le;
using testing::random_tensor;
using testing::TempDir;
using testing::TestTensor;
using testing::write_package;

constexpr DravV2Codec kCodecs[] = {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34};

// A package file on disk that tests can open and change behind an open reader.
class PackageFile {
 public:
  explicit PackageFile(const Bytes& bytes) : path_(dir_.write("package.qdrav2", bytes)) {}
  const std::string& path() const { return path_; }
  File open() const {
    auto f = open_read(path_, Follow::NoLinks);
    EXPECT_TRUE(f) << f.error().message();
    return std::move(*f);
  }
  void write_at(std::uint64_t offset, const Bytes& bytes) const {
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

Result<DravV2PackageReader, DravV2PackageReadError> open_bytes(const Bytes& bytes) {
  PackageFile file(bytes);
  return DravV2PackageReader::new_strict(file.open());
}

std::string open_error(const Bytes& bytes) {
  auto r = open_bytes(bytes);
  return r ? std::string("ok") : r.error().message();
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
  void visit_plane(const DravV2PlaneView& p) override {
    planes.push_back({p.tile_index, p.plane_index, p.tile_plane_count, p.tile_len,
                      Bytes(p.codec_bytes.begin(), p.codec_bytes.end()), std::vector<Trit>(p.trits.begin(), p.trits.end()),
                      std::vector<std::uint16_t>(p.scales.begin(), p.scales.end())});
  }
  std::vector<RecordedPlane> planes;
};

// A mixed package: ragged tails, one to three planes, group 64 beside group 128.
std::vector<TestTensor> mixed_tensors(std::mt19937_64& rng, bool with_group_64) {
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
  EXPECT_EQ("qvp1_" + b3->substr(0, 64), reader->package_id().to_string());
}

// ---- the Part's edge cases, on bytes edited from a small valid package ----

Bytes small_package(DravV2Codec codec = DravV2Codec::D2, std::vector<std::uint64_t> shape = {256}, int planes = 1) {
  std::mt19937_64 rng(11);
  auto t = random_tensor("w", std::move(shape), 128, rng, planes);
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
  ASSERT_EQ(get_le(good, 40, 8), 2 | 1ull << 62);
  Bytes b = good;
  put_le(b, 40, 2 | 1ull << 63, 8);
  EXPECT_EQ(open_error(b), "DRAV V2 package: tile 1 has plane three without plane two");
  b = good;
  put_le(b, 40, 2 | 3ull << 62, 8);  // three planes declared, two stored
  EXPECT_EQ(open_error(b), "DRAV V2 package: declared payload bytes is 150, canonical value is 161");
}

TEST(StrictReader, RejectsDuplicateNamesWhereverTheyStand) {
  std::mt19937_64 rng(9);
  auto a = random_tensor("same", {256}, 128, rng);
  auto b = random_tensor("other", {256}, 128, rng);
  auto c = random_tensor("samf", {256}, 128, rng);
  const auto written = write_package(DravV2Codec::B3, {a, b, c});
  Bytes bytes = written.bytes;
  ASSERT_EQ(open_error(bytes), "ok");
  // Rename the third tensor (same length) onto the first: everything else stays valid.
  bytes[written.planned[2].record_offset + 64 + 3] = 'e';
  EXPECT_EQ(open_error(bytes), "DRAV V2 package: duplicate tensor name `same`");
}

}  // namespace
}  // namespace quarvel
