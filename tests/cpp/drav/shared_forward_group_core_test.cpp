// The native core of the shared-forward group: its geometry rules, a batch validated whole
// before any member takes it, and a failure inside a later member's own accumulation told
// apart from a rejection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "../drav/evidence_fixture.hpp"
#include "platform/alloc.hpp"
#include "platform/parallel.hpp"
#include "drav/kronecker/shared_forward_group_core.hpp"

namespace quarvel {
namespace {

using quarvel::SharedForwardGroupCore;
using quarvel::SharedForwardMember;

// Written positionally as ordinal, rows, columns, stream, so {2, 16, 256, 1} is tensor 2 with 16
// output rows, reading the 256-wide stream 1.
struct Geometry {
  std::uint64_t ordinal, rows, columns, stream;
};

// The EXPECT checks don't stop the function and the results are dereferenced right after, so a
// geometry passed here must be one the spec and the builder accept. Rules between members are left
// to SharedForwardGroupCore::create.
SharedForwardMember member(const Geometry& g, DravV2Curvature curvature = DravV2Curvature::GuidedFisher) {
  auto spec = DravV2KroneckerEvidenceSpec::new_bounded(curvature, testing::evidence_source(), g.ordinal,
                                                       fmt::format("m{}", g.ordinal), g.rows, g.columns, 0.0,
                                                       std::uint64_t{1} << 26);
  EXPECT_TRUE(spec);
  auto builder = DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(std::move(*spec), 0, false);
  EXPECT_TRUE(builder);
  return SharedForwardMember{std::move(*builder), g.stream};
}

// List order becomes member order, which the tests use as the index into the core and into the
// factor lists. These members keep the GuidedFisher default, so their batches need output factors.
std::vector<SharedForwardMember> members(std::initializer_list<Geometry> gs) {
  std::vector<SharedForwardMember> out;
  for (const Geometry& g : gs) out.push_back(member(g));
  return out;
}

// Seen as a matrix, each row is the same sinusoid with another phase, so apart from rounding the
// rank is at most two. That serves checks on acceptance and failure; the tests that compare or
// finish records take hashed() instead.
std::vector<float> values(std::uint64_t count, float seed) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(seed + 0.37f * static_cast<float>(i));
  return v;
}

TEST(SharedForwardGroupCore, GeometryRules) {
  struct Case {
    std::vector<Geometry> members;
    const char* error;  // null: accepted
  };
  // Index 2 is in range for a group of three but leaves stream 1 with no member, hence the
  // coverage error; in a group of two it is already out of range, hence the index error.
  const Case cases[] = {
      {{{0, 8, 128, 0}, {1, 8, 128, 0}, {2, 16, 256, 1}}, nullptr},
      {{{0, 8, 128, 0}, {1, 8, 128, 0}, {2, 8, 128, 2}}, "malformed Kronecker builder shared-forward stream coverage"},
      {{{0, 8, 128, 0}, {1, 8, 128, 2}}, "malformed Kronecker builder shared-forward stream index"},
      // The index rule is checked for every member before the columns of any.
      {{{0, 8, 128, 0}, {1, 8, 256, 0}, {2, 8, 128, 3}}, "malformed Kronecker builder shared-forward stream index"},
      {{{0, 8, 128, 0}, {1, 8, 256, 0}}, "malformed Kronecker builder shared-forward stream columns"},
      {{}, "malformed Kronecker builder shared-forward member count"},
  };
  for (const Case& c : cases) {
    std::vector<SharedForwardMember> ms;
    for (const Geometry& g : c.members) ms.push_back(member(g));
    auto core = SharedForwardGroupCore::create(std::move(ms));
    // The counts below belong to the one accepted row, so a second accepted row would need its own
    // expectations in Case.
    if (c.error == nullptr) {
      ASSERT_TRUE(core);
      EXPECT_EQ(core->member_count(), 3u);
      EXPECT_EQ(core->stream_count(), 2u);
      EXPECT_EQ(core->stream_columns(1), 256u);
    } else {
      ASSERT_FALSE(core);
      EXPECT_EQ(core.error().message(), c.error);
    }
  }
  // Both members have the same shape and stream, which leaves the curvature mix as the one rule
  // this group can break.
  std::vector<SharedForwardMember> mixed;
  mixed.push_back(member({0, 8, 128, 0}, DravV2Curvature::InputHessian));
  mixed.push_back(member({1, 8, 128, 0}));
  auto core = SharedForwardGroupCore::create(std::move(mixed));
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().message(), "malformed Kronecker builder shared-forward curvature mix");
}

// One core takes all the bad batches and then a good one, so anything a rejected batch left behind
// would show in a later node count.
TEST(SharedForwardGroupCore, ABatchIsValidatedWholeBeforeAnyMemberTakesIt) {
  auto core = *SharedForwardGroupCore::create(members({{0, 8, 128, 0}, {1, 8, 128, 0}, {2, 16, 256, 1}}));
  const std::uint64_t n = 3;
  const std::vector<float> s0 = values(n * 128, 1), s1 = values(n * 256, 2);
  std::vector<float> f0 = values(n * 8, 3), f1 = values(n * 8, 4), f2 = values(n * 16, 5);
  const std::vector<double> weights(n, 0.5), bad_weights{1.0, -1.0, 1.0};
  const std::vector<std::uint8_t> short_mask{1, 1};
  using Spans = std::vector<std::span<const float>>;
  const Spans streams{s0, s1};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> s1_nan = s1;
  // Row-major, 256 values to a sample: this is sample 1, feature 7, the position the expected
  // messages name.
  s1_nan[256 + 7] = nan;
  std::vector<float> f2_inf = f2;
  // With 16 output rows to a sample, index 47 is sample 2, row 15, the last value of the last
  // member's factors. A check that stopped at an earlier member would miss it.
  f2_inf[2 * 16 + 15] = std::numeric_limits<float>::infinity();
  // The spans borrow the vectors above, which must outlive the table. Absent factors are nullopt,
  // which is not the same as an empty list; empty braces for weights or mask mean none are given.
  struct Case {
    Spans streams;
    std::optional<Spans> factors;
    std::uint64_t n;
    TokenWeights weights;
    TokenMask mask;
    const char* error;
  };
  // Up to the mask case each row breaks one rule. Expected lengths are samples times width: 3 *
  // 256 = 768 for stream 1, and 3 * 16 = 48 for member 2, which gets the 24 values of f1 instead.
  const Case cases[] = {
      {Spans{s0}, Spans{f0, f1, f2}, n, {}, {}, "malformed Kronecker builder shared-forward stream count"},
      {streams, Spans{f0, f1, f2}, 0, {}, {},
       "Kronecker curvature failed: curvature batch must contain at least one sample"},
      {Spans{s0, std::span<const float>(s1).first(10)}, Spans{f0, f1, f2}, n, {}, {},
       "Kronecker builder activations length mismatch: expected 768, got 10"},
      {Spans{s0, s1_nan}, Spans{f0, f1, f2}, n, {}, {},
       "Kronecker curvature failed: activation at sample 1, feature 7 is not finite"},
      {streams, std::nullopt, n, {}, {}, "Fisher/KL builder requires output factors"},
      {streams, Spans{f0, f1}, n, {}, {}, "malformed Kronecker builder shared-forward output factor count"},
      {streams, Spans{f0, f1, f1}, n, {}, {}, "Kronecker builder output factors length mismatch: expected 48, got 24"},
      {streams, Spans{f0, f1, f2_inf}, n, {}, {},
       "Kronecker curvature failed: gradient at sample 2, output row 15 is not finite"},
      {streams, Spans{f0, f1, f2}, n, std::span<const double>(bad_weights), {},
       "Kronecker curvature failed: token weight at sample 1 is invalid"},
      {streams, Spans{f0, f1, f2}, n, std::span<const double>(weights).first(2), {},
       "Kronecker curvature failed: token-weight length mismatch: expected 3, got 2"},
      {streams, Spans{f0, f1, f2}, n, {}, std::span<const std::uint8_t>(short_mask),
       "Kronecker curvature failed: token-mask length mismatch: expected 3, got 2"},
      // A stream's values come before every later check, whichever of them fails too.
      {Spans{s0, s1_nan}, std::nullopt, n, {}, {},
       "Kronecker curvature failed: activation at sample 1, feature 7 is not finite"},
      {Spans{s0, s1_nan}, Spans{f0, f1, f2_inf}, n, std::span<const double>(bad_weights), {},
       "Kronecker curvature failed: activation at sample 1, feature 7 is not finite"},
      {Spans{s0, s1_nan}, Spans{f0, f1, f2}, n, {}, std::span<const std::uint8_t>(short_mask),
       "Kronecker curvature failed: activation at sample 1, feature 7 is not finite"},
  };
  for (const Case& c : cases) {
    // This is only a view of the list in c.factors, so it stays valid for the call because the
    // table owns that list.
    std::optional<std::span<const std::span<const float>>> factors;
    if (c.factors) factors = std::span<const std::span<const float>>(*c.factors);
    auto r = core.append(c.streams, factors, c.n, c.weights, c.mask);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message(), c.error);
    EXPECT_FALSE(r.error().partial);
    // The message alone would not prove the rejection came first; a member that had already taken
    // the batch would hold input nodes here.
    for (std::size_t m = 0; m < core.member_count(); ++m) {
      EXPECT_EQ(core.member(m).builder.residency().input_nodes, 0u) << c.error;
    }
  }
  const Spans factors{f0, f1, f2};
  auto ok = core.append(streams, std::span<const std::span<const float>>(factors), n, std::span<const double>(weights),
                        {});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[2].input_nodes, 4u);  // two groups, 3 = 11b samples
  // 16 rows fit one group, so three samples leave two nodes, one for each set bit of 3; the 256
  // columns make two groups and so twice as many.
  EXPECT_EQ((*ok)[2].output_nodes, 2u);

  // The opposite rule for InputHessian: factors must be absent. An empty list still counts as
  // given and is rejected, and the same core then takes the batch with nullopt.
  std::vector<SharedForwardMember> hessian;
  hessian.push_back(member({0, 8, 128, 0}, DravV2Curvature::InputHessian));
  auto h = *SharedForwardGroupCore::create(std::move(hessian));
  const Spans one{s0}, none{};
  auto rejected = h.append(one, std::span<const std::span<const float>>(none), n, {}, {});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().error.message(), "input-Hessian builder rejects output factors");
  EXPECT_TRUE(h.append(one, std::nullopt, n, {}, {}));
}

// An allocation that fails inside a member's own accumulation: member 0's batch is atomic,
// so failing there is a rejection; failing in a later member leaves the earlier ones
// advanced, and the core says so.
TEST(SharedForwardGroupCore, ALaterMemberFailingIsAPartialFailure) {
  // Two samples are 10b, a single node for the one group of 128 columns, so a member that took the
  // batch shows exactly one input node below.
  const std::uint64_t n = 2;
  const std::vector<float> s0 = values(n * 128, 1);
  const std::vector<float> f0 = values(n * 4, 2), f1 = values(n * 4, 3);
  const std::vector<std::span<const float>> streams{s0}, factors{f0, f1};
  bool saw_rejection = false, saw_partial = false;
  // Each pass lets the failure strike one allocation later, on a fresh core because a partial
  // failure leaves the old one uneven. The sweep ends once both outcomes have been seen, so it
  // depends on no particular allocation count.
  for (unsigned skip = 0; skip < 200 && !(saw_rejection && saw_partial); ++skip) {
    auto core = *SharedForwardGroupCore::create(members({{0, 4, 128, 0}, {1, 4, 128, 0}}));
    alloc_testing::fail_after(skip, AllocFailure::CapacityOverflow);
    auto r = core.append(streams, std::span<const std::span<const float>>(factors), n, {}, {});
    // Disarmed before anything else runs, so that a failure which has not struck yet cannot hit
    // the checks or the next core's construction.
    alloc_testing::reset();
    if (r) break;  // past every reservation of the batch
    const auto first = core.member(0).builder.residency().input_nodes;
    const auto second = core.member(1).builder.residency().input_nodes;
    // Member 1 is the last, so had it taken the batch the append would have succeeded; in either
    // kind of failure it must be empty.
    EXPECT_EQ(second, 0u);
    if (r.error().partial) {
      saw_partial = true;
      EXPECT_EQ(first, 1u) << skip;  // member 0 took the batch
    } else {
      saw_rejection = true;
      EXPECT_EQ(first, 0u) << skip;
    }
  }
  EXPECT_TRUE(saw_rejection);
  EXPECT_TRUE(saw_partial);
}

// A NaN in a stream fails the batch as the scan of the whole batch would, before any member
// takes it, whatever else fails in the same batch (here an allocation anywhere in it).
TEST(SharedForwardGroupCore, ANonFiniteStreamValueIsTheBatchsFailureWhateverElseFails) {
  const std::uint64_t n = 70;
  const std::vector<float> s0 = values(n * 128, 1);
  std::vector<float> s1 = values(n * 256, 2);
  // Two bad values in neighbouring samples: the one at sample 65 has the higher feature, 200
  // against 3, so the expected message holds only if the earliest sample wins. It also shows that
  // an infinity counts as not finite.
  s1[65 * 256 + 200] = std::numeric_limits<float>::infinity();
  s1[66 * 256 + 3] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> f0 = values(n * 4, 3), f1 = values(n * 4, 4), f2 = values(n * 4, 5);
  const std::vector<std::span<const float>> streams{s0, s1}, factors{f0, f1, f2};
  bool saw_allocation_pass = false;
  for (unsigned skip = 0; skip < 400; ++skip) {
    // Members 1 and 2 share the bad stream while member 0 reads the good one. Member 0 must stay
    // empty too, though nothing in its own input is wrong.
    auto core = *SharedForwardGroupCore::create(members({{0, 4, 128, 0}, {1, 4, 256, 1}, {2, 4, 256, 1}}));
    alloc_testing::fail_after(skip, AllocFailure::CapacityOverflow);
    auto r = core.append(streams, std::span<const std::span<const float>>(factors), n, {}, {});
    // Read before the reset, which clears it. Still pending means the append made no more than
    // skip allocations, so this pass failed on the value alone.
    const bool unfired = alloc_testing::pending();
    alloc_testing::reset();
    // The batch is bad with or without an allocation failure, so success can't end this sweep as
    // it does in the test above; the unfired check does.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message(),
              "Kronecker curvature failed: activation at sample 65, feature 200 is not finite")
        << skip;
    EXPECT_FALSE(r.error().partial) << skip;
    for (std::size_t m = 0; m < core.member_count(); ++m)
      EXPECT_EQ(core.member(m).builder.residency().input_nodes, 0u) << skip;
    if (unfired) {  // no allocation was left to fail
      saw_allocation_pass = true;
      break;
    }
  }
  // Proves that the limit of 400 was enough to put the failure at each allocation of the append;
  // without it a longer append would be covered only in part.
  EXPECT_TRUE(saw_allocation_pass);
}

// The members of a stream share its input accumulation: each member's record is the one it
// makes alone from the same batches, byte for byte, whatever the worker count.
// Values of full rank: a counter hash onto [-1, 1), every 29th a -0.0.
std::vector<float> hashed(std::uint64_t count, std::uint64_t seed) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The shift keeps the counter ranges of different seeds apart for any count below 2^40, so
    // streams and factors don't repeat one another.
    std::uint64_t x = (seed << 40) + i + 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    // The top 24 bits less 2^23 give -2^23 to 2^23 - 1, which a float holds exactly, and the scale
    // maps them onto [-1, 1): 0 becomes -1 and 2^23 becomes 0. Indices 3, 32, 61 and so on become
    // -0.0, whose sign bit a byte comparison can tell from 0.0.
    v[i] = i % 29 == 3 ? -0.0f : static_cast<float>(static_cast<std::int64_t>(x >> 40) - (1 << 23)) * 0x1p-23f;
  }
  return v;
}

// Feeds the same batches to a group and to separate builders of the same geometry, comparing
// residency after each batch and the record bytes at the end.
void expect_records_as_alone(DravV2Curvature curvature) {
  // Members of the two streams are interleaved and all row counts differ, so a mix-up of streams,
  // leaders or factor spans can't go unnoticed.
  const std::vector<Geometry> geometry{{0, 8, 256, 0}, {1, 4, 256, 0}, {2, 6, 128, 1}, {3, 5, 256, 0}, {4, 3, 128, 1}};
  const std::uint64_t total = 200;
  const std::vector<float> s0 = hashed(total * 256, 1), s1 = hashed(total * 128, 2);
  std::vector<std::vector<float>> factors;
  // Seeds start at 3 because the streams use 1 and 2.
  for (const Geometry& g : geometry) factors.push_back(hashed(total * g.rows, 3 + g.ordinal));
  std::vector<double> w(total);
  std::vector<std::uint8_t> m(total, 1);
  // Samples drop out by a zero weight, by the mask, or by both at once, as sample 13 does: 13 % 9
  // is 4 and 13 % 6 is 1.
  for (std::size_t i = 0; i < total; ++i) {
    w[i] = i % 9 == 4 ? -0.0 : 0.25 + 0.01 * static_cast<double>(i % 13);
    if (i % 6 == 1) m[i] = 0;
  }
  const bool fisher = curvature != DravV2Curvature::InputHessian;
  // The cuts must add up to total, 200 here, since each batch is sliced from where the last one
  // ended. Sizes from 1 to 100 make the batches start at uneven offsets: 0, 3, 64, 65 and 165.
  const std::size_t cuts[] = {3, 61, 1, 100, 35};
  for (const std::size_t workers : {1, 2, 8}) {
    const ScopedParallelWorkers pool(workers);
    std::vector<SharedForwardMember> ms;
    std::vector<DravV2KroneckerEvidenceBuilder> alone;
    for (const Geometry& g : geometry) {
      // member() is called twice so that the group and the lone builder share no state.
      ms.push_back(member(g, curvature));
      alone.push_back(std::move(member(g, curvature).builder));
    }
    auto core = *SharedForwardGroupCore::create(std::move(ms));
    // Members 1 and 3 follow member 0 on stream 0, member 4 follows member 2 on stream 1.
    const std::size_t leaders[] = {0, 0, 2, 0, 2};
    for (std::size_t k = 0; k < geometry.size(); ++k) EXPECT_EQ(core.input_leader(k), leaders[k]);
    std::size_t at = 0;
    for (const std::size_t n : cuts) {
      const std::vector<std::span<const float>> streams{std::span(s0).subspan(at * 256, n * 256),
                                                        std::span(s1).subspan(at * 128, n * 128)};
      std::vector<std::span<const float>> f;
      for (std::size_t k = 0; k < geometry.size(); ++k)
        f.push_back(std::span(factors[k]).subspan(at * geometry[k].rows, n * geometry[k].rows));
      std::optional<std::span<const std::span<const float>>> fs;
      // InputHessian builders reject any factors, even an empty list, so fs stays nullopt for
      // them; own below follows the same rule.
      if (fisher) fs = std::span<const std::span<const float>>(f);
      const TokenWeights tw = std::span(w).subspan(at, n);
      const TokenMask tm = std::span<const std::uint8_t>(m).subspan(at, n);
      ASSERT_TRUE(core.append(streams, fs, n, tw, tm));
      for (std::size_t k = 0; k < geometry.size(); ++k) {
        std::optional<std::span<const float>> own;
        if (fisher) own = f[k];
        ASSERT_TRUE(alone[k].accumulate_batch(streams[geometry[k].stream], own, n, tw, tm));
        // A member that follows a leader must still report the nodes it would hold alone, after
        // every batch and not just at the end.
        EXPECT_EQ(core.member(k).builder.residency(), alone[k].residency());
      }
      at += n;
    }
    const SharedForwardGroupCore::Finished finished = core.finish();
    ASSERT_FALSE(finished.error) << finished.error->message();
    ASSERT_EQ(finished.records.size(), geometry.size());
    for (std::size_t k = 0; k < geometry.size(); ++k) {
      auto record = alone[k].finish();
      ASSERT_TRUE(record);
      EXPECT_EQ(*finished.records[k].canonical_bytes(), *record->canonical_bytes()) << k << " " << workers;
      // The member's own builder is finished after the group was, so finish() must leave the
      // builders usable, and a follower's builder must give the full record by itself.
      EXPECT_EQ(*core.member(k).builder.finish()->canonical_bytes(), *record->canonical_bytes()) << k;
    }
  }
}

// The first run goes without output factors and the second with them, so input sharing is checked
// in both forms of append.
TEST(SharedForwardGroupCore, EveryMemberOfASharedStreamGetsTheRecordItMakesAlone) {
  expect_records_as_alone(DravV2Curvature::InputHessian);
  expect_records_as_alone(DravV2Curvature::GuidedFisher);
}

// The records come to the taker in member order, one at a time, whatever the workers, and
// none after the first it refuses; the failure of a record stops them the same way.
TEST(SharedForwardGroupCore, FinishedRecordsAreTakenInMemberOrderUpToARefusal) {
  const std::uint64_t n = 300;  // more samples than columns: full-rank groups
  const std::vector<float> s0 = hashed(n * 128, 1), s1 = hashed(n * 256, 2);
  const std::vector<std::span<const float>> streams{s0, s1};
  for (const std::size_t workers : {1, 2, 8}) {
    const ScopedParallelWorkers pool(workers);
    const Geometry geometry[] = {{0, 4, 128, 0}, {1, 4, 256, 1}, {2, 6, 128, 0}, {3, 2, 256, 1}};
    std::vector<SharedForwardMember> ms;
    for (const Geometry& g : geometry) ms.push_back(member(g, DravV2Curvature::InputHessian));
    auto core = *SharedForwardGroupCore::create(std::move(ms));
    ASSERT_TRUE(core.append(streams, std::nullopt, n, {}, {}));
    // Refuses the first member, then one in the middle; 4 is past the last index, so there nobody
    // refuses. The same core is finished each time, so finish_each must not use up the members.
    for (const std::size_t refuse : {0, 2, 4}) {
      std::vector<std::size_t> taken;
      std::atomic<int> inside{0};
      bool overlapped = false;
      const auto error = core.finish_each([&](std::size_t m, DravV2KroneckerEvidence&& record) noexcept {
        // fetch_add returns the count before this call, so anything but zero means another call is
        // still inside. The plain bool and the vector rely on the very rule under test, calls one
        // at a time.
        overlapped = overlapped || inside.fetch_add(1) != 0;
        taken.push_back(m);
        const bool same = record.tensor_ordinal() == core.member(m).builder.spec().tensor_ordinal();
        inside.fetch_sub(1);
        // A record handed over under the wrong index is refused too, which cuts the list short and
        // fails the comparison below.
        return same && m != refuse;
      });
      // A refusal by the taker is a normal end, not an error.
      EXPECT_FALSE(error) << workers << " " << (error ? error->message() : "");
      EXPECT_FALSE(overlapped);
      std::vector<std::size_t> want;
      // The refused record was still handed over, hence m <= refuse: refusing 2 gives 0, 1, 2, and
      // refusing 4 gives all four.
      for (std::size_t m = 0; m < core.member_count() && m <= refuse; ++m) want.push_back(m);
      EXPECT_EQ(taken, want) << workers << " " << refuse;
    }
    // Every sample left out: member 0's record fails, and nothing is taken.
    std::vector<SharedForwardMember> none;
    for (const Geometry& g : std::initializer_list<Geometry>{{0, 4, 128, 0}, {1, 4, 256, 1}})
      none.push_back(member(g, DravV2Curvature::InputHessian));
    auto empty = *SharedForwardGroupCore::create(std::move(none));
    // The append accepts a batch whose mask drops every sample; the failure comes only when a
    // record is made.
    const std::vector<std::uint8_t> mask(n, 0);
    ASSERT_TRUE(empty.append(streams, std::nullopt, n, {}, std::span<const std::uint8_t>(mask)));
    std::size_t calls = 0;
    // This taker would accept any record, so zero calls can only come from the failure of member
    // 0.
    const auto error = empty.finish_each([&](std::size_t, DravV2KroneckerEvidence&&) noexcept { return ++calls > 0; });
    ASSERT_TRUE(error);
    EXPECT_EQ(calls, 0u);
    // Both ways of finishing must report the same failure.
    EXPECT_EQ(error->message(), empty.finish().error->message());
  }
}

// Sharing is valid only while the members have taken the same batches. After a partial failure the
// one left behind must become its own leader, or it would take over input it never accumulated.
TEST(SharedForwardGroupCore, AMemberLeftBehindStopsSharingItsStream) {
  const std::uint64_t n = 2;
  const std::vector<float> s0 = values(n * 128, 1);
  const std::vector<float> f0 = values(n * 4, 2), f1 = values(n * 4, 3);
  const std::vector<std::span<const float>> streams{s0}, factors{f0, f1};
  bool saw_partial = false;
  // Goes on past rejections until the first partial failure. Should the append succeed before one
  // is seen, the loop ends and the last check fails the test.
  for (unsigned skip = 0; skip < 200 && !saw_partial; ++skip) {
    auto core = *SharedForwardGroupCore::create(members({{0, 4, 128, 0}, {1, 4, 128, 0}}));
    ASSERT_EQ(core.input_leader(1), 0u);
    alloc_testing::fail_after(skip, AllocFailure::CapacityOverflow);
    auto r = core.append(streams, std::span<const std::span<const float>>(factors), n, {}, {});
    alloc_testing::reset();
    if (r) break;
    if (!r.error().partial) {
      EXPECT_EQ(core.input_leader(1), 0u);  // nothing moved
      continue;
    }
    saw_partial = true;
    // Member 0 took the batch and member 1 did not: their inputs differ now.
    EXPECT_EQ(core.input_leader(1), 1u);
  }
  EXPECT_TRUE(saw_partial);
}

}  // namespace
}  // namespace quarvel
