/*
 * Exercises the Kronecker evidence record through creation, its byte form and parser, file I/O,
 * and the tensor-fit input derived from it. RecordArgs holds one valid argument set, make() turns
 * it into a record and valid_bytes() into bytes; tests then change an argument or patch bytes at
 * fixed offsets. The parser compares the trailing 32-byte checksum before it looks at the fields,
 * so a patched record has to pass through fix_checksum() before a field check can be reached.
 * Outcomes are compared as text, with "<ok>" for success, so the expected strings also pin the
 * order of the checks.
 */
#include "quantize/kronecker_evidence.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/text.hpp"
#include "quantize/master_plan.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/sample_data.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using Bytes = std::vector<std::uint8_t>;

// Edge length of one input group metric. A record carries columns / 128 groups, so 128 columns
// need one group and 256 need two.
constexpr std::size_t kG = 128;

// The tests use seeds 1, 2 and 3 for the three source digests and 9 for the upstream digest, so an
// expectation can name which digest belongs in which field.
Digest32 digest_of(std::uint8_t seed) { return testing::ramp_digest(static_cast<std::uint8_t>(seed + 1), 5); }

CurvatureSourceId source() { return *CurvatureSourceId::create(digest_of(1), digest_of(2), digest_of(3)); }

// A diagonally dominant, exactly symmetric metric with a zero pair at (0, 1).
std::vector<double> metric_values(std::uint64_t seed) {
  // Positive definiteness follows from the numbers: a row has 127 off-diagonal entries of
  // magnitude at most 1, so their absolute sum stays at or below 127, while the smallest diagonal
  // entry is 200.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> off(-1.0, 1.0);
  std::vector<double> m(kG * kG);
  for (std::size_t i = 0; i < kG; ++i) {
    m[i * kG + i] = 200.0 + static_cast<double>(i);
    // One draw is assigned to both mirrored entries, which makes them bit-identical. Two separate
    // draws would break the symmetry that the canonical form depends on.
    for (std::size_t j = i + 1; j < kG; ++j) m[i * kG + j] = m[j * kG + i] = off(rng);
  }
  // Index 1 is entry (0, 1) and index kG is entry (1, 0). Later cases turn these zeros into -0.0,
  // which still compares equal and so reaches the signed-zero handling instead of the symmetry
  // check.
  m[1] = m[kG] = 0.0;
  return m;
}

std::vector<DensePsdMetric> groups(std::size_t count) {
  std::vector<DensePsdMetric> out;
  // Group g uses seed g + 7, so metric_values(7) reproduces the first group of a default record.
  for (std::size_t g = 0; g < count; ++g) out.push_back(*DensePsdMetric::create(kG, metric_values(g + 7)));
  return out;
}

// The defaults agree with one another, and an edit to one field usually needs a matching edit
// elsewhere: rows equals the length of output (3), columns equals 128 times group_count (1), and
// with zero damping the output entries must be strictly positive.
struct RecordArgs {
  DravV2Curvature curvature = DravV2Curvature::GuidedFisher;
  Digest32 upstream = digest_of(9);
  std::string name = "model.layers.0.mlp.up_proj.weight";
  std::uint64_t rows = 3;
  std::uint64_t columns = 128;
  double damping = 0.0;
  std::vector<double> output = {0.5, 1.25, 2.0};
  std::size_t group_count = 1;
};

Result<DravV2KroneckerEvidence, DravV2KroneckerEvidenceError> make(const RecordArgs& a) {
  // The literal 42 is what the layout test expects to find at byte 8. The groups are rebuilt from
  // their seeds on each call, so equal arguments give equal records.
  return DravV2KroneckerEvidence::create(a.curvature, source(), a.upstream, 42, a.name, a.rows, a.columns, a.damping,
                                         groups(a.group_count), a.output);
}

// Dereferences both results unchecked, so it may only be given arguments that create() accepts.
Bytes valid_bytes(const RecordArgs& a = {}) { return *make(a)->canonical_bytes(); }

// Recomputes the checksum over all but the last 32 bytes and stores it there. It must run after
// the last patch, and the buffer must hold at least 32 bytes or the subtraction wraps.
void fix_checksum(Bytes& b) {
  const Digest32 sum = drav_v2_evidence::checksum(std::span(b).first(b.size() - 32));
  std::copy(sum.begin(), sum.end(), b.end() - 32);
}

// Stores the low n bytes of v, least significant first, and drops the rest. For example 1048577
// (0x100001) with n = 4 becomes 01 00 10 00.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Goes through the bit pattern, so the sign of -0.0, NaNs and subnormals arrive in the buffer
// unchanged.
void put_f64(Bytes& b, std::size_t at, double v) { put_le(b, at, std::bit_cast<std::uint64_t>(v), 8); }

std::string parse_text(const Bytes& b) { return error_text(DravV2KroneckerEvidence::from_canonical_bytes(b)); }

// Offsets in the default record: name of 33 bytes, one group, three rows.
constexpr std::size_t kName = 184;
// Works out to 217. The group starts with a 4-byte dimension, so its values start at 221, and 4 +
// 128 × 128 × 8 = 131076 bytes later the output curvature starts at 131293. A different name
// length or group count in the record invalidates all three offsets.
constexpr std::size_t kGroup0 = kName + 33;
constexpr std::size_t kValues0 = kGroup0 + 4;
constexpr std::size_t kOutput = kGroup0 + 131076;

TEST(KroneckerEvidence, EncodesTheDocumentedLayoutAndParsesItBack) {
  const auto record = *make({});
  const Bytes b = *record.canonical_bytes();
  // Fixed fields, name, one group, three 8-byte outputs and the checksum: 131349 bytes in total.
  ASSERT_EQ(b.size(), 184u + 33 + 131076 + 24 + 32);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "D2KF");
  EXPECT_EQ(b[4], 1);
  // Byte 7 holds the curvature kind, and GuidedFisher encodes as 2. The single-byte checks that
  // follow read the low byte of little-endian integers, which suffices because the values are
  // below 256.
  EXPECT_EQ(b[7], 2);
  EXPECT_EQ(b[8], 42);
  EXPECT_EQ(b[16], 3);
  EXPECT_EQ(b[24], 128);
  EXPECT_EQ(b[32], 33);
  EXPECT_EQ(b[36], 1);
  EXPECT_EQ(b[40], 3);
  EXPECT_EQ(b[56], digest_of(1)[0]);
  EXPECT_EQ(b[152], digest_of(9)[0]);
  EXPECT_EQ(b[kGroup0], 128);
  double first;
  // memcpy is used because the offset 221 is not a multiple of 8, so reading through a double
  // pointer would be misaligned.
  std::memcpy(&first, b.data() + kValues0, 8);
  EXPECT_EQ(first, 200.0);
  double out1;
  std::memcpy(&out1, b.data() + kOutput + 8, 8);
  EXPECT_EQ(out1, 1.25);
  EXPECT_TRUE(std::equal(record.checksum().begin(), record.checksum().end(), b.end() - 32));
  // The payload is the canonical record without its trailing checksum, which is the same range the
  // checksum is computed over.
  EXPECT_EQ(*record.encode_payload(), Bytes(b.begin(), b.end() - 32));

  const auto parsed = DravV2KroneckerEvidence::from_canonical_bytes(b);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Re-encoding the parsed record must give the same bytes. This covers all fields at once,
  // including those without an accessor check here.
  EXPECT_EQ(*parsed->canonical_bytes(), b);
  EXPECT_EQ(parsed->tensor_name(), record.tensor_name());
  EXPECT_EQ(parsed->receipt()->record_bytes, b.size());
  EXPECT_EQ(parsed->receipt()->record_digest, record.checksum());
  EXPECT_EQ(parsed->source_id(), source());
  EXPECT_EQ(parsed->curvature(), DravV2Curvature::GuidedFisher);
}

// Compares against the external b3sum tool in derive-key mode, so a wrong context string or a
// wrong byte range shows up even if encoder and parser agree with each other. Skipped where the
// tool is absent.
TEST(KroneckerEvidence, ChecksumMatchesB3sum) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum not installed";
  const Bytes b = valid_bytes();
  const Digest32 sum = make({})->checksum();
  EXPECT_EQ(testing::b3sum_derive_key(contexts::kKroneckerEvidenceChecksum, std::span(b).first(b.size() - 32)),
            hex_lower(sum.data(), 32));
}

TEST(KroneckerEvidence, CreateChecksInOrder) {
  // Applies one edit to a fresh valid argument set and returns the resulting error text, so no
  // case inherits changes from an earlier one.
  auto with = [](auto edit) {
    RecordArgs a;
    edit(a);
    return error_text(make(a));
  };
  EXPECT_EQ(with([](RecordArgs& a) {
              // Two arguments are wrong at once, and the curvature kind is the one reported, which
              // fixes its place ahead of the upstream digest check.
              a.curvature = DravV2Curvature::DiagonalFisher;
              a.upstream = {};
            }),
            "malformed Kronecker evidence: curvature kind");
  EXPECT_EQ(with([](RecordArgs& a) { a.upstream = {}; }), "malformed Kronecker evidence: upstream evidence digest");
  EXPECT_EQ(with([](RecordArgs& a) { a.name = ""; }), "malformed Kronecker evidence: tensor name");
  // 1048577 is 2^20 + 1, one byte over the longest name accepted. The next case ends in 0xff, a
  // byte that cannot occur in UTF-8.
  EXPECT_EQ(with([](RecordArgs& a) { a.name = std::string(1048577, 'a'); }), "malformed Kronecker evidence: tensor name");
  EXPECT_EQ(with([](RecordArgs& a) { a.name = "bad\xff"; }), "malformed Kronecker evidence: tensor name");
  // 256 columns would need two groups but one is supplied. The next line has two rows against
  // three output values.
  EXPECT_EQ(with([](RecordArgs& a) { a.columns = 256; }), "malformed Kronecker evidence: factor geometry");
  EXPECT_EQ(with([](RecordArgs& a) { a.rows = 2; }), "malformed Kronecker evidence: factor geometry");
  EXPECT_EQ(with([](RecordArgs& a) { a.damping = -1e-300; }), "malformed Kronecker evidence: damping");
  EXPECT_EQ(with([](RecordArgs& a) { a.damping = std::nan(""); }), "malformed Kronecker evidence: damping");
  // Without damping an output curvature of zero is refused, whichever sign the zero has. With
  // positive damping, as in the cases below, zero becomes acceptable while negative and infinite
  // values stay refused.
  EXPECT_EQ(with([](RecordArgs& a) { a.output[1] = 0.0; }), "malformed Kronecker evidence: output curvature");
  EXPECT_EQ(with([](RecordArgs& a) { a.output[1] = -0.0; }), "malformed Kronecker evidence: output curvature");
  EXPECT_EQ(with([](RecordArgs& a) {
              a.damping = 1e-9;
              a.output[1] = 0.0;
            }),
            "<ok>");
  EXPECT_EQ(with([](RecordArgs& a) {
              a.damping = 1e-9;
              a.output[1] = -1.0;
            }),
            "malformed Kronecker evidence: output curvature");
  EXPECT_EQ(with([](RecordArgs& a) { a.output[2] = std::numeric_limits<double>::infinity(); }),
            "malformed Kronecker evidence: output curvature");
  // The group count is right for 128 columns, one group, so only the 2 × 2 size of that group is
  // left to fail.
  const auto small = *DensePsdMetric::create(2, std::vector<double>{1.0, 0.0, 0.0, 1.0});
  EXPECT_EQ(error_text(DravV2KroneckerEvidence::create(DravV2Curvature::InputHessian, source(), digest_of(9), 0, "t", 1,
                                                       128, 0.0, {small}, {1.0})),
            "malformed Kronecker evidence: input group dimension");

  // Negative zeros are stored as +0.0.
  RecordArgs a;
  a.damping = -0.0;
  a.output = {1.0, 2.0, 3.0};
  const auto r = *make(a);
  EXPECT_FALSE(std::signbit(r.damping()));
  RecordArgs p;
  // Damping has to be positive here, since an undamped record refuses a zero output before its
  // sign could be normalised.
  p.damping = 0.5;
  p.output[0] = -0.0;
  EXPECT_FALSE(std::signbit(make(p)->output_curvature()[0]));
  auto negative_zero = metric_values(7);
  // Both mirrored entries change together, leaving the matrix symmetric, so the test sees only
  // what happens to the sign of the zero.
  negative_zero[1] = negative_zero[kG] = -0.0;
  const auto g = *DensePsdMetric::create(kG, negative_zero);
  const auto z = *DravV2KroneckerEvidence::create(DravV2Curvature::InputHessian, source(), digest_of(9), 0, "t", 1, 128,
                                                  0.0, {g}, {1.0});
  EXPECT_FALSE(std::signbit(z.groups()[0].values()[1]));
}

// An exactly symmetric pair of odd subnormals, whose mean 0.5 × a + 0.5 × b would round
// away from them, is stored unchanged: the record made of it is canonical, and the same bytes
// written by hand parse.
TEST(KroneckerEvidence, SubnormalPairsStayCanonical) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  // For tiny, each half 0.5 × tiny is a tie that rounds to the even value 0, giving a mean of 0.
  // For 3 × tiny, each half is 1.5 × tiny, which rounds to 2 × tiny, giving 4 × tiny. The negative
  // pairs mirror this.
  for (const double pair : {tiny, -tiny, 3 * tiny, -3 * tiny}) {
    auto v = metric_values(8);
    v[2] = v[2 * kG] = pair;
    const auto g = *DensePsdMetric::create(kG, v);
    // Compared as bits so that a change of sign on a zero would also be caught, which == on
    // doubles would miss.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(g.values()[2]), std::bit_cast<std::uint64_t>(pair));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(g.values()[2 * kG]), std::bit_cast<std::uint64_t>(pair));
    const auto r = *DravV2KroneckerEvidence::create(DravV2Curvature::InputHessian, source(), digest_of(9), 0, "t", 1,
                                                    128, 0.0, {g}, {1.0});
    EXPECT_EQ(parse_text(*r.canonical_bytes()), "<ok>") << pair;

    Bytes patched = valid_bytes();
    // Entry (0, 2) lies 16 bytes into the values and its mirror (2, 0) lies 2 × 128 × 8 = 2048
    // bytes in. Patching only one of them would test asymmetry instead.
    put_f64(patched, kValues0 + 8 * 2, pair);
    put_f64(patched, kValues0 + 8 * 2 * kG, pair);
    fix_checksum(patched);
    EXPECT_EQ(parse_text(patched), "<ok>") << pair;
  }
}

TEST(KroneckerEvidence, ParserFaultsOneFieldAtATime) {
  const Bytes good = valid_bytes();
  // what names the case in a failure message, patch damages a copy of the good record, and label
  // is the expected fault. A null label means that the patched bytes must still parse.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> patch;
    const char* label;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "magic"},
      {"version", [](Bytes& b) { b[4] = 2; }, "version or reserved byte"},
      {"reserved", [](Bytes& b) { b[6] = 1; }, "version or reserved byte"},
      {"kind 0", [](Bytes& b) { b[7] = 0; }, "curvature kind"},
      {"kind 4", [](Bytes& b) { b[7] = 4; }, "curvature kind"},
      {"source model", [](Bytes& b) { std::fill(b.begin() + 56, b.begin() + 88, 0); }, "source identity"},
      {"activation cache", [](Bytes& b) { std::fill(b.begin() + 88, b.begin() + 120, 0); }, "source identity"},
      {"token stream", [](Bytes& b) { std::fill(b.begin() + 120, b.begin() + 152, 0); }, "source identity"},
      {"upstream", [](Bytes& b) { std::fill(b.begin() + 152, b.begin() + 184, 0); }, "upstream evidence digest"},
      {"name length 0", [](Bytes& b) { put_le(b, 32, 0, 4); }, "name length"},
      {"name length huge", [](Bytes& b) { put_le(b, 32, 1048577, 4); }, "name length"},
      {"rows 0", [](Bytes& b) { put_le(b, 16, 0, 8); }, "factor counts"},
      {"columns 130", [](Bytes& b) { put_le(b, 24, 130, 8); }, "factor counts"},
      {"columns 0", [](Bytes& b) { put_le(b, 24, 0, 8); }, "factor counts"},
      {"group count", [](Bytes& b) { put_le(b, 36, 2, 4); }, "factor counts"},
      {"output count", [](Bytes& b) { put_le(b, 40, 4, 8); }, "factor counts"},
      {"rows and outputs 4", [](Bytes& b) {
         // Rows and output count move together so that they still agree with each other. The
         // record then claims 8 more bytes than it has, and the length check is what catches it.
         put_le(b, 16, 4, 8);
         put_le(b, 40, 4, 8);
       }, "encoded length"},
      {"rows 2^61", [](Bytes& b) {
         // 2^61 outputs of 8 bytes come to 2^64, which wraps to 0 in 64 bits. The expected length
         // fault shows that such a count must not slip through by overflow.
         put_le(b, 16, std::uint64_t{1} << 61, 8);
         put_le(b, 40, std::uint64_t{1} << 61, 8);
       }, "encoded length"},
      {"name length 34", [](Bytes& b) { put_le(b, 32, 34, 4); }, "encoded length"},
      {"name utf8", [](Bytes& b) { b[kName + 3] = 0xff; }, "tensor name utf8"},
      {"group dimension", [](Bytes& b) { put_le(b, kGroup0, 127, 4); }, "group dimension"},
      {"group NaN", [nan](Bytes& b) { put_f64(b, kValues0 + 8 * 5, nan); }, "input group metric"},
      {"group asymmetric", [](Bytes& b) { put_f64(b, kValues0 + 8 * 2, 0.75); }, "input group metric"},
      {"group not PSD", [](Bytes& b) { put_f64(b, kValues0, -1.0); }, "input group metric"},
      {"group all zero", [](Bytes& b) { std::fill(b.begin() + kValues0, b.begin() + kOutput, 0); }, "input group metric"},
      // Within the metric's tolerance, symmetrised, and so not the bytes it re-encodes to.
      {"group nearly symmetric", [](Bytes& b) {
         // Moves entry (0, 2) to the next double towards 2.0 and leaves its mirror alone, the
         // smallest possible asymmetry. The 0.75 case above is the same edit at a size the metric
         // refuses.
         double v;
         std::memcpy(&v, b.data() + kValues0 + 8 * 2, 8);
         put_f64(b, kValues0 + 8 * 2, std::nextafter(v, 2.0));
       }, "noncanonical record"},
      {"group -0.0", [](Bytes& b) { put_f64(b, kValues0 + 8, -0.0); }, "noncanonical record"},
      {"damping -0.0", [](Bytes& b) { put_f64(b, 48, -0.0); }, "noncanonical record"},
      {"damping negative", [](Bytes& b) { put_f64(b, 48, -1.0); }, "damping"},
      {"damping NaN", [nan](Bytes& b) { put_f64(b, 48, nan); }, "damping"},
      {"output -0.0 undamped", [](Bytes& b) { put_f64(b, kOutput, -0.0); }, "output curvature"},
      {"output 0 undamped", [](Bytes& b) { put_f64(b, kOutput, 0.0); }, "output curvature"},
      {"output -0.0 damped", [](Bytes& b) {
         // Positive damping at byte 48 lets a zero output pass the range check. The -0.0 is then
         // stored as +0.0, so the re-encoded bytes differ from the input.
         put_f64(b, 48, 1e-9);
         put_f64(b, kOutput, -0.0);
       }, "noncanonical record"},
      {"output 0 damped", [](Bytes& b) {
         // Differs from the previous case only in the sign of the zero, and is already in
         // canonical form.
         put_f64(b, 48, 1e-9);
         put_f64(b, kOutput, 0.0);
       }, nullptr},
      {"output NaN", [nan](Bytes& b) { put_f64(b, kOutput + 16, nan); }, "output curvature"},
      {"output value", [](Bytes& b) { put_f64(b, kOutput + 16, 7.0); }, nullptr},
      {"kind 1", [](Bytes& b) { b[7] = 1; }, nullptr},
      {"trailing byte", [](Bytes& b) { b.insert(b.end() - 32, 0); }, "encoded length"},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.patch(b);
    // Without this step the cases would all stop at the checksum and the field checks would go
    // untested.
    fix_checksum(b);
    const std::string want = c.label ? std::string("malformed Kronecker evidence: ") + c.label : "<ok>";
    EXPECT_EQ(parse_text(b), want) << c.what;
  }
}

TEST(KroneckerEvidence, ShortAndCorruptInputsFailEarly) {
  const Bytes good = valid_bytes();
  // 39 bytes is one short of the smallest input that gets past the first length check; from 40
  // bytes on, the fault becomes a truncated field.
  EXPECT_EQ(parse_text(Bytes(good.begin(), good.begin() + 39)), "malformed Kronecker evidence: truncated record");
  EXPECT_EQ(parse_text({}), "malformed Kronecker evidence: truncated record");
  // 40 to 215 bytes with a valid checksum: the fixed fields run out first, but an all-zero
  // source digest that lies wholly before the checksum is named as such.
  auto prefix = [&](std::size_t length, bool zero_token) {
    Bytes b(good.begin(), good.begin() + length);
    // The fill is clamped to the buffer because length can be below 152. It has to come before
    // fix_checksum(), which overwrites the last 32 bytes and with them any part of the digest that
    // falls there.
    if (zero_token && length > 120) std::fill(b.begin() + 120, b.begin() + std::min<std::size_t>(152, length), 0);
    fix_checksum(b);
    return parse_text(b);
  };
  for (std::size_t length = 40; length < 216; ++length) {
    EXPECT_EQ(prefix(length, false), "malformed Kronecker evidence: truncated field") << length;
    // The token stream digest ends at byte 152 and the checksum takes 32, so 184 is the first
    // length at which the whole digest is body. At 183 its last byte is missing and the field
    // counts as truncated.
    EXPECT_EQ(prefix(length, true), length >= 184 ? "malformed Kronecker evidence: source identity"
                                                  : "malformed Kronecker evidence: truncated field")
        << length;
  }
  std::mt19937_64 rng(3);
  for (int k = 0; k < 64; ++k) {
    Bytes b = good;
    // The flipped bit may fall in the magic, a field or the checksum itself. The same fault is
    // expected wherever it lands, because the checksum is compared first.
    b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    EXPECT_EQ(parse_text(b), "malformed Kronecker evidence: checksum");
  }
  Bytes flipped = good;
  flipped.back() ^= 1;
  EXPECT_EQ(parse_text(flipped), "malformed Kronecker evidence: checksum");
}

// Fixed-seed damage: truncations, bit flips with and without the checksum re-fixed, and
// edits of the length fields. The parser returns, and whatever it accepts is canonical.
TEST(KroneckerEvidence, RandomDamageOnlyEverFailsOrStaysCanonical) {
  RecordArgs two;
  // Two groups and 256 columns have to be set together to stay valid. The nonzero damping widens
  // the range of output values the parser may accept.
  two.group_count = 2;
  two.columns = 256;
  two.damping = 0.25;
  const Bytes good = valid_bytes(two);
  std::mt19937_64 rng(40);
  // Offsets of rows, columns, name length, group count and output count. Those at 32 and 36 are 4
  // bytes wide, the others 8, and the width chosen below must follow this.
  const std::size_t length_fields[] = {16, 24, 32, 36, 40};
  int accepted = 0;
  std::set<std::string_view> labels;
  for (int trial = 0; trial < 1500; ++trial) {
    Bytes b = good;
    switch (trial % 4) {
      case 0:
        // The new size is strictly smaller than the old one. Resealing is limited to 40 bytes and
        // up, which also meets the minimum size fix_checksum() needs.
        b.resize(rng() % b.size());
        if (b.size() >= 40 && rng() % 2) fix_checksum(b);
        break;
      case 1:
        // The limit is drawn again on each pass, so one to three bits are flipped. Flips stay in
        // the body, since the checksum is about to be rewritten anyway.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
          b[rng() % (b.size() - 32)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        fix_checksum(b);
        break;
      case 2: {
        const std::size_t at = length_fields[rng() % std::size(length_fields)];
        const int width = (at == 32 || at == 36) ? 4 : 8;
        // One draw in three uses a full 64-bit value to provoke overflow in size arithmetic. The
        // rest stay below 600, where a count can be plausible and get further into the parser.
        const std::uint64_t value = rng() % 3 == 0 ? rng() : rng() % 600;
        put_le(b, at, value, width);
        fix_checksum(b);
        break;
      }
      default: {
        // Grow or shrink the body and keep the checksum valid.
        const std::size_t at = 40 + rng() % (b.size() - 72);
        // at lies between 40 and size - 33, so an insertion falls before the old checksum. An
        // erasure takes 1 to 16 bytes and may reach into that checksum but not past the end;
        // fix_checksum() then treats the new last 32 bytes as the checksum.
        if (rng() % 2) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 16, static_cast<std::uint8_t>(rng()));
        } else {
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 1 + rng() % 16));
        }
        fix_checksum(b);
        break;
      }
    }
    const auto r = DravV2KroneckerEvidence::from_canonical_bytes(b);
    if (r) {
      // Acceptance is a legitimate outcome: a flipped bit in an output value, for instance, can
      // leave a different but valid record. What counts is that it re-encodes to exactly the input
      // bytes.
      ++accepted;
      EXPECT_EQ(*r->canonical_bytes(), b) << trial;
    } else {
      EXPECT_EQ(r.error().kind, DravV2KroneckerEvidenceError::Kind::Malformed) << trial;
      labels.insert(r.error().label);
    }
  }
  EXPECT_LT(accepted, 1500);
  // The damage reaches deep into the parser, not only its checksum.
  EXPECT_GE(labels.size(), 5u) << accepted;
}

// The file has no name left to reopen it by, so the tests rewind and reuse the same descriptor,
// and its storage goes away once that is closed.
File scratch_file() { return File(testing::unlinked_temp_file()); }

TEST(KroneckerEvidence, WriteReadAndVerifyAFile) {
  const auto record = *make({});
  const Bytes b = *record.canonical_bytes();
  File f = scratch_file();
  ASSERT_TRUE(f.is_open());
  const auto written = record.write_to(f);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (DravV2EvidenceReceipt{record.checksum(), b.size()}));

  // Verification and reading start at the current file position, so a rewind is needed before each
  // of them.
  ASSERT_TRUE(seek_to(f, 0));
  EXPECT_EQ(error_text(record.verify_written(f)), "<ok>");
  ASSERT_TRUE(seek_to(f, 0));
  const auto exact = DravV2KroneckerEvidence::read_from(f, b.size());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact->canonical_bytes(), b);
  ASSERT_TRUE(seek_to(f, 0));
  // The limit counts the whole record including its checksum: exactly b.size() is accepted above,
  // one byte less is refused.
  EXPECT_EQ(error_text(DravV2KroneckerEvidence::read_from(f, b.size() - 1)),
            "Kronecker evidence exceeds the " + std::to_string(b.size() - 1) + "-byte input limit");
  // Limits that cannot be honoured fail before anything is read.
  ASSERT_TRUE(seek_to(f, 5));
  EXPECT_EQ(error_text(DravV2KroneckerEvidence::read_from(f, 0)), "Kronecker evidence exceeds the 0-byte input limit");
  EXPECT_EQ(error_text(DravV2KroneckerEvidence::read_from(f, std::numeric_limits<std::uint64_t>::max())),
            "Kronecker evidence exceeds the 18446744073709551615-byte input limit");
  // The position is still 5 after both calls, which proves that limits of 0 and of the largest
  // 64-bit value are refused without touching the file.
  EXPECT_EQ(::lseek(f.fd(), 0, SEEK_CUR), 5);
  EXPECT_EQ(error_text(DravV2KroneckerEvidence::read_from(f, 3)), "Kronecker evidence exceeds the 3-byte input limit");
  // Only the last 20 bytes remain to be read, below the 40-byte minimum, so the limit of 1000
  // plays no part in the failure.
  ASSERT_TRUE(seek_to(f, b.size() - 20));
  EXPECT_EQ(error_text(DravV2KroneckerEvidence::read_from(f, 1000)), "malformed Kronecker evidence: truncated record");

  // One byte more, one byte less, one byte other.
  ASSERT_TRUE(seek_to(f, b.size()));
  ASSERT_TRUE(write_all(f, std::vector<std::uint8_t>{0}));
  ASSERT_TRUE(seek_to(f, 0));
  EXPECT_EQ(error_text(record.verify_written(f)), "malformed Kronecker evidence: trailing written record");
  // The file is one byte longer than the record at this point, so this removes the extra byte and
  // also the last checksum byte.
  ASSERT_EQ(::ftruncate(f.fd(), static_cast<off_t>(b.size() - 1)), 0);
  ASSERT_TRUE(seek_to(f, 0));
  EXPECT_EQ(error_text(record.verify_written(f)), "malformed Kronecker evidence: truncated written record");
  ASSERT_EQ(::ftruncate(f.fd(), 100), 0);
  ASSERT_TRUE(seek_to(f, 0));
  EXPECT_EQ(error_text(record.verify_written(f)), "malformed Kronecker evidence: truncated written record");
  File other = scratch_file();
  RecordArgs changed;
  // Changing one output value keeps the length the same, so neither the trailing nor the truncated
  // fault can apply and the contents have to be compared.
  changed.output[2] = 2.5;
  ASSERT_TRUE(make(changed)->write_to(other));
  ASSERT_TRUE(seek_to(other, 0));
  EXPECT_EQ(error_text(record.verify_written(other)), "malformed Kronecker evidence: written record identity");
}

TEST(KroneckerEvidence, IoFailuresNameTheirActionAndKind) {
  const auto record = *make({});
  File f = scratch_file();
  // Injected failures stay armed until reset(), so each one is cleared before the next real
  // operation on the file.
  fs_testing::fail_after(FsOp::Write, 0, ENOSPC);
  EXPECT_EQ(error_text(record.write_to(f)), "Kronecker evidence write evidence failed: StorageFull");
  fs_testing::reset();
  ASSERT_TRUE(record.write_to(f));
  ASSERT_TRUE(seek_to(f, 0));
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  // The limit of 1048576 bytes is well above the 131349-byte record, which rules out the limit as
  // the cause of the failure.
  EXPECT_EQ(error_text(DravV2KroneckerEvidence::read_from(f, 1 << 20)),
            "Kronecker evidence read evidence failed: Uncategorized");
  fs_testing::reset();
  ASSERT_TRUE(seek_to(f, 0));
  fs_testing::fail_after(FsOp::Read, 3, EACCES);
  EXPECT_EQ(error_text(record.verify_written(f)), "Kronecker evidence verify written evidence failed: PermissionDenied");
  fs_testing::reset();
  const File closed;
  EXPECT_EQ(error_text(record.write_to(closed)), "Kronecker evidence write evidence failed: Uncategorized");
}

TEST(KroneckerEvidence, FitInputAndArtifactBindTheRecord) {
  const auto record = *make({});
  // One weight per matrix element, 3 × 128 = 384. The first call passes one too few to show that
  // the count is checked.
  const std::vector<float> weights(3 * 128, 0.5f);
  EXPECT_EQ(error_text(record.tensor_fit_input(std::span(weights).first(383))),
            "Kronecker evidence needs 384 source weights, received 383");
  const auto in = record.tensor_fit_input(weights);
  ASSERT_TRUE(in);
  EXPECT_EQ(error_text(validate_curvature_geometry(0, *in)), "<ok>");
  EXPECT_EQ(error_text(validate_tensor_input(0, *in, DravV2Curvature::GuidedFisher, digest_of(1), digest_of(2),
                                             digest_of(3))),
            "<ok>");
  const DravV2CurvatureProvenance prov{digest_of(1), digest_of(2), digest_of(3)};
  // Recomputes the binding from its parts: curvature kind, source digests, upstream digest and
  // geometry. The provenance must use the same three seeds as source().
  EXPECT_EQ(in->curvature_digest, bound_curvature_digest(in->curvature, prov, in->upstream_evidence_digest, in->geometry));
  // The fit input's upstream digest is the checksum of this record, not the upstream digest stored
  // inside it. That ties the bound digest to the record's contents.
  EXPECT_EQ(in->upstream_evidence_digest, record.checksum());
  EXPECT_EQ(in->name, record.tensor_name());
  const auto artifact = record.artifact();
  EXPECT_EQ(artifact.bound_digest, in->curvature_digest);
  EXPECT_EQ(artifact.evidence_digest, record.checksum());
  // Equal pointers show that the artifact refers to the record's own groups instead of copying
  // them, so the record has to outlive the artifact.
  EXPECT_EQ(artifact.factors.blocks.data(), record.groups().data());
  EXPECT_EQ(artifact.factors.output_curvature.size(), 3u);
  // The bound digest changes with the record.
  RecordArgs other;
  other.output[0] = 0.75;
  EXPECT_NE(make(other)->artifact().bound_digest, artifact.bound_digest);
}

}  // namespace
}  // namespace quarvel
