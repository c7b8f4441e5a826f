// The shard set over a checkpoint that transformers' save_pretrained wrote (a real index and
// seven shards), against the records the safetensors library reads from it.
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "nn/checkpoint_fixture.hpp"
#include "nn/model/hf_shard_set.hpp"
#include "platform/json.hpp"
#include "support/file_contents.hpp"

namespace quarvel {
namespace {

// Holds the checkpoint directory and records.json, the expected reading of the same files.
const std::string kDir = std::string(QUARVEL_TEST_DATA_DIR) + "/tiny-qwen35";

using testing::read_text_file;

// Error type for visitors that do not fail; the read template needs one, though no value of it is
// made here.
struct Never {};

TEST(HfShardSetTransformers, RecordsEqualTheLibrarysReading) {
  auto set = HfShardSet::open(kDir + "/checkpoint");
  ASSERT_TRUE(set) << set.error().message();
  const json::Value records = *json::parse(read_text_file(kDir + "/records.json"));
  // A reference into records, which must therefore stay alive for the whole loop.
  const auto& want = *records.as_object();
  // Equal counts plus a match by name for each record below mean that neither side has a tensor
  // the other lacks.
  ASSERT_EQ(set->tensors().size(), want.size());
  EXPECT_EQ(set->shards().size(), 7u);
  for (const HfTensorRecord& r : set->tensors()) {
    SCOPED_TRACE(r.name);
    const json::Value* w = want.find(r.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(r.dtype, *w->as_object()->find("dtype")->as_string());
    std::vector<std::uint64_t> shape;
    for (const auto& d : *w->as_object()->find("shape")->as_array()) shape.push_back(*d.as_u64());
    EXPECT_EQ(r.shape, shape);
    // shard_id indexes shards(), whose paths carry the directory, while records.json gives bare
    // file names.
    const std::string shard = std::filesystem::path(set->shards()[r.shard_id].path().str()).filename();
    EXPECT_EQ(shard, *w->as_object()->find("shard")->as_string());
    // Every BF16 tensor reads whole, its raw bytes seen exactly once.
    std::uint64_t raw = 0;
    auto values = set->try_tensor_f32_exact_with_raw_chunks<Never>(r.name, r.shape, [&](std::span<const std::uint8_t> c)
                                                                       -> Result<void, Never> {
      raw += c.size();
      return {};
    });
    ASSERT_TRUE(values);
    // BF16 takes 2 bytes an element, and the visitor sees the stored bytes, not the 4-byte floats
    // they widen to.
    EXPECT_EQ(raw, 2 * values->size());
  }
}

// A copy of the checkpoint whose index is edited by `edit`.
std::string open_with_edited_index(const std::function<void(json::Object&)>& edit, std::string* dir_out) {
  // Kept until the process ends, so the path handed out through dir_out still names an existing
  // directory after the return. The unique_ptr keeps the reference below valid when the vector
  // grows.
  static std::vector<std::unique_ptr<testing::TempDir>> keep;
  keep.push_back(std::make_unique<testing::TempDir>());
  const auto& dir = *keep.back();
  std::filesystem::copy(kDir + "/checkpoint", dir.path(), std::filesystem::copy_options::recursive);
  json::Value index = *json::parse(read_text_file(dir.file("model.safetensors.index.json")));
  // Edits the parsed tree in place; the result then overwrites the copied index, so the test data
  // itself stays as it was.
  edit(*index.as_object()->find("weight_map")->as_object());
  dir.write("model.safetensors.index.json", *json::write(index, {json::KeyOrder::AsBuilt, true}));
  if (dir_out) *dir_out = dir.path();
  auto set = HfShardSet::open(dir.path());
  return set ? "ok" : set.error().message();
}

TEST(HfShardSetTransformers, EditedIndexFailsTheCrossCheck) {
  // The unedited row shows that copying and rewriting the index breaks nothing, so the other
  // outcomes come from the edits. The model.extra rows separate three refusals: an unsafe path is
  // rejected as a name, a shard that does not exist fails on opening, and a shard that opened is
  // then found not to hold the tensor.
  struct Case {
    std::function<void(json::Object&)> edit;
    std::string want;  // %D stands for the copy's directory
  };
  const std::vector<Case> cases = {
      {[](json::Object&) {}, "ok"},
      {[](json::Object& m) { m.set("lm_head.weight", json::Value("./model-00007-of-00007.safetensors")); }, "ok"},
      {[](json::Object& m) { m.set("lm_head.weight", json::Value("model-00001-of-00007.safetensors")); },
       "missing tensor: index.json maps tensor `lm_head.weight` to %D/model-00001-of-00007.safetensors, but it is "
       "stored in %D/model-00007-of-00007.safetensors"},
      {[](json::Object& m) { m.erase("lm_head.weight"); },
       "missing tensor: index.json omits tensor `lm_head.weight` stored in %D/model-00007-of-00007.safetensors"},
      {[](json::Object& m) { m.set("model.extra", json::Value("model-00002-of-00007.safetensors")); },
       "missing tensor: index.json maps tensor `model.extra` to %D/model-00002-of-00007.safetensors, but that shard "
       "does not contain it"},
      {[](json::Object& m) { m.set("model.extra", json::Value("model-00008-of-00007.safetensors")); },
       "missing tensor: open safetensors shard %D/model-00008-of-00007.safetensors: No such file or directory (os "
       "error 2)"},
      {[](json::Object& m) { m.set("model.extra", json::Value("../model-00001-of-00007.safetensors")); },
       "missing tensor: index.json contains unsafe shard path `../model-00001-of-00007.safetensors`"},
  };
  for (const auto& c : cases) {
    std::string dir;
    const std::string got = open_with_edited_index(c.edit, &dir);
    std::string want = c.want;
    // The call above fills dir, so the placeholder can be replaced only after it.
    for (std::size_t at; (at = want.find("%D")) != std::string::npos;) want.replace(at, 2, dir);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quarvel
