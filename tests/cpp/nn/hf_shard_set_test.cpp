/*
 * Tests opening a directory of safetensors files as one set of tensors and reading tensors back
 * from it. Opening picks the shard files, merges their tensors into records sorted by name and,
 * when there is an index, checks it against what is stored. Reads find a record by name, then hand
 * its payload in chunks to a visitor whose error type the caller chooses. A shard is busy while
 * one of its tensors is being read, so a visitor may read from another shard but not from the same
 * one.
 */
#include "nn/model/hf_shard_set.hpp"

#include <unistd.h>

#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/checkpoint_fixture.hpp"

namespace quarvel {
namespace {

using testing::f32_tensor;
using testing::safetensors_image;
using testing::TempDir;
using testing::TensorSpec;

std::string open_error(const TempDir& dir) {
  auto r = HfShardSet::open(dir.path());
  return r ? "ok" : r.error().message();
}

// Names are pasted in without JSON escaping, so they must need none. The total_size of 0 is not
// the stored size, and the accepted row of IndexCrossCheck shows that opening does not compare the
// two.
std::string index_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body;
  for (const auto& [t, s] : entries) {
    if (!body.empty()) body += ',';
    body += "\"" + t + "\":\"" + s + "\"";
  }
  return "{\"metadata\":{\"total_size\":0},\"weight_map\":{" + body + "}}";
}

// Error type for the test visitors; the value a visitor returns comes back in the read error, as
// code 7 does in ExactReads.
struct Oops {
  int code;
};

TEST(HfShardSet, OpensFilesIntoSortedRecords) {
  TempDir dir;
  dir.write("b.safetensors", safetensors_image({f32_tensor("z.weight", {2, 3}), f32_tensor("a.bias", {3})}));
  dir.write("a.safetensors", safetensors_image({f32_tensor("m", {}), f32_tensor("a.bias.extra", {1, 1})}));
  dir.write("empty.safetensors", safetensors_image({}));
  auto set = HfShardSet::open(dir.path());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->shards().size(), 3u);
  EXPECT_EQ(set->shards()[0].path().str(), dir.file("a.safetensors"));
  EXPECT_EQ(set->shards()[2].path().str(), dir.file("empty.safetensors"));
  // Shard ids follow path order, so a is 0, b is 1 and empty is 2, although b was written first.
  // Records follow name order across shards, which puts a.bias of shard 1 ahead of a.bias.extra of
  // shard 0.
  std::vector<HfTensorRecord> want = {
      {"a.bias", "F32", {3}, 1},
      {"a.bias.extra", "F32", {1, 1}, 0},
      {"m", "F32", {}, 0},
      {"z.weight", "F32", {2, 3}, 1},
  };
  EXPECT_EQ(set->tensors(), want);
  EXPECT_EQ(set->tensor_record("a.bi"), nullptr);  // a prefix of a stored name
  EXPECT_EQ(set->tensor_record("a.bias")->shard_id, 1u);
  EXPECT_EQ(set->tensor_record("zz"), nullptr);
}

TEST(HfShardSet, OpeningFaults) {
  {
    TempDir dir;
    dir.write("a.safetensors", safetensors_image({f32_tensor("t", {1})}));
    dir.write("b.safetensors", safetensors_image({f32_tensor("t", {1})}));
    EXPECT_EQ(open_error(dir), "missing tensor: duplicate safetensors tensor `t`");
  }
  {
    TempDir dir;
    // The dimensions are all 1, so both tensors hold one element and only the rank differs. The
    // second opening reads the same directory with the rank 33 shard added.
    std::vector<std::uint64_t> rank32(32, 1), rank33(33, 1);
    dir.write("a.safetensors", safetensors_image({f32_tensor("r32", rank32)}));
    EXPECT_EQ(open_error(dir), "ok");
    dir.write("b.safetensors", safetensors_image({f32_tensor("r33", rank33)}));
    EXPECT_EQ(open_error(dir), "missing tensor: safetensors tensor `r33` has rank 33, limit is 32");
  }
  {
    TempDir dir;
    dir.write("a.safetensors", std::string("short"));
    EXPECT_EQ(open_error(dir),
              "missing tensor: index safetensors shard " + dir.file("a.safetensors") +
                  ": safetensors: buffer shorter than 8-byte prefix");
  }
  {
    TempDir dir;
    dir.write("model.safetensors.index.json", index_of({{"t", "missing.safetensors"}}));
    EXPECT_EQ(open_error(dir), "missing tensor: open safetensors shard " + dir.file("missing.safetensors") +
                                   ": No such file or directory (os error 2)");
  }
  {
    TempDir dir;
    EXPECT_EQ(open_error(dir), "missing tensor: no `.safetensors` in " + dir.path());
  }
  {
    // A NUL byte that an index escape puts into a shard name never reaches the system.
    TempDir dir;
    // The file named a is a valid shard, so a name cut at the NUL would open it and the result
    // would be ok.
    dir.write("a", safetensors_image({f32_tensor("t", {1})}));
    dir.write("model.safetensors.index.json", R"({"weight_map":{"t":"a\u0000.safetensors"}})");
    // The length 14 counts the letter, the NUL and the 12 characters of .safetensors; without it
    // the string would stop after the letter.
    EXPECT_EQ(open_error(dir), "missing tensor: open safetensors shard " + dir.file(std::string("a\0.safetensors", 14)) +
                                   ": file name contained an unexpected NUL byte");
  }
}

TEST(HfShardSet, IndexCrossCheck) {
  const auto setup = [](const TempDir& dir) {
    dir.write("a.safetensors", safetensors_image({f32_tensor("t0", {1}), f32_tensor("t1", {2})}));
    dir.write("b.safetensors", safetensors_image({f32_tensor("t2", {3})}));
  };
  // Opening first checks the index entries against the stored tensors, then looks for stored
  // tensors the index leaves out. Mapping t0 to b fails in the first step because a holds it,
  // while leaving out t1 fails in the second. The ./ spelling in the first row names the same
  // shard as the plain one.
  struct Case {
    std::vector<std::pair<std::string, std::string>> index;
    std::string out;  // %A and %B stand for the shard paths as the index names them
  } cases[] = {
      {{{"t0", "a.safetensors"}, {"t1", "./a.safetensors"}, {"t2", "b.safetensors"}}, "ok"},
      {{{"t0", "b.safetensors"}, {"t1", "a.safetensors"}, {"t2", "b.safetensors"}},
       "missing tensor: index.json maps tensor `t0` to %B, but it is stored in %A"},
      {{{"t0", "a.safetensors"}, {"t1", "a.safetensors"}, {"t2", "b.safetensors"}, {"t3", "b.safetensors"}},
       "missing tensor: index.json maps tensor `t3` to %B, but that shard does not contain it"},
      {{{"t0", "a.safetensors"}, {"t2", "b.safetensors"}}, "missing tensor: index.json omits tensor `t1` stored in %A"},
      // The omission is reported only after every entry has passed.
      {{{"t0", "a.safetensors"}, {"t2", "b.safetensors"}, {"t3", "b.safetensors"}},
       "missing tensor: index.json maps tensor `t3` to %B, but that shard does not contain it"},
      // A shard the index does not name is not opened, so its tensors are not records.
      {{{"t0", "a.safetensors"}, {"t1", "a.safetensors"}, {"t2", "a.safetensors"}},
       "missing tensor: index.json maps tensor `t2` to %A, but that shard does not contain it"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    setup(dir);
    dir.write("model.safetensors.index.json", index_of(c.index));
    std::string want = c.out;
    for (auto [mark, name] : {std::pair{"%A", "a.safetensors"}, std::pair{"%B", "b.safetensors"}}) {
      // Each pass replaces the first mark left, so the loop ends only if the inserted path does
      // not itself contain the mark.
      for (std::size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, 2, dir.file(name));
    }
    EXPECT_EQ(open_error(dir), want) << c.out;
  }
}

TEST(HfShardSet, ExactReads) {
  TempDir dir;
  // BF16 is the upper half of an F32, stored here in little-endian order, so 80 3F is 0x3F80 and
  // widens to 0x3F800000, which is 1.0. The second value, 0x7F81, is a signalling NaN, and the
  // 0x7FC10000 expected below is that NaN with its quiet bit set.
  TensorSpec bf16{"h", "BF16", {2}, {0x80, 0x3F, 0x81, 0x7F}};
  TensorSpec ints{"i", "I32", {2}, {1, 0, 0, 0, 2, 0, 0, 0}};
  dir.write("a.safetensors", safetensors_image({f32_tensor("w", {2, 3}), bf16, ints, f32_tensor("s", {})}));
  dir.write("b.safetensors", safetensors_image({f32_tensor("other", {4})}));
  auto set = HfShardSet::open(dir.path());
  ASSERT_TRUE(set) << set.error().message();
  using Kind = HfShardReadError<Oops>::Kind;
  const auto ok_chunk = [](std::span<const std::uint8_t>) -> Result<void, Oops> { return {}; };

  std::vector<std::uint64_t> shape{2, 3};
  std::size_t raw = 0;
  auto w = set->try_tensor_f32_exact_with_raw_chunks<Oops>("w", shape, [&](std::span<const std::uint8_t> c) -> Result<void, Oops> {
    raw += c.size();
    return {};
  });
  ASSERT_TRUE(w);
  EXPECT_EQ(raw, 24u);
  EXPECT_EQ(*w, (std::vector<float>{0, 1, 2, 3, 4, 5}));

  auto h = set->try_tensor_f32_exact_with_raw_chunks<Oops>("h", std::vector<std::uint64_t>{2}, ok_chunk);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*h)[0]), 0x3F800000u);
  // Compared as bits because a NaN is unequal to itself as a float.
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*h)[1]), 0x7FC10000u);

  // Has the same 6 elements as the stored shape, so a check by element count alone would let it
  // through.
  std::vector<std::uint64_t> permuted{3, 2};
  auto wrong = set->try_tensor_f32_exact_with_raw_chunks<Oops>("w", permuted, ok_chunk);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::ShapeDisagrees);
  EXPECT_EQ(wrong.error().record_shape, shape);
  EXPECT_EQ(wrong.error().expected_shape, permuted);
  EXPECT_EQ(wrong.error().shard_path, dir.file("a.safetensors"));
  // An empty expected shape matches only a scalar.
  EXPECT_TRUE(set->try_tensor_f32_exact_with_raw_chunks<Oops>("s", std::span<const std::uint64_t>{}, ok_chunk));
  EXPECT_EQ(set->try_tensor_f32_exact_with_raw_chunks<Oops>("h", std::span<const std::uint64_t>{}, ok_chunk).error().kind,
            Kind::ShapeDisagrees);

  auto absent = set->try_tensor_f32_exact_with_raw_chunks<Oops>("nope", shape, ok_chunk);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, Kind::AbsentTensor);
  EXPECT_EQ(absent.error().name, "nope");

  // The shape matches here, so it is the dtype that fails; the reason sits in the nested read
  // error, set under Kind::Read.
  auto unsupported = set->try_tensor_f32_exact_with_raw_chunks<Oops>("i", std::vector<std::uint64_t>{2}, ok_chunk);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind, Kind::Read);
  EXPECT_EQ(unsupported.error().read->message(), "safetensors: tensor `i` has unsupported dtype `I32`");
  std::vector<std::uint8_t> bytes;
  // Visiting raw bytes accepts the I32 tensor that the F32 read refused. Chunks of 3 do not divide
  // its 8 bytes, so a shorter piece has to arrive too, and the pieces joined in order must equal
  // the payload.
  ASSERT_TRUE(set->try_visit_tensor_bytes<Oops>("i", 3, [&](std::span<const std::uint8_t> c) -> Result<void, Oops> {
    bytes.insert(bytes.end(), c.begin(), c.end());
    return {};
  }));
  EXPECT_EQ(bytes, ints.bytes);

  auto zero = set->try_visit_tensor_bytes<Oops>("i", 0, [](auto) -> Result<void, Oops> { return {}; });
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, Kind::Read);
  EXPECT_EQ(zero.error().read->kind, SafeTensorsError::Kind::ChunkSizeZero);

  auto stopped = set->try_visit_tensor_bytes<Oops>("w", 8, [](auto) -> Result<void, Oops> { return unexpected(Oops{7}); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::Visitor);
  EXPECT_EQ(stopped.error().visitor->code, 7);
}

TEST(HfShardSet, NestedReadOfOneShardIsBusy) {
  TempDir dir;
  dir.write("a.safetensors", safetensors_image({f32_tensor("x", {4}), f32_tensor("y", {2})}));
  dir.write("b.safetensors", safetensors_image({f32_tensor("z", {1})}));
  auto set = HfShardSet::open(dir.path());
  ASSERT_TRUE(set);
  using Kind = HfShardReadError<Oops>::Kind;
  std::optional<Kind> inner_same, inner_other;
  // The 16 bytes of x in chunks of 4 call the visitor more than once, so the inner reads are
  // repeated and the last result is kept. It returns success whatever they gave, so a refused
  // inner read does not fail the outer one. An empty optional means success but is also the
  // starting value; the busy result in inner_same is what proves the visitor ran.
  auto outer = set->try_visit_tensor_bytes<Oops>("x", 4, [&](std::span<const std::uint8_t>) -> Result<void, Oops> {
    auto same = set->try_visit_tensor_bytes<Oops>("y", 4, [](auto) -> Result<void, Oops> { return {}; });
    inner_same = same ? std::nullopt : std::optional(same.error().kind);
    if (!same) {
      EXPECT_EQ(same.error().shard_path, dir.file("a.safetensors"));
    }
    auto other = set->try_tensor_f32_exact_with_raw_chunks<Oops>("z", std::vector<std::uint64_t>{1},
                                                                  [](auto) -> Result<void, Oops> { return {}; });
    inner_other = other ? std::nullopt : std::optional(other.error().kind);
    return {};
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(inner_same, Kind::ShardBusy);
  EXPECT_EQ(inner_other, std::nullopt);  // another shard is free
  // The flag is back once the outer read returned, also after a failing one.
  EXPECT_TRUE(set->try_visit_tensor_bytes<Oops>("y", 4, [](auto) -> Result<void, Oops> { return {}; }));
  EXPECT_FALSE(set->try_visit_tensor_bytes<Oops>("x", 4, [](auto) -> Result<void, Oops> { return unexpected(Oops{1}); }));
  // Works only if the failing read above also gave the shard back.
  EXPECT_TRUE(set->try_tensor_f32_exact_with_raw_chunks<Oops>("x", std::vector<std::uint64_t>{4},
                                                              [](auto) -> Result<void, Oops> { return {}; }));
}

TEST(HfShardSet, ReadOfAShardTruncatedAfterOpening) {
  TempDir dir;
  dir.write("a.safetensors", safetensors_image({f32_tensor("x", {1000})}));
  auto set = HfShardSet::open(dir.path());
  ASSERT_TRUE(set);
  // The payload is 4000 bytes, so 200 cannot hold it. The cut comes after opening has succeeded,
  // so it is the read that must notice the short file and return an error instead of a partly
  // filled vector.
  ASSERT_EQ(::truncate(dir.file("a.safetensors").c_str(), 200), 0);
  auto r = set->try_tensor_f32_exact_with_raw_chunks<Oops>("x", std::vector<std::uint64_t>{1000},
                                                           [](auto) -> Result<void, Oops> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HfShardReadError<Oops>::Kind::Read);
  EXPECT_EQ(r.error().read->message(), "safetensors: read tensor payload failed (UnexpectedEof): failed to fill whole buffer");
}

}  // namespace
}  // namespace quarvel
