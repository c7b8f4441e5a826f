// The plane unpackers of the package format: D2, B3 and S34. The first input byte picks
// the codec, a u16 gives the trit count, the rest is the payload. The bounded and the
// unbounded decoder agree, B3's own decoder agrees with them, an accepted payload has the
// codec's length for its trit count, and it re-encodes to its bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_tile.hpp"
#include "support/error_text.hpp"
#include "support/le_bytes.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

std::string run(std::span<const std::uint8_t> input) {
  if (input.size() < 3) return "framing: no codec and count";
  const DravV2Codec codec = *DravV2Codec::from_tag(static_cast<std::uint8_t>(1 + input[0] % 3));
  const std::size_t n = input[1] | input[2] << 8;
  const auto payload = input.subspan(3);

  std::vector<Trit> semantic;
  const auto unbounded = unpack_semantic_plane_into(codec, payload, n, semantic);
  if (n >= 1 && n <= kDravV2TileCoefficients) {
    const auto bounded = unpack_drav_v2_plane(codec, payload, n);
    require(error_text(bounded) == error_text(unbounded), "both plane decoders reach the same outcome");
    if (bounded) require(*bounded == semantic, "both plane decoders give the same trits");
  }
  if (codec == DravV2Codec::B3) {
    std::vector<Trit> b3;
    const auto own = unpack_b3_into(payload, n, b3);
    require(own.has_value() == unbounded.has_value(), "B3's own decoder accepts what the plane decoder accepts");
    if (own) require(b3 == semantic, "B3's own decoder gives the same trits");
  }
  if (!unbounded) return error_text(unbounded);
  require(semantic.size() == n, "one trit per count");
  const std::uint64_t physical = codec == DravV2Codec::S34 ? (n + 3) / 4 * 4 : n;
  const auto ledger = codec.ledger(physical);
  require(ledger && ledger->payload_bytes == payload.size(), "the payload has the codec's length");
  const auto again = pack_drav_v2_plane(codec, semantic);
  require(again && std::ranges::equal(*again, payload), "an accepted plane re-encodes to its bytes");
  return "<ok>";
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    for (const std::size_t n : {256u, 37u, 1u, 1000u}) {
      std::vector<Trit> trits(n);
      // One zero in every group of four, so S34 can hold it too.
      for (std::size_t i = 0; i < n; ++i) trits[i] = i % 4 == (i / 4) % 4 ? 0 : (i * 5 % 3 == 0 ? 1 : -1);
      Bytes framed{static_cast<std::uint8_t>(codec.tag() - 1)};
      testing::append_le(framed, n, 2);
      const auto packed = pack_drav_v2_plane(codec, trits);
      require(packed.has_value(), "a seed plane packs");
      framed.insert(framed.end(), packed->begin(), packed->end());
      out.push_back(std::move(framed));
    }
  }
  return out;
}

}  // namespace

const Target& the_target() {
  static const Target target{.name = "plane_codecs", .run = run, .seeds = seeds};
  return target;
}

}  // namespace quarvel::fuzz
