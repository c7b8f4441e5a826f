#include "platform/blake3.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/alloc.hpp"
#include "platform/blake3_kernels.hpp"
#include "platform/blake3_lanes4.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::first_word;
using testing::run_command;
using testing::TempDir;

// The published BLAKE3 test vectors: input byte i is i mod 251, the key and the context
// are the vectors' own, and each value is the first 32 bytes of the output.
constexpr char kVectorKey[] = "whats the Elvish word for friend";
constexpr char kVectorContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";

struct Vector {
  std::size_t len;
  const char* hash;
  const char* keyed_hash;
  const char* derive_key;
};

constexpr Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {63,
     "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b",
     "bb1eb5d4afa793c1ebdd9fb08def6c36d10096986ae0cfe148cd101170ce37ae",
     "b6451e30b953c206e34644c6803724e9d2725e0893039cfc49584f991f451af3"},
    {64,
     "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98",
     "ba8ced36f327700d213f120b1a207a3b8c04330528586f414d09f2f7d9ccb7e6",
     "a5c4a7053fa86b64746d4bb688d06ad1f02a18fce9afd3e818fefaa7126bf73e"},
    {65,
     "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee",
     "c0a4edefa2d2accb9277c371ac12fcdbb52988a86edc54f0716e1591b4326e72",
     "51fd05c3c1cfbc8ed67d139ad76f5cf8236cd2acd26627a30c104dfd9d3ff8a8"},
    {1023,
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2048,
     "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    {2049,
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
    {3072,
     "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
     "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b"},
    {3073,
     "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
    {4096,
     "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
     "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0",
     "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9"},
    {4097,
     "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
     "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8"},
    {5120,
     "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833",
     "2c493e48e9b9bf31e0553a22b23503c0a3388f035cece68eb438d22fa1943e20",
     "7a7acac8a02adcf3038d74cdd1d34527de8a0fcc0ee3399d1262397ce5817f60"},
    {5121,
     "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff",
     "6ccf1c34753e7a044db80798ecd0782a8f76f33563accaddbfbb2e0ea4b2d024",
     "b07f01e518e702f7ccb44a267e9e112d403a7b3f4883a47ffbed4b48339b3c34"},
    {6144,
     "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205",
     "3d6b6d21281d0ade5b2b016ae4034c5dec10ca7e475f90f76eac7138e9bc8f1d",
     "2a95beae63ddce523762355cf4b9c1d8f131465780a391286a5d01abb5683a15"},
    {6145,
     "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f",
     "9ac301e9e39e45e3250a7e3b3df701aa0fb6889fbd80eeecf28dbc6300fbc539",
     "379bcc61d0051dd489f686c13de00d5b14c505245103dc040d9e4dd1facab8e5"},
    {7168,
     "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a",
     "b42835e40e9d4a7f42ad8cc04f85a963a76e18198377ed84adddeaecacc6f3fc",
     "11c37a112765370c94a51415d0d651190c288566e295d505defdad895dae2237"},
    {7169,
     "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817",
     "ed9b1a922c046fdb3d423ae34e143b05ca1bf28b710432857bf738bcedbfa511",
     "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d9"},
    {8192,
     "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63",
     "dc9637c8845a770b4cbf76b8daec0eebf7dc2eac11498517f08d44c8fc00d58a",
     "ad01d7ae4ad059b0d33baa3c01319dcf8088094d0359e5fd45d6aeaa8b2d0c3d"},
    {8193,
     "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
    {16384,
     "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
     "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0d",
     "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e1"},
    {31744,
     "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"},
    {102400,
     "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
};

std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(len);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::string hex(const Blake3Digest& d) { return hex_lower(d.data(), d.size()); }
std::string hex(std::span<const std::uint8_t> d) { return hex_lower(d.data(), d.size()); }

Blake3Key vector_key() {
  Blake3Key k;
  std::copy_n(kVectorKey, 32, k.begin());
  return k;
}

// Feeds `data` in pieces whose sizes cycle through `pattern`.
Blake3Hasher& feed(Blake3Hasher& h, std::span<const std::uint8_t> data, const std::vector<std::size_t>& pattern) {
  std::size_t off = 0, i = 0;
  while (off < data.size()) {
    const std::size_t n = std::min(pattern[i++ % pattern.size()], data.size() - off);
    h.update(data.subspan(off, n));
    off += n;
  }
  return h;
}

// Uneven pieces that split blocks and chunks at changing offsets, plus the whole input.
const std::vector<std::vector<std::size_t>> kChunkings = {
    {SIZE_MAX}, {1}, {63, 1, 64, 65}, {1023, 1025, 7}, {1024}, {4096, 3}, {16384 + 5, 100000},
};

// Runs the body once for every path this process can use, forced in turn.
template <class F>
void for_each_path(F&& body) {
  for (const Blake3Kernels* k : Blake3Family::available()) {
    const ScopedKernelChoice<Blake3Family> use(*k);
    SCOPED_TRACE(std::string(blake3_path_name(k->path)));
    body(k->path);
  }
}

TEST(Blake3, PublishedVectorsOnEveryPathAndChunking) {
  for_each_path([](Blake3Path) {
    for (const auto& v : kVectors) {
      SCOPED_TRACE(v.len);
      const auto input = vector_input(v.len);
      EXPECT_EQ(hex(blake3_hash(input)), v.hash);
      EXPECT_EQ(hex(blake3_keyed_hash(vector_key(), input)), v.keyed_hash);
      EXPECT_EQ(hex(blake3_derive_key(kVectorContext, input)), v.derive_key);
      for (const auto& pattern : kChunkings) {
        if (pattern[0] == 1 && v.len > 9000) continue;  // byte at a time only where it is quick
        Blake3Hasher plain, keyed = Blake3Hasher::keyed(vector_key()),
                            derived = Blake3Hasher::derive_key(kVectorContext);
        EXPECT_EQ(hex(feed(plain, input, pattern).finalize()), v.hash);
        EXPECT_EQ(hex(feed(keyed, input, pattern).finalize()), v.keyed_hash);
        EXPECT_EQ(hex(feed(derived, input, pattern).finalize()), v.derive_key);
      }
    }
  });
}

TEST(Blake3, DeriveKeyHashesTheContextIntoAKeyFirst) {
  // The context key is the plain-hash-shaped digest of the context under its own flag; using
  // it as a keyed-hash key is not the same (the material flag differs), so derive-key must
  // not equal either one-step shortcut.
  const auto input = vector_input(100);
  const auto derived = blake3_derive_key(kVectorContext, input);
  const auto ctx_bytes = std::span(reinterpret_cast<const std::uint8_t*>(kVectorContext), sizeof kVectorContext - 1);
  EXPECT_NE(derived, blake3_hash(input));
  EXPECT_NE(derived, blake3_keyed_hash(blake3_hash(ctx_bytes), input));
  EXPECT_EQ(derived, blake3_derive_key(kVectorContext, input));
  EXPECT_NE(derived, blake3_derive_key("BLAKE3 2019-12-27 16:29:52 test vectors context.", input));
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  const auto input = vector_input(5000);
  Blake3Hasher h;
  h.update(std::span(input).first(2000));
  const auto mid = h.finalize();
  EXPECT_EQ(mid, blake3_hash(std::span(input).first(2000)));
  h.update(std::span(input).subspan(2000));
  EXPECT_EQ(h.finalize(), blake3_hash(input));
  h.reset();
  EXPECT_EQ(hex(h.finalize()), kVectors[0].hash);
}

// b3sum is an independent implementation; it checks random inputs, extended output and
// every mode on every path.
TEST(Blake3, AgreesWithB3sumOnRandomFiles) {
  if (!run_command({"b3sum", "--version"})) GTEST_SKIP() << "b3sum not installed";
  TempDir dir;
  // 3 MiB + 5 in pieces of 70000 bytes: lists of chunks that straddle every 256-chunk subtree
  // at a different offset, folded into a stack several levels deep.
  const std::size_t lens[] = {0,       1,         64,          1000, 1024 * 16, 1024 * 16 + 1, 1024 * 64 * 3 + 17,
                              1 << 20, (1 << 20) + 1023, (3 << 20) + 5};
  const Blake3Key key = vector_key();
  const std::string context = "quarvel test context 2026";
  std::uint32_t seed = 1;
  for (const std::size_t len : lens) {
    SCOPED_TRACE(len);
    const auto data = random_bytes(len, seed++);
    const std::string file = dir.write("in", data);
    const auto plain = run_command({"b3sum", "--no-names", "--length", "131", file});
    const auto keyed = run_command({"b3sum", "--no-names", "--keyed", file}, std::string(kVectorKey, 32));
    const auto derived = run_command({"b3sum", "--no-names", "--derive-key", context, file});
    ASSERT_TRUE(plain && keyed && derived);
    for_each_path([&](Blake3Path) {
      for (const auto& pattern : {std::vector<std::size_t>{SIZE_MAX}, {4097, 131072 + 9}, {1000}, {65536}, {70000}}) {
        Blake3Hasher h;
        feed(h, data, pattern);
        std::vector<std::uint8_t> xof(131);
        h.finalize_xof(xof);
        EXPECT_EQ(hex(xof), first_word(*plain));
        // Seeking into the output stream gives the matching slice.
        std::vector<std::uint8_t> tail(131 - 70);
        h.finalize_xof(tail, 70);
        EXPECT_EQ(hex(tail), first_word(*plain).substr(140));
        Blake3Hasher k = Blake3Hasher::keyed(key);
        EXPECT_EQ(hex(feed(k, data, pattern).finalize()), first_word(*keyed));
        Blake3Hasher d = Blake3Hasher::derive_key(context);
        EXPECT_EQ(hex(feed(d, data, pattern).finalize()), first_word(*derived));
      }
    });
  }
}

TEST(Blake3, AgreesWithPythonBlake3) {
  const std::string py = testing::test_python();
  if (!run_command({py, "-c", "import blake3"})) GTEST_SKIP() << "Python blake3 not installed";
  // Python builds the inputs itself (i mod 251 and a seeded random file) and prints digests.
  const auto out = run_command(
      {py, "-c",
       "import blake3, sys\n"
       "ctx = 'quarvel test context 2026'\n"
       "for n in (0, 1, 1023, 1025, 31744, 102400, 300001):\n"
       "    d = bytes(i % 251 for i in range(n))\n"
       "    print(blake3.blake3(d).hexdigest(), blake3.blake3(d, derive_key_context=ctx).hexdigest())\n"});
  ASSERT_TRUE(out);
  const std::size_t lens[] = {0, 1, 1023, 1025, 31744, 102400, 300001};
  std::size_t pos = 0;
  for (const std::size_t len : lens) {
    const auto input = vector_input(len);
    const std::string line = out->substr(pos, out->find('\n', pos) - pos);
    pos = out->find('\n', pos) + 1;
    for_each_path([&](Blake3Path) {
      EXPECT_EQ(hex(blake3_hash(input)) + " " + hex(blake3_derive_key("quarvel test context 2026", input)), line)
          << len;
    });
  }
}

// ---- update_parallel: the same tree, its subtrees hashed on the pool ----

enum class Mode { Plain, Keyed, Derived };

Blake3Hasher hasher_for(Mode m) {
  switch (m) {
    case Mode::Plain: return Blake3Hasher();
    case Mode::Keyed: return Blake3Hasher::keyed(vector_key());
    case Mode::Derived: return Blake3Hasher::derive_key(kVectorContext);
  }
  return Blake3Hasher();
}

// What the sequential hasher makes of the first `len` bytes, 131 bytes of extended output.
std::string sequential_xof(Mode m, std::span<const std::uint8_t> data) {
  Blake3Hasher h = hasher_for(m);
  h.update(data);
  std::vector<std::uint8_t> out(131);
  h.finalize_xof(out);
  return hex(out);
}

constexpr std::size_t K = 1024;

// A prefix through `update` puts the piece at any stream position (chunk counter and stack
// depth); the piece then goes through `update_parallel`, the rest through `update`. Lengths
// sit on and beside chunk and subtree boundaries, below and above the size worth the pool.
TEST(Blake3Parallel, MatchesSequentialAtEveryPositionAndLength) {
  const std::size_t prefixes[] = {0,       1,           1023,          1024,          1025,     16 * K,
                                  64 * K - 1, 256 * K,  256 * K + 1,   (1 << 20) - 1, 3 << 20, (3 << 20) + 4097};
  const std::size_t pieces[] = {0,           1,           1023,          1024,          1025,
                                128 * K - 1, 128 * K,     128 * K + 1,   256 * K - 1,   256 * K + 1,
                                (1 << 20) - 1, 1 << 20,   (1 << 20) + 1, (4 << 20) + 1, (5 << 20) + 1023};
  const std::size_t rests[] = {0, 1, 5000};
  const auto data = random_bytes((3 << 20) + 4097 + (5 << 20) + 1023 + 5000, 11);
  const std::span<const std::uint8_t> all(data);
  for (const std::size_t workers : {2, 8}) {
    const ScopedParallelWorkers pool(workers);
    for (std::size_t ia = 0; ia < std::size(prefixes); ++ia) {
      for (std::size_t ib = 0; ib < std::size(pieces); ++ib) {
        // Every prefix and every piece meets every mode and every rest over the table.
        const Mode mode = static_cast<Mode>((ia + ib) % 3);
        const std::size_t a = prefixes[ia], b = pieces[ib], c = rests[(ia * 7 + ib + workers) % 3];
        SCOPED_TRACE(::testing::Message() << workers << " workers, " << a << " + " << b << " + " << c << ", mode "
                                          << static_cast<int>(mode));
        Blake3Hasher h = hasher_for(mode);
        h.update(all.first(a));
        h.update_parallel(all.subspan(a, b));
        h.update(all.subspan(a + b, c));
        std::vector<std::uint8_t> out(131);
        h.finalize_xof(out);
        EXPECT_EQ(hex(out), sequential_xof(mode, all.first(a + b + c)));
      }
    }
  }
}

// Pieces one after another through update_parallel, some crossing every subtree alignment at
// a new offset, mixed with small updates, in every mode; and the hasher stays usable.
TEST(Blake3Parallel, ChainedPiecesInEveryMode) {
  const auto data = random_bytes((9 << 20) + 333, 12);
  const std::span<const std::uint8_t> all(data);
  const std::vector<std::size_t> patterns[] = {
      {300000, 131072, (1 << 20) + 5}, {(2 << 20) + 1024}, {128 * K, 7, 256 * K - 3}, {1 << 20}, {4 << 20, 1}};
  for (const std::size_t workers : {1, 3, 8}) {
    const ScopedParallelWorkers pool(workers);
    for (const Mode mode : {Mode::Plain, Mode::Keyed, Mode::Derived}) {
      const std::string want = sequential_xof(mode, all);
      for (const auto& pattern : patterns) {
        SCOPED_TRACE(::testing::Message() << workers << " workers, mode " << static_cast<int>(mode) << ", pattern "
                                          << pattern[0]);
        Blake3Hasher h = hasher_for(mode);
        std::size_t off = 0, i = 0;
        while (off < all.size()) {
          const std::size_t n = std::min(pattern[i % pattern.size()], all.size() - off);
          if (i++ % 4 == 3) {
            h.update(all.subspan(off, n));
          } else {
            h.update_parallel(all.subspan(off, n));
          }
          off += n;
          if (i == 2) {
            EXPECT_EQ(h.finalize(), hasher_for(mode).update(all.first(off)).finalize());
          }
        }
        std::vector<std::uint8_t> out(131);
        h.finalize_xof(out);
        EXPECT_EQ(hex(out), want);
      }
    }
  }
}

// Every compression path under the pool, against the published vectors and one larger input.
TEST(Blake3Parallel, EveryPathGivesThePublishedVectors) {
  const ScopedParallelWorkers pool(4);
  const auto big = random_bytes((1 << 20) + 1025, 13);
  const std::string want = sequential_xof(Mode::Keyed, big);
  for_each_path([&](Blake3Path) {
    for (const auto& v : kVectors) {
      const auto input = vector_input(v.len);
      Blake3Hasher plain, keyed = Blake3Hasher::keyed(vector_key()), derived = Blake3Hasher::derive_key(kVectorContext);
      EXPECT_EQ(hex(plain.update_parallel(input).finalize()), v.hash) << v.len;
      EXPECT_EQ(hex(keyed.update_parallel(input).finalize()), v.keyed_hash) << v.len;
      EXPECT_EQ(hex(derived.update_parallel(input).finalize()), v.derive_key) << v.len;
    }
    Blake3Hasher h = Blake3Hasher::keyed(vector_key());
    h.update(std::span(big).first(1025)).update_parallel(std::span(big).subspan(1025));
    std::vector<std::uint8_t> out(131);
    h.finalize_xof(out);
    EXPECT_EQ(hex(out), want);
  });
}

// b3sum, an independent implementation, hashing with its own threads.
TEST(Blake3Parallel, AgreesWithMultithreadedB3sum) {
  if (!run_command({"b3sum", "--version"})) GTEST_SKIP() << "b3sum not installed";
  TempDir dir;
  const std::string context = "quarvel test context 2026";
  const ScopedParallelWorkers pool(8);
  std::uint32_t seed = 20;
  for (const std::size_t len : {std::size_t{(24 << 20) + 3}, std::size_t{(8 << 20) + 1025}, std::size_t{(1 << 20) + 1}}) {
    SCOPED_TRACE(len);
    const auto data = random_bytes(len, seed++);
    const std::string file = dir.write("in", data);
    const auto plain = run_command({"b3sum", "--no-names", "--num-threads", "8", "--length", "131", file});
    const auto keyed =
        run_command({"b3sum", "--no-names", "--num-threads", "8", "--keyed", file}, std::string(kVectorKey, 32));
    const auto derived = run_command({"b3sum", "--no-names", "--num-threads", "8", "--derive-key", context, file});
    ASSERT_TRUE(plain && keyed && derived);
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{(3 << 20) + 5}, len}) {
      SCOPED_TRACE(piece);
      Blake3Hasher h, k = Blake3Hasher::keyed(vector_key()), d = Blake3Hasher::derive_key(context);
      for (std::size_t off = 0; off < len; off += piece) {
        const auto part = std::span(data).subspan(off, std::min(piece, len - off));
        h.update_parallel(part);
        k.update_parallel(part);
        d.update_parallel(part);
      }
      std::vector<std::uint8_t> xof(131);
      h.finalize_xof(xof);
      EXPECT_EQ(hex(xof), first_word(*plain));
      EXPECT_EQ(hex(k.finalize()), first_word(*keyed));
      EXPECT_EQ(hex(d.finalize()), first_word(*derived));
    }
  }
}

// Small records gathered into stages: the digest is the plain hasher's, mid-way and at the end,
// whatever the stage's size, and without a stage.
TEST(Blake3Parallel, StagedHasherMatchesPlainHasher) {
  const auto data = random_bytes((5 << 20) + 77, 14);
  const std::span<const std::uint8_t> all(data);
  const ScopedParallelWorkers pool(8);
  for (const std::size_t stage : {std::size_t{0}, std::size_t{1000}, std::size_t{256 * K}, std::size_t{1 << 20},
                                  std::size_t{(1 << 20) + 3}}) {
    for (const Mode mode : {Mode::Plain, Mode::Keyed, Mode::Derived}) {
      SCOPED_TRACE(::testing::Message() << stage << " staged, mode " << static_cast<int>(mode));
      Blake3StagedHasher h(hasher_for(mode));
      EXPECT_TRUE(h.stage(stage));
      // Record-sized writes, with an occasional large one that passes a partly full stage.
      const std::size_t sizes[] = {290, 24, 290, 3 << 20, 8, 1};
      std::size_t off = 0, i = 0;
      while (off < all.size()) {
        const std::size_t n = std::min(sizes[i++ % std::size(sizes)], all.size() - off);
        h.update(all.subspan(off, n));
        off += n;
        if (i == 5) {
          EXPECT_EQ(h.finalize(), hasher_for(mode).update(all.first(off)).finalize());
        }
      }
      EXPECT_EQ(h.finalize(), hasher_for(mode).update(all).finalize());
      // A copy and a moved-to hasher carry the gathered bytes on; what was moved from is empty.
      Blake3StagedHasher copy = h;
      Blake3StagedHasher moved = std::move(h);
      copy.update(all.first(3000));
      moved.update(all.first(3000));
      Blake3Hasher more = hasher_for(mode);
      more.update(all).update(all.first(3000));
      EXPECT_EQ(copy.finalize(), more.finalize());
      EXPECT_EQ(moved.finalize(), more.finalize());
      EXPECT_EQ(h.finalize(), hasher_for(mode).finalize());  // NOLINT(bugprone-use-after-move)
    }
  }
}

// A reader's pieces copied into batches hashed on the pool behind it: every stream (shorter
// than a batch, one batch, a byte either side, many batches, ragged) gives the plain hasher's
// digest and extended output, fed in read-sized pieces or in pieces larger than a batch, one
// stream after another through the same batches, inline on one worker.
TEST(Blake3Parallel, BackgroundHasherMatchesPlainHasher) {
  constexpr std::size_t kBatch = 256 * K;
  const auto data = random_bytes(5 * kBatch + 64 * K + 333, 15);
  const std::span<const std::uint8_t> all(data);
  const std::size_t lengths[] = {0, 1, 1023, kBatch - 1, kBatch, kBatch + 1, 2 * kBatch, 3 * kBatch + 3 * 64 * K + 17,
                                 data.size()};
  const std::size_t pieces[] = {64 * K, 1000, kBatch + 5};
  for (const std::size_t workers : {1, 2, 8}) {
    const ScopedParallelWorkers pool(workers);
    Blake3BackgroundHasher behind(kBatch);
    EXPECT_EQ(behind.batched(), workers > 1);
    for (std::size_t il = 0; il < std::size(lengths); ++il) {
      for (std::size_t ip = 0; ip < std::size(pieces); ++ip) {
        const Mode mode = static_cast<Mode>((il + ip + workers) % 3);
        const std::size_t len = lengths[il], piece = pieces[ip];
        SCOPED_TRACE(::testing::Message() << workers << " workers, " << len << " bytes in pieces of " << piece
                                          << ", mode " << static_cast<int>(mode));
        // The stream continues a hasher that already took a frame of its own.
        Blake3Hasher framed = hasher_for(mode);
        framed.update(std::string_view("frame"));
        behind.start(framed);
        for (std::size_t off = 0; off < len; off += piece) behind.update(all.subspan(off, std::min(piece, len - off)));
        const Blake3Hasher& h = behind.finish();
        std::vector<std::uint8_t> out(131);
        h.finalize_xof(out);
        Blake3Hasher plain = hasher_for(mode);
        plain.update(std::string_view("frame")).update(all.first(len));
        std::vector<std::uint8_t> want(131);
        plain.finalize_xof(want);
        EXPECT_EQ(hex(out), hex(want));
      }
    }
    // A stream left with a batch in flight and another gathered is dropped by the next start.
    behind.start(Blake3Hasher());
    behind.update(all.first(2 * kBatch + 99));
    behind.start(Blake3Hasher());
    behind.update(all.first(100));
    EXPECT_EQ(behind.finish().finalize(), blake3_hash(all.first(100)));
    // And one dropped with the hasher waits for its batch first.
    behind.start(Blake3Hasher());
    behind.update(all.first(kBatch));
  }
}

// The batches are only a way to hash behind the caller: without their memory, or asked for
// none, every update is hashed as it comes, to the same digest.
TEST(Blake3Parallel, BackgroundHasherWithoutBatchesHashesInline) {
  const auto data = random_bytes(3 << 20, 16);
  const std::span<const std::uint8_t> all(data);
  const ScopedParallelWorkers pool(8);
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  Blake3BackgroundHasher refused(1 << 20);
  EXPECT_FALSE(alloc_testing::pending());
  alloc_testing::reset();
  Blake3BackgroundHasher none(0);
  for (Blake3BackgroundHasher* behind : {&refused, &none}) {
    EXPECT_FALSE(behind->batched());
    behind->start(Blake3Hasher::derive_key(kVectorContext));
    for (std::size_t off = 0; off < all.size(); off += 64 * K) behind->update(all.subspan(off, 64 * K));
    EXPECT_EQ(behind->finish().finalize(), blake3_derive_key(kVectorContext, all));
  }
}

// A stream cut at arbitrary offsets (inside chunks, on chunk and subtree boundaries, into
// pieces from empty to several MiB), each piece hashed on its own, last to first, then
// appended in order: the sequential digest and extended output, in every mode, with pieces
// mixed with plain updates; a piece that does not start where the stream ends is refused.
TEST(Blake3Piece, PiecesHashedApartAppendToTheSequentialDigest) {
  const auto data = random_bytes((6 << 20) + 4321, 15);
  const std::span<const std::uint8_t> all(data);
  std::mt19937_64 rng(16);
  const std::vector<std::size_t> fixed_cuts[] = {
      {0, 1, 1023, 1024, 1025, 2048, 16 * K, 256 * K, 256 * K + 1, 1 << 20, (1 << 20) + 1023, 3 << 20},
      {17, 64 * K - 3, 64 * K + 5000, (2 << 20) + 1, (4 << 20) + 1024},
      {},
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<std::size_t> cuts = round < 3 ? fixed_cuts[round] : std::vector<std::size_t>{};
    if (round >= 3) {
      for (int i = 0; i < 20; ++i) cuts.push_back(rng() % all.size());
    }
    cuts.push_back(0);
    cuts.push_back(all.size());
    std::sort(cuts.begin(), cuts.end());
    for (const Mode mode : {Mode::Plain, Mode::Keyed, Mode::Derived}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", mode " << static_cast<int>(mode));
      Blake3Hasher h = hasher_for(mode);
      std::vector<Blake3Piece> pieces;
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) pieces.push_back(h.piece(cuts[i]));
      for (std::size_t i = pieces.size(); i-- > 0;) {
        // Record-sized writes into some pieces, one large write into others.
        const auto part = all.subspan(cuts[i], cuts[i + 1] - cuts[i]);
        if (i % 2 == 0) {
          pieces[i].update(part);
        } else {
          for (std::size_t at = 0; at < part.size(); at += 284) {
            pieces[i].update(part.subspan(at, std::min<std::size_t>(284, part.size() - at)));
          }
        }
        // Settled or not; a piece followed by more of the stream may hash its last whole chunk.
        if (i % 3 == 1) pieces[i].settle(cuts[i + 1] < all.size());
        if (i % 3 == 2) pieces[i].settle();
        EXPECT_EQ(pieces[i].end(), cuts[i + 1]);
      }
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i % 5 == 4) {
          h.update(all.subspan(cuts[i], cuts[i + 1] - cuts[i]));  // the same bytes the plain way
        } else {
          ASSERT_TRUE(h.append(pieces[i])) << i;
        }
        ASSERT_EQ(h.length(), cuts[i + 1]);
      }
      std::vector<std::uint8_t> out(131);
      h.finalize_xof(out);
      EXPECT_EQ(hex(out), sequential_xof(mode, all));
    }
  }
  // Refused: a piece of another offset, or of another key or mode; the stream is unchanged.
  Blake3Hasher h;
  h.update(all.first(5000));
  Blake3Piece early = h.piece(4999), late = h.piece(5001), keyed = Blake3Hasher::keyed(vector_key()).piece(5000);
  early.update(all.subspan(4999, 3000));
  late.update(all.subspan(5001, 3000));
  keyed.update(all.subspan(5000, 3000));
  EXPECT_FALSE(h.append(early));
  EXPECT_FALSE(h.append(late));
  EXPECT_FALSE(h.append(keyed));
  EXPECT_EQ(h.length(), 5000u);
  EXPECT_EQ(h.finalize(), Blake3Hasher().update(all.first(5000)).finalize());
}

// Records laid out straight into the buffer (emit) hash as the same bytes through update: in
// a hasher, a staged hasher and pieces, across buffer, stage and piece boundaries.
TEST(Blake3Piece, EmittedRecordsHashAsTheirBytes) {
  const auto data = random_bytes(3 << 20, 18);
  const std::span<const std::uint8_t> all(data);
  std::mt19937_64 rng(19);
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t n = std::min<std::size_t>(rng() % 3 == 0 ? 24 : 1 + rng() % 1024, all.size() - at);
    sizes.push_back(n);
    at += n;
  }
  const auto emit_all = [&](auto& sink, std::size_t from, std::size_t to) {
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
      if (at >= from && at + n <= to) {
        sink.emit(n, [&](std::uint8_t* out) { std::memcpy(out, all.data() + at, n); });
      } else if (at < to && at + n > from) {
        const std::size_t a = std::max(at, from), b = std::min(at + n, to);
        sink.update(all.subspan(a, b - a));
      }
      at += n;
    }
  };
  const Blake3Digest want = Blake3Hasher::derive_key(kVectorContext).update(all).finalize();
  Blake3Hasher plain = Blake3Hasher::derive_key(kVectorContext);
  emit_all(plain, 0, all.size());
  EXPECT_EQ(plain.finalize(), want);
  for (const std::size_t stage : {std::size_t{0}, std::size_t{1000}, std::size_t{1 << 20}}) {
    Blake3StagedHasher staged(Blake3Hasher::derive_key(kVectorContext));
    EXPECT_TRUE(staged.stage(stage));
    emit_all(staged, 0, all.size());
    EXPECT_EQ(staged.finalize(), want) << stage;
  }
  Blake3Hasher joined = Blake3Hasher::derive_key(kVectorContext);
  const std::size_t cuts[] = {0, 777, 70000, (1 << 20) + 5, all.size()};
  std::vector<Blake3Piece> pieces;
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    pieces.push_back(joined.piece(cuts[i]));
    emit_all(pieces.back(), cuts[i], cuts[i + 1]);
  }
  for (const auto& p : pieces) ASSERT_TRUE(joined.append(p));
  EXPECT_EQ(joined.finalize(), want);
  // A staged hasher hashes what its stage holds before it takes a piece.
  Blake3StagedHasher staged(Blake3Hasher::derive_key(kVectorContext));
  ASSERT_TRUE(staged.stage(256 * K));
  staged.update(all.first(cuts[2]));
  EXPECT_FALSE(staged.append(pieces[1]));  // starts before what the stage holds ends
  ASSERT_TRUE(staged.append(pieces[2]));
  ASSERT_TRUE(staged.append(pieces[3]));
  EXPECT_EQ(staged.length(), all.size());
  EXPECT_EQ(staged.finalize(), want);
}

// Pieces of one stream hashed by the pool's threads at once, on every compression path.
TEST(Blake3Piece, PiecesHashedOnThePoolOnEveryPath) {
  const auto data = random_bytes((5 << 20) + 999, 17);
  const std::span<const std::uint8_t> all(data);
  const std::string want = sequential_xof(Mode::Derived, all);
  for (const std::size_t workers : {1, 2, 8}) {
    const ScopedParallelWorkers pool(workers);
    for_each_path([&](Blake3Path path) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, " << blake3_path_name(path));
      Blake3Hasher h = hasher_for(Mode::Derived);
      const std::size_t n = 37, step = all.size() / n + 1;
      std::vector<Blake3Piece> pieces;
      for (std::size_t i = 0; i < n; ++i) pieces.push_back(h.piece(std::min(i * step, all.size())));
      auto done = parallel_for_each<std::string>(
          n,
          [&](std::size_t i) -> Result<void, std::string> {
            const std::size_t from = std::min(i * step, all.size()), to = std::min(from + step, all.size());
            pieces[i].update(all.subspan(from, to - from)).settle(to < all.size());
            return {};
          },
          [](std::string_view what) { return std::string(what); });
      ASSERT_TRUE(done);
      for (const auto& p : pieces) ASSERT_TRUE(h.append(p));
      std::vector<std::uint8_t> out(131);
      h.finalize_xof(out);
      EXPECT_EQ(hex(out), want);
    });
  }
}

// The four-lane kernel of AArch64 is plain C++ over generic vectors; it is checked here
// against the portable loop on whatever host runs the tests.
TEST(Blake3, FourLaneKernelMatchesPortable) {
  const auto data = random_bytes(4 * 1024, 7);
  const std::uint32_t* key = blake3_detail::kIv;
  for (const std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0xfffffffe}, std::uint64_t{1} << 40}) {
    for (const bool chunks : {true, false}) {
      blake3_detail::LaneJob job{data.data(), chunks ? std::size_t{1024} : std::size_t{64}, chunks ? std::size_t{16} : 1,
                                 key, counter, chunks, static_cast<std::uint8_t>(chunks ? 0 : blake3_detail::kParent),
                                 static_cast<std::uint8_t>(chunks ? blake3_detail::kChunkStart : 0),
                                 static_cast<std::uint8_t>(chunks ? blake3_detail::kChunkEnd : 0), nullptr};
      for (const std::uint32_t last : {64u, 40u, 1u}) {
        job.last_block_len = last;
        std::uint8_t a[128], b[128];
        job.out = a;
        blake3_detail::hash_lanes_portable(job, 4);
        job.out = b;
        blake3_detail::lanes4::hash4(job);
        EXPECT_EQ(hex(std::span(a)), hex(std::span(b))) << counter << chunks << last;
      }
    }
  }
}

// Each many-lane kernel this processor runs, called directly, against the portable
// loop: chunk runs of 1 to 16 blocks and single parent blocks, counters whose low word
// carries inside the batch, a non-IV key with a mode flag, and inputs given as a pointer list
// in scattered order (as a batch joining buffered chunks to the caller's looks).
TEST(Blake3, EveryLaneKernelMatchesPortable) {
  const auto data = random_bytes(16 * 1024 + 64, 21);
  std::uint32_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = load_le<std::uint32_t>(data.data() + 16 * 1024 + 4 * i);
  struct Case {
    std::size_t stride, blocks;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags, start, end;
    bool use_key, scattered;
    std::uint32_t last = 64;
  };
  using namespace blake3_detail;
  const Case cases[] = {
      {1024, 16, 0, true, 0, kChunkStart, kChunkEnd, false, false},
      {1024, 16, 0xfffffff9u, true, 0, kChunkStart, kChunkEnd, false, false},
      {1024, 16, (std::uint64_t{5} << 32) - 3, true, kKeyedHash, kChunkStart, kChunkEnd, true, false},
      {1024, 1, 7, true, 0, kChunkStart, kChunkEnd, false, false},
      {1024, 2, 1, true, kDeriveKeyMaterial, kChunkStart, kChunkEnd, true, true},
      {1024, 3, 40, true, 0, kChunkStart, 0, false, true},
      {1024, 16, 12345, true, 0, kChunkStart, kChunkEnd, false, true},
      {64, 1, 0, false, kParent, 0, 0, false, false},
      {64, 1, 0, false, kParent | kKeyedHash, 0, 0, true, false},
      {64, 1, 0, false, kParent, 0, 0, false, true},
      // Short messages of one chunk each, their last block part full: what the many-message
      // derive-key path hands the kernels.
      {576, 9, 0, false, kDeriveKeyMaterial, kChunkStart, kChunkEnd | kRoot, true, false, 40},
      {64, 1, 0, false, kDeriveKeyMaterial, kChunkStart, kChunkEnd | kRoot, true, true, 50},
      {1024, 16, 0, false, 0, kChunkStart, kChunkEnd | kRoot, false, false, 1},
  };
  for (const Blake3Kernels* path : Blake3Family::available()) {
    const Blake3Kernels& k = *path;
    ASSERT_NE(k.run, nullptr);
    if (k.width == 1) continue;
    SCOPED_TRACE(std::string(blake3_path_name(k.path)));
    for (const Case& c : cases) {
      const std::uint8_t* lanes[16];
      for (std::size_t l = 0; l < 16; ++l) lanes[l] = data.data() + c.stride * ((l * 7 + 3) % 16);
      LaneJob job{data.data(), c.stride, c.blocks, c.use_key ? key : kIv, c.counter, c.increment,
                  c.flags, c.start, c.end, nullptr, c.scattered ? lanes : nullptr, c.last};
      std::vector<std::uint8_t> want(32 * k.width), got(32 * k.width, 0xAA);
      job.out = want.data();
      hash_lanes_portable(job, k.width);
      job.out = got.data();
      k.run(job);
      EXPECT_EQ(hex(std::span(got)), hex(std::span(want)))
          << "stride " << c.stride << ", blocks " << c.blocks << ", counter " << c.counter;
    }
  }
}

// Many short messages hashed side by side against one hasher each, on every path: lengths
// around the block and chunk sizes, counts that leave every narrower kernel and the portable
// loop a remainder, strides with room to spare, and the lengths the many-lane path does not
// take (empty, longer than a chunk).
TEST(Blake3, ManyMessagesMatchOneHasherEach) {
  const std::string_view context = "quarvel test many-message context v1";
  const Blake3Key key = Blake3Hasher::derive_key_context(context);
  for_each_path([&](Blake3Path path) {
    for (const std::size_t length : {1, 40, 49, 50, 63, 64, 65, 552, 1023, 1024, 0, 1025, 3000}) {
      for (const std::size_t count : {1, 3, 17, 40}) {
        const std::size_t stride = (length + 63) / 64 * 64 + (count % 2) * 64;
        std::vector<std::uint8_t> data(stride * count + 1, 0);
        const auto bytes = random_bytes(length * count + 1, static_cast<std::uint32_t>(length + count));
        for (std::size_t k = 0; k < count; ++k)
          std::memcpy(data.data() + k * stride, bytes.data() + k * length, length);
        std::vector<Blake3Digest> got(count);
        blake3_derive_key_many(key, data.data(), stride, length, count, got.data());
        for (std::size_t k = 0; k < count; ++k) {
          const auto want = blake3_derive_key(context, std::span(data).subspan(k * stride, length));
          ASSERT_EQ(hex(got[k]), hex(want)) << blake3_path_name(path) << " length " << length << " count " << count
                                           << " message " << k;
        }
      }
    }
    for (const auto& v : kVectors) {
      if (v.len > 1024) continue;
      auto input = vector_input(v.len);
      input.resize((v.len + 63) / 64 * 64 + 64, 0);
      Blake3Digest d;
      blake3_derive_key_many(Blake3Hasher::derive_key_context(kVectorContext), input.data(), input.size(), v.len, 1,
                             &d);
      EXPECT_EQ(hex(d), v.derive_key) << v.len;
    }
  });
}

TEST(Blake3, PathsAreNamedAndPortableAlwaysExists) {
  const auto paths = Blake3Family::available();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front()->path, Blake3Path::Portable);
  EXPECT_EQ(blake3_active_path(), paths.back()->path);
  // Widest last: every path hashes more lanes a call than the one before it.
  for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_GT(paths[i]->width, paths[i - 1]->width);
  EXPECT_EQ(blake3_path_name(Blake3Path::Avx2), "avx2");
  EXPECT_EQ(blake3_path_name(Blake3Path::Avx512), "avx512");
  EXPECT_EQ(blake3_path_name(Blake3Path::Portable), "portable");
#if !defined(__aarch64__)
  for (const Blake3Kernels* k : paths) EXPECT_NE(k->path, Blake3Path::Neon);
#endif
}

// A forced path holds while its choice lives, nests, and gives back the one it replaced.
TEST(Blake3, ScopedKernelChoiceForcesAPathAndRestoresTheChoice) {
  const Blake3Path chosen = blake3_active_path();
  const auto paths = Blake3Family::available();
  for (const Blake3Kernels* k : paths) {
    const ScopedKernelChoice<Blake3Family> use(*k);
    EXPECT_EQ(blake3_active_path(), k->path);
    {
      const ScopedKernelChoice<Blake3Family> inner(Blake3Family::portable());
      EXPECT_EQ(blake3_active_path(), Blake3Path::Portable);
    }
    EXPECT_EQ(blake3_active_path(), k->path);
  }
  EXPECT_EQ(blake3_active_path(), chosen);
}

}  // namespace
}  // namespace quarvel
