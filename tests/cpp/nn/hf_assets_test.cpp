/*
 * Tests how a model's config, template and tokenizer files are copied into a staging directory and
 * later checked against a recorded identity and length. The fixture builds a source directory of
 * small accepted files, and the staging tests damage one part of it before calling stage_all or
 * stage_asset. Staging yields a package id and byte count, which verify_language_asset takes back
 * together with the staged path. validate_asset is tested alone, on bytes in memory.
 */
#include "nn/hf_assets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::pinned_config_text;

// The members are public because the captureless lambdas in the case table receive the fixture as
// HfAssetsTest&, and the class that TEST_F derives could not reach protected members through a
// base reference.
class HfAssetsTest : public ::testing::Test {
 public:
  void SetUp() override {
    src_ = join_path(root_, "model");
    stage_ = join_path(root_, "stage");
    ASSERT_TRUE(make_directory(src_, 0755));
    ASSERT_TRUE(make_directory(stage_, 0755));
    put("chat_template.jinja", "{{ messages }}");
    put("config.json", pinned_config_text());
    put("configuration.json", "{\"framework\": \"pytorch\"}");
    put("generation_config.json", "{\"do_sample\": true}");
    put("merges.txt", "#version: 0.2\n\xc4\xa0 t\n");
    put("tokenizer.json", "{\"model\": {}}");
    put("tokenizer_config.json", "{}");
    put("vocab.json", "{\"a\": 0}");
  }
  // Unlinks first, so that a name which is now a symlink is replaced and not written through. The
  // unlink result is ignored because the name need not exist yet.
  void put(std::string_view name, std::string_view bytes) {
    ::unlink(join_path(src_, name).c_str());
    std::ofstream(join_path(src_, name), std::ios::binary) << bytes;
  }
  // Stages the allow-list in order, stopping at the first failure, as publication does.
  Result<std::vector<StagedHfAsset>, std::string> stage_all() {
    QV_TRY(require_directory(src_, "source model"));
    QV_TRY(require_directory(stage_, "staging"));
    std::vector<StagedHfAsset> out;
    for (const auto& entry : kHfAssetAllowList) {
      QV_ASSIGN_OR_RETURN(auto staged, stage_asset(src_, stage_, entry));
      out.push_back(std::move(staged));
    }
    return out;
  }
  // Declared before root_, whose initialiser calls tmp_.path(); members are initialised in
  // declaration order.
  testing::TempDir tmp_;
  std::string root_ = tmp_.path(), src_, stage_;
};

TEST_F(HfAssetsTest, StagesAllEightAndVerifiesThemBack) {
  auto staged = stage_all();
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 8u);
  for (const auto& asset : *staged) {
    auto verified = verify_language_asset(join_path(stage_, asset.name), asset.package_id.to_string(), asset.bytes);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->package_id, asset.package_id.to_string());
    EXPECT_EQ(verified->bytes, asset.bytes);
  }
}

TEST_F(HfAssetsTest, StagingFailuresNameTheAssetAndTheCause) {
  struct Case {
    std::string name;
    void (*setup)(HfAssetsTest&);
    std::string message;
  } cases[] = {
      {"missing", [](HfAssetsTest& t) { ::unlink(join_path(t.src_, "configuration.json").c_str()); },
       "inspect HF asset configuration.json failed: NotFound"},
      {"symlink",
       [](HfAssetsTest& t) {
         // real.json holds valid JSON in the same directory, so the link resolves to acceptable
         // content and the refusal is for the link itself.
         t.put("real.json", "{}");
         ::unlink(join_path(t.src_, "vocab.json").c_str());
         EXPECT_EQ(::symlink("real.json", join_path(t.src_, "vocab.json").c_str()), 0);
       },
       "HF asset vocab.json must be an ordinary file no larger than 16777216 bytes"},
      {"utf8", [](HfAssetsTest& t) { t.put("merges.txt", "a\xff"); }, "HF asset merges.txt must be valid UTF-8"},
      {"json", [](HfAssetsTest& t) { t.put("generation_config.json", "{\"a\": 1"); },
       "HF asset generation_config.json is invalid JSON: "},
      {"config", [](HfAssetsTest& t) {
         std::string c = pinned_config_text();
         // The searched text is 19 characters long: 13 for the quoted key, 2 for the colon and
         // space, 4 for the number. If the pinned text lacked it, find would give npos and replace
         // would throw.
         c.replace(c.find("\"hidden_size\": 5120"), 19, "\"hidden_size\": 4096");
         t.put("config.json", c);
       },
       "HF asset config.json differs from pinned model: "},
      {"existing staged", [](HfAssetsTest& t) { std::ofstream(join_path(t.stage_, "chat_template.jinja")) << "x"; },
       "create staged HF asset chat_template.jinja failed: AlreadyExists"},
      {"empty", [](HfAssetsTest& t) { t.put("tokenizer_config.json", ""); },
       "HF asset tokenizer_config.json changed while reading"},
      {"source not a dir", [](HfAssetsTest& t) { t.src_ = join_path(t.src_, "vocab.json"); },
       "source model path must be an ordinary directory"},
  };
  for (auto& c : cases) {
    // Files staged by the previous case could turn the next result into AlreadyExists, so the
    // directory is emptied and SetUp run again, which also resets src_ after a case has repointed
    // it.
    ASSERT_TRUE(tmp_.clear());
    SetUp();
    c.setup(*this);
    auto r = stage_all();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.message)) << c.name << ": " << r.error();
  }
}

TEST_F(HfAssetsTest, CapIsInclusive) {
  // 33554430 letters and two quotes make 33554432 bytes, exactly the cap. The space added below is
  // legal after a JSON value, so the second input is one byte too long but still valid JSON.
  const std::string at_cap = "\"" + std::string(33554430, 'a') + "\"";
  put("tokenizer.json", at_cap);
  ASSERT_TRUE(stage_asset(src_, stage_, *find_hf_asset("tokenizer.json")));
  put("tokenizer.json", at_cap + " ");
  ASSERT_TRUE(remove_file(join_path(stage_, "tokenizer.json")));
  EXPECT_EQ(stage_asset(src_, stage_, *find_hf_asset("tokenizer.json")).error(),
            "HF asset tokenizer.json must be an ordinary file no larger than 33554432 bytes");
}

TEST_F(HfAssetsTest, VerificationRefusesBadManifestFieldsBeforeTouchingTheFile) {
  auto staged = stage_asset(src_, stage_, *find_hf_asset("vocab.json"));
  ASSERT_TRUE(staged);
  const std::string id = staged->package_id.to_string();
  const std::string vocab = join_path(stage_, "vocab.json");
  // This link has an allowlisted name and leads to the genuine 8 staged bytes, so it is refused
  // for its file type.
  ASSERT_EQ(::symlink(vocab.c_str(), join_path(root_, "vocab.json").c_str()), 0);
  using namespace std::string_literals;
  // The rows under missing/ name a directory that was not created, yet they expect the manifest
  // error, which shows that the fields are checked before the file is looked up. A length of 0 is
  // refused, as is 16777217, one above the vocab.json cap. The s suffix keeps the NUL inside the
  // path, where a plain literal would end at it.
  struct Case {
    std::string path;
    std::string identity;
    std::uint64_t bytes;
    std::string message;
  } cases[] = {
      {join_path(stage_, "model.safetensors"), id, 8, "HF asset filename is not allowlisted"},
      {join_path(stage_, "missing/vocab.json"), id, 0, "HF asset vocab.json manifest fields are invalid"},
      {join_path(stage_, "missing/vocab.json"), id, 16777217, "HF asset vocab.json manifest fields are invalid"},
      {join_path(stage_, "missing/vocab.json"), "", 8, "HF asset vocab.json manifest fields are invalid"},
      {join_path(stage_, "bad\xff"), id, 8, "HF asset path has no UTF-8 filename"},
      {join_path(stage_, ".."), id, 8, "HF asset path has no UTF-8 filename"},
      {join_path(root_, "vocab.json"), id, 8, "HF asset vocab.json length or file type differs from manifest"},
      {vocab, id, 9, "HF asset vocab.json length or file type differs from manifest"},
      {vocab, "qvp1_" + std::string(64, '0'), 8, "HF asset vocab.json identity differs from manifest"},
      {join_path(stage_, "x\0y/vocab.json"s), id, 8,
       "inspect HF asset vocab.json failed: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = verify_language_asset(c.path, c.identity, c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(verify_language_asset(vocab, id, 8));
}

TEST(HfAssetValidation, ContentChecksByName) {
  // The span borrows its bytes, so a temporary string passed in is good only until the end of the
  // full expression, which covers the validate_asset call.
  auto bytes = [](std::string_view s) { return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_TRUE(validate_asset("vocab.json", bytes("{\"a\": 1, \"a\": 2}")));  // a document: last value wins
  EXPECT_TRUE(validate_asset("chat_template.jinja", bytes("caf\xc3\xa9")));
  EXPECT_FALSE(validate_asset("chat_template.jinja", bytes("\xc3")));
  EXPECT_FALSE(validate_asset("tokenizer.json", bytes("[1,]")));
  EXPECT_TRUE(validate_asset("config.json", bytes(pinned_config_text())));
}

}  // namespace
}  // namespace quarvel
