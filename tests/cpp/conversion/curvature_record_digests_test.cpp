// Records built from fixed inputs held to the digests they had before the accumulators were
// blocked, vectorised, shared between the members of one stream and spread over the pool: the
// same samples must give the same bytes whatever kernel path and however many workers. The
// inputs come from a counter hash, not a library distribution, so they are the same on every
// platform; they hold signed zeros, weights other than 1 (0, -0.0 among them), masks, ragged
// batch cuts and a builder whose ordinals start at 5.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../conversion/evidence_fixture.hpp"
#include "evidence/kronecker/shared_forward_group_core.hpp"
#include "platform/hex.hpp"
#include "platform/parallel.hpp"
#include "quantize/curvature_kernels.hpp"

namespace quarvel {
namespace {

// A pure function of its argument with wrapping unsigned arithmetic. Value i does not depend on
// how many values were drawn before it, so the inputs can be built in any order.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Values in [-2, 2) on a grid of 2^-21, every 37th -0.0 and every 53rd +0.0.
std::vector<float> activations(std::size_t n, std::uint64_t seed) {
  // Seeds start 1000003 apart and the longest vector here has 300 * 384 = 115200 values, so two
  // seeds never share a counter.
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The top 22 bits, moved down by 2^21, give an integer in [-2^21, 2^21). Multiplied by 2^-20
    // below, it lands in [-2, 2). It fits a float's 24-bit significand, so neither the conversion
    // nor the scaling rounds.
    const auto h = static_cast<std::int64_t>(mix(seed * 1000003 + i) >> 42) - (std::int64_t{1} << 21);
    // The first zeros are -0.0 at index 5 and +0.0 at index 7. The index runs over the flattened
    // samples, so the zeros fall in different columns from one sample to the next.
    v[i] = i % 37 == 5 ? -0.0f : i % 53 == 7 ? 0.0f : static_cast<float>(h) * 0x1p-20f;
  }
  return v;
}

// Weights in [0, 2), sample 3 weighs 0 and sample 4 -0.0.
std::vector<double> weights(std::size_t n, std::uint64_t seed) {
  std::vector<double> w(n);
  // The top 53 bits fill a double's significand exactly; scaled by 2^-52 they give a value in [0,
  // 2) without rounding.
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<double>(mix(seed + 77 * i) >> 11) * 0x1p-52;
  // The two zeros compare equal but differ in their sign bit. The guard keeps the fixed positions
  // inside a short vector.
  if (n > 4) {
    w[3] = 0.0;
    w[4] = -0.0;
  }
  return w;
}

// Every seventh sample left out.
std::vector<std::uint8_t> mask(std::size_t n) {
  std::vector<std::uint8_t> m(n, 1);
  // Leaves out samples 2, 9, 16 and so on. Samples 3 and 4, the ones with zero weights, stay in,
  // so a run with both weights and mask still hands those weights to the accumulator.
  for (std::size_t i = 2; i < n; i += 7) m[i] = 0;
  return m;
}

// The record's checksum stands for its bytes: the tables below compare this text, not the whole
// record.
std::string hex_of(const DravV2KroneckerEvidence& r) { return hex_lower(r.checksum().data(), r.checksum().size()); }

// The tensor name is made from the ordinal, so members of a group with different ordinals also
// have different names.
DravV2KroneckerEvidenceSpec spec(DravV2Curvature curvature, std::uint64_t ordinal, std::uint64_t rows,
                                 std::uint64_t columns) {
  return *DravV2KroneckerEvidenceSpec::new_bounded(curvature, testing::evidence_source(), ordinal,
                                                   fmt::format("layers.{}.weight", ordinal), rows, columns, 1e-4,
                                                   std::uint64_t{1} << 26);
}

// The result only points into the vector, which must outlive it, and the range is not checked:
// batch cuts must add up to no more than the samples generated.
template <class T>
std::span<const T> slice(const std::vector<T>& v, std::size_t at, std::size_t n) {
  return std::span<const T>(v).subspan(at, n);
}

// Picks which optional inputs are passed. A flag left false hands over an empty optional, not a
// vector of ones.
struct Inputs {
  bool weighted = false;
  bool masked = false;
};

// One builder fed `cuts` of one sample stream.
std::string builder_digest(DravV2Curvature curvature, std::uint64_t rows, std::uint64_t columns, std::uint64_t start,
                           std::vector<std::size_t> cuts, Inputs in) {
  auto builder = *DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(
      spec(curvature, 3, rows, columns), start, false);
  std::size_t total = 0;
  for (const std::size_t c : cuts) total += c;
  // The whole stream is generated first and then cut, so the cuts decide only where batches end.
  // The seed depends on columns and start, so the two 8 by 256 cases read the same 300 samples and
  // differ in cuts, weights and mask.
  const auto x = activations(total * columns, columns + start);
  const auto g = activations(total * rows, rows + 99);
  const auto w = weights(total, 5);
  const auto m = mask(total);
  std::size_t at = 0;
  for (const std::size_t n : cuts) {
    std::optional<std::span<const float>> factors;
    // An input Hessian is built from the inputs alone, so its factors stay empty; the other kinds
    // get one factor per sample and row.
    if (curvature != DravV2Curvature::InputHessian) factors = slice(g, at * rows, n * rows);
    TokenWeights tw;
    TokenMask tm;
    if (in.weighted) tw = slice(w, at, n);
    if (in.masked) tm = slice(m, at, n);
    EXPECT_TRUE(builder.accumulate_batch(slice(x, at * columns, n * columns), factors, n, tw, tm));
    at += n;
  }
  auto record = builder.finish();
  EXPECT_TRUE(record);
  // A failed finish is reported above and the remaining records are still computed, since EXPECT
  // does not end the test.
  return record ? hex_of(*record) : std::string();
}

std::string indexed_digest(bool identity) {
  const std::uint64_t rows = 16, columns = 128, n = 150;
  // The last argument is true here and false in the other builders of this test: the indexed calls
  // below name one output row per sample instead of passing a factor for every row.
  auto builder = *DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(
      spec(identity ? DravV2Curvature::InputHessian : DravV2Curvature::ForwardKlKronecker, 7, rows, columns), 0,
      true);
  std::vector<std::uint64_t> rows_of(n);
  // The remainder keeps the index in [0, 16), a valid row.
  for (std::size_t i = 0; i < n; ++i) rows_of[i] = mix(i) % rows;
  const auto x = activations(n * columns, 41);
  const auto f = activations(n, 42);
  const auto w = weights(n, 9);
  const auto m = mask(n);
  // Start and length of two batches: samples 0 to 60, then 61 to 149, which together cover all
  // 150.
  for (const auto& [at, len] : {std::pair<std::size_t, std::size_t>{0, 61}, {61, 89}}) {
    // The identity form takes only row indices, weights and mask. The other form also takes the
    // activations and a single factor per sample.
    if (identity) {
      EXPECT_TRUE(builder.accumulate_indexed_identity_batch(slice(rows_of, at, len), len, slice(w, at, len),
                                                            slice(m, at, len)));
    } else {
      EXPECT_TRUE(builder.accumulate_indexed_output_batch(slice(x, at * columns, len * columns),
                                                          slice(rows_of, at, len), slice(f, at, len), len,
                                                          slice(w, at, len), slice(m, at, len)));
    }
  }
  auto record = builder.finish();
  EXPECT_TRUE(record);
  return record ? hex_of(*record) : std::string();
}

// Members (ordinal, rows, columns, stream): streams 0 and 1 of 128 and 256 columns, stream 0
// read by three members.
constexpr std::uint64_t kMembers[][4] = {{10, 8, 128, 0}, {11, 4, 256, 1}, {12, 6, 128, 0}, {13, 5, 128, 0}};

std::vector<std::string> group_digests(DravV2Curvature curvature, Inputs in) {
  std::vector<SharedForwardMember> members;
  for (const auto& m : kMembers) {
    auto builder =
        *DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(spec(curvature, m[0], m[1], m[2]), 0, false);
    // The core takes over the builder; the last value says which entry of the streams passed to
    // append this member reads.
    members.push_back(SharedForwardMember{std::move(builder), m[3]});
  }
  auto core = *SharedForwardGroupCore::create(std::move(members));
  const std::size_t total = 300;
  const auto s0 = activations(total * 128, 1), s1 = activations(total * 256, 2);
  std::vector<std::vector<float>> factors;
  // Factors belong to a member, not to its stream: ordinals 10 to 13 give seeds 30 to 33, and each
  // vector has that member's own row count.
  for (const auto& m : kMembers) factors.push_back(activations(total * m[1], 20 + m[0]));
  const auto w = weights(total, 3);
  const auto mk = mask(total);
  std::size_t at = 0;
  // Ragged batches that add up to the 300 samples, one of them a single sample.
  for (const std::size_t n : {45, 1, 190, 64}) {
    const std::vector<std::span<const float>> streams{slice(s0, at * 128, n * 128), slice(s1, at * 256, n * 256)};
    std::vector<std::span<const float>> f;
    // Each member is cut by its own row count. For member 10 with 8 rows, the second batch, one
    // sample at position 45, is the 8 floats from 360 on.
    for (std::size_t k = 0; k < factors.size(); ++k)
      f.push_back(slice(factors[k], at * kMembers[k][1], n * kMembers[k][1]));
    std::optional<std::span<const std::span<const float>>> fs;
    // Views the local vector f, so it is valid only until the end of this pass; append is called
    // within it.
    if (curvature != DravV2Curvature::InputHessian) fs = std::span<const std::span<const float>>(f);
    TokenWeights tw;
    TokenMask tm;
    if (in.weighted) tw = slice(w, at, n);
    if (in.masked) tm = slice(mk, at, n);
    EXPECT_TRUE(core.append(streams, fs, n, tw, tm));
    at += n;
  }
  std::vector<std::string> out;
  // Digests come out in the order the members were added, which is the order the expected lists
  // use.
  for (std::size_t m = 0; m < core.member_count(); ++m) {
    auto record = core.member(m).builder.finish();
    EXPECT_TRUE(record);
    out.push_back(record ? hex_of(*record) : std::string());
  }
  return out;
}

struct Expected {
  const char* name;
  std::vector<std::string> digests;
};

// The order of these calls is the order of kExpected; entries are matched by position, so a new
// case must be added at the same place in both. All the builder and group cases hold 300 samples,
// the indexed ones 150.
std::vector<std::vector<std::string>> all_digests() {
  using C = DravV2Curvature;
  std::vector<std::vector<std::string>> out;
  out.push_back({builder_digest(C::InputHessian, 8, 256, 0, {37, 200, 63}, {})});
  out.push_back({builder_digest(C::InputHessian, 8, 256, 0, {1, 100, 99, 100}, {true, true})});
  out.push_back({builder_digest(C::GuidedFisher, 12, 128, 5, {30, 3, 267}, {true, true})});
  out.push_back({builder_digest(C::InputHessian, 3, 384, 0, {300}, {false, true})});
  out.push_back({indexed_digest(false)});
  out.push_back({indexed_digest(true)});
  out.push_back(group_digests(C::InputHessian, {true, true}));
  out.push_back(group_digests(C::InputHessian, {}));
  out.push_back(group_digests(C::GuidedFisher, {false, true}));
  return out;
}

// One entry per record set, with four digests for a group. They hold only for the exact inputs
// above: a change to a generator, a seed, a shape or an ordinal changes what is recorded.
const std::vector<Expected> kExpected = {
    {"input-Hessian, no weights",
     {"6cc1eb01eab7a66e33ed4c2d3985a5bbb458eab5c02729615419ce11dc838e52"}},
    {"input-Hessian, weights and mask",
     {"b8a9e17feea77fbf15065000e9a9f072a49e9200157188985f6b059ec4606ad5"}},
    {"guided Fisher from ordinal 5",
     {"e694c1d39d6cb54a7d122aa23b1fb0ce9ec87eaac8c277c6231e483967e560dc"}},
    {"input-Hessian, mask only, 3 groups",
     {"912563d0f548cf592ea7994886cd3a8a046d43b5e113ac97a73ace778e38101c"}},
    {"indexed output",
     {"0f2c870f16c9ec076c9d2cb79efb55caf34faa0e1f2f249e69ed56dcf90263ba"}},
    {"indexed identity",
     {"5fb23796cd4db1fc4593095785d7d96d84ed585c71b4c5450a521b46bb99a6c4"}},
    {"group input-Hessian, weights and mask",
     {"e23d4d117381788de038624d94438b6562d2c0d24c6daf73e0e7506e55fc783d",
      "c93f0c0e4386fe897b5a1d251e1411150ae798d7eb315a8972bb726965ad0482",
      "2711bf3cd7f48803738deb6dd93548e0909d41ea3e72465a71a7f46be291a486",
      "ea758d3d03b288aa5bf89ef84a23e752f5d2065232d29f042eb57fbbc9e8ad67"}},
    {"group input-Hessian, no weights",
     {"9fe04c7c14d8f939342b49f79f94f0a33b9bdf722eabc61be45ac64717a92fa2",
      "808dacad1436006970a903eacb8c84d2ea4eb1695e8e95b02ea3bbfbf6363ed8",
      "5bd5aa89a82fd4a0d0c02ba097eeb69de525c5a62332e7a4bcbf002a1246c441",
      "f68919770ab433a1b19e888b0641c8b53c19c429a93b7ec2e4cd8b64fbe37109"}},
    {"group guided Fisher, mask",
     {"647c7f076a6bf72a8031f7cdda07d9fba36a89b511b12f4b5c478e474131e089",
      "ce681e9c2ab724d5d762c37ffc60727dc8a3d6c8e3f7f9c44f772c159e5b6715",
      "c464731a6102a71803f5f42749197d616dcd719916f6112dc97ae68409db0256",
      "4720794603617193e58e1912992f2be179a202088a2c48b2d8c58919ce3fca1f"}},
};

TEST(CurvatureRecordDigests, SameBytesAsBefore) {
  // Covers the kernel sets this machine offers, so the paths compared can differ between hosts
  // while the expected digests stay the same.
  for (const curvature_kernels::Kernels* kernels : curvature_kernels::available_kernels()) {
    // Both scoped objects need a name: as unnamed temporaries they would be destroyed at the end
    // of their own statement, before any digest is computed.
    const ScopedKernelChoice<curvature_kernels::Family> path(*kernels);
    for (const std::size_t workers : {1, 2, 8}) {
      const ScopedParallelWorkers pool(workers);
      const auto got = all_digests();
      // Stops before the loop below could index past the shorter of the two lists.
      ASSERT_EQ(got.size(), kExpected.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], kExpected[i].digests) << kExpected[i].name << ", " << kernels->name << ", " << workers;
    }
  }
}

}  // namespace
}  // namespace quarvel
