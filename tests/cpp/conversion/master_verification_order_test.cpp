// The fast master verification against the ordered one it replaces. The validator decodes
// frames in place and hashes gathered bytes; the reference here is the tile-by-tile path
// (decode_tile, DravV2Tile, the lineage's and the fixed digest's push_tile), rebuilt from the
// decoder's tile action. The store verifies independent masters on the pool; the reference
// is reopen_slot_verified of each master in catalog order. Every fault kind, every pair of
// kinds, and a fixed-seed damage loop must give the same verdict, digests and message.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "campaign/additive_master/canonical_master_validator.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "platform/endian.hpp"
#include "platform/parallel.hpp"
#include "sealed_campaign_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "synthetic_master.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::error_text;
using testing::named_digest;
using testing::synthetic_master;
using testing::synthetic_payload;
using testing::SyntheticRecipe;
using testing::TempDir;
using E = Qwen36TensorWorkError;

// A one-tensor master whose size, prefix limit and constraint vary, with the name and semantic
// digest held fixed.
DravV2MasterTensorSpec sample_master(std::uint64_t coefficients, std::uint8_t pmax, DravV2FitConstraint constraint) {
  SyntheticRecipe r;
  r.pmax = pmax;
  r.constraint = constraint;
  return synthetic_master("model.layers.0.mlp.up_proj.weight", {coefficients}, 4, named_digest("semantic"), r);
}

// What a verification ended in: the message, or the digests.
struct Outcome {
  // Empty means that the payload was accepted. On a failure the validation stays default-built, so
  // equality then rests on the message; on success it compares the digests and counts.
  std::string error;
  CanonicalMasterValidation validation;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this by its name and calls it to print a failed comparison. It shows the
// verdict alone, so two accepted outcomes that differ in a digest both print as "<ok>".
void PrintTo(const Outcome& o, std::ostream* os) { *os << (o.error.empty() ? "<ok>" : o.error); }

// The validator as it was: every tile decoded into a DravV2MasterTile and pushed whole.
Outcome reference(const DravV2MasterTensorSpec& master, std::span<const std::uint8_t> payload, FixedMasterMode mode,
                  std::size_t chunk) {
  auto decoder = DravV2MasterTensorDecoder::create(master);
  if (!decoder) return {E::master(decoder.error()).message(), {}};
  std::optional<FixedMasterHasher> fixed;
  // The hasher exists for both the computed and the expected mode; without it the tile callback
  // below just lets the decoder go on.
  if (mode.kind != FixedMasterMode::Kind::Disabled) fixed = FixedMasterHasher::create(master);
  for (std::size_t at = 0; at < payload.size(); at += chunk) {
    const auto part = payload.subspan(at, std::min(chunk, payload.size() - at));
    // The callback can return a DravV2MasterError alone, but the hasher fails with another error
    // type. The real error is kept here, and the stream_poisoned value returned in its place
    // merely stops the decoder.
    std::optional<E> fixed_failure;
    auto pushed = decoder->push_bytes(part, [&](DravV2MasterTile&& tile) -> Result<void, DravV2MasterError> {
      if (!fixed) return {};
      if (auto r = fixed->push_tile(tile); !r) {
        fixed_failure = std::move(r).error();
        return unexpected(DravV2MasterError::stream_poisoned());
      }
      return {};
    });
    if (fixed_failure) return {fixed_failure->message(), {}};
    if (!pushed) return {E::master(pushed.error()).message(), {}};
  }
  // Finishing consumes the decoder and is where a payload that stopped too early is reported, so
  // it has to run before anything is read from the result.
  auto decoded = std::move(*decoder).finish();
  if (!decoded) return {E::master(decoded.error()).message(), {}};
  CanonicalMasterValidation out{decoded->identity, decoded->parent_lineage, decoded->payload_length, decoded->tiles,
                                std::nullopt};
  if (fixed) {
    // The count is compared before the digest, so too few tiles are reported as a count mismatch
    // and not as differing trits.
    if (fixed->tiles() != master.tile_count()) return {E::mismatch("fixed master tile count").message(), {}};
    out.fixed_digest = fixed->finalize();
    if (mode.kind == FixedMasterMode::Kind::Expected && *out.fixed_digest != mode.expected) {
      return {E::mismatch("scale-only fixed trits and prefixes").message(), {}};
    }
  }
  return {{}, out};
}

// Feeds the validator the same slices as reference() gets and flattens its three points of
// failure, creation, push and finish, into one Outcome.
Outcome fast(const DravV2MasterTensorSpec& master, std::span<const std::uint8_t> payload, FixedMasterMode mode,
             std::size_t chunk) {
  auto v = CanonicalMasterValidator::create(master, mode);
  if (!v) return {v.error().message(), {}};
  for (std::size_t at = 0; at < payload.size(); at += chunk) {
    if (auto r = v->try_push(payload.subspan(at, std::min(chunk, payload.size() - at))); !r) {
      return {r.error().message(), {}};
    }
  }
  auto done = std::move(*v).finish();
  if (!done) return {done.error().message(), {}};
  return {{}, *done};
}

// Where things sit in the frames of `master`.
struct Layout {
  const DravV2MasterTensorSpec& m;
  // Adds up the frames before tile t one at a time, because a shorter last tile has a shorter
  // frame and no fixed stride can be assumed.
  std::uint64_t frame(std::uint64_t t) const {
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < t; ++i) at += *m.tile_frame_bytes(i);
    return at;
  }
  // A frame starts with one prefix byte, followed by 16 bytes per prefix: the curvature loss, then
  // the plain loss, 8 bytes each. Prefixes count from 0 here, so the plain loss of p = 2 lies 1 +
  // 32 + 8 = 41 bytes into the frame.
  std::uint64_t loss(std::uint64_t t, std::size_t p, bool plain) const { return frame(t) + 1 + 16 * p + (plain ? 8 : 0); }
  // After the losses come the layers, each with its packed trits, five to a byte, and then a
  // 2-byte scale for every started group of 128. For 256 coefficients that is 52 + 4 = 56 bytes,
  // so with pmax 3 layer 0 starts at byte 49 of the frame and layer 1 at byte 105.
  std::uint64_t b3(std::uint64_t t, std::size_t k) const {
    const std::uint64_t n = m.tile_length(t);
    return frame(t) + 1 + 16 * m.pmax() + k * ((n + 4) / 5 + 2 * ((n + 127) / 128));
  }
  // Skips the packed trits of layer k to reach scale j. In a tile of 256 coefficients with pmax 3,
  // the first scale of layer 1 is at 105 + 52 = 157.
  std::uint64_t scale(std::uint64_t t, std::size_t k, std::size_t j) const {
    return b3(t, k) + (m.tile_length(t) + 4) / 5 + 2 * j;
  }
};

// One kind of damage, applied to tile `t` of a payload.
struct Fault {
  // Shown in failure messages, and also compared by the pair test to recognise the two faults that
  // change the length; renaming those means changing that test too.
  const char* name;
  std::function<void(const Layout&, std::uint64_t t, Bytes&)> apply;
};

// Stores the bit pattern and not the value, so a NaN or an infinity reaches the payload exactly,
// low byte first.
void put_double(Bytes& b, std::uint64_t at, double v) { store_le(b.data() + at, std::bit_cast<std::uint64_t>(v)); }
void put_u16(Bytes& b, std::uint64_t at, std::uint16_t v) { store_le(b.data() + at, v); }

// The packed bytes hold five base-3 digits, so 242 is the highest valid value and 250 is out of
// range. The scales are half-precision floats: 0x7c00 is infinity, 0x7e01 a NaN and 0xbc00 is -1.
// The offsets assume an undamaged layout and three layers, as they reach up to layer 2 and to the
// loss of p = 2.
std::vector<Fault> faults() {
  return {
      {"prefix 0", [](const Layout& l, std::uint64_t t, Bytes& b) { b[l.frame(t)] = 0; }},
      {"prefix above pmax", [](const Layout& l, std::uint64_t t, Bytes& b) { b[l.frame(t)] = 4; }},
      {"NaN loss", [](const Layout& l, std::uint64_t t, Bytes& b) { put_double(b, l.loss(t, 1, false), std::nan("")); }},
      {"negative plain loss", [](const Layout& l, std::uint64_t t, Bytes& b) { put_double(b, l.loss(t, 0, true), -1.0); }},
      {"infinite loss", [](const Layout& l, std::uint64_t t, Bytes& b) {
         put_double(b, l.loss(t, 2, true), std::numeric_limits<double>::infinity());
       }},
      {"rising curvature loss", [](const Layout& l, std::uint64_t t, Bytes& b) {
         b[l.frame(t)] = 3;
         put_double(b, l.loss(t, 1, false), 1e9);
       }},
      {"B3 byte out of range", [](const Layout& l, std::uint64_t t, Bytes& b) { b[l.b3(t, 1) + 3] = 250; }},
      {"B3 last byte past the tail", [](const Layout& l, std::uint64_t t, Bytes& b) {
         // 242 is five digits of 2, so the unused digits of the last byte are no longer zero
         // trits. A tile of 188 coefficients takes 38 bytes, room for 190 digits, which leaves two
         // spare; a tile of 256 leaves four.
         b[l.b3(t, 0) + (l.m.tile_length(t) + 4) / 5 - 1] = 242;
       }},
      {"all-zero trits", [](const Layout& l, std::uint64_t t, Bytes& b) {
         // 121 is five zero digits (digit = trit + 1): S34 refuses it, the dense codec takes it.
         for (std::uint64_t i = 0; i < (l.m.tile_length(t) + 4) / 5; ++i) b[l.b3(t, 2) + i] = 121;
       }},
      {"zero scale over a zero group", [](const Layout& l, std::uint64_t t, Bytes& b) {
         for (std::uint64_t i = 0; i < 128 / 5; ++i) b[l.b3(t, 0) + i] = 121;
         put_u16(b, l.scale(t, 0, 0), 0);
       }},
      {"zero scale over trits", [](const Layout& l, std::uint64_t t, Bytes& b) { put_u16(b, l.scale(t, 1, 0), 0); }},
      {"infinite scale", [](const Layout& l, std::uint64_t t, Bytes& b) { put_u16(b, l.scale(t, 2, 0), 0x7c00); }},
      {"NaN scale", [](const Layout& l, std::uint64_t t, Bytes& b) { put_u16(b, l.scale(t, 0, 0), 0x7e01); }},
      {"negative scale", [](const Layout& l, std::uint64_t t, Bytes& b) { put_u16(b, l.scale(t, 1, 0), 0xbc00); }},
      {"changed scale", [](const Layout& l, std::uint64_t t, Bytes& b) { put_u16(b, l.scale(t, 2, 0), 0x3c01); }},
      {"changed trit", [](const Layout& l, std::uint64_t t, Bytes& b) { b[l.b3(t, 1)] ^= 1; }},
      {"truncated", [](const Layout&, std::uint64_t, Bytes& b) { b.pop_back(); }},
      {"one byte more", [](const Layout&, std::uint64_t, Bytes& b) { b.push_back(0); }},
  };
}

struct Case {
  std::uint8_t pmax;
  DravV2FitConstraint constraint;
};

// Both masters have three prefixes and differ in the constraint alone, which changes the verdict
// on some faults, such as all-zero trits.
constexpr Case kMasters[] = {{3, DravV2FitConstraint::Dense}, {3, DravV2FitConstraint::S34}};

// The expected digest is computed from the payload at hand, damaged or not. A damaged payload that
// still decodes is therefore checked against its own digest and has to be accepted in that mode
// too; one that fails to decode has no digest and gets the first two modes.
std::vector<FixedMasterMode> modes(const DravV2MasterTensorSpec& master, std::span<const std::uint8_t> payload) {
  const auto computed = fast(master, payload, FixedMasterMode::computed(), payload.size());
  std::vector<FixedMasterMode> out{FixedMasterMode::disabled(), FixedMasterMode::computed()};
  if (computed.error.empty()) out.push_back(FixedMasterMode::expecting(*computed.validation.fixed_digest));
  return out;
}

void expect_same(const DravV2MasterTensorSpec& master, const Bytes& payload, const std::string& what) {
  for (const FixedMasterMode mode : modes(master, payload)) {
    // Pushes of one byte split every field, 61 bytes cut frames at shifting places, and
    // payload.size() + 1 delivers the whole payload in a single push. The verdict must not depend
    // on how the bytes are divided.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{61}, std::size_t{4096}, payload.size() + 1}) {
      EXPECT_EQ(fast(master, payload, mode, chunk), reference(master, payload, mode, chunk))
          << what << ", mode " << static_cast<int>(mode.kind) << ", chunk " << chunk;
    }
  }
}

TEST(MasterVerificationOrder, EachFaultAndEachPairAsTheTileByTilePath) {
  for (const Case c : kMasters) {
    // 700 coefficients: two full tiles and a ragged one of 188.
    const DravV2MasterTensorSpec master = sample_master(700, c.pmax, c.constraint);
    const Bytes good = synthetic_payload(master);
    ASSERT_EQ(good.size(), master.payload_length());
    expect_same(master, good, "undamaged");
    // Comparing two outcomes proves nothing if both fail, so the undamaged payload is required to
    // pass before any damage is tried.
    ASSERT_EQ(fast(master, good, FixedMasterMode::computed(), 4096).error, "");
    const Layout l{master};
    const auto kinds = faults();
    std::size_t failures = 0;
    for (const Fault& f : kinds) {
      // Tile 0 is a full tile with others after it; tile 2 is the short one at the end, where the
      // tail digits and group sizes differ.
      for (const std::uint64_t t : {std::uint64_t{0}, std::uint64_t{2}}) {
        Bytes b = good;
        f.apply(l, t, b);
        // Counts how many damaged payloads are refused. With 18 kinds in two tiles there are 36,
        // and at least 26 of them have to fail, so the table cannot quietly turn into harmless
        // edits.
        failures += fast(master, b, FixedMasterMode::disabled(), 4096).error.empty() ? 0 : 1;
        expect_same(master, b, fmt::format("{} in tile {}", f.name, t));
      }
    }
    // Most kinds fail; the dense codec takes zero trits, and changed bytes pass the decode.
    EXPECT_GE(failures, 2 * kinds.size() - 10);
    // Ordered pairs, including a kind with itself, since with two faults present the order in
    // which the checks run decides which message comes out.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      for (std::size_t j = 0; j < kinds.size(); ++j) {
        // The pair in one tile (the later kind applied over the earlier), and in two tiles.
        for (const auto& [ti, tj] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {0, 2}, {2, 0}}) {
          Bytes b = good;
          kinds[i].apply(l, ti, b);
          // When the first fault changed the length and the second does not, the payload is
          // rebuilt and the length fault goes last. If both change the length they are applied as
          // they come: a removal followed by an added byte restores the size but leaves a 0 at the
          // end. Names are compared as string_view, because comparing the char pointers would not
          // compare the texts.
          if (b.size() != good.size() && kinds[j].name != std::string_view("truncated") &&
              kinds[j].name != std::string_view("one byte more")) {
            // A length fault moves no frame, but applies last so the offsets stay meaningful.
            b = good;
            kinds[j].apply(l, tj, b);
            kinds[i].apply(l, ti, b);
          } else {
            kinds[j].apply(l, tj, b);
          }
          // The pairs run in two modes and with two chunk sizes. ASSERT stops at the first
          // difference, so one broken check does not print thousands of failures.
          for (const FixedMasterMode mode : {FixedMasterMode::disabled(), FixedMasterMode::computed()}) {
            for (const std::size_t chunk : {std::size_t{33}, b.size()}) {
              ASSERT_EQ(fast(master, b, mode, chunk), reference(master, b, mode, chunk))
                  << kinds[i].name << " in tile " << ti << " with " << kinds[j].name << " in tile " << tj;
            }
          }
        }
      }
    }
  }
}

TEST(MasterVerificationOrder, FixedSeedDamageLoop) {
  // With a fixed seed the rounds repeat from run to run, so the round number in a failure message
  // is enough to find the case again. Adding a draw anywhere changes the rounds after it.
  std::mt19937_64 rng(0x5eed77);
  for (const Case c : kMasters) {
    const DravV2MasterTensorSpec master = sample_master(700, c.pmax, c.constraint);
    const Bytes good = synthetic_payload(master);
    std::size_t accepted = 0;
    for (int round = 0; round < 1500; ++round) {
      Bytes b = good;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // Taken from the current size, as an earlier edit of the same round may have cut the
        // payload.
        const std::size_t at = rng() % b.size();
        // One bit flipped, a random byte, or a 0 or 121, the latter being five zero trits. The
        // default case cuts one to four bytes, but in one draw out of eight on average, and
        // otherwise leaves the payload alone. A round can thus end up undamaged.
        switch (rng() % 4) {
          case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 1: b[at] = static_cast<std::uint8_t>(rng()); break;
          case 2: b[at] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 121 : 0); break;
          default:
            if (rng() % 8 == 0) b.resize(b.size() - 1 - rng() % 4);
            break;
        }
      }
      // The mode alternates by twos and the single-push chunk comes every third round, so any six
      // rounds in a row pair both modes with both ways of pushing.
      const auto mode = round % 2 == 0 ? FixedMasterMode::computed() : FixedMasterMode::disabled();
      const std::size_t chunk = round % 3 == 0 ? b.size() + 1 : 1 + rng() % 300;
      const Outcome got = fast(master, b, mode, chunk);
      ASSERT_EQ(got, reference(master, b, mode, chunk)) << "round " << round;
      // Counted so that the bounds after the loop can show that neither verdict took over all 1500
      // rounds, which would leave the other path untested.
      accepted += got.error.empty() ? 1 : 0;
    }
    // Both verdicts occur.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, 1500u);
  }
}

// --- the store: masters verified on the pool, reported as the ordered walk would ----------

class StoreOrder : public ::testing::Test {
 public:
  // Six masters whose sizes grow from 2 * 256 = 512 to 2 * 576 = 1152 coefficients, so that on the
  // pool they need not finish in catalog order.
  static std::vector<testing::CampaignTensor> tensors() {
    std::vector<testing::CampaignTensor> out;
    for (int i = 0; i < 6; ++i) {
      out.push_back({fmt::format("model.layers.{}.mlp.down_proj.weight", i), {2, 256 + 64 * std::uint64_t(i)}});
    }
    return out;
  }
  // Builds and seals a whole campaign for each test, so damage done in one test cannot reach
  // another.
  void SetUp() override {
    SyntheticRecipe recipe;
    recipe.pmax = 3;
    sealed.emplace(dir.path() + "/work", tensors(), recipe, testing::default_tile_chooser(3));
  }
  Qwen36AdditiveCampaignStore& c() { return sealed->campaign(); }
  // A record file is found through its content id, a slot file through the ordinal and the tensor
  // name. Damaging one or the other tests different checks for the same master.
  std::string record(std::size_t i) { return c().store().record_path(sealed->slots()[i].record().content_id); }
  std::string slot(std::size_t i) { return c().slot_path(i, sealed->masters()[i].name()); }

  // The verdict of reopening every master in catalog order, one after another, and comparing
  // each receipt with the seal's.
  std::string ordered(FixedCampaignMode mode) {
    // Stops at the first failure, and so defines which error the parallel verification has to
    // report when several masters are bad.
    for (std::size_t i = 0; i < sealed->masters().size(); ++i) {
      auto m = mode.master_mode(i);
      if (!m) return m.error().message();
      auto r = c().reopen_slot_verified(i, sealed->masters()[i], *m);
      if (!r) return r.error().message();
      // A master can verify by itself and still not be the one that was sealed; comparing receipts
      // catches that.
      if (!(r->receipt == sealed->slots()[i])) return E::mismatch("completion master receipt").message();
    }
    return "<ok>";
  }

  // Declared before the campaign, so it is destroyed after it and the files outlive the store that
  // uses them.
  TempDir dir;
  std::optional<testing::SealedCampaign> sealed;
};

// File damage of one master, undone by its restore.
struct StoreFault {
  const char* name;
  std::function<void(StoreOrder&, std::size_t)> apply;
};

// Gives an empty vector when the file cannot be opened, so a missing file is not reported here.
Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Creates the file if it is gone and replaces its whole content otherwise, which lets restore()
// undo removals, truncations and edits alike. The stream is a temporary, closed when the statement
// ends.
void write_all(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                static_cast<std::streamsize>(b.size()));
}
// The offset is negative and counts from the end: -1 is the last byte, -40 the fortieth from the
// end. The file has to exist and be at least that long, so two faults for the same master cannot
// be combined freely.
void poke(const std::string& path, std::int64_t from_end, std::uint8_t value) {
  Bytes b = read_all(path);
  b[b.size() - static_cast<std::size_t>(-from_end)] = value;
  write_all(path, b);
}
// Inverting the lowest bit changes the byte whatever it held, which writing a fixed value does not
// promise. Flipping the same byte twice brings back the original.
void flip(const std::string& path, std::int64_t from_end) {
  Bytes b = read_all(path);
  b[b.size() - static_cast<std::size_t>(-from_end)] ^= 1;
  write_all(path, b);
}

// The order matters: the first five kinds damage records and the last three damage slots, and
// TheLossWalkFollowsTheOrderedLoop takes the first five by index. New record faults belong among
// them, with the count there raised.
std::vector<StoreFault> store_faults() {
  return {
      {"scale byte", [](StoreOrder& s, std::size_t i) { flip(s.record(i), -33); }},
      {"B3 byte", [](StoreOrder& s, std::size_t i) { poke(s.record(i), -40, 250); }},
      {"footer byte", [](StoreOrder& s, std::size_t i) { flip(s.record(i), -1); }},
      {"record truncated", [](StoreOrder& s, std::size_t i) {
         Bytes b = read_all(s.record(i));
         b.resize(b.size() - 7);
         write_all(s.record(i), b);
       }},
      {"record missing", [](StoreOrder& s, std::size_t i) { fs::remove(s.record(i)); }},
      {"slot missing", [](StoreOrder& s, std::size_t i) { fs::remove(s.slot(i)); }},
      {"slot damaged", [](StoreOrder& s, std::size_t i) { poke(s.slot(i), -5, 0xee); }},
      {"slot of another master", [](StoreOrder& s, std::size_t i) {
         // Copies the slot of master 0, or of master 1 when master 0 itself is the target. The
         // content is a well-formed slot, so just its belonging to another master can give it
         // away.
         write_all(s.slot(i), read_all(s.slot(i == 0 ? 1 : 0)));
       }},
  };
}

TEST_F(StoreOrder, EachFaultAndEachPairAsTheOrderedWalk) {
  const std::size_t n = sealed->masters().size();
  // Both files of all the masters are kept in memory, so a restore does not depend on which of
  // them a fault touched.
  std::vector<std::pair<std::string, Bytes>> saved;
  for (std::size_t i = 0; i < n; ++i) {
    saved.emplace_back(record(i), read_all(record(i)));
    saved.emplace_back(slot(i), read_all(slot(i)));
  }
  const auto restore = [&] {
    for (const auto& [path, bytes] : saved) write_all(path, bytes);
  };
  // Compares the store with the ordered walk for one worker and for four. The expected text is
  // worked out anew from the files as they are now, so check() has to run between the damage and
  // restore().
  const auto check = [&](const std::string& what) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
      ScopedParallelWorkers pool(workers);
      for (const FixedCampaignMode& mode : {FixedCampaignMode::computed(), FixedCampaignMode::disabled()}) {
        const std::string expected = ordered(mode);
        EXPECT_EQ(error_text(c().require_complete_verified(mode)), expected) << what << ", " << workers << " workers";
      }
      EXPECT_EQ(error_text(c().require_complete()), ordered(FixedCampaignMode{})) << what;
    }
  };
  check("undamaged");
  const auto kinds = store_faults();
  for (const StoreFault& f : kinds) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{3}, n - 1}) {
      f.apply(*this, at);
      // Shows that the damage is noticed at all; without this, a fault that both sides overlook
      // would pass as agreement.
      EXPECT_NE(ordered(FixedCampaignMode{}), "<ok>") << f.name;
      check(fmt::format("{} at {}", f.name, at));
      restore();
    }
  }
  for (std::size_t a = 0; a < kinds.size(); ++a) {
    for (std::size_t b = 0; b < kinds.size(); ++b) {
      // The two faults sit in different masters and are tried both ways round. The lower master
      // has to be reported in either case, even if a worker finishes the higher one first.
      for (const auto& [i, j] : {std::pair<std::size_t, std::size_t>{1, 4}, {4, 1}}) {
        kinds[a].apply(*this, i);
        kinds[b].apply(*this, j);
        check(fmt::format("{} at {}, {} at {}", kinds[a].name, i, kinds[b].name, j));
        restore();
      }
    }
  }
  // A last check on the restored files, to show that no verdict from a damaged state is kept by
  // the store.
  check("restored");
}

// Without a seal, the masters are counted (verified on the pool) and a failure among them is
// the one the ordered count would meet first; seal_complete takes the same walk.
TEST_F(StoreOrder, TheUnsealedCountAndTheSealFollowTheOrderedWalk) {
  // The seal is read and removed so that the store has to count its masters; it is written back at
  // the end to show that the campaign is still complete.
  const std::string seal = c().completion_path();
  const Bytes sealed_bytes = read_all(seal);
  fs::remove(seal);
  const std::size_t n = sealed->masters().size();
  const auto ordered_count = [&]() -> std::string {
    std::uint64_t present = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A missing slot is counted as absent and not reported as an error, so a damaged master
      // after the gap still takes precedence over the missing count.
      if (!fs::exists(slot(i))) continue;
      auto r = c().reopen_slot_verified(i, sealed->masters()[i], FixedMasterMode::computed());
      if (!r) return r.error().message();
      ++present;
    }
    return E::missing_masters(n, present).message();
  };
  // The seal's reclamation takes a record whose slot is gone: it is put back with the slot.
  const Bytes record1 = read_all(record(1)), record2 = read_all(record(2)), record4 = read_all(record(4)),
              slot2 = read_all(slot(2));
  // The two low bits of the round choose the damage: none, record 4, record 1, then both. In round
  // 3 the error has to be that of record 1, the earlier one.
  for (int round = 0; round < 4; ++round) {
    if (round & 1) flip(record(4), -33);
    if (round & 2) poke(record(1), -40, 250);
    // Slot 2 is gone in every round, so the campaign is never complete and seal_complete has to
    // refuse each time.
    fs::remove(slot(2));
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
      ScopedParallelWorkers pool(workers);
      EXPECT_EQ(error_text(c().require_complete_verified(FixedCampaignMode::computed())), ordered_count()) << round;
      // The seal refuses the first failing master, else names the missing one.
      const std::string sealed_verdict = error_text(c().seal_complete());
      // With no damage, five of the six masters are present, and the expected count is written out
      // here instead of being taken from ordered_count().
      if (round == 0) {
        EXPECT_EQ(sealed_verdict, E::missing_masters(n, n - 1).message());
      } else {
        EXPECT_EQ(sealed_verdict, ordered_count());
      }
    }
    // Everything the round may have changed is put back, including record 2, which no line here
    // damages but which the seal may have reclaimed.
    write_all(record(1), record1);
    write_all(record(4), record4);
    write_all(record(2), record2);
    write_all(slot(2), slot2);
  }
  write_all(seal, sealed_bytes);
  EXPECT_EQ(error_text(c().require_complete()), "<ok>");
}

// The selection's walks read the masters on the pool a window at a time and replay each
// one's tiles in order: the callbacks must see what the ordered loop over
// read_sealed_master_viewed shows them, and the first failure must be that loop's, whether
// it is a damaged record or a callback refusing a master, a tile or a decoded master.
TEST_F(StoreOrder, TheLossWalkFollowsTheOrderedLoop) {
  struct Refusal {
    // Each set field names the master at which one callback refuses; the tile number counts within
    // its master and has no effect unless tile_master is set.
    std::optional<std::size_t> master, tile_master, decoded;
    std::size_t tile = 0;
  };
  struct Log {
    // The calls in the order they came, with their values. Comparing them also shows that no
    // callback runs after the failure, and that the tiles shown before it are the same.
    std::vector<std::string> events;
    std::string verdict;
  };
  const auto masters = sealed->masters();
  const auto record_of = [&](std::size_t i) -> const TensorRecordReceipt& { return sealed->slots()[i].record(); };
  // Runs either walk with the very same callbacks, so that a difference in the log can come from
  // the walk alone.
  const auto run = [&](const Refusal& refuse, bool ordered) {
    Log log;
    // The tile callback is not told which master it serves, so on_master records it here and
    // restarts the tile count. This works because the callbacks have to come one master at a time
    // and in order.
    std::size_t current = 0, tile = 0;
    const auto on_master = [&](std::size_t i) -> Result<void, E> {
      log.events.push_back(fmt::format("master {}", i));
      current = i;
      tile = 0;
      // An unset optional compares unequal to any index, so a default Refusal refuses nothing. The
      // event is logged before this test, so the refused call appears in the log as well.
      if (refuse.master == i) return unexpected(E::mismatch("refused master"));
      return {};
    };
    const auto on_tile = [&](std::uint8_t prefix, std::span<const DravV2PrefixLoss> losses) -> Result<void, E> {
      std::string e = fmt::format("tile {} A={}", tile, prefix);
      // fmt prints a double with the shortest digits that read back to the same value, so two
      // different losses give different text.
      for (const auto& l : losses) e += fmt::format(" {}/{}", l.curvature_loss, l.plain_loss);
      log.events.push_back(e);
      if (refuse.tile_master == current && refuse.tile == tile) return unexpected(E::mismatch("refused tile"));
      ++tile;
      return {};
    };
    const auto on_decoded = [&](std::size_t i, const DravV2MasterDecoded& d) -> Result<void, E> {
      log.events.push_back(fmt::format("decoded {} tiles {} length {}", i, d.tiles, d.payload_length));
      if (refuse.decoded == i) return unexpected(E::mismatch("refused decoded"));
      return {};
    };
    // Wrapped in a lambda so that an early return from the ordered loop ends the walk alone, and
    // the verdict can still be put in the log.
    Result<void, E> r = [&]() -> Result<void, E> {
      if (!ordered) {
        return walk_sealed_master_losses(
            c().store(), masters, record_of, on_master,
            [&](const SealedTileLosses& t) { return on_tile(t.admissible_prefix, t.prefix_losses()); }, on_decoded);
      }
      for (std::size_t i = 0; i < masters.size(); ++i) {
        // The order of the reference: announce the master, show its tiles while reading, then hand
        // over the decoded result. The first error ends the loop, so later masters are not read at
        // all.
        QV_TRY(on_master(i));
        QV_ASSIGN_OR_RETURN(const DravV2MasterDecoded d,
                            read_sealed_master_viewed(c().store(), masters[i], record_of(i),
                                                      [&](const DravV2MasterTileView& t) {
                                                        return on_tile(t.admissible_prefix, t.prefix_losses);
                                                      }));
        QV_TRY(on_decoded(i, d));
      }
      return {};
    }();
    log.verdict = error_text(r);
    return log;
  };

  const std::size_t n = masters.size();
  std::vector<std::pair<std::string, Bytes>> saved;
  // Records alone are saved, as this test damages no slot.
  for (std::size_t i = 0; i < n; ++i) saved.emplace_back(record(i), read_all(record(i)));
  const auto restore = [&] {
    for (const auto& [path, bytes] : saved) write_all(path, bytes);
  };
  const auto check = [&](const std::string& what, const Refusal& refuse = {}) {
    // The ordered run is done once per check; its log is the reference for the four combinations
    // of workers and window.
    const Log expected = run(refuse, true);
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
      ScopedParallelWorkers pool(workers);
      // A window of 64 takes the six masters in one go, while a window of 2 needs three, so a
      // failure can fall at the start or the end of a window or in a later one.
      for (const std::size_t window : {std::size_t{64}, std::size_t{2}}) {
        ScopedLossesWindow windowed(window);
        const Log got = run(refuse, false);
        EXPECT_EQ(got.verdict, expected.verdict) << what << ", " << workers << " workers, window " << window;
        EXPECT_EQ(got.events, expected.events) << what << ", " << workers << " workers, window " << window;
      }
    }
    return expected.verdict;
  };
  EXPECT_EQ(check("undamaged"), "<ok>");
  const std::vector<Refusal> refusals = {
      {.master = 0}, {.master = 3}, {.tile_master = 0, .tile = 0}, {.tile_master = 2, .tile = 1},
      {.tile_master = n - 1, .tile = 2}, {.decoded = 1}, {.decoded = n - 1},
  };
  // With intact records the refusals are the sole source of failure, so each of these runs has to
  // end in an error.
  for (std::size_t k = 0; k < refusals.size(); ++k) EXPECT_NE(check(fmt::format("refusal {}", k), refusals[k]), "<ok>");
  // Record damage only: the walks read records, not slots.
  const auto kinds = store_faults();
  // The number of leading entries in store_faults() that damage a record; the slot faults after
  // them would leave these walks unaffected.
  const std::size_t record_kinds = 5;
  for (std::size_t a = 0; a < record_kinds; ++a) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{3}, n - 1}) {
      kinds[a].apply(*this, at);
      EXPECT_NE(check(fmt::format("{} at {}", kinds[a].name, at)), "<ok>");
      // A refusal before, at and after the damaged master.
      check(fmt::format("{} at {}, master 1 refused", kinds[a].name, at), {.master = 1});
      check(fmt::format("{} at {}, tile refused after it", kinds[a].name, at), {.tile_master = n - 1, .tile = 0});
      restore();
    }
    for (std::size_t b = 0; b < record_kinds; ++b) {
      // Masters 1 and 4 fall into different windows when the window is 2, and into the same one
      // when it is 64; in both cases the error of master 1 has to win.
      kinds[a].apply(*this, 1);
      kinds[b].apply(*this, 4);
      check(fmt::format("{} at 1, {} at 4", kinds[a].name, kinds[b].name));
      restore();
    }
  }
  EXPECT_EQ(check("restored"), "<ok>");
}

}  // namespace
}  // namespace quarvel
