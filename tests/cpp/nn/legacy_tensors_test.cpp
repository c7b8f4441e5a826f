/*
 * Exercises the loading of vectors, scale overrides and projections from GGUF images that are
 * built in memory. A test describes its tensors on a builder, `load_file` serialises and parses
 * them, and the parsed file goes to the loader together with the raw bytes, since the file only
 * describes the tensors and the bytes hold their payload. Successful loads are compared as
 * unpacked trits, row scales or kept blocks, and refused ones by their exact error text, so a
 * reworded message fails here. Some tests edit the parsed extents before loading, to reach checks
 * that the reader would otherwise answer first.
 */
#include "nn/model/legacy_tensors.hpp"

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/cpu_backend.hpp"
#include "format/row_codecs.hpp"
#include "gguf_builder.hpp"
#include "platform/half.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::GgufBuilder;
using testing::q2_block;
using testing::tq_rows;

// One instance serves all the tests here; it is built on the first call and lives until the
// program exits, so references to it stay valid throughout.
const CpuBackend& backend() {
  static const CpuBackend cpu;
  return cpu;
}

// Keeps the image beside its parsed description because the loaders take both, and the tensor
// extents mean nothing without the bytes they were read from.
struct Loaded {
  std::vector<std::uint8_t> bytes;
  GgufFile file;
};

// The image is moved into `out` before it is parsed, so parsing reads the buffer that the caller
// receives. A failed parse is recorded without stopping the test, and the caller then gets an
// empty `GgufFile`.
Loaded load_file(const GgufBuilder& b) {
  Loaded out{b.build(), {}};
  auto file = read_gguf(out.bytes);
  EXPECT_TRUE(file) << file.error().message();
  if (file) out.file = std::move(*file);
  return out;
}

// `rng() % 3` gives 0, 1 or 2, and subtracting 1 gives -1, 0 or 1. The cast to int comes first
// because the generator's result is unsigned and 0 - 1 would wrap. The standard fixes the output
// of mt19937, so a seed names the same trits on every platform.
std::vector<Trit> random_trits(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Trit> t(n);
  for (auto& x : t) x = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
  return t;
}

// Reads the weights back as one flat list, row after row, to compare with the trits that went in.
// If unpacking fails, the empty list makes the caller's comparison fail too, instead of
// dereferencing an error.
std::vector<Trit> unpacked(const TernaryLinear& linear) {
  auto t = unpack_weights(*linear.buffer(), {0, linear.rows(), linear.cols()}, linear.format());
  EXPECT_TRUE(t);
  return t ? *t : std::vector<Trit>{};
}

// Returns a reference into `p`, so `p` must outlive its use. `std::get` throws if the projection
// holds another alternative, such as `Q2Linear`.
const TernaryLinear& ternary(const Result<Projection, NnError>& p) {
  return std::get<TernaryLinear>(p->kind());
}

TEST(LegacyTensors, NamesFollowTheLayerSchema) {
  EXPECT_EQ(NameSchema::layer(0, LayerSlot::Q), "blk.0.attn_q.weight");
  EXPECT_EQ(NameSchema::layer(12, LayerSlot::O), "blk.12.attn_output.weight");
  EXPECT_EQ(NameSchema::layer(3, LayerSlot::FfnSubNorm), "blk.3.ffn_sub_norm.weight");
  EXPECT_EQ(NameSchema::layer(1, LayerSlot::KBias), "blk.1.attn_k.bias");
  EXPECT_EQ(NameSchema::layer(1, LayerSlot::KNorm), "blk.1.attn_k_norm.weight");
}

TEST(LegacyTensors, CheckedProductNamesItsLabel) {
  // The second product is 2^32 × 2^32 = 2^64, one more than 64 bits can hold; unchecked it would
  // wrap to 0. The label passed in becomes the start of the message.
  EXPECT_EQ(*checked_product(3, 4, "x"), 12u);
  EXPECT_EQ(checked_product(std::uint64_t{1} << 32, std::uint64_t{1} << 32, "w: tensor shape").error().message(),
            "backend error: w: tensor shape element count overflows usize");
}

TEST(LegacyTensors, VectorsWidenF32AndF16AndCheckOnlyTheCount) {
  std::vector<std::uint8_t> half;
  // The three values are exact in f16, 65504 being its largest finite number, so the widened
  // floats can be compared for equality. The bytes are written low first, as GGUF stores them.
  for (float v : {1.5f, -0.25f, 65504.0f}) {
    const auto h = f32_to_f16_bits(v);
    half.push_back(static_cast<std::uint8_t>(h));
    half.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  std::vector<float> wide(2560);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i) * 0.5f;
  GgufBuilder b;
  // `wide` has two extents yet loads as a vector of 2 × 1280 = 2560 values, since only the product
  // is compared. `bf` is well formed for the reader, so its refusal comes from the loader's own
  // choice of types.
  b.f32_tensor("wide", {2, 1280}, wide).tensor("half", {3}, 1, half).tensor("bf", {2}, 30, {0, 0, 0, 0});
  const auto f = load_file(b);
  EXPECT_EQ(*load_vector(f.file, f.bytes, "wide", 2560), wide);
  // `nullopt` waives the count check, so the vector takes whatever length the file gives; the next
  // line asks for 4 and is refused.
  EXPECT_EQ(*load_vector(f.file, f.bytes, "half", std::nullopt), (std::vector<float>{1.5f, -0.25f, 65504.0f}));
  EXPECT_EQ(error_text(load_vector(f.file, f.bytes, "half", 4)), "shape mismatch: expected 4, got 3");
  EXPECT_EQ(error_text(load_vector(f.file, f.bytes, "bf", 2)), "unsupported ggml tensor type-id: 30");
  EXPECT_EQ(error_text(load_vector(f.file, f.bytes, "absent", 2)), "missing tensor: absent");
}

TEST(LegacyTensors, ScaleOverrideMustBeF32) {
  GgufBuilder b;
  // 0.5 is exact in both widths, so `b` is refused for its declared type and not for any loss of
  // precision.
  b.f32("quarvel.i2s_scale.a", 0.5f).meta("quarvel.i2s_scale.b", GgufType::F64, 0.5);
  const auto f = load_file(b);
  // The first dereference opens the result and the second the optional inside it. An absent key is
  // therefore a success holding no value, as `c` shows, and not an error.
  EXPECT_EQ(**exact_scale_metadata(f.file.metadata, "a"), 0.5f);
  EXPECT_FALSE(*exact_scale_metadata(f.file.metadata, "c"));
  EXPECT_EQ(error_text(exact_scale_metadata(f.file.metadata, "b")),
            "backend error: quarvel.i2s_scale.b must be an F32 GGUF metadata value");
}

TEST(LegacyTensors, UniformTq2RowZeroesItsZeroScaleBlock) {
  const std::uint64_t k = 768, n = 2;
  const auto trits = random_trits(n * k, 1);
  for (const bool tq1 : {false, true}) {
    GgufBuilder b;
    // Each row of 768 has three blocks of 256. A block of scale zero contributes nothing whatever
    // its trits say, so it does not break the row's uniformity: 0.5, 0, 0.5 still loads as one
    // scale of 0.5. The second row does the same with negative zero.
    b.tensor("w", {k, n}, tq1 ? kGgmlTq1_0 : kGgmlTq2_0, tq_rows(trits, k, {{0.5f, 0.0f, 0.5f}, {0.5f, 0.5f, -0.0f}}, tq1));
    const auto f = load_file(b);
    const auto p = load_projection(f.file, f.bytes, backend(), "w");
    ASSERT_TRUE(p) << error_text(p);
    const auto& linear = ternary(p);
    EXPECT_EQ(std::vector<float>(linear.row_scales().begin(), linear.row_scales().end()),
              (std::vector<float>{0.5f, 0.5f}));
    auto expected = trits;
    // Block 1 of row 0 covers elements 256 to 511. Block 2 of row 1 starts at 768 + 512 = 1280 and
    // runs to the end of the list at 1536.
    std::fill(expected.begin() + 256, expected.begin() + 512, Trit{0});
    std::fill(expected.begin() + k + 512, expected.begin() + 2 * k, Trit{0});
    EXPECT_EQ(unpacked(linear), expected);
  }
}

TEST(LegacyTensors, PerRowScalesLoadWithRowScales) {
  const std::uint64_t k = 256, n = 3;
  const auto trits = random_trits(n * k, 2);
  GgufBuilder b;
  // A width of 256 gives each row a single block, so every row is uniform in itself. Scales have
  // to agree within a row, not between rows.
  b.tensor("w", {k, n}, kGgmlTq2_0, tq_rows(trits, k, {{0.5f}, {0.0f}, {0.25f}}));
  const auto f = load_file(b);
  const auto p = load_projection(f.file, f.bytes, backend(), "w");
  ASSERT_TRUE(p) << error_text(p);
  const auto& linear = ternary(p);
  // The all-zero row takes the first non-zero row scale; its trits are zero.
  EXPECT_EQ(std::vector<float>(linear.row_scales().begin(), linear.row_scales().end()),
            (std::vector<float>{0.5f, 0.5f, 0.25f}));
  auto expected = trits;
  std::fill(expected.begin() + k, expected.begin() + 2 * k, Trit{0});
  EXPECT_EQ(unpacked(linear), expected);
}

TEST(LegacyTensors, ScaleOverridesOfUniformTensors) {
  const std::uint64_t k = 256, n = 2;
  const auto trits = random_trits(n * k, 3);
  // 0.1 is not exact in f16: the blocks store 0.099975586. An override is compared after the same
  // rounding, so 0.1f matches and is then used at full precision, while 0.2f rounds to 0.19995117
  // and is refused.
  const auto rows = tq_rows(trits, k, {{0.1f}, {0.1f}});
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> meta;
    std::string expected;  // empty: loads with scale 0.1f exactly
  };
  const Case cases[] = {
      {"exact override", [](auto& b) { b.f32("quarvel.i2s_scale.w", 0.1f); }, ""},
      {"stale override", [](auto& b) { b.f32("quarvel.i2s_scale.w", 0.2f); },
       "backend error: w: quarvel.i2s_scale metadata (0.2, f16 0.19995117) disagrees with the file's block scale "
       "(0.099975586) — stale metadata from a different tensor generation; delete the key or re-run `quarvel "
       "repack` from the source file"},
      {"f64 override", [](auto& b) { b.meta("quarvel.i2s_scale.w", GgufType::F64, 0.1); },
       "backend error: quarvel.i2s_scale.w must be an F32 GGUF metadata value"},
  };
  for (const auto& c : cases) {
    GgufBuilder b;
    c.meta(b);
    b.tensor("w", {k, n}, kGgmlTq2_0, rows);
    const auto f = load_file(b);
    const auto p = load_projection(f.file, f.bytes, backend(), "w");
    if (c.expected.empty()) {
      ASSERT_TRUE(p) << c.what << ": " << error_text(p);
      // Comparing bits tells the exact override from its f16 rounding, which a tolerant float
      // comparison would accept.
      for (float s : ternary(p).row_scales()) EXPECT_EQ(std::bit_cast<std::uint32_t>(s), std::bit_cast<std::uint32_t>(0.1f));
    } else {
      EXPECT_EQ(error_text(p), c.expected) << c.what;
    }
  }
  // Without an override the scale is the file's f16 value.
  GgufBuilder b;
  b.tensor("w", {k, n}, kGgmlTq2_0, rows);
  const auto f = load_file(b);
  // The temporary result lives to the end of the full expression, so the reference that `ternary`
  // returns is still valid while the scale is read.
  EXPECT_EQ(ternary(load_projection(f.file, f.bytes, backend(), "w")).row_scales()[0], f32_round_through_f16(0.1f));
}

TEST(LegacyTensors, ProjectionRejections) {
  // Two non-zero blocks with different scales in one row: no single row scale can stand for both,
  // unlike a zero block, which can be cleared.
  auto mixed = tq_rows(random_trits(512, 5), 512, {{0.5f, 0.25f}});
  auto q2 = [](std::vector<std::vector<std::uint8_t>> blocks) {
    std::vector<std::uint8_t> out;
    for (auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const std::uint16_t half = f32_to_f16_bits(0.5f);
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> add;
    std::string expected;
  };
  // In the Q2_0 cases one byte fills all the codes of a block. 0x55 is four two-bit codes of 1,
  // which decode to 0; 0xff is four codes of 3, which decode to 2 and fall outside the ternary
  // range.
  const Case cases[] = {
      {"absent", [](auto&) {}, "missing tensor: w"},
      {"f16 projection", [](auto& b) { b.tensor("w", {2, 2}, kGgmlF16, std::vector<std::uint8_t>(8)); },
       "unsupported ggml tensor type-id: 1"},
      {"f32 projection", [](auto& b) { b.tensor("w", {2, 2}, kGgmlF32, std::vector<std::uint8_t>(16)); },
       "unsupported ggml tensor type-id: 0"},
      {"one extent", [&](auto& b) { b.tensor("w", {256}, kGgmlTq2_0, std::vector<std::uint8_t>(66)); },
       "shape mismatch: expected 2, got 1"},
      {"non-uniform row", [&](auto& b) { b.tensor("w", {512, 1}, kGgmlTq2_0, mixed); },
       "backend error: w: non-uniform block scales (0.5 vs 0.25 within row 0 block 1) — not a pure ternary row; "
       "refusing to mis-scale it through the ternary path"},
      {"i2s not a multiple of 128", [](auto& b) { b.tensor("w", {100, 2}, kGgmlI2s, std::vector<std::uint8_t>(96)); },
       "backend error: wrong trit count: expected 200, got 200"},
      {"i2s past the end", [](auto& b) { b.tensor("w", {128, 64}, kGgmlI2s, std::vector<std::uint8_t>(64)); },
       "missing tensor: w (payload out of bounds)"},
      {"q2 one extent", [&](auto& b) { b.tensor("w", {64}, kGgmlQ2_0, q2({q2_block(half, 0)})); },
       "shape mismatch: expected 2, got 1"},
      {"q2 reserved code", [&](auto& b) { b.tensor("w", {128, 1}, kGgmlQ2_0, q2({q2_block(half, 0x55), q2_block(half, 0xff)})); },
       "backend error: Q2_0 block 1: decoded value 2 outside ternary range"},
      {"q2 infinite scale", [&](auto& b) { b.tensor("w", {64, 1}, kGgmlQ2_0, q2({q2_block(0x7c00, 0x55)})); },
       "backend error: Q2_0 block 0 has non-finite scale bits 0x7c00"},
      {"q2 override disagrees",
       [&](auto& b) {
         // The override is rounded through f16 before the comparison, which is why the message
         // shows 0.30004883 and not 0.3.
         b.f32("quarvel.i2s_scale.w", 0.3f);
         b.tensor("w", {64, 1}, kGgmlQ2_0, q2({q2_block(half, 0x55)}));
       },
       "backend error: Q2_0 block 0 scale 0.5 disagrees with rounded uniform override 0.30004883"},
      {"q2 infinite override",
       [&](auto& b) {
         b.f32("quarvel.i2s_scale.w", std::numeric_limits<float>::infinity());
         b.tensor("w", {64, 1}, kGgmlQ2_0, q2({q2_block(half, 0x55)}));
       },
       "backend error: Q2_0 uniform scale override is non-finite"},
  };
  for (const auto& c : cases) {
    GgufBuilder b;
    c.add(b);
    const auto f = load_file(b);
    EXPECT_EQ(error_text(load_projection(f.file, f.bytes, backend(), "w")), c.expected) << c.what;
  }
}

// A projection that holds no element costs no more than its file: without rows its width
// sizes nothing, and rows of zero width (which take no payload byte) are allowed one per
// byte of the file, their row scales refused past that before anything is allocated.
TEST(LegacyTensors, ProjectionsWithoutElementsAreBoundedByTheFile) {
  // 2^40 is the 1099511627776 of the expected messages. As a width or a row count beside a zero
  // extent it still makes zero elements, so the small files are consistent.
  constexpr std::uint64_t kWide = std::uint64_t{1} << 40;
  const std::string capacity = "memory allocation failed because the computed capacity exceeded the collection's maximum";
  const std::vector<std::uint8_t> i2s_empty(32, 0);  // no codes, then the f32 scale and padding
  struct Case {
    const char* what;
    std::uint32_t type;
    std::uint64_t k, n;
    // A reference, so the vectors named in the table are declared before it and must outlive it.
    const std::vector<std::uint8_t>& payload;
    std::string expected;
  };
  const std::vector<std::uint8_t> none;
  const Case cases[] = {
      {"tq2 without rows", kGgmlTq2_0, kWide, 0, none, "<ok>"},
      {"tq1 without rows", kGgmlTq1_0, kWide, 0, none, "<ok>"},
      {"i2s without rows", kGgmlI2s, kWide, 0, i2s_empty, "<ok>"},
      {"tq2 empty rows the file can back", kGgmlTq2_0, 0, 40, none, "<ok>"},
      {"i2s empty rows the file can back", kGgmlI2s, 0, 40, i2s_empty, "<ok>"},
      {"tq2 empty rows past the file", kGgmlTq2_0, 0, kWide, none,
       "backend error: allocate ternary row scales for 1099511627776 values: " + capacity},
      {"i2s empty rows past the file", kGgmlI2s, 0, kWide, i2s_empty,
       "backend error: could not reserve 1099511627776 row scales for a ternary projection: " + capacity},
  };
  for (const auto& c : cases) {
    GgufBuilder b;
    b.tensor("w", {c.k, c.n}, c.type, c.payload);
    const auto f = load_file(b);
    const auto p = load_projection(f.file, f.bytes, backend(), "w");
    // `error_text` gives "<ok>" for a success, so this one comparison decides both the loading and
    // the refused cases.
    ASSERT_EQ(error_text(p), c.expected) << c.what;
    if (!p) continue;
    EXPECT_EQ(ternary(p).rows(), c.n) << c.what;
    EXPECT_EQ(ternary(p).cols(), c.k) << c.what;
    // Scales are counted by rows alone: 40 empty rows still carry 40 scales, and a width of 2^40
    // without rows carries none.
    EXPECT_EQ(ternary(p).row_scales().size(), c.n) << c.what;
  }
}

TEST(LegacyTensors, Q2WidthMustBeAMultipleOf64) {
  // The reader's block rule already refuses a width of 96 for this type, so the loader's own
  // check is reached through a parsed file whose extents were edited after reading.
  GgufBuilder b;
  b.tensor("w", {128, 1}, kGgmlQ2_0, std::vector<std::uint8_t>(36, 0x55));
  auto f = load_file(b);
  f.file.tensors[0].dims = {96, 1};
  EXPECT_EQ(error_text(load_projection(f.file, f.bytes, backend(), "w")), "shape mismatch: expected 64, got 96");
  // Two rows of 128 need four blocks of 64 values at 18 bytes each, 72 in all, while the payload
  // still holds the 36 bytes of one row.
  f.file.tensors[0].dims = {128, 2};
  EXPECT_EQ(error_text(load_projection(f.file, f.bytes, backend(), "w")), "shape mismatch: expected 72, got 36");
}

TEST(LegacyTensors, ShortTernaryPayloadIsRefused) {
  // The reader sizes TQ2_0 tensors exactly, so a short payload needs extents edited after
  // reading; a longer one is accepted and its tail ignored.
  GgufBuilder b;
  b.tensor("w", {256, 2}, kGgmlTq2_0, tq_rows(random_trits(512, 8), 256, {{0.5f}, {0.5f}}));
  auto f = load_file(b);
  // A row of 256 takes 66 bytes, so the payload has 132 and three rows would need 198.
  f.file.tensors[0].dims = {256, 3};
  EXPECT_EQ(error_text(load_projection(f.file, f.bytes, backend(), "w")), "backend error: w: payload 132 B < 3 rows × 66 B");
  f.file.tensors[0].dims = {256, 1};
  const auto p = load_projection(f.file, f.bytes, backend(), "w");
  ASSERT_TRUE(p) << error_text(p);
  EXPECT_EQ(ternary(p).rows(), 1u);
}

TEST(LegacyTensors, Q2KeepsItsBlocksAndOverride) {
  const std::uint16_t s = f32_to_f16_bits(0.3f);
  std::vector<std::uint8_t> blocks;
  // The second block's scale is negative zero. It differs from the override of 0.3 and is accepted
  // all the same, because a zero scale is exempt from the agreement check.
  for (auto blk : {q2_block(s, 0x66), q2_block(0x8000, 0x99)}) blocks.insert(blocks.end(), blk.begin(), blk.end());
  GgufBuilder b;
  b.f32("quarvel.i2s_scale.w", 0.3f).tensor("w", {64, 2}, kGgmlQ2_0, blocks);
  const auto f = load_file(b);
  const auto p = load_projection(f.file, f.bytes, backend(), "w");
  ASSERT_TRUE(p) << error_text(p);
  const auto& q = std::get<Q2Linear>(p->kind());
  EXPECT_EQ(q.rows, 2u);
  EXPECT_EQ(q.cols, 64u);
  EXPECT_EQ(q.uniform_scale, 0.3f);  // as read, not rounded
  // The blocks come back byte for byte, including the negative zero scale: nothing is cleared or
  // rescaled as it is for the TQ types.
  EXPECT_EQ(std::vector<std::uint8_t>(q.block_bytes().begin(), q.block_bytes().end()), blocks);
}

TEST(LegacyTensors, I2sCarriesItsTensorScale) {
  const std::uint64_t k = 128, n = 2;
  const auto trits = random_trits(n * k, 6);
  const float scale = 0.123f;
  const auto raw = testing::i2s_payload(trits, scale);
  GgufBuilder b;
  b.tensor("w", {k, n}, kGgmlI2s, raw);
  const auto f = load_file(b);
  const auto p = load_projection(f.file, f.bytes, backend(), "w");
  ASSERT_TRUE(p) << error_text(p);
  // The payload stores one f32 scale for the whole tensor. Reading row 1 shows that it is repeated
  // for later rows, and unrounded, since 0.123 is not exact in f16.
  EXPECT_EQ(ternary(p).row_scales()[1], scale);
  EXPECT_EQ(unpacked(ternary(p)), trits);
}

}  // namespace
}  // namespace quarvel
