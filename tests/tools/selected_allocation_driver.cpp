// The selected allocation as Python sees it from outside, one case per line on stdin, one
// answer line each. Digests travel as lowercase hex, doubles as the hex of their bits.
//   feasible CODEC N (NAME RANK D1..DR)xN CS CR NS NR
//       -> "<l> <m> <h> <B> ok" or "<l> <m> <h> <B> err <message>", or "rate err <message>"
//   pack DIR T C1..CT   stages the counts in a store at DIR and copies the sealed file to
//       DIR/map.bin -> "<sealed digest> <counts read back by a cursor>"
//   identities SEED     random masters, counts and losses
//       -> one JSON object: the feeds' inputs and the five identities
//   spec CODEC ALLOC RECIPE CS CR MS MR NS NR PRESENT DS DR -> "<spec hex> <spec id hex>"
//   receipt SEED        a receipt of random fields
//       -> "<receipt hex> <spec hex> <compact record receipt hex> <near record receipt hex>"
#include <bit>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "campaign/selected_allocation/allocation_identity.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "driver_main.hpp"
#include "platform/text.hpp"

namespace {

using namespace quarvel;

std::string hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes.data(), bytes.size()); }

// Takes two hex digits per byte: "0a1f" gives 0x0a, 0x1f and then 30 zero bytes. Short text leaves
// the rest zero, an odd last digit is ignored, and so is anything past 64 digits.
Digest32 parse_digest(const std::string& text) {
  Digest32 d{};
  for (std::size_t i = 0; i < 32 && 2 * i + 1 < text.size(); ++i) {
    d[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return d;
}

// Setting the lowest bit keeps every byte nonzero, so a random digest can never be all zeros. Each
// digest uses 32 draws of the generator.
Digest32 random_digest(std::mt19937_64& rng) {
  Digest32 d;
  for (auto& b : d) b = static_cast<std::uint8_t>(rng() | 1);
  return d;
}

// Any name other than D2 and B3, a misspelt one included, selects S34.
DravV2Codec codec_of(const std::string& name) {
  return name == "D2" ? DravV2Codec::D2 : name == "B3" ? DravV2Codec::B3 : DravV2Codec::S34;
}

// Builds a master whose evidence and digests are fixed fill bytes, so only name, shape, ordinal,
// constraint and pmax differ between masters. A refused master throws instead of returning an
// error line.
DravV2MasterTensorSpec master(std::string name, std::vector<std::uint64_t> shape, std::uint64_t ordinal,
                              DravV2FitConstraint constraint, std::uint8_t pmax) {
  DravV2MasterEvidence e;
  e.recipe_digest.fill(1);
  e.reference_solver_id.fill(2);
  e.activation_cache_digest.fill(3);
  e.curvature_evidence_digest.fill(4);
  Digest32 d;
  d.fill(5);
  auto m = DravV2MasterTensorSpec::create(std::move(name), std::move(shape), d, d, d, ordinal, e, constraint, pmax);
  if (!m) throw std::runtime_error(m.error().message());
  return std::move(*m);
}

std::string feasible(std::istream& in) {
  std::string codec_name;
  std::size_t n = 0;
  in >> codec_name >> n;
  const DravV2Codec codec = codec_of(codec_name);
  std::vector<DravV2MasterTensorSpec> masters;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name;
    std::size_t rank = 0;
    in >> name >> rank;
    std::vector<std::uint64_t> shape(rank);
    for (auto& d : shape) in >> d;
    // The position on the line becomes the ordinal. The constraint has to follow the codec: S34
    // masters for S34, Dense ones for D2 and B3.
    masters.push_back(master(name, shape, i,
                             codec == DravV2Codec::S34 ? DravV2FitConstraint::S34 : DravV2FitConstraint::Dense, 3));
  }
  PhysicalBytes compact, near_lossless;
  in >> compact.serialized >> compact.resident >> near_lossless.serialized >> near_lossless.resident;
  const auto model = uniform_rate_model(codec, masters);
  // Without a rate model there are no numbers to print, hence the separate "rate err" form. A
  // refusal by the specification further down still comes after the four numbers.
  if (!model) return "rate err " + model.error().message();
  std::ostringstream out;
  out << model->fixed_serialized_bytes() << " " << model->fixed_resident_bytes() << " " << model->bytes_per_plane()
      << " " << model->total_tiles() << " ";
  // Fixed fill bytes serve as the two digests, since the answer line shows none of them.
  Digest32 a, r;
  a.fill(1);
  r.fill(2);
  const auto spec = Qwen36SelectedAllocationSpec::for_uniform_full_tiles(codec, a, r, masters, compact, near_lossless);
  if (spec) {
    out << "ok";
  } else {
    out << "err " << spec.error().message();
  }
  return out.str();
}

// Runs the whole life of a staged map: push every count, seal, copy the file, then read the counts
// back through a cursor. The copy and the digest are taken after the seal, so they describe the
// finished file.
std::string pack(std::istream& in) {
  std::string dir;
  std::uint64_t tiles = 0;
  in >> dir >> tiles;
  auto store = TensorWorkStore::open(dir);
  if (!store) return "err " + store.error().message();
  auto map = StagedPackedMap::create(*store, "driver.map");
  if (!map) return "err " + map.error().message();
  for (std::uint64_t t = 0; t < tiles; ++t) {
    // Read as a number through unsigned: extracting into an 8-bit type would take the character,
    // turning "2" into 50.
    unsigned c = 0;
    in >> c;
    if (auto r = map->push_count(static_cast<std::uint8_t>(c)); !r) return "err " + r.error().message();
  }
  // Passes the tile count divided by four and rounded up: 4 tiles give 1, 5 give 2, and none gives
  // 0.
  if (auto r = map->seal((tiles + 3) / 4); !r) return "err " + r.error().message();
  std::filesystem::copy_file(map->path(), dir + "/map.bin", std::filesystem::copy_options::overwrite_existing);
  auto cursor = map->cursor(tiles);
  if (!cursor) return "err " + cursor.error().message();
  std::string counts;
  // Two layers are checked in turn: the outer result reports a read error, and an empty optional
  // inside it marks the end of the counts.
  for (;;) {
    auto c = cursor->next_count();
    if (!c) return "err " + c.error().message();
    if (!*c) break;
    // Each count becomes a single digit without a separator, which is readable only while counts
    // stay below 10.
    counts += static_cast<char>('0' + **c);
  }
  if (auto r = cursor->finish(); !r) return "err " + r.error().message();
  // A map without tiles prints "-", so the answer keeps its two fields.
  return hex(map->sealed_digest()) + " " + (counts.empty() ? "-" : counts);
}

Qwen36SelectedAllocationSpec random_spec(std::mt19937_64& rng) {
  const PhysicalBytes metadata{rng() % 100000, rng() % 100000};
  const PhysicalBytes c{1 + rng() % (1u << 30), 1 + rng() % (1u << 30)};
  // The near-lossless sizes are the compact ones plus 0 to 999, so they are never smaller. Both
  // profiles also share the same metadata and the same optional delta.
  const PhysicalBytes n{c.serialized + rng() % 1000, c.resident + rng() % 1000};
  const auto delta = rng() % 2 ? std::optional<PhysicalBytes>(PhysicalBytes{rng(), rng()}) : std::nullopt;
  auto spec = Qwen36SelectedAllocationSpec::create(static_cast<DravV2Codec::Value>(rng() % 3), random_digest(rng),
                                                   random_digest(rng), {c, metadata, delta}, {n, metadata, delta});
  if (!spec) throw std::runtime_error(spec.error().message());
  return std::move(*spec);
}

Qwen36CompleteWorkspaceReceipt random_parent(std::mt19937_64& rng) {
  Qwen36CompleteWorkspaceReceipt p;
  p.completion_id = ContentId(random_digest(rng));
  p.base_workspace_id = ContentId(random_digest(rng));
  p.campaign_id = ContentId(random_digest(rng));
  p.master_set_id = random_digest(rng);
  p.source_model_id = random_digest(rng);
  return p;
}

// Feeds five hashers from one random data set and prints the inputs next to the results, so the
// reader can recompute the identities from the JSON alone. All values come from one generator, so
// adding or moving a draw changes everything drawn after it.
std::string identities(std::istream& in) {
  std::uint64_t seed = 0;
  in >> seed;
  std::mt19937_64 rng(seed);
  const Qwen36CompleteWorkspaceReceipt parent = random_parent(rng);
  const Qwen36SelectedAllocationSpec spec = random_spec(rng);
  std::vector<DravV2MasterTensorSpec> masters;
  const std::size_t n = 1 + rng() % 4;
  std::uint64_t tiles = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint64_t> shape;
    // The rank is drawn once, in the loop's initialiser, giving one to three dimensions of 1 to 40
    // each.
    for (std::size_t r = 0, rank = 1 + rng() % 3; r < rank; ++r) shape.push_back(1 + rng() % 40);
    masters.push_back(master("layer" + std::to_string(i) + std::string(rng() % 5, 'x') + ".weight", shape, i,
                             DravV2FitConstraint::Dense, static_cast<std::uint8_t>(2 + rng() % 2)));
    // The total must be known before the hashers are created, because each takes it at creation.
    // That is why the masters are built in a loop of their own.
    tiles += masters.back().tile_count();
  }
  auto compact_id = ProfileIdentityHasher::create(DravV2Profile::CompactV1, parent, spec, n, tiles);
  auto near_id = ProfileIdentityHasher::create(DravV2Profile::NearLosslessV1, parent, spec, n, tiles);
  auto compact_loss = ProfileLossHasher::create(DravV2Profile::CompactV1, parent, spec, tiles);
  auto near_loss = ProfileLossHasher::create(DravV2Profile::NearLosslessV1, parent, spec, tiles);
  auto pair = NestedPairIdentityHasher::create(parent, spec, n, tiles);
  std::ostringstream masters_json;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& m = masters[i];
    // Every hasher is told of the tensor before it receives that tensor's tiles, and all of them
    // see tensors and tiles in the same order.
    compact_id.begin_tensor(i, m);
    near_id.begin_tensor(i, m);
    compact_loss.begin_tensor(i, m);
    near_loss.begin_tensor(i, m);
    pair.begin_tensor(i, m);
    masters_json << (i ? "," : "") << "{\"name\":\"" << m.name() << "\",\"shape\":[";
    for (std::size_t r = 0; r < m.shape().size(); ++r) masters_json << (r ? "," : "") << m.shape()[r];
    masters_json << "],\"tile_count\":" << m.tile_count() << ",\"tiles\":[";
    for (std::uint64_t t = 0; t < m.tile_count(); ++t) {
      // Keeps 1 <= c <= nl <= admitted <= pmax, so the compact count never exceeds the
      // near-lossless one. With admitted 3 and c 2, nl is 2 + rng() % 2, that is 2 or 3.
      const auto admitted = static_cast<std::uint8_t>(1 + rng() % m.pmax());
      const auto c = static_cast<std::uint8_t>(1 + rng() % admitted);
      const auto nl = static_cast<std::uint8_t>(c + rng() % (admitted - c + 1));
      std::vector<DravV2PrefixLoss> losses;
      for (std::size_t p = 0; p < m.pmax(); ++p) {
        // About one value in seven is negative zero, which compares equal to zero but has other
        // bits, so a hash over the bits tells them apart. The others are integers below a million
        // divided by a power of two from 2^0 to 2^29.
        const double x = rng() % 7 == 0 ? -0.0 : std::ldexp(static_cast<double>(rng() % 1000000), -static_cast<int>(rng() % 30));
        losses.push_back({x, static_cast<double>(rng() % 1000) / 7.0});
      }
      compact_id.push_count(c);
      near_id.push_count(nl);
      // Entry p of the losses belongs to a count of p + 1, so a count c selects losses[c - 1]. As
      // c is at least 1 and at most pmax, the index stays in range.
      compact_loss.push_loss(losses[c - 1]);
      near_loss.push_loss(losses[nl - 1]);
      pair.push_pair(c, nl);
      masters_json << (t ? "," : "") << "{\"c\":" << int{c} << ",\"n\":" << int{nl} << ",\"losses\":[";
      for (std::size_t p = 0; p < losses.size(); ++p) {
        // The doubles travel as 16 hex digits of their bits, since decimal text could lose
        // precision or the sign of zero; 1.0 becomes 3ff0000000000000.
        masters_json << (p ? "," : "") << "[\"" << fmt::format("{:016x}", std::bit_cast<std::uint64_t>(losses[p].curvature_loss))
                     << "\",\"" << fmt::format("{:016x}", std::bit_cast<std::uint64_t>(losses[p].plain_loss)) << "\"]";
      }
      masters_json << "]}";
    }
    masters_json << "]}";
  }
  std::ostringstream out;
  out << "{\"completion_id\":\"" << hex(parent.completion_id.bytes()) << "\",\"campaign_id\":\""
      << hex(parent.campaign_id.bytes()) << "\",\"master_set_id\":\"" << hex(parent.master_set_id) << "\",\"spec_id\":\""
      << hex(spec.spec_id().bytes()) << "\",\"tensor_count\":" << n << ",\"tile_count\":" << tiles
      << ",\"masters\":[" << masters_json.str() << "],\"compact_map_id\":\"" << hex(compact_id.finish())
      << "\",\"near_map_id\":\"" << hex(near_id.finish()) << "\",\"compact_loss\":\"" << hex(compact_loss.finish())
      << "\",\"near_loss\":\"" << hex(near_loss.finish()) << "\",\"pair_id\":\"" << hex(pair.finish()) << "\"}";
  return out.str();
}

// The two delta numbers must be on the line even when PRESENT is 0; they are read and then
// dropped. The metadata and the delta apply to both profiles.
std::string spec_line(std::istream& in) {
  std::string codec, a, r;
  PhysicalBytes c, m, nl, d;
  int present = 0;
  in >> codec >> a >> r >> c.serialized >> c.resident >> m.serialized >> m.resident >> nl.serialized >> nl.resident >>
      present >> d.serialized >> d.resident;
  const auto delta = present ? std::optional<PhysicalBytes>(d) : std::nullopt;
  const auto spec = Qwen36SelectedAllocationSpec::create(codec_of(codec), parse_digest(a), parse_digest(r),
                                                         {c, m, delta}, {nl, m, delta});
  if (!spec) return "err " + spec.error().message();
  return hex(spec->canonical_bytes()) + " " + hex(spec->spec_id().bytes());
}

std::string receipt_line(std::istream& in) {
  std::uint64_t seed = 0;
  in >> seed;
  std::mt19937_64 rng(seed);
  const Qwen36CompleteWorkspaceReceipt parent = random_parent(rng);
  const Qwen36SelectedAllocationSpec spec = random_spec(rng);
  const std::uint64_t tensors = 1 + rng() % 1000, tiles = 1 + rng() % 100000;
  // Each call declares the record specification for one profile from the shared parent and spec,
  // then fills the rest with fresh random values. The braced initialisers run left to right, so
  // the draws happen in the written order. The selected planes lie between 0 and 3 * tiles - 1.
  auto profile = [&](DravV2Profile p) {
    auto declared = allocation_map_record_spec_from_fields(parent.completion_id.bytes(), parent.base_workspace_id.bytes(),
                                                           parent.campaign_id.bytes(), parent.master_set_id,
                                                           parent.source_model_id, spec, p, tensors, tiles);
    if (!declared) throw std::runtime_error(declared.error().message());
    return Qwen36SelectedProfileReceipt{
        TensorRecordReceipt{declared->info(), ContentId(random_digest(rng)), declared->record_length(),
                            random_digest(rng)},
        random_digest(rng), rng() % (3 * tiles), random_digest(rng)};
  };
  auto compact = profile(DravV2Profile::CompactV1);
  auto near_lossless = profile(DravV2Profile::NearLosslessV1);
  // Both profiles are moved into the receipt, so everything printed below is read from the receipt
  // and not from the local variables.
  const auto created = Qwen36SelectedAllocationReceipt::create(parent, spec, std::move(compact),
                                                               std::move(near_lossless), tensors, tiles,
                                                               random_digest(rng));
  if (!created) return "err " + created.error().message();
  const Qwen36SelectedAllocationReceipt& receipt = *created;
  const auto bytes = receipt.canonical_bytes();
  if (!bytes) return "err " + bytes.error().message();
  // Only the success of decoding is checked: bytes the decoder refuses give an error line instead
  // of the receipt.
  const auto decoded = decode_selection_receipt(*bytes);
  if (!decoded) return "err " + decoded.error().message();
  std::ostringstream out;
  // After the four hex blobs come the selected planes of both profiles, the tensor and tile
  // counts, the pair id, then map id and loss digest for compact and for near-lossless, and last
  // the five parent ids. The reader splits on spaces, so the order must stay fixed.
  out << hex(*bytes) << " " << hex(spec.canonical_bytes()) << " "
      << hex(*receipt.compact.record.canonical_bytes()) << " " << hex(*receipt.near_lossless.record.canonical_bytes())
      << " " << receipt.compact.selected_planes << " " << receipt.near_lossless.selected_planes << " "
      << receipt.tensor_count << " " << receipt.tile_count << " " << hex(receipt.pair_id) << " "
      << hex(receipt.compact.map_id) << " " << hex(receipt.compact.loss_digest) << " " << hex(receipt.near_lossless.map_id)
      << " " << hex(receipt.near_lossless.loss_digest) << " " << hex(parent.completion_id.bytes()) << " "
      << hex(parent.base_workspace_id.bytes()) << " " << hex(parent.campaign_id.bytes()) << " " << hex(parent.master_set_id) << " "
      << hex(parent.source_model_id);
  return out.str();
}

}  // namespace

int main() {
  // Each handler takes an input stream and returns its answer as one string; a new command needs a
  // function of that form and a row here.
  constexpr quarvel::testing::LineCommand kCommands[] = {
      {"feasible", feasible},  {"pack", pack},           {"identities", identities},
      {"spec", spec_line},     {"receipt", receipt_line},
  };
  return quarvel::testing::line_driver_main(kCommands);
}
