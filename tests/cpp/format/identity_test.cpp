/*
 * Pins the identities of packages and models and the canonical manifest that a model identity is
 * computed from. A package identity is the BLAKE3 derive-key digest of the whole file. A model
 * identity is the digest, under another context, of a manifest holding the architecture, the
 * configuration digest and the tensors sorted by name. The decoder accepts one encoding per
 * manifest, so decoding and encoding again must give back the same bytes. Where b3sum or Python
 * with blake3 is present, the digests are also compared with those tools, and otherwise the tests
 * or steps that need them are skipped.
 */
#include "format/identity.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::from_hex;
using testing::hex;
using testing::first_word;
using testing::have_b3sum;
using testing::run_command;
using testing::TempDir;

Digest32 digest_of(std::uint8_t fill) {
  Digest32 d;
  d.fill(fill);
  return d;
}

// The default fill gives tensors the same content digest, for tests in which only the name or the
// shape matters.
SemanticTensor tensor(std::string name, std::vector<std::uint64_t> shape, std::uint8_t fill = 7) {
  auto t = SemanticTensor::from_digest(std::move(name), std::move(shape), digest_of(fill));
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(PackageId, IsTheDeriveKeyDigestOfTheFileUnderThePackageContext) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum not installed";
  TempDir dir;
  std::mt19937 rng(11);
  // The lengths cover the empty file, a single byte, a length that is not a multiple of BLAKE3's
  // 1024-byte chunk, and an exact power of two.
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{1} << 20}) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string file = dir.write("pkg.qdrav2", bytes);
    // The context string is the derive-key context, so a plain BLAKE3 hash of the same file would
    // not match.
    const auto b3 = run_command({"b3sum", "--no-names", "--derive-key", std::string(contexts::kPackageId), file});
    ASSERT_TRUE(b3);
    const PackageId id = PackageId::from_package_bytes(bytes);
    EXPECT_EQ(id.to_string(), "qvp1_" + first_word(*b3)) << len;
    // Streaming in uneven pieces gives the same identity.
    PackageHasher h;
    // The steps run 1, 10, 73, 514 and so on, so the pieces end at uneven places inside BLAKE3's
    // 64-byte blocks and 1024-byte chunks. For length 0 no update is made, and finalize must still
    // agree.
    for (std::size_t off = 0, step = 1; off < len; step = step * 7 + 3) {
      const std::size_t n = std::min(step, len - off);
      h.update(std::span(bytes).subspan(off, n));
      off += n;
    }
    EXPECT_EQ(h.finalize(), id) << len;
  }
}

TEST(PackageId, PrintsQvp1AndSixtyFourLowercaseHexDigits) {
  Digest32 d{};
  d[0] = 0x0a;
  d[1] = 0xff;
  d[31] = 0x01;
  const std::string s = PackageId(d).to_string();
  // Five characters of prefix and two digits for each of 32 bytes make 5 + 64 = 69, so the last
  // byte is printed at position 67.
  ASSERT_EQ(s.size(), 69u);
  // The first byte, 0x0a, keeps its leading zero, and bytes are printed in array order.
  EXPECT_EQ(s.substr(0, 9), "qvp1_0aff");
  EXPECT_EQ(s.substr(67), "01");
  EXPECT_EQ(format_message("package {} changed", PackageId(d)), "package " + s + " changed");
  EXPECT_TRUE(std::all_of(s.begin() + 5, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

TEST(DomainHash, SeparatesContexts) {
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(domain_hash(contexts::kModelId, bytes), blake3_derive_key(contexts::kModelId, bytes));
  // The same bytes must hash differently under another context, or a configuration digest could
  // pass for a model identity.
  EXPECT_NE(domain_hash(contexts::kModelId, bytes), domain_hash(contexts::kModelConfig, bytes));
}

TEST(SemanticTensor, FromDigestChecksInOrder) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> shape;
    const char* message;
  } cases[] = {
      {"", {}, "semantic tensor name is empty"},
      {"", {0}, "semantic tensor name is empty"},
      {"w", {}, "semantic tensor `w` has no dimensions"},
      {"w", {4, 0, 0}, "semantic tensor `w` has zero-sized dimension 1"},
      {"w", {0}, "semantic tensor `w` has zero-sized dimension 0"},
  };
  // The name is checked before the shape and the dimensions from the front, so an empty name wins
  // over a zero dimension and [4, 0, 0] reports index 1.
  for (const auto& c : cases) {
    const auto r = SemanticTensor::from_digest(c.name, c.shape, digest_of(0));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(SemanticTensor::from_digest("w", {4, 0}, digest_of(0)).error(),
            ArtifactError::zero_tensor_dimension("w", 1));
}

TEST(SemanticTensor, EqualityAndDebugForm) {
  const auto a = tensor("w", {1, 3}, 1);
  EXPECT_EQ(a, tensor("w", {1, 3}, 1));
  EXPECT_NE(a, tensor("v", {1, 3}, 1));
  EXPECT_NE(a, tensor("w", {3, 1}, 1));
  EXPECT_NE(a, tensor("w", {1, 3}, 2));
  Digest32 d{};
  d[0] = 255;
  // The quote inside the name must come out escaped, and the digest is printed as decimal bytes.
  const auto b = *SemanticTensor::from_digest("a\"b", {2}, d);
  EXPECT_EQ(b.debug(),
            "SemanticTensor { name: \"a\\\"b\", shape: [2], content_digest: [255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }");
}

TEST(SemanticTensorHasher, FinalizesThroughFromDigest) {
  SemanticTensorHasher h{"w", {2, 2}, semantic_content_hasher()};
  // The digest covers only the content bytes that are fed in. Name and shape are left out here and
  // enter the model identity through the manifest instead.
  h.hasher.update(std::string_view("tag"));
  const auto t = std::move(h).finalize();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->content_digest(), blake3_derive_key(contexts::kSemanticTensorContent,
                                                   std::span(reinterpret_cast<const std::uint8_t*>("tag"), 3)));
  // The shape is not checked when the hasher is built. The fault appears in finalize, which goes
  // through the same checks as from_digest.
  SemanticTensorHasher bad{"w", {2, 0}, semantic_content_hasher()};
  EXPECT_EQ(std::move(bad).finalize().error(), ArtifactError::zero_tensor_dimension("w", 1));
}

TEST(SemanticModelManifest, FromPartsSortsByUnsignedNameBytesAndRejectsDuplicates) {
  auto m = SemanticModelManifest::from_parts("qwen3_5", digest_of(1),
                                             {tensor("b", {1}), tensor("\xc3\xa9", {1}), tensor("a", {1}),
                                              tensor("ab", {1})});
  ASSERT_TRUE(m.has_value());
  std::vector<std::string> names;
  for (const auto& t : m->tensors()) names.push_back(t.name());
  // The name that starts with byte 0xc3 must come last. Compared as signed characters it would be
  // negative and sort before "a". A name that is a prefix of another comes first, so "a" precedes
  // "ab".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));

  // The repeated name is adjacent in one list and separated in the others, so comparing input
  // neighbours before sorting would miss some of them.
  for (const auto& order : {std::vector<std::string>{"x", "y", "x"}, {"x", "x"}, {"y", "x", "z", "x"}}) {
    std::vector<SemanticTensor> ts;
    for (const auto& n : order) ts.push_back(tensor(n, {2}));
    const auto r = SemanticModelManifest::from_parts("arch", digest_of(0), ts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "duplicate semantic tensor name `x`");
  }
  EXPECT_EQ(SemanticModelManifest::from_parts("", digest_of(0), {}).error().message(),
            "semantic manifest architecture is empty");
}

// The smallest manifest used here is 46 bytes: magic 4, version 1, architecture length 4, the name
// "a", a 32-byte configuration digest and a 4-byte tensor count. The bytes after the ten set here
// stay zero, which gives a zero digest and no tensors.
std::vector<std::uint8_t> minimal_manifest() {
  std::vector<std::uint8_t> b(46, 0);
  const std::uint8_t head[] = {'Q', 'V', 'S', 'M', 1, 1, 0, 0, 0, 'a'};
  std::copy(std::begin(head), std::end(head), b.begin());
  return b;
}

// One entry: u32 name length, name, u32 rank, u64 dims, 32-byte digest.
void append_entry(std::vector<std::uint8_t>& b, const std::string& name, const std::vector<std::uint64_t>& dims,
                  std::uint8_t fill) {
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<std::uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  u32(static_cast<std::uint32_t>(dims.size()));
  for (const auto d : dims)
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
  // The 32 added bytes are the content digest. The fill applies only to them, since resize leaves
  // the existing bytes alone.
  b.resize(b.size() + 32, fill);
}

// Writes the entries exactly as given, without sorting or checking them, so it can produce
// manifests that from_parts would reject or reorder.
std::vector<std::uint8_t> manifest_with(const std::vector<std::pair<std::string, std::vector<std::uint64_t>>>& entries,
                                        std::string arch = "a") {
  std::vector<std::uint8_t> b = {'Q', 'V', 'S', 'M', 1};
  const auto n = static_cast<std::uint32_t>(arch.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  b.insert(b.end(), arch.begin(), arch.end());
  b.resize(b.size() + 32, 9);
  const auto count = static_cast<std::uint32_t>(entries.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  for (const auto& [name, dims] : entries) append_entry(b, name, dims, 5);
  return b;
}

TEST(SemanticModelManifest, MinimalManifestDecodesAndTrailingByteIsNonCanonical) {
  const auto bytes = minimal_manifest();
  // 45 is the fixed cost of a manifest without architecture bytes or entries, and the one-letter
  // architecture adds 1.
  ASSERT_EQ(bytes.size(), 45u + 1);
  const auto m = SemanticModelManifest::from_canonical_bytes(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->architecture(), "a");
  EXPECT_TRUE(m->tensors().empty());
  EXPECT_EQ(m->canonical_bytes(), bytes);
  auto longer = bytes;
  // The byte after the last entry is refused even though the fields before it decode, since
  // otherwise one model could have many encodings and identities.
  longer.push_back(0);
  EXPECT_EQ(SemanticModelManifest::from_canonical_bytes(longer).error().message(),
            "semantic manifest is not canonically encoded");
}

TEST(SemanticModelManifest, HostileAndMalformedInputsFailWithTheirErrors) {
  auto with_version = minimal_manifest();
  with_version[4] = 2;
  auto bad_magic = minimal_manifest();
  bad_magic[3] = 'N';
  auto huge_count = manifest_with({});
  // The count is the last field of an empty manifest, and 0x03e8 is 1000. An entry takes at least
  // 4 + 4 + 32 = 40 bytes, so 1000 of them need 40,000, while 14 bytes follow the count.
  huge_count[huge_count.size() - 4] = 0xe8;  // 1000 entries
  huge_count[huge_count.size() - 3] = 0x03;
  huge_count.resize(60, 0);
  auto huge_rank = manifest_with({{"w", {1}}});
  // Entries start at byte 46. The name length and the single name byte come first, so the rank
  // occupies bytes 51 to 54. With the four set to 0xff, the dimensions alone would need about 32
  // GiB.
  huge_rank[46 + 4 + 1] = 0xff;  // rank 0x...ff: far more dimensions than bytes remain
  huge_rank[46 + 4 + 2] = 0xff;
  huge_rank[46 + 4 + 3] = 0xff;
  huge_rank[46 + 4 + 4] = 0xff;
  // This manifest has two faults, an empty architecture and a trailing byte. The expected message
  // shows that the encoding fault is reported first.
  auto empty_arch_trailing = manifest_with({}, "");
  empty_arch_trailing.push_back(0);
  auto bad_utf8_arch = manifest_with({}, "\xff");
  // 0xc0 0x80 is a two-byte form of the zero character. UTF-8 allows only the shortest form, so
  // the decoder must refuse it even though the bit pattern looks regular.
  auto bad_utf8_name = manifest_with({{"\xc0\x80", {1}}});

  // A decoded manifest is never sorted quietly: names in the wrong order are an encoding fault.
  // Two equal names are not ascending either, but they get the more exact duplicate error.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"three bytes", {'Q', 'V', 'S'}, "semantic manifest is truncated"},
      {"empty", {}, "semantic manifest is truncated"},
      {"bad magic", bad_magic, "semantic manifest has bad magic"},
      {"magic only", {'Q', 'V', 'S', 'M'}, "semantic manifest is truncated"},
      {"version 2", with_version, "unsupported semantic manifest version 2"},
      {"count 1000 in 60 bytes", huge_count, "semantic manifest is truncated"},
      {"rank 2^32-1", huge_rank, "semantic manifest is truncated"},
      {"rank 0", manifest_with({{"w", {}}}), "semantic tensor `w` has no dimensions"},
      {"shape [4, 0]", manifest_with({{"w", {4, 0}}}), "semantic tensor `w` has zero-sized dimension 1"},
      {"empty name", manifest_with({{"", {1}}}), "semantic tensor name is empty"},
      {"descending", manifest_with({{"b", {1}}, {"a", {1}}}), "semantic manifest is not canonically encoded"},
      {"prefix after extension", manifest_with({{"ab", {1}}, {"a", {1}}}),
       "semantic manifest is not canonically encoded"},
      {"duplicate", manifest_with({{"a", {1}}, {"a", {2}}}), "duplicate semantic tensor name `a`"},
      {"empty architecture", manifest_with({}, ""), "semantic manifest architecture is empty"},
      {"trailing before empty architecture", empty_arch_trailing, "semantic manifest is not canonically encoded"},
      {"architecture not UTF-8", bad_utf8_arch, "semantic manifest contains invalid UTF-8"},
      {"overlong name", bad_utf8_name, "semantic manifest contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto r = SemanticModelManifest::from_canonical_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(SemanticModelManifest, EveryProperPrefixIsTruncated) {
  const auto bytes = manifest_with({{"a", {2, 3}}, {"b", {7}}});
  ASSERT_TRUE(SemanticModelManifest::from_canonical_bytes(bytes).has_value());
  // The manifest is 46 + 57 + 49 = 152 bytes long. A cut exactly between the two entries fails as
  // well, because the count has already promised the second one.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto r = SemanticModelManifest::from_canonical_bytes(std::span(bytes).first(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), ArtifactError::truncated()) << n;
  }
}

TEST(SemanticModelManifest, CanonicalBytesFollowTheLayoutAndRoundTrip) {
  const auto m = *SemanticModelManifest::from_parts("qwen", digest_of(3),
                                                    {tensor("layer.1", {4, 256}, 1), tensor("emb", {10}, 2)});
  const auto bytes = m.canonical_bytes();
  // The fixed part is 45 and "qwen" adds 4. An entry costs 40 bytes plus its name and 8 per
  // dimension, which is 51 for `emb` and 63 for `layer.1`, 163 in all.
  EXPECT_EQ(bytes.size(), 45u + 4 + (40 + 3 + 8) + (40 + 7 + 16));
  const auto back = SemanticModelManifest::from_canonical_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->canonical_bytes(), bytes);
  auto list = [](int v) {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? ", " : "") + std::to_string(v);
    return s + "]";
  };
  // The tensors appear as `emb` and then `layer.1`, the reverse of the order in which they were
  // passed in, because the manifest keeps them sorted.
  EXPECT_EQ(m.debug(), "SemanticModelManifest { architecture: \"qwen\", config_digest: " + list(3) +
                           ", tensors: [SemanticTensor { name: \"emb\", shape: [10], content_digest: " + list(2) +
                           " }, SemanticTensor { name: \"layer.1\", shape: [4, 256], content_digest: " + list(1) +
                           " }] }");
}

// Python builds the manifest with struct from the field table and hashes it with the
// blake3 package; we decode its bytes, re-encode them and compare the model identity.
TEST(SemanticModelManifest, AgreesWithAManifestBuiltInPython) {
  const std::string py = testing::test_python();
  if (!run_command({py, "-c", "import blake3"})) GTEST_SKIP() << "Python blake3 not installed";
  // The entries are already listed in byte order of their names, as the decoder demands. The
  // doubled backslash leaves the escape for Python to resolve, and encode then turns that
  // character into the bytes 0xc3 0xa9.
  const std::string script =
      "import struct, blake3, sys\n"
      "ctx = sys.argv[1]\n"
      "arch = 'qwen3_5_text'.encode()\n"
      "entries = [('lm_head.weight', [8, 16], 1), ('model.embed', [8], 2), ('model.layers.0.w\\u00e9', [2, 3, 4], 3)]\n"
      "out = b'QVSM' + bytes([1]) + struct.pack('<I', len(arch)) + arch + bytes(range(32)) + struct.pack('<I', len(entries))\n"
      "for name, dims, fill in entries:\n"
      "    n = name.encode()\n"
      "    out += struct.pack('<I', len(n)) + n + struct.pack('<I', len(dims))\n"
      "    out += b''.join(struct.pack('<Q', d) for d in dims) + bytes([fill]) * 32\n"
      "print(out.hex(), blake3.blake3(out, derive_key_context=ctx).hexdigest())\n";
  const auto out = run_command({py, "-c", script, std::string(contexts::kModelId)});
  ASSERT_TRUE(out);
  // The script prints the manifest in hex, a space and the 64-digit hash. Taking exactly 64
  // characters drops the newline.
  const auto space = out->find(' ');
  const auto bytes = from_hex(out->substr(0, space));
  const std::string model_id = out->substr(space + 1, 64);
  const auto m = SemanticModelManifest::from_canonical_bytes(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->architecture(), "qwen3_5_text");
  ASSERT_EQ(m->tensors().size(), 3u);
  EXPECT_EQ(m->tensors()[2].name(), "model.layers.0.w\xc3\xa9");
  EXPECT_EQ(std::vector<std::uint64_t>(m->tensors()[2].shape().begin(), m->tensors()[2].shape().end()),
            (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(m->tensors()[1].content_digest(), digest_of(2));
  // Equal bytes here show that both sides agree on the layout, so the identity comparison below
  // tests the hashing alone.
  EXPECT_EQ(m->canonical_bytes(), bytes);
  EXPECT_EQ(hex(m->model_id().bytes), model_id);

  if (have_b3sum()) {
    TempDir dir;
    const auto b3 = run_command(
        {"b3sum", "--no-names", "--derive-key", std::string(contexts::kModelId), dir.write("m", bytes)});
    ASSERT_TRUE(b3);
    EXPECT_EQ(first_word(*b3), model_id);
  }
}

TEST(SemanticModelManifest, ModelIdFollowsEveryFieldButNotTheInputOrder) {
  const std::vector<SemanticTensor> base = {tensor("a", {2, 3}, 1), tensor("b", {4}, 2)};
  const ModelId id = SemanticModelManifest::from_parts("arch", digest_of(0), base)->model_id();
  const std::vector<SemanticTensor> reversed = {base[1], base[0]};
  // The two inputs differ only in order, and from_parts sorts them, so the encoded bytes and the
  // identity are the same.
  EXPECT_EQ(SemanticModelManifest::from_parts("arch", digest_of(0), reversed)->model_id(), id);
  // The changes are a different content digest, swapped dimensions, an extra dimension of 1, a new
  // name and a missing tensor. Shapes [2, 3], [3, 2] and [2, 3, 1] have the same six elements, so
  // an identity built on element counts would not tell them apart.
  const std::vector<std::vector<SemanticTensor>> changed = {
      {tensor("a", {2, 3}, 9), base[1]},
      {tensor("a", {3, 2}, 1), base[1]},
      {tensor("a", {2, 3, 1}, 1), base[1]},
      {tensor("c", {2, 3}, 1), base[1]},
      {base[0]},
  };
  for (const auto& ts : changed) EXPECT_NE(SemanticModelManifest::from_parts("arch", digest_of(0), ts)->model_id(), id);
  EXPECT_NE(SemanticModelManifest::from_parts("arch2", digest_of(0), base)->model_id(), id);
  EXPECT_NE(SemanticModelManifest::from_parts("arch", digest_of(1), base)->model_id(), id);
}

TEST(SemanticModelManifest, MatchesCanonicalConfigByItsDigest) {
  const std::string config = "{\"hidden_size\":8}";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(config.data()), config.size());
  const auto m = *SemanticModelManifest::from_parts("arch", domain_hash(contexts::kModelConfig, bytes), {});
  EXPECT_TRUE(m.matches_canonical_config(bytes));
  // Dropping the final brace changes the digest. The match is on exact bytes, so even another
  // spelling of the same JSON would not match.
  EXPECT_FALSE(m.matches_canonical_config(bytes.first(bytes.size() - 1)));
  // The same bytes under another context are not this configuration's digest.
  const auto other = *SemanticModelManifest::from_parts("arch", domain_hash(contexts::kModelId, bytes), {});
  EXPECT_FALSE(other.matches_canonical_config(bytes));
}

TEST(ModelId, DebugFormListsTheBytes) {
  // A default ModelId must hold zero bytes, since the expected text lists zeros between the two
  // bytes set here.
  ModelId id;
  id.bytes[0] = 1;
  id.bytes[31] = 200;
  EXPECT_EQ(id.debug(),
            "ModelId([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "200])");
}

TEST(Cursor, ReadsLittleEndianAndStopsAtTheEnd) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};
  Cursor c(bytes);
  EXPECT_EQ(*c.u32(), 0x04030201u);
  EXPECT_EQ(*c.u64(), 0x0c0b0a0908070605ull);
  EXPECT_EQ(c.remaining(), 1u);
  // One byte is left, too few for a u32. The failed read must not consume it, because the u8 read
  // that follows still has to return 0x0d.
  EXPECT_EQ(c.u32().error(), ArtifactError::truncated());
  EXPECT_EQ(*c.u8(), 0x0d);
  // The length prefix promises three bytes and two follow, so the string is refused and not
  // returned shortened.
  const std::uint8_t str[] = {3, 0, 0, 0, 'a', 'b'};
  Cursor s(str);
  EXPECT_EQ(s.string().error(), ArtifactError::truncated());
}

}  // namespace
}  // namespace quarvel
