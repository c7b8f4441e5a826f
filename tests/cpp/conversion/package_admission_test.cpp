// Publishing a selected package pair as records of the selection store, binding it in the
// admission receipt, validating the pair against the sealed masters, and the full and cheap
// checks of an admitted campaign, each fault against the text it must produce.
#include "campaign/package_admission/admission_verification.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/selected_allocation/nested_allocation_binding.hpp"
#include "campaign/package_admission/package_pair.hpp"
#include "campaign/package_admission/package_record.hpp"
#include "format/contexts.hpp"
#include "package_pair_fixture.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::error_text;
using Counts = std::vector<std::uint8_t>;
using E = Qwen36PackageAdmissionError;
constexpr DravV2Profile kCompact = DravV2Profile::CompactV1;
constexpr DravV2Profile kNear = DravV2Profile::NearLosslessV1;

// Comparisons in these tests are against the whole message, so this builds both the outer
// admission prefix and the inner workspace text. A change in either layer's wording, or an error
// wrapped once too often, shows up as a failed comparison.
std::string mismatch(std::string_view subject) {
  return "package admission failed: Qwen3.6 workspace mismatches " + std::string(subject);
}

// Feeds the two count vectors to the binding one tile at a time. It keeps references, so both
// vectors must outlive it, and the end is judged by the compact vector alone, so the near-lossless
// one must have at least as many entries.
class CountPairs final : public NestedPairSource {
 public:
  CountPairs(const Counts& compact, const Counts& near_lossless) : compact_(compact), near_(near_lossless) {}
  std::optional<NestedPair> next() override {
    // The source ends after the last compact count: with eight counts, calls one to eight return
    // pairs and the ninth returns nullopt.
    if (next_ == compact_.size()) return std::nullopt;
    const NestedPair pair{compact_[next_], near_[next_]};
    ++next_;
    return pair;
  }

 private:
  const Counts& compact_;
  const Counts& near_;
  std::size_t next_ = 0;
};

using testing::PackageEdit;

// A file that cannot be opened yields an empty vector, because the iterator pair is then empty
// from the start. Callers that care compare the size or the content afterwards.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are on the path before the caller's next file operation.
void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
}

// Two masters (2 and 6 tiles, three planes each) admitting {3, 1 | 1, 2, 1, 2, 1, 2}; the
// selection binds kCompact under the admitted counts.
class PackageAdmission : public ::testing::Test {
 protected:
  // The order matters. The sealed tiles supply near_, near_ must be filled before the pairs are
  // read, and the selection must be bound before its store is opened. A fatal assertion here makes
  // GoogleTest skip the test body, so the tests may dereference the optionals.
  void SetUp() override {
    testing::SyntheticRecipe recipe;
    recipe.pmax = 3;
    sealed_.emplace(dir_.file("work"), testing::two_master_tensors(), recipe, testing::two_master_chooser());
    // Near-lossless takes the full admitted prefix of each tile, which gives {3, 1, 1, 2, 1, 2, 1,
    // 2}, 13 planes in all. The compact counts add up to 10 and exceed none of these.
    for (const auto& t : sealed_->tiles) near_.push_back(t.admitted);
    CountPairs pairs(kCompactCounts, near_);
    auto bound = campaign().bind_selected_allocation(testing::sample_spec(), pairs);
    ASSERT_TRUE(bound) << bound.error().message();
    selection_.emplace(std::move(*bound));
    auto store = campaign().open_selection_store();
    ASSERT_TRUE(store) << store.error().message();
    store_.emplace(std::move(*store));
  }

  Qwen36AdditiveCampaignStore& campaign() { return sealed_->campaign(); }
  const TensorWorkStore& store() { return store_->store; }
  const Counts& counts(DravV2Profile p) const { return p == kCompact ? kCompactCounts : near_; }

  // Writes a staged package that by default agrees with the bound selection. Passing `chosen`
  // replaces the selected counts and `edit` alters the content, which is how the tests get
  // packages that are well formed and still disagree with the selection or the masters.
  StagedPackage write_package(DravV2Profile profile, DravV2Codec codec = DravV2Codec::B3,
                              const PackageEdit& edit = {}, std::optional<Counts> chosen = std::nullopt) {
    return testing::write_profile_package(*sealed_, store(), profile, codec, chosen ? *chosen : counts(profile), edit);
  }

  // Opens a strict reader on the staged file as it is now and publishes through it; a reader error
  // is returned in place of a receipt. Tests that alter the file between the two steps must open
  // the reader themselves and call publish_staged_profile directly.
  Result<Qwen36PackageProfileReceipt, E> publish(DravV2Profile profile, StagedPackage& staged) {
    QV_ASSIGN_OR_RETURN(const DravV2PackageReader reader, staged.strict_reader());
    return publish_staged_profile(store(), selection_->receipt(), profile, staged, reader);
  }

  // Both profiles published and bound in a receipt.
  Qwen36PackageAdmissionReceipt admit() {
    StagedPackage compact = write_package(kCompact);
    StagedPackage near_lossless = write_package(kNear);
    auto c = publish(kCompact, compact);
    EXPECT_TRUE(c) << c.error().message();
    auto n = publish(kNear, near_lossless);
    EXPECT_TRUE(n) << n.error().message();
    // The arguments are positional, compact first and near-lossless second, and both have the same
    // type, so swapping them would still compile.
    auto receipt = Qwen36PackageAdmissionReceipt::from_selection(selection_->receipt(), *c, *n);
    EXPECT_TRUE(receipt) << receipt.error().message();
    return std::move(*receipt);
  }

  // The admission persisted and pinned, as admission leaves it.
  Qwen36PackageAdmittedCampaignStore admitted(const Qwen36PackageAdmissionReceipt& receipt) {
    // Persists the receipt first, then pins the records, then opens another selection store to
    // move into the result, leaving the fixture's own store_ usable. The pins record the file
    // status at this moment, so a test must tamper with the files after this call for the cheap
    // check to notice.
    const auto bytes = receipt.canonical_bytes();
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(Qwen36TensorWorkError::persist_exact(store_->admission_path(), *bytes, "selected package admission"));
    auto pins = pin_package_records(store(), receipt);
    EXPECT_TRUE(pins) << pins.error().message();
    auto fresh = campaign().open_selection_store();
    EXPECT_TRUE(fresh);
    return Qwen36PackageAdmittedCampaignStore(receipt, std::move(*fresh), pins->first, pins->second, *selection_);
  }

  // The bound selection with other ceilings: what binding checks against them.
  Qwen36AllocatedCampaignStore with_ceilings(PhysicalBytes compact, PhysicalBytes near_lossless) {
    // Works on a copy of the bound receipt. The codec, the ids, the metadata costs and the byte
    // deltas are carried over, so the two ceilings, and the spec id that follows from them, are
    // what separates the new definition from the old.
    Qwen36SelectedAllocationReceipt receipt = selection_->receipt();
    const auto& spec = receipt.spec;
    auto changed = Qwen36SelectedAllocationSpec::create(
        spec.codec(), spec.allocator_id(), spec.recipe_id(),
        {compact, spec.compact().metadata_cost, spec.compact().byte_delta},
        {near_lossless, spec.near_lossless().metadata_cost, spec.near_lossless().byte_delta});
    EXPECT_TRUE(changed) << changed.error().message();
    // Only the spec is replaced. The other receipt fields, the selection id among them, stay as
    // they were bound, so a later mismatch comes from the definition.
    receipt.spec = std::move(*changed);
    return Qwen36AllocatedCampaignStore(std::move(receipt), campaign(), selection_->completion());
  }

  // One count per tile in master order: the first two belong to the first master, the other six to
  // the second. Several tests rely on the total of 10 planes.
  const Counts kCompactCounts = {2, 1, 1, 1, 1, 2, 1, 1};
  // Members are destroyed in reverse order of declaration, so the directory declared here outlives
  // the campaign, the selection and the store that keep their files in it.
  testing::TempDir dir_;
  std::optional<testing::SealedCampaign> sealed_;
  Counts near_;
  std::optional<Qwen36AllocatedCampaignStore> selection_;
  std::optional<Qwen36SelectionStore> store_;
};

TEST_F(PackageAdmission, PublishedRecordsHoldThePackagesAndTheReceiptBindsThem) {
  StagedPackage compact = write_package(kCompact);
  // The bytes are read before publication, so the later comparison with the record does not depend
  // on what publishing does to the staged file.
  const Bytes compact_bytes = read_bytes(compact.path());
  auto first = publish(kCompact, compact);
  ASSERT_TRUE(first) << first.error().message();
  // Publishing again yields the same receipt and no second record.
  auto again = publish(kCompact, compact);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*first, *again);
  std::size_t records = 0;
  for (const auto& e : fs::recursive_directory_iterator(store().objects())) records += e.is_regular_file();
  EXPECT_EQ(records, 3u);  // both maps and this package
  // Publishing binds the staged file to the package id it found; before that the file has no bound
  // identity.
  ASSERT_TRUE(compact.bound_identity());
  EXPECT_EQ(*compact.bound_identity(), first->package_id);

  const TensorRecordReceipt& record = first->record;
  EXPECT_EQ(record.info.name, "drav-v2-compact.package");
  // The package is stored as a one-dimensional tensor of bytes, so the single dimension and the
  // payload length both equal the file size.
  EXPECT_EQ(record.info.shape, std::vector<std::uint64_t>{compact_bytes.size()});
  EXPECT_EQ(record.info.payload_length, compact_bytes.size());
  EXPECT_EQ(record.info.schema_metadata.size(), 348u);
  // The first provenance slot names the source model and the second the package, which ties the
  // record to both without reading its payload.
  EXPECT_EQ(record.info.provenance_ids[0], selection_->receipt().source_model_id);
  EXPECT_EQ(record.info.provenance_ids[1], first->package_id.bytes());
  EXPECT_EQ(first->package_ledger.total_bytes, compact_bytes.size());
  // The runtime ledger comes from the package and the selected plane count from the selection, so
  // this compares two separately derived numbers, both 10 for these counts.
  EXPECT_EQ(first->runtime_ledger.planes, selection_->receipt().compact.selected_planes);

  // Independent references: the record file's last payload bytes are the package, whose
  // package id b3sum derives; the whole file hashes to the content id.
  const Bytes file = read_bytes(store().record_path(record.content_id));
  ASSERT_EQ(file.size(), record.record_length);
  // The payload ends 32 bytes before the end of the record, where the footer starts. For a
  // 1000-byte package in a 1500-byte record the span would start at 1500 - 32 - 1000 = 468 and end
  // at 1468.
  const std::span<const std::uint8_t> payload =
      std::span(file).subspan(file.size() - 32 - compact_bytes.size(), compact_bytes.size());
  EXPECT_TRUE(std::ranges::equal(payload, compact_bytes));
  // Where the b3sum tool is absent the two digest comparisons are skipped and the rest of the test
  // still runs.
  if (testing::have_b3sum()) {
    EXPECT_EQ(*testing::b3sum_derive_key(contexts::kPackageId, payload), hex_lower(first->package_id.bytes().data(), 32));
    EXPECT_EQ(*testing::b3sum_derive_key(contexts::kContentId, file), hex_lower(record.content_id.bytes().data(), 32));
  }
  // The length 56 is that of the text without its terminating zero. Changing the text means
  // changing the length with it, as a wrong length would hash a cut text or bytes past its end.
  EXPECT_EQ(record.info.kind_id,
            ContentId::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(
                                              "quarvel qwen3.6 exact selected DRAV V2 package record v1"),
                                          56))
                .bytes());

  const auto receipt = admit();
  EXPECT_TRUE(validate_admission_binding(receipt, selection_->receipt()));
  const auto bytes = receipt.canonical_bytes();
  ASSERT_TRUE(bytes);
  // The admission id is the content id of the canonical bytes, so it can be recomputed from the
  // encoding alone. Decoding the same bytes must then give back an equal receipt, id included.
  EXPECT_EQ(receipt.admission_id, ContentId::of_bytes(*bytes));
  const auto decoded = decode_admission(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, receipt);
}

// The descriptor's fields at their offsets, from the table rather than our encoder.
TEST_F(PackageAdmission, DescriptorFieldsSitAtTheirOffsets) {
  const auto receipt = admit();
  const Bytes& d = receipt.near_lossless.record.info.schema_metadata;
  ASSERT_EQ(d.size(), 348u);
  // The explicit length keeps the eighth byte, a zero, in the expected string; built from the bare
  // literal it would stop after seven characters and compare unequal.
  EXPECT_EQ(std::string(d.begin(), d.begin() + 8), std::string("QDQ36PR\0", 8));
  // Shift binds tighter than `|`, so this reads bytes 8 and 9 as a little-endian 16-bit value,
  // which must be 1.
  EXPECT_EQ(d[8] | d[9] << 8, 1);
  EXPECT_EQ(d[10], 2);
  EXPECT_EQ(d[11], 2);  // B3
  // Four 32-byte digests follow one another from offset 12: selection, completion, definition and
  // package. They end at 12 + 4 * 32 = 140, where the 64-bit ledger fields begin.
  EXPECT_TRUE(std::equal(d.begin() + 12, d.begin() + 44, selection_->receipt().selection_id.bytes().begin()));
  EXPECT_TRUE(std::equal(d.begin() + 44, d.begin() + 76, selection_->receipt().completion_id.begin()));
  EXPECT_TRUE(std::equal(d.begin() + 76, d.begin() + 108, selection_->receipt().spec.spec_id().bytes().begin()));
  EXPECT_TRUE(std::equal(d.begin() + 108, d.begin() + 140, receipt.near_lossless.package_id.bytes().begin()));
  // Reads eight bytes as a little-endian integer by starting at the highest byte and shifting it
  // up. Bytes 2C 01 followed by six zeros give 1 after the second-lowest byte, then 1 * 256 + 44 =
  // 300.
  const auto u64_at = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | d[at + i];
    return v;
  };
  const auto& ledger = receipt.near_lossless.package_ledger;
  EXPECT_EQ(u64_at(140), ledger.metadata_bytes);
  // Five 64-bit fields fill 140 to 179, so the one-byte tail count sits at 180. The seven bytes
  // after it are padding that must be zero, and they bring the next 64-bit field to 188.
  EXPECT_EQ(d[180], ledger.header_tail_bits);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(d[180 + i], 0);
  // Ten 64-bit fields start at 188 and the total is the eighth of them, at 188 + 56 = 244. The ten
  // runtime fields follow at 268 and end at 348, the length of the descriptor.
  EXPECT_EQ(u64_at(188 + 7 * 8), ledger.total_bytes);  // field 12
  const auto& runtime = receipt.near_lossless.runtime_ledger;
  EXPECT_EQ(u64_at(268 + 8 * 8), runtime.planes);
  EXPECT_EQ(u64_at(268 + 9 * 8), runtime.resident_bytes);

  // Python's struct reads the same table and packs it back byte for byte.
  const char* script =
      "import struct,sys\n"
      "d=bytes.fromhex(sys.stdin.read())\n"
      "f='<8sHBB32s32s32s32s5QB7x10Q10Q'\n"
      "v=struct.unpack(f,d)\n"
      "assert struct.calcsize(f)==348 and struct.pack(f,*v)==d\n"
      "print(v[1],v[2],v[3],v[8:13],v[13],v[14:24],v[24:34])\n";
  // The `<` in the format turns off alignment, so the offsets are just the sums of the field
  // sizes. The `7x` skips the padding when unpacking and writes zeros when packing, so the
  // comparison with the input also proves those bytes zero.
  const auto python = testing::run_command({testing::test_python(), "-c", script}, hex_lower(d.data(), d.size()));
  ASSERT_TRUE(python);
  // Formats the values as Python prints a tuple, for example "(4, 5, 6)". It needs two or more
  // values: an empty list would leave no separator to cut off, and Python prints a one-element
  // tuple with a trailing comma.
  const auto tuple = [](std::initializer_list<std::uint64_t> values) {
    std::string out = "(";
    for (const auto v : values) out += std::to_string(v) + ", ";
    out.resize(out.size() - 2);
    return out + ")";
  };
  const std::string expected =
      "1 2 2 " +
      tuple({ledger.metadata_bytes, ledger.layout_bytes, ledger.presence_map_bytes, ledger.allocation_map_bits,
             ledger.outside_map_presence_bits}) +
      " " + std::to_string(ledger.header_tail_bits) + " " +
      tuple({ledger.ragged_presence_bits, ledger.tiles, ledger.tile_capacity, ledger.payload_bytes,
             ledger.scale_bytes, ledger.alignment_bytes, ledger.unpadded_bytes, ledger.total_bytes,
             ledger.padding_trits, ledger.terminal_padding_bits}) +
      " " +
      tuple({runtime.payload_bytes, runtime.scale_bytes, runtime.allocation_map_bytes, runtime.rank_prefix_bytes,
             runtime.allocation_map_bits, runtime.terminal_map_bits, runtime.reserved, runtime.tiles, runtime.planes,
             runtime.resident_bytes}) +
      "\n";
  EXPECT_EQ(*python, expected);
}

// Each block stages its own package and spoils one thing, and the counts at the end show that no
// refused package reached the objects directory.
TEST_F(PackageAdmission, PublicationRefusesAStagedFileThatMovedOrIsBoundElsewhere) {
  {  // shorter before the copy
    StagedPackage staged = write_package(kCompact);
    auto reader = staged.strict_reader();
    ASSERT_TRUE(reader);
    // The reader is opened while the file is whole and the file is cut afterwards. The publish()
    // helper would open its reader on the shortened file, and the length check inside publication
    // would not be what is tested.
    fs::resize_file(staged.path(), staged.byte_count() - 1);
    EXPECT_EQ(error_text(publish_staged_profile(store(), selection_->receipt(), kCompact, staged, *reader)),
              mismatch("selected package staged length"));
  }
  {  // same length, other bytes
    StagedPackage staged = write_package(kCompact);
    auto reader = staged.strict_reader();
    ASSERT_TRUE(reader);
    Bytes bytes = read_bytes(staged.path());
    // One bit of one byte is changed in the copy, and that byte alone is written back. The length
    // stays the same, so the length check passes and only a look at the content can tell.
    bytes[bytes.size() - 9] ^= 1;
    {
      // Opening for both input and output keeps the existing content, where output alone would
      // truncate the file. The inner scope closes the stream, so the byte is written before
      // publication reads the file.
      std::fstream f(staged.path(), std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(bytes.size() - 9));
      f.put(static_cast<char>(bytes[bytes.size() - 9]));
    }
    EXPECT_EQ(error_text(publish_staged_profile(store(), selection_->receipt(), kCompact, staged, *reader)),
              mismatch("selected package changed before CAS publication"));
  }
  {  // bound to the other profile's package
    StagedPackage near_lossless = write_package(kNear);
    auto near_reader = near_lossless.strict_reader();
    ASSERT_TRUE(near_reader);
    StagedPackage staged = write_package(kCompact);
    // The staged file is tied to the near-lossless package id before publication. Publishing then
    // finds the compact id in the content and must refuse, not rebind.
    ASSERT_TRUE(staged.bind(near_reader->package_id()));
    EXPECT_EQ(error_text(publish(kCompact, staged)), mismatch("selected package identity"));
  }
  // Nothing but the two map records was published, and no temporary record stayed.
  std::size_t records = 0;
  for (const auto& e : fs::recursive_directory_iterator(store().objects())) records += e.is_regular_file();
  EXPECT_EQ(records, 2u);
  for (const auto& e : fs::directory_iterator(store().temporary())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("record.tmp")) << e.path();
  }
}

TEST_F(PackageAdmission, BindingHoldsAtTheCeilingAndFailsOneByteOver) {
  const auto receipt = admit();
  // The measured sizes of the published packages serve as ceilings, so one byte less on any of the
  // four numbers is enough to break the limit.
  const PhysicalBytes c{receipt.compact.package_ledger.total_bytes, receipt.compact.runtime_ledger.resident_bytes};
  const PhysicalBytes n{receipt.near_lossless.package_ledger.total_bytes,
                        receipt.near_lossless.runtime_ledger.resident_bytes};
  // The receipt of the same records bound to a selection of other ceilings (its spec id moves).
  const auto binding_under = [&](PhysicalBytes compact, PhysicalBytes near_lossless) {
    const Qwen36AllocatedCampaignStore selection = with_ceilings(compact, near_lossless);
    auto rebound =
        Qwen36PackageAdmissionReceipt::from_selection(selection.receipt(), receipt.compact, receipt.near_lossless);
    EXPECT_TRUE(rebound);
    return error_text(validate_admission_binding(*rebound, selection.receipt()));
  };
  // Ceiling, digest and ledger mismatches in the binding share one text, so the text does not tell
  // them apart. The passing case just below shows that rebinding itself works, which leaves the
  // single lowered byte as the cause of each failure.
  const std::string binding = mismatch("package admission selection binding");
  EXPECT_EQ(binding_under(c, n), "<ok>");
  // A ceiling is inclusive: a resident size of 1000 passes under 1000 and fails under 999.
  // Serialized and resident bytes are each tried for both profiles.
  EXPECT_EQ(binding_under({c.serialized, c.resident - 1}, n), binding);
  EXPECT_EQ(binding_under(c, {n.serialized - 1, n.resident}), binding);
  EXPECT_EQ(binding_under({c.serialized - 1, c.resident}, n), binding);
  EXPECT_EQ(binding_under(c, {n.serialized, n.resident - 1}), binding);
  // The definition's identity (`spec_id`) is one of the eight bound digests.
  EXPECT_EQ(error_text(validate_admission_binding(receipt, with_ceilings(c, n).receipt())), binding);
  Qwen36PackageAdmissionReceipt moved = receipt;
  moved.pair_id[0] ^= 1;
  EXPECT_EQ(error_text(validate_admission_binding(moved, selection_->receipt())), binding);
  // Starting again from the good receipt keeps the altered pair id out of this case, so the extra
  // plane is its only difference.
  moved = receipt;
  moved.near_lossless.runtime_ledger.planes += 1;
  EXPECT_EQ(error_text(validate_admission_binding(moved, selection_->receipt())), binding);

  // The pair itself: equal to both ceilings passes, one serialized byte less fails.
  const auto pair_under = [&](PhysicalBytes compact, PhysicalBytes near_lossless) {
    // Both packages are written anew for each call. The readers passed below are taken from
    // temporaries, which live until the whole return expression has been evaluated and so outlast
    // the validation.
    StagedPackage cp = write_package(kCompact);
    StagedPackage np = write_package(kNear);
    return error_text(
        validate_package_pair(with_ceilings(compact, near_lossless), store(), *cp.strict_reader(), *np.strict_reader()));
  };
  EXPECT_EQ(pair_under(c, n), "<ok>");
  // Validation of the pair has a text of its own for an exceeded ceiling, unlike the binding check
  // above.
  EXPECT_EQ(pair_under({c.serialized - 1, c.resident}, n), mismatch("selected package budget ledger"));
  EXPECT_EQ(pair_under(c, {n.serialized, n.resident - 1}), mismatch("selected package budget ledger"));
}

TEST_F(PackageAdmission, PairValidationNamesEachFault) {
  // The packages are taken by value, so each case has its own staged files, which go away when the
  // call returns. Both must open strictly: every case is a valid package by the format, and its
  // fault shows only against the selection or the masters.
  const auto check = [&](StagedPackage compact, StagedPackage near_lossless) {
    auto c = compact.strict_reader();
    auto n = near_lossless.strict_reader();
    EXPECT_TRUE(c && n);
    return error_text(validate_package_pair(*selection_, store(), *c, *n));
  };
  EXPECT_EQ(check(write_package(kCompact), write_package(kNear)), "<ok>");
  EXPECT_EQ(check(write_package(kCompact, DravV2Codec::D2), write_package(kNear)), mismatch("selected package codec"));
  EXPECT_EQ(check(write_package(kCompact), write_package(kNear, DravV2Codec::S34)), mismatch("selected package codec"));
  EXPECT_EQ(check(write_package(kCompact), write_package(kNear, DravV2Codec::B3, {.reversed = true})),
            mismatch("selected package tensor order"));
  EXPECT_EQ(check(write_package(kCompact, DravV2Codec::B3, {.transformed = true}), write_package(kNear)),
            mismatch("CompactV1 package tensor geometry"));
  EXPECT_EQ(check(write_package(kCompact), write_package(kNear, DravV2Codec::B3, {.transformed = true})),
            mismatch("NearLosslessV1 package tensor geometry"));
  // The package keeps the selected codec, order, geometry and counts, so the earlier checks pass
  // and the comparison of its planes with the sealed master has to find the difference.
  EXPECT_EQ(check(write_package(kCompact), write_package(kNear, DravV2Codec::B3, {.flipped = 5})),
            mismatch("selected package parent prefix semantics"));
  // The same plane total spread otherwise: the ledger agrees, the tiles do not.
  EXPECT_EQ(check(write_package(kCompact, DravV2Codec::B3, {}, Counts{1, 2, 1, 1, 1, 2, 1, 1}), write_package(kNear)),
            mismatch("selected package plane counts"));
  // One plane more than selected.
  EXPECT_EQ(check(write_package(kCompact, DravV2Codec::B3, {}, Counts{2, 1, 1, 1, 1, 2, 1, 2}), write_package(kNear)),
            mismatch("selected package present-plane ledger"));
}

TEST_F(PackageAdmission, ASelectionOfFewerTilesThanTheCatalogRunsOutOfMap) {
  Qwen36SelectedAllocationReceipt receipt = selection_->receipt();
  // Counts are packed two bits each, so eight need 16 bits and seven need 14, which still take two
  // bytes. The map's length therefore looks right, and the shortage appears when the eighth tile
  // of the masters asks for its count.
  receipt.tile_count -= 1;  // the map's two bytes still hold seven counts
  const Qwen36AllocatedCampaignStore short_selection(receipt, campaign(), selection_->completion());
  StagedPackage compact = write_package(kCompact);
  StagedPackage near_lossless = write_package(kNear);
  EXPECT_EQ(error_text(validate_package_pair(short_selection, store(), *compact.strict_reader(),
                                             *near_lossless.strict_reader())),
            mismatch("CompactV1 allocation map is short"));
}

TEST_F(PackageAdmission, FullAndCheapChecksPassOnAFreshAdmission) {
  const auto receipt = admit();
  EXPECT_TRUE(verify_admission_records(*selection_, store(), receipt));
  // This local hides the fixture member of the same name inside the test. The store() helper still
  // reads the member, so the calls below go on using the fixture's selection store.
  const auto store_ = admitted(receipt);
  EXPECT_TRUE(store_.verify_cheap_current()) << error_text(store_.verify_cheap_current());
  EXPECT_TRUE(store_.verify_current()) << error_text(store_.verify_current());
  EXPECT_TRUE(selection_->verify_cheap_current());
  // A staged copy holds exactly the package, under the profile's record name, bound to its id.
  {
    // The block ends the life of the staged copy, which removes its file. Without it the directory
    // walk below would find the copy and report it.
    auto copy = stage_record(store(), receipt.near_lossless, kNear);
    ASSERT_TRUE(copy) << copy.error().message();
    EXPECT_TRUE(fs::path(copy->path()).filename().string().starts_with("drav-v2-near-lossless.package."));
    EXPECT_EQ(copy->bound_identity(), receipt.near_lossless.package_id);
    EXPECT_EQ(PackageId::from_package_bytes(read_bytes(copy->path())), receipt.near_lossless.package_id);
  }
  // The checks leave no staged copy behind.
  for (const auto& e : fs::directory_iterator(store().temporary())) ADD_FAILURE() << e.path();
}

TEST_F(PackageAdmission, AnIdenticalCopyOfARecordFailsOnlyTheCheapCheck) {
  const auto receipt = admit();
  const auto admitted_store = admitted(receipt);
  const std::string path = store().record_path(receipt.compact.record.content_id);
  const Bytes bytes = read_bytes(path);
  // Removing and rewriting the file gives the same path and bytes but a different file status. The
  // cheap check compares the status and fails; the full check reads the content and passes, which
  // the last line of the test shows.
  fs::remove(path);
  write_bytes(path, bytes);
  const std::string changed = "package admission failed: invalid Qwen3.6 changed admitted package record";
  EXPECT_EQ(error_text(admitted_store.verify_cheap_current()), changed);
  EXPECT_EQ(error_text(admitted_store.compact_pin().validate()), changed);
  EXPECT_TRUE(admitted_store.verify_current()) << error_text(admitted_store.verify_current());
}

TEST_F(PackageAdmission, ATruncatedRecordFailsBothChecks) {
  const auto receipt = admit();
  const auto admitted_store = admitted(receipt);
  const std::string path = store().record_path(receipt.near_lossless.record.content_id);
  // One missing byte changes the size, which the cheap check sees from the status, and also breaks
  // the record itself, which the full check meets while reading it.
  fs::resize_file(path, fs::file_size(path) - 1);
  EXPECT_EQ(error_text(admitted_store.verify_cheap_current()),
            "package admission failed: invalid Qwen3.6 changed admitted package record");
  const std::string full = error_text(admitted_store.verify_current());
  EXPECT_TRUE(full.starts_with("package admission failed: Qwen3.6 tensor store failed: ")) << full;
  // Staging the record alone gives exactly the text of the full check, so the store's error is
  // passed up without another layer around it.
  EXPECT_EQ(error_text(stage_record(store(), receipt.near_lossless, kNear)), full);
}

TEST_F(PackageAdmission, AnotherValidReceiptOnDiskFailsBothChecks) {
  const auto receipt = admit();
  const auto admitted_store = admitted(receipt);
  // Another valid receipt: both blocks naming the CompactV1 record.
  auto rebuilt = Qwen36PackageAdmissionReceipt::from_selection(selection_->receipt(), receipt.compact, receipt.compact);
  ASSERT_TRUE(rebuilt);
  const auto bytes = rebuilt->canonical_bytes();
  ASSERT_TRUE(bytes);
  const std::string path = store_->admission_path();
  // The old receipt must go first, because persist_exact accepts an existing file only if it
  // already holds the very bytes to be written.
  fs::remove(path);
  ASSERT_TRUE(Qwen36TensorWorkError::persist_exact(path, *bytes, "selected package admission"));
  EXPECT_EQ(error_text(admitted_store.verify_cheap_current()), mismatch("package admission cheap receipt check"));
  EXPECT_EQ(error_text(admitted_store.verify_current()), mismatch("package admission receipt"));
}

TEST_F(PackageAdmission, ARecreatedSelectionDirectoryFailsTheCheapCheck) {
  const auto receipt = admit();
  const auto admitted_store = admitted(receipt);
  const fs::path root = store_->root;
  const fs::path moved = root.string() + ".moved";
  // The renamed original and the copy hold the same names and bytes, but the path now leads to new
  // directories. The expected text names the directory, so that is reported before any difference
  // in the records.
  fs::rename(root, moved);
  fs::copy(moved, root, fs::copy_options::recursive);
  EXPECT_EQ(error_text(admitted_store.verify_cheap_current()),
            "package admission failed: invalid Qwen3.6 replaced additive campaign directory");
}

TEST_F(PackageAdmission, FullCheckRefusesReceiptsTheRecordsDoNotMatch) {
  const auto receipt = admit();
  // A ledger field altered (the checksum would be recomputed by a forger): the record's
  // descriptor no longer matches.
  Qwen36PackageAdmissionReceipt altered = receipt;
  // Only the receipt in memory is changed. The record on disk still carries the original ledger in
  // its descriptor, so the two no longer agree.
  altered.compact.package_ledger.alignment_bytes += 1;
  EXPECT_EQ(error_text(verify_admission_records(*selection_, store(), altered)),
            mismatch("package admission record descriptor"));
  altered = receipt;
  altered.near_lossless.runtime_ledger.tiles += 1;
  EXPECT_EQ(error_text(verify_admission_records(*selection_, store(), altered)),
            mismatch("package admission record descriptor"));
}

TEST_F(PackageAdmission, AllocatedStoreCheapCheckSeesARewrittenSelectionReceipt) {
  EXPECT_TRUE(selection_->verify_cheap_current());
  Qwen36SelectedAllocationReceipt other = selection_->receipt();
  // The file on disk keeps the original receipt and the in-memory side is altered, which gives the
  // same disagreement as a rewritten file. The expected text has no admission prefix, since this
  // check returns the workspace error directly.
  other.tile_count += 1;
  const Qwen36AllocatedCampaignStore stale(other, campaign(), selection_->completion());
  EXPECT_EQ(error_text(stale.verify_cheap_current()), "Qwen3.6 workspace mismatches selected allocation receipt");
}

TEST_F(PackageAdmission, PinsCompareEveryStatusField) {
  const auto receipt = admit();
  auto pins = pin_package_records(store(), receipt);
  ASSERT_TRUE(pins) << pins.error().message();
  const std::string path = store().record_path(receipt.compact.record.content_id);
  EXPECT_EQ(pins->first.path(), path);
  EXPECT_TRUE(pins->first.validate());
  // What os.stat reports is what the pin holds, to the nanosecond.
  const auto python = testing::run_command(
      {testing::test_python(), "-c",
       "import os,sys; s=os.lstat(sys.argv[1]); print(s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns)",
       path});
  ASSERT_TRUE(python);
  const FileIdentity& st = pins->first.status();
  // Python prints the times as one count of nanoseconds, so seconds and nanoseconds are joined: 5
  // s and 7 ns become 5000000007. The spaces and the final newline are those of its print call.
  EXPECT_EQ(*python, std::to_string(st.device) + " " + std::to_string(st.inode) + " " + std::to_string(st.size) + " " +
                         std::to_string(st.mtime_sec * 1'000'000'000 + st.mtime_nsec) + " " +
                         std::to_string(st.ctime_sec * 1'000'000'000 + st.ctime_nsec) + "\n");
  // A status change alone (the mode) is a changed record.
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_EQ(error_text(pins->first.validate()),
            "package admission failed: invalid Qwen3.6 changed admitted package record");
  // A wrong length is refused when the pin is made, with a text that lacks the word "changed":
  // that word is kept for a record that differs from an existing pin. An absent file, tried next,
  // is an I/O error that names the operation.
  EXPECT_EQ(error_text(PinnedPackageRecord::pin(path, receipt.compact.record.record_length + 1)),
            "package admission failed: invalid Qwen3.6 admitted package record");
  EXPECT_EQ(error_text(PinnedPackageRecord::pin(path + ".absent", 1)),
            "package admission failed: Qwen3.6 tensor work pin admitted package record failed: entity not found");
}

}  // namespace
}  // namespace quarvel
