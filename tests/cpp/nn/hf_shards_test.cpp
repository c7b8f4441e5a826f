/*
 * Tests how the list of shard files for a model directory is chosen, before the shards themselves
 * are opened. An index, if present, decides alone: its weight_map is parsed under limits on bytes,
 * entries and shards, and its tensors are mapped to distinct shard paths. Without one, a
 * model.safetensors file is taken by itself, and failing that the directory is scanned for the
 * extension and the names sorted. Errors are compared as whole messages, including the position,
 * count or path they report.
 */
#include "nn/model/hf_shards.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/checkpoint_fixture.hpp"

namespace quarvel {
namespace {

using testing::TempDir;

// The text before the body is 16 characters when extra is empty, so the body starts at column 17,
// which the expected positions below rely on. extra is pasted ahead of the weight_map key and must
// bring its own trailing comma.
std::string index_json(std::string_view weight_map_body, std::string_view extra = "") {
  std::string out = "{";
  out += extra;
  out += "\"weight_map\": {";
  out += weight_map_body;
  out += "}}";
  return out;
}

// A result of ok means only that a layout was found: the shards an index names need not exist, as
// in the first row below.
std::string resolve_error(const TempDir& dir) {
  auto r = resolve_shards(dir.path());
  return r ? "ok" : r.error().message();
}

// Returns plain strings so that spellings can be compared, because shard paths themselves compare
// by components and treat ./a and a as equal.
std::vector<std::string> shard_paths(const HfShardLayout& layout) {
  std::vector<std::string> out;
  for (const auto& s : layout.shards) out.push_back(s.str());
  return out;
}

// Columns count from 1. In the row that repeats tensor a, the body starts at 17, the first entry
// takes 20 characters, and a comma and a space put the second key at 39, the column reported. A
// repeated key is refused before its value is read, so the duplicate is reported although oops is
// not valid JSON.
TEST(ResolveShards, IndexFaults) {
  struct Case {
    std::string index;
    std::string out;
  } cases[] = {
      {index_json(R"("a": "x.safetensors")"), "ok"},
      {index_json(""), "missing tensor: index.json lists no shards"},
      {R"({"weight_map": null})",
       "missing tensor: parse index: invalid type: null, expected a weight_map object with unique string mappings at line 1 column 16"},
      {R"([])", "missing tensor: parse index: invalid type: sequence, expected a Hugging Face shard index object at line 1 column 1"},
      {index_json(R"("a": "x.safetensors")", R"("metadata": {"total_size": 8, "k": [1, {"z": null}]}, "n": null, )"), "ok"},
      {index_json(R"("a": "x.safetensors")", R"("metadata": {}, "metadata": oops, )"),
       "missing tensor: parse index: duplicate index key `metadata` at line 1 column 18"},
      {R"({"weight_map": {"a": "x.safetensors"}, "weight_map": {}})",
       "missing tensor: parse index: duplicate index key `weight_map` at line 1 column 40"},
      {R"({"metadata": {}})", "missing tensor: parse index: missing field `weight_map` at line 1 column 16"},
      {index_json(R"("a": "x.safetensors", "a": oops)"),
       "missing tensor: parse index: duplicate weight_map tensor `a` at line 1 column 39"},
      {index_json(R"("a": 1)"), "missing tensor: parse index: invalid type: integer `1`, expected a string at line 1 column 22"},
      {index_json(R"("a": "x.safetensors")") + " x", "missing tensor: parse index: trailing characters at line 1 column 40"},
      {index_json(R"("a": "../x.safetensors")"), "missing tensor: index.json contains unsafe shard path `../x.safetensors`"},
      {index_json(R"("a": "sub/../../x.safetensors")"),
       "missing tensor: index.json contains unsafe shard path `sub/../../x.safetensors`"},
      {index_json(R"("a": "/etc/x.safetensors")"), "missing tensor: index.json contains unsafe shard path `/etc/x.safetensors`"},
      {index_json(R"("a": "")"), "missing tensor: index.json contains unsafe shard path ``"},
      {index_json(R"("a": "./x.safetensors", "b": "sub/y.safetensors", "c": "sub//.//y.safetensors")"), "ok"},
      {"\xff", "missing tensor: read index: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("model.safetensors.index.json", c.index);
    EXPECT_EQ(resolve_error(dir), c.out) << c.index;
  }
}

TEST(ResolveShards, IndexMapsTensorsToDistinctShardsByComponents) {
  TempDir dir;
  dir.write("model.safetensors.index.json",
            index_json(R"("t2": "b.safetensors", "t1": "./a.safetensors", "t0": "a.safetensors", "t3": "sub/c.safetensors")"));
  // Not listed among the shards below, because an index takes precedence over the single file.
  dir.write("model.safetensors", "ignored");
  auto r = resolve_shards(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->form, HfShardLayout::Form::Indexed);
  // "./a" and "a" are one shard; the first spelling in tensor-name order is kept.
  EXPECT_EQ(shard_paths(*r), (std::vector<std::string>{dir.file("a.safetensors"), dir.file("b.safetensors"),
                                                        dir.file("sub/c.safetensors")}));
  ASSERT_EQ(r->tensor_shards.size(), 4u);
  // tensor_shards keeps the spelling given for each tensor, though the two paths compare equal on
  // the next line.
  EXPECT_EQ(r->tensor_shards.at("t1").str(), dir.file("./a.safetensors"));
  EXPECT_EQ(r->tensor_shards.at("t1"), r->tensor_shards.at("t0"));
}

TEST(ResolveShards, ShardCountLimit) {
  for (std::size_t count : {std::size_t{4096}, std::size_t{4097}}) {
    std::string body;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) body += ',';
      body += "\"t" + std::to_string(i) + "\":\"s" + std::to_string(i) + ".safetensors\"";
    }
    TempDir dir;
    dir.write("model.safetensors.index.json", index_json(body));
    EXPECT_EQ(resolve_error(dir), count == 4096 ? "ok" : "missing tensor: index.json lists 4097 shards, limit is 4096");
  }
}

TEST(ResolveShards, WeightMapEntryLimit) {
  // All entries name one shard, so the shard limit is not involved, and the text of about 54
  // million bytes stays below the index byte limit.
  for (std::size_t count : {std::size_t{2000000}, std::size_t{2000001}}) {
    std::string body;
    body.reserve(count * 24);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) body += ',';
      body += "\"t" + std::to_string(i) + "\":\"a.safetensors\"";
    }
    TempDir dir;
    dir.write("model.safetensors.index.json", index_json(body));
    // The refusal falls on the key of the last entry: its offset in the body is the body size
    // minus the entry length, and the body starts at column 17.
    const std::string want = count == 2000000
                                 ? "ok"
                                 : "missing tensor: parse index: weight_map exceeds 2000000 tensors at line 1 column " +
                                       std::to_string(body.size() - std::string("\"t2000000\":\"a.safetensors\"").size() + 17);
    EXPECT_EQ(resolve_error(dir), want);
  }
}

TEST(ResolveShards, IndexByteLimit) {
  const std::string body = index_json(R"("a": "x.safetensors")");
  {
    // Exactly the limit: read whole (the padding of NUL bytes then fails the parse).
    TempDir dir;
    dir.write("model.safetensors.index.json", body);
    ASSERT_EQ(::truncate(dir.file("model.safetensors.index.json").c_str(), 100000000), 0);
    // The JSON text is 38 bytes, so parsing stops at the first padding byte, column 39.
    EXPECT_EQ(resolve_error(dir),
              "missing tensor: parse index: trailing characters at line 1 column " + std::to_string(body.size() + 1));
  }
  {
    TempDir dir;
    dir.write("model.safetensors.index.json", body);
    ASSERT_EQ(::truncate(dir.file("model.safetensors.index.json").c_str(), 100000001), 0);
    // One byte more and the size itself is reported, not a parse error, so the limit is applied
    // before parsing.
    EXPECT_EQ(resolve_error(dir), "missing tensor: index.json is 100000001 bytes, limit is 100000000");
  }
}

TEST(ResolveShards, AnIndexThatExistsIsTheOnlyWay) {
  TempDir dir;
  // A directory by the index name still counts as an index, so the read error is returned and
  // model.safetensors is not tried.
  dir.mkdir("model.safetensors.index.json");
  dir.write("model.safetensors", "x");
  EXPECT_EQ(resolve_error(dir), "missing tensor: read index: Is a directory (os error 21)");
}

TEST(ResolveShards, SingleFileAndScan) {
  {
    TempDir dir;
    dir.write("model.safetensors", "x");
    dir.write("other.safetensors", "x");
    auto r = resolve_shards(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->form, HfShardLayout::Form::Files);
    EXPECT_EQ(shard_paths(*r), (std::vector<std::string>{dir.file("model.safetensors")}));
  }
  {
    TempDir dir;
    dir.write("b.safetensors", "x");
    dir.write("a.safetensors", "x");
    // The suffix match respects case and needs a stem, so this name and the bare .safetensors are
    // left out of the scan.
    dir.write("a.SAFETENSORS", "x");
    dir.write(".safetensors", "x");
    dir.write("notes.txt", "x");
    auto r = resolve_shards(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(shard_paths(*r), (std::vector<std::string>{dir.file("a.safetensors"), dir.file("b.safetensors")}));
  }
  {
    // A model.safetensors directory is not the single file; the scan lists it like any entry.
    TempDir dir;
    dir.mkdir("model.safetensors");
    dir.write("z.safetensors", "x");
    auto r = resolve_shards(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(shard_paths(*r), (std::vector<std::string>{dir.file("model.safetensors"), dir.file("z.safetensors")}));
  }
  {
    TempDir dir;
    EXPECT_EQ(resolve_error(dir), "missing tensor: no `.safetensors` in " + dir.path());
  }
  {
    TempDir dir;
    // Runs to 4096 inclusive, which makes 4097 files, one over the limit.
    for (int i = 0; i <= 4096; ++i) {
      std::string name = std::to_string(i);
      name += ".safetensors";
      dir.write(name, "");
    }
    EXPECT_EQ(resolve_error(dir), "missing tensor: model directory lists more than 4096 safetensors shards");
  }
  EXPECT_EQ(resolve_shards("/nonexistent/qv").error().message(),
            "missing tensor: read dir /nonexistent/qv: No such file or directory (os error 2)");
  // The explicit length 8 keeps the NUL and the b after it in the string.
  const std::string with_nul("/tmp/a\0b", 8);
  EXPECT_EQ(resolve_shards(with_nul).error().message(),
            "missing tensor: read dir " + with_nul + ": file name contained an unexpected NUL byte");
}

TEST(ResolveShards, SafeNames) {
  // Names are judged by component: a .. component is refused below even in a/../b, which would not
  // leave the directory, while ..a and ... are ordinary names. The last two literals join into
  // a/..b.
  for (std::string_view ok : {"a", "./a", "sub/a", "a/./b", "a//b", "..a", "a..", "...", "a/.."  "b"}) {
    EXPECT_TRUE(is_safe_shard_name(ok)) << ok;
  }
  for (std::string_view bad : {"", "/a", "..", "../a", "a/../b", "a/..", "//a"}) {
    EXPECT_FALSE(is_safe_shard_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarvel
