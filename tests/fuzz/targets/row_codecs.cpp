// The GGUF row unpackers: TQ1_0 and TQ2_0 blocks and rows, and I2_S tensors. The first
// input byte picks the unpacker, then a u16 width where it takes one, then the bytes.
// TQ2_0 blocks and whole-block rows re-encode to their bytes; TQ1_0 (which has several
// encodings of one block) decodes again to the same trits; I2_S re-encodes to its codes and
// scale.
#include <algorithm>
#include <string>
#include <vector>

#include "format/row_codecs.hpp"
#include "nn/gguf_builder.hpp"
#include "support/error_text.hpp"
#include "support/le_bytes.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// The values are part of the input format, since run takes the first byte modulo kModes. Keep
// kModes last so that it equals the number of modes; inserting or reordering modes changes what
// existing inputs mean.
enum Mode : std::uint8_t { Tq1Block, Tq2Block, Tq1Row, Tq2Row, I2s, kModes };

bool ternary(std::span<const Trit> trits) {
  return std::ranges::all_of(trits, [](Trit t) { return t >= -1 && t <= 1; });
}

// Decodes one block, packs it and decodes the result. The second decode is the check that serves
// both formats, because only TQ2_0 is held to identical bytes.
std::string blocks(bool tq1, std::span<const std::uint8_t> bytes) {
  std::vector<Trit> trits(kTernaryBlockTrits);
  const auto scale = tq1 ? unpack_tq1_0_block(bytes, trits) : unpack_tq2_0_block(bytes, trits);
  if (!scale) return error_text(scale);
  require(ternary(trits), "a decoded block holds trits");
  // The packers work on rows with one scale per block, so a single block is packed as a row of
  // one.
  const std::uint16_t scales[] = {*scale};
  Bytes again(tq1 ? kTq1_0BlockBytes : kTq2_0BlockBytes);
  require((tq1 ? pack_tq1_0_row(trits, scales, again) : pack_tq2_0_row(trits, scales, again)).has_value(),
          "a decoded block packs");
  if (!tq1) require(std::ranges::equal(again, bytes), "a TQ2_0 block re-encodes to its bytes");
  std::vector<Trit> redecoded(kTernaryBlockTrits);
  const auto rescale = tq1 ? unpack_tq1_0_block(again, redecoded) : unpack_tq2_0_block(again, redecoded);
  require(rescale && *rescale == *scale && redecoded == trits, "a packed block decodes to the same trits");
  return "<ok>";
}

// Does the same round trip for a row of k trits, where k comes from the input and may be zero or
// end inside a block. The scales are compared as well, one for each block, counting a short last
// one.
std::string rows(bool tq1, std::uint64_t k, std::span<const std::uint8_t> bytes) {
  std::vector<Trit> trits(k);
  std::vector<std::uint16_t> scales(ternary_row_blocks(k));
  const auto decoded = tq1 ? unpack_tq1_0_row(bytes, trits, scales) : unpack_tq2_0_row(bytes, trits, scales);
  if (!decoded) return error_text(decoded);
  require(ternary(trits), "a decoded row holds trits");
  Bytes again(bytes.size());
  require((tq1 ? pack_tq1_0_row(trits, scales, again) : pack_tq2_0_row(trits, scales, again)).has_value(),
          "a decoded row packs");
  // The packer pads a short last block with zero trits; the decoder accepts any padding.
  if (!tq1 && k % kTernaryBlockTrits == 0) require(std::ranges::equal(again, bytes), "a TQ2_0 row re-encodes");
  std::vector<Trit> redecoded(k);
  std::vector<std::uint16_t> rescales(scales.size());
  require((tq1 ? unpack_tq1_0_row(again, redecoded, rescales) : unpack_tq2_0_row(again, redecoded, rescales)) &&
              redecoded == trits && rescales == scales,
          "a packed row decodes to the same trits and scales");
  return "<ok>";
}

// Compares only the codes, four trits to a byte, and the 4 bytes of scale after them: for n = 384
// that is 96 + 4 = 100 bytes. Anything beyond that in the input is not compared.
std::string i2s(std::uint64_t n, std::span<const std::uint8_t> bytes) {
  std::vector<Trit> trits(n);
  const auto scale = unpack_i2s_tensor(bytes, n, trits);
  if (!scale) return error_text(scale);
  require(ternary(trits), "a decoded tensor holds trits");
  const auto again = testing::i2s_payload(std::vector<std::int8_t>(trits.begin(), trits.end()), *scale);
  // The size test must stay first: it short-circuits, and taking first() of more bytes than the
  // span holds is undefined.
  require(bytes.size() >= n / 4 + 4 && std::ranges::equal(std::span(again).first(n / 4 + 4), bytes.first(n / 4 + 4)),
          "an I2_S tensor re-encodes to its codes and scale");
  return "<ok>";
}

std::string run(std::span<const std::uint8_t> input) {
  if (input.size() < 3) return "framing: no mode and width";
  const auto mode = static_cast<Mode>(input[0] % kModes);
  // Little-endian, matching framed: bytes 0x2c 0x01 give 44 + 256 = 300. The block modes ignore
  // the width, but its two bytes are still present in their inputs.
  const std::uint64_t width = input[1] | input[2] << 8;
  const auto bytes = input.subspan(3);
  switch (mode) {
    case Tq1Block: return blocks(true, bytes);
    case Tq2Block: return blocks(false, bytes);
    case Tq1Row: return rows(true, width, bytes);
    case Tq2Row: return rows(false, width, bytes);
    // The modulo leaves I2s as the only value that gets here; using default for it gives every
    // path a return.
    default: return i2s(width, bytes);
  }
}

// The inverse of the parsing in run: mode byte, two-byte width, then the payload. Change the two
// together.
Bytes framed(Mode mode, std::uint64_t width, const Bytes& bytes) {
  Bytes out{static_cast<std::uint8_t>(mode)};
  testing::append_le(out, width, 2);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::vector<Bytes> seeds() {
  std::vector<Trit> trits(640);
  // Repeats -1, 0, 1, since i * 7 % 3 equals i % 3. The cast to int comes before the subtraction
  // because 0 - 1 would wrap in size_t.
  for (std::size_t i = 0; i < trits.size(); ++i) trits[i] = static_cast<Trit>(static_cast<int>(i * 7 % 3) - 1);
  // Encodes the first k trits as one row, with a scale of 0.25 for each block, so k must not
  // exceed the 640 trits above.
  const auto row = [&](std::uint64_t k, bool tq1) {
    return testing::tq_rows({trits.begin(), trits.begin() + static_cast<std::ptrdiff_t>(k)}, k,
                            {std::vector<float>(ternary_row_blocks(k), 0.25f)}, tq1);
  };
  // With 256 trits to a block, the widths cover whole blocks (256 and 512) and short last ones:
  // 640 leaves 128 trits over and 300 leaves 44.
  return {
      framed(Tq1Block, 0, row(256, true)),  framed(Tq2Block, 0, row(256, false)), framed(Tq1Row, 640, row(640, true)),
      framed(Tq2Row, 512, row(512, false)), framed(Tq2Row, 300, row(300, false)),
      framed(I2s, 384, testing::i2s_payload({trits.begin(), trits.begin() + 384}, -0.75f)),
  };
}

}  // namespace

const Target& the_target() {
  static const Target target{.name = "row_codecs", .run = run, .seeds = seeds};
  return target;
}

}  // namespace quarvel::fuzz
