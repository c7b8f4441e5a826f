#include "driver/mutate.hpp"

#include <algorithm>
#include <array>

namespace quarvel::fuzz {
namespace {

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr std::array<std::uint8_t, 8> kInterestingBytes{0x00, 0x01, 0x02, 0x7f, 0x80, 0xfe, 0xff, 0x20};

std::uint64_t width_mask(int width) { return width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1; }

std::uint64_t read_field(const Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

void write_field(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A new value for an integer field: near the old one, a boundary of its width, a power of
// two, or a length the input itself suggests.
std::uint64_t field_value(std::uint64_t old, int width, std::size_t at, std::size_t size, Rng& rng) {
  const std::uint64_t mask = width_mask(width);
  const std::uint64_t delta = 1 + rng.below(16);
  switch (rng.below(11)) {
    case 0: return old + delta;
    case 1: return old - delta;
    case 2: return 0;
    case 3: return mask;
    case 4: return mask >> 1;
    case 5: return (mask >> 1) + 1;
    case 6: return std::uint64_t{1} << rng.below(8 * static_cast<std::uint64_t>(width));
    case 7: return (std::uint64_t{1} << rng.below(8 * static_cast<std::uint64_t>(width))) - 1;
    case 8: return size;
    case 9: return size - std::min(size, at);
    default: return rng.next();
  }
}

std::size_t chunk_len(std::size_t limit, Rng& rng) {
  if (limit == 0) return 0;
  // Mostly short chunks, sometimes long ones.
  const std::size_t cap = rng.one_in(4) ? limit : std::min<std::size_t>(limit, 32);
  return 1 + rng.below(cap);
}

void insert_bytes(Bytes& b, std::size_t at, std::span<const std::uint8_t> bytes, std::size_t max_len) {
  const std::size_t room = max_len > b.size() ? max_len - b.size() : 0;
  const std::size_t n = std::min(room, bytes.size());
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void overwrite_bytes(Bytes& b, std::size_t at, std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), b.size() - at);
  std::copy_n(bytes.begin(), n, b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Replaces an occurrence of one operand of a comparison by the other (or a neighbour of
// it), which is how a length or count the reader expected finds its way into the input.
bool apply_comparison(Bytes& b, const Comparison& c, Rng& rng) {
  const int w = c.width;
  if (w == 0 || b.size() < static_cast<std::size_t>(w)) return false;
  const std::uint64_t mask = width_mask(w);
  const bool forward = rng.below(2) == 0;
  const std::uint64_t from = (forward ? c.a : c.b) & mask;
  std::uint64_t to = (forward ? c.b : c.a) & mask;
  if (rng.one_in(4)) to += rng.below(2) == 0 ? 1 : mask;  // one above or one below
  const std::size_t positions = b.size() - static_cast<std::size_t>(w) + 1;
  const std::size_t start = rng.below(positions);
  for (std::size_t k = 0; k < positions; ++k) {
    const std::size_t at = (start + k) % positions;
    if (read_field(b, at, w) == from) {
      write_field(b, at, to, w);
      return true;
    }
  }
  return false;
}

void mutate_once(Bytes& b, std::size_t max_len, Rng& rng, const MutationSources& s) {
  const std::size_t size = b.size();
  switch (rng.below(12)) {
    case 0:  // flip a bit
      if (size != 0) b[rng.below(size)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      return;
    case 1:  // set a byte
      if (size != 0) {
        b[rng.below(size)] = rng.below(2) == 0 ? kInterestingBytes[rng.below(kInterestingBytes.size())]
                                               : static_cast<std::uint8_t>(rng.next());
      }
      return;
    case 2:
    case 3: {  // edit an integer field, often at an offset aligned to its width
      const int width = 1 << rng.below(4);
      if (size < static_cast<std::size_t>(width)) return;
      std::size_t at = rng.below(size - static_cast<std::size_t>(width) + 1);
      if (rng.below(4) != 0) at -= at % static_cast<std::size_t>(width);
      write_field(b, at, field_value(read_field(b, at, width), width, at, size, rng), width);
      return;
    }
    case 4:  // truncate
      if (size != 0) b.resize(rng.one_in(2) ? rng.below(size) : size - chunk_len(size, rng));
      return;
    case 5: {  // extend with zeros or random bytes
      Bytes tail(chunk_len(64, rng), 0);
      if (rng.below(2) == 0) {
        for (auto& x : tail) x = static_cast<std::uint8_t>(rng.next());
      }
      insert_bytes(b, size, tail, max_len);
      return;
    }
    case 6: {  // erase a chunk
      if (size == 0) return;
      const std::size_t at = rng.below(size);
      const std::size_t n = chunk_len(size - at, rng);
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
      return;
    }
    case 7: {  // copy a chunk of the input elsewhere, inserted or over what is there
      if (size == 0) return;
      const std::size_t from = rng.below(size);
      const Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(from),
                        b.begin() + static_cast<std::ptrdiff_t>(from + chunk_len(size - from, rng)));
      const std::size_t to = rng.below(size);
      if (rng.below(2) == 0) {
        insert_bytes(b, to, chunk, max_len);
      } else {
        overwrite_bytes(b, to, chunk);
      }
      return;
    }
    case 8: {  // splice with another corpus entry
      if (s.corpus.empty()) return;
      const Bytes& other = s.corpus[rng.below(s.corpus.size())];
      if (other.empty()) return;
      if (rng.below(2) == 0) {
        // Crossover: this input's head, the other's tail from the same cut.
        const std::size_t cut = rng.below(std::min(size, other.size()) + 1);
        b.resize(cut);
        insert_bytes(b, cut, std::span(other).subspan(cut), max_len);
      } else if (size != 0) {
        // The other's bytes over the same offsets, where structures line up.
        const std::size_t at = rng.below(std::min(size, other.size()));
        const std::size_t n = chunk_len(other.size() - at, rng);
        overwrite_bytes(b, at, std::span(other).subspan(at, n));
      }
      return;
    }
    case 9: {  // a dictionary token
      if (s.dictionary.empty()) return;
      const std::string_view token = s.dictionary[rng.below(s.dictionary.size())];
      const auto* p = reinterpret_cast<const std::uint8_t*>(token.data());
      const std::span<const std::uint8_t> bytes(p, token.size());
      const std::size_t at = rng.below(size + 1);
      if (rng.below(2) == 0 || at == size) {
        insert_bytes(b, at, bytes, max_len);
      } else {
        overwrite_bytes(b, at, bytes);
      }
      return;
    }
    case 10: {  // an operand of a comparison the reader made
      for (int tries = 0; tries < 4 && !s.comparisons.empty(); ++tries) {
        if (apply_comparison(b, s.comparisons[rng.below(s.comparisons.size())], rng)) return;
      }
      return;
    }
    default: {  // a few random bytes over a chunk
      if (size == 0) return;
      const std::size_t at = rng.below(size);
      const std::size_t n = chunk_len(std::min<std::size_t>(size - at, 8), rng);
      for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(rng.next());
      return;
    }
  }
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
  for (auto& w : s_) w = splitmix(seed);
}

std::uint64_t Rng::next() {
  const std::uint64_t out = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return out;
}

void mutate(Bytes& input, std::size_t max_len, Rng& rng, const MutationSources& sources) {
  for (std::uint64_t n = 1 + rng.below(4); n > 0; --n) mutate_once(input, max_len, rng, sources);
  if (input.size() > max_len) input.resize(max_len);
}

}  // namespace quarvel::fuzz
