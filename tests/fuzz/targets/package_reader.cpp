// The strict package reader over a file holding the input, and every query of a package it
// accepts: the index is sorted and found again by name, every tensor's plane counts agree
// with what a visit delivers, every delivered plane re-encodes to its stored bytes, and the
// whole-file and ledger checks pass on the unchanged file.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_tile.hpp"
#include "format/package_builder.hpp"
#include "memory_file.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// Checks one visit of one tensor. It carries running totals from plane to plane, so each visit
// needs a fresh object, and finish must be called after the visit to compare those totals with the
// index entry.
class CheckingVisitor final : public DravV2PlaneVisitor {
 public:
  CheckingVisitor(DravV2Codec codec, const IndexedTensor& tensor, std::vector<std::uint8_t> counts)
      : codec_(codec), tensor_(tensor), counts_(std::move(counts)) {}

  void visit_plane(const DravV2PlaneView& p) override {
    // This bound comes first because the lookup in counts_ and the subtraction for the expected
    // length below both rely on the tile index being in range.
    require(p.tile_index < tensor_.tiles, "a visited tile lies inside the tensor");
    // Plane 0 stands for its tile: only it advances next_tile_ and adds to covered_. A tile with
    // three planes thus counts once as a tile and once towards the coefficients, but three times
    // in planes_.
    if (p.plane_index == 0) {
      require(p.tile_index == next_tile_, "tiles arrive in ascending order, each once");
      ++next_tile_;
      covered_ += p.tile_len;
    }
    require(p.tile_plane_count == counts_[p.tile_index], "a visit's plane count is the tensor's");
    require(p.plane_index < p.tile_plane_count, "plane index below the tile's count");
    // Every tile is full except possibly the last, which holds the remainder; a tensor smaller
    // than one tile has a single tile as long as its coefficient count.
    const std::uint64_t expected_len =
        std::min<std::uint64_t>(kDravV2TileCoefficients, tensor_.coefficients - p.tile_index * kDravV2TileCoefficients);
    require(p.tile_len == expected_len, "tile length follows from the coefficient count");
    require(p.trits.size() == p.tile_len, "one trit per coefficient");
    // Rounds up, so a short last group still has its own scale: 100 coefficients in groups of 64
    // give (100 + 63) / 64 = 2 scales.
    const std::uint64_t group = tensor_.scale_group_size;
    require(p.scales.size() == (p.tile_len + group - 1) / group, "one scale per group");
    auto packed = pack_drav_v2_plane(codec_, p.trits);
    require(packed.has_value(), "a delivered plane packs again");
    require(std::ranges::equal(*packed, p.codec_bytes), "a delivered plane re-encodes to its stored bytes");
    ++planes_;
  }

  // Catches what visit_plane can't see by itself: a visit that stops early breaks no rule for the
  // planes it did deliver, but leaves these totals short.
  void finish() const {
    require(next_tile_ == tensor_.tiles, "a visit delivers every tile");
    require(covered_ == tensor_.coefficients, "the tiles cover the coefficients");
    require(planes_ == tensor_.planes, "a visit delivers every plane");
  }

 private:
  DravV2Codec codec_;
  // A reference into the reader's index, so the reader must outlive the visitor.
  const IndexedTensor& tensor_;
  std::vector<std::uint8_t> counts_;
  std::uint64_t next_tile_ = 0;
  std::uint64_t covered_ = 0;
  std::uint64_t planes_ = 0;
};

// For lookups of absent names, where the call needs some visitor but only its returned failure
// matters.
struct IgnoringVisitor final : DravV2PlaneVisitor {
  void visit_plane(const DravV2PlaneView&) override {}
};

// Returns a pointer into the given span, or null when the name is absent, so the caller can
// compare it by address with the reader's own lookup.
const IndexedTensor* linear_find(std::span<const IndexedTensor> tensors, std::string_view name) {
  const auto it = std::ranges::find_if(tensors, [&](const IndexedTensor& t) { return t.name == name; });
  return it == tensors.end() ? nullptr : &*it;
}

void check_queries(DravV2PackageReader& reader) {
  const auto tensors = reader.tensors();
  // The strict comparison also rules out duplicate names. Starting at 1 lets an empty or one-entry
  // index pass.
  for (std::size_t i = 1; i < tensors.size(); ++i) require(tensors[i - 1].name < tensors[i].name, "index sorted");
  // Sorts a copy of the names, leaving the reader's file order alone. Equality with the strictly
  // sorted index then proves that no name is missing, extra or repeated.
  std::vector<std::string> encoded(reader.tensor_names_encoded_order().begin(),
                                   reader.tensor_names_encoded_order().end());
  std::ranges::sort(encoded);
  require(std::ranges::equal(encoded, tensors, {}, {}, &IndexedTensor::name), "file order names every tensor once");

  for (const IndexedTensor& t : tensors) {
    // Compares addresses, not contents: the lookup must return this very index entry.
    require(reader.find_tensor(t.name) == &t, "a stored name is found");
    // Near misses of a stored name: one character longer, one shorter, and one with a trailing
    // NUL, which a comparison that stops at NUL would confuse with the name itself. For an empty
    // name, size() - 1 wraps to the largest value and substr still returns the empty string.
    for (const std::string& probe : {t.name + "x", t.name.substr(0, t.name.size() - 1), t.name + '\0'}) {
      const IndexedTensor* found = linear_find(tensors, probe);
      require(reader.find_tensor(probe) == found, "lookup agrees with a linear search");
      // A probe can happen to be another stored name, such as "ax" beside "a", so the failures are
      // demanded only when the linear search finds nothing.
      if (found == nullptr) {
        IgnoringVisitor ignore;
        require(!reader.visit_packed_tensor(probe, ignore), "an absent name does not visit");
        require(!reader.tensor_plane_counts(probe), "an absent name has no plane counts");
        require(!reader.semantic_tensor(probe), "an absent name has no semantic identity");
      }
    }
    require(reader.semantic_tensor(t.name).has_value(), "an indexed tensor has a semantic identity");
    auto counts = reader.tensor_plane_counts(t.name);
    require(counts.has_value(), "an indexed tensor has plane counts");
    std::vector<std::uint8_t> per_tile;
    while (auto c = counts->next()) {
      require(*c >= 1 && *c <= kDravV2MaxTilePlanes, "1 to 3 planes a tile");
      per_tile.push_back(*c);
    }
    // Has to hold before the visit, since the visitor indexes these counts by any tile number
    // below t.tiles.
    require(per_tile.size() == t.tiles, "one plane count per tile");
    CheckingVisitor visitor(reader.codec(), t, std::move(per_tile));
    auto visited = reader.visit_packed_tensor(t.name, visitor);
    require(visited.has_value(), "an unchanged accepted package visits every tensor");
    visitor.finish();
  }
  require(reader.verify_unchanged().has_value(), "an unchanged file verifies");
  require(reader.indexed_runtime_ledger().has_value(), "an accepted package has a runtime ledger");
}

std::string run(std::span<const std::uint8_t> input) {
  auto reader = DravV2PackageReader::new_strict(memory_file(input));
  if (reader) check_queries(*reader);
  return error_text(reader);
}

// The fixed generator seed makes the packages the same on every run. All draws share one
// generator, so adding or reordering a tensor changes the data of those after it. The second
// package of each codec lists its names out of sorted order, which exercises the difference
// between file order and index order.
std::vector<Bytes> seeds() {
  std::mt19937_64 rng(63);
  using testing::random_tensor;
  std::vector<Bytes> out;
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    out.push_back(testing::write_package(codec, {random_tensor("w", {300}, 128, rng)}).bytes);
    out.push_back(testing::write_package(codec, {random_tensor("layers.0.q", {4, 128}, 128, rng, 3),
                                                 random_tensor("layers.0.k", {3, 100}, 64, rng),
                                                 random_tensor("a", {1}, 128, rng, 1)})
                      .bytes);
  }
  return out;
}

// The header's magic and total length, and the alignment of the end, are what a reader
// checks first.
void fix(Bytes& input) {
  // An input shorter than the header has no complete header to repair and stays as it is.
  if (input.size() < kDravV2HeaderBytes) return;
  std::ranges::copy(kDravV2Magic, input.begin());
  testing::repad(input, input.size());
}

}  // namespace

const Target& the_target() {
  static const Target target{.name = "package_reader", .run = run, .seeds = seeds, .fix = fix};
  return target;
}

}  // namespace quarvel::fuzz
