// The stage-7 token evidence pack below Python: the canonical JSON against Python's json
// module, the small parsers of paths, digests and partition names, every I/O step's action
// text under injected failures, files that change while they are read, and a fixed-seed
// damage loop over the strict manifest reader. Packs come from tests/python/stage7_fixture.py,
// which computes every identity with hashlib and json.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evidence/stage7/stage7_manifest.hpp"
#include "evidence/stage7/stage7_reader.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::stage7 {
namespace {

using quarvel::testing::error_text;
using quarvel::testing::TempDir;

// The view borrows the vector's storage, so the vector must outlive it and must not be resized
// while the view is in use.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- canonical JSON ----

TEST(Stage7Canonical, MatchesPythonJsonDumps) {
  // Each value on its own; Python writes each canonical form on one line.
  const std::vector<std::string> values = {
      R"("plain")",
      R"("\u0000\u0001\u0007\b\t\n\u000b\f\r\u000e\u001f \u007f")",
      R"("quote \" backslash \\ solidus / escaped solidus \/")",
      R"("é € 😀 \u00e9 \ud83d\ude00 \u2028")",
      R"({"b": 1, "a": 2, "": 3, "ab": 4, "a\u0000": 5, "é": 6, "z": 7, "A": 8, "a ": 9})",
      R"({"outer": {"z": [3, 2, {"y": null, "x": true}], "a": false}, "list": [[], {}]})",
      R"([0, 1, 18446744073709551615, 10, 100])",
      R"({})",
      R"([])",
      R"(null)",
      R"({"key\"with\\escapes\n": "v", "k/": "\/"})",
  };
  // All values are joined into one JSON array, so a single Python process handles them together
  // and the order of its output lines matches the order of values.
  std::string array = "[";
  for (std::size_t i = 0; i < values.size(); ++i) array += (i ? "," : "") + values[i];
  array += "]";
  const std::string script =
      "import json, sys\n"
      "for v in json.loads(sys.stdin.buffer.read()):\n"
      "    sys.stdout.buffer.write(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode())\n"
      "    sys.stdout.buffer.write(b'\\n')\n";
  const auto python = quarvel::testing::run_command({quarvel::testing::test_python(), "-c", script}, array);
  if (!python) GTEST_SKIP() << "no Python interpreter";
  std::vector<std::string> expected;
  // Splitting at line feeds is sound because a line feed inside a JSON string is written as an
  // escape, so each raw one ends a value. The script writes one after the last value too, which
  // means find succeeds for every line.
  for (std::size_t start = 0; start < python->size();) {
    const std::size_t end = python->find('\n', start);
    expected.push_back(python->substr(start, end - start));
    start = end + 1;
  }
  // Must hold before the loop below, which indexes expected with positions of values.
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    auto value = json::parse(values[i]);
    ASSERT_TRUE(value) << value.error().message();
    std::string out = "prefix:";
    ASSERT_TRUE(canonical::write(out, *value));
    EXPECT_EQ(out, "prefix:" + expected[i]);  // appended, never replacing
    // The digest has to be the one of the canonical text alone. The text is recovered by dropping
    // the 7 characters of "prefix:", and then hashed independently of the JSON value.
    const std::string digest = *stage7_prefixed_json_sha256(*value);
    const std::string canonical_form = out.substr(7);
    EXPECT_EQ(digest, prefixed_sha256(std::span(reinterpret_cast<const std::uint8_t*>(canonical_form.data()),
                                                 canonical_form.size())));
  }
}

// ---- small parsers ----

TEST(Stage7Paths, SplitLikeTheReader) {
  struct Case {
    std::string_view path, parent, name;
  };
  // The name is the last component and the parent is what stands before it. Trailing slashes are
  // ignored, so "dir/m.json/" still names m.json, but of a double slash just one is taken as the
  // separator and "dir//m.json" keeps the parent "dir/". A path that ends in "." or ".." or has no
  // component gets an empty name, and a path without a directory gets the parent ".".
  const Case cases[] = {
      {"manifest.json", ".", "manifest.json"},
      {"dir/manifest.json", "dir", "manifest.json"},
      {"/abs/dir/m.json", "/abs/dir", "m.json"},
      {"/m.json", "/", "m.json"},
      {"dir/m.json/", "dir", "m.json"},
      {"dir//m.json", "dir/", "m.json"},
      {"./m.json", ".", "m.json"},
      {"dir/..", "dir", ""},
      {"..", ".", ""},
      {"dir/.", "dir", ""},
      {".", ".", ""},
      {"/", "/", ""},
      {"///", "/", ""},
      {"", ".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ManifestPath split = split_manifest_path(c.path);
    EXPECT_EQ(split.parent, c.parent);
    EXPECT_EQ(split.name, c.name);
  }
}

// A digest is exactly 64 lowercase hex digits, and the caller decides whether "sha256:" must stand
// before them. Neither form is accepted in place of the other.
TEST(Stage7Digests, Forms) {
  const std::string hex(64, 'a');
  struct Case {
    std::string value;
    bool prefixed;
    bool ok;
  };
  // The lengths 63 and 65 enclose the valid one, and the string of 63 zeros and a "g" has the
  // right length with one character outside the alphabet. Uppercase is refused both in the prefix
  // and in the digits, so a digest has one spelling and can be compared as text.
  const Case cases[] = {
      {hex, false, true},
      {"sha256:" + hex, true, true},
      {"sha256:" + hex, false, false},
      {hex, true, false},
      {"SHA256:" + hex, true, false},
      {"sha256:" + std::string(64, 'A'), true, false},
      {std::string(63, '0'), false, false},
      {std::string(65, '0'), false, false},
      {std::string(63, '0') + "g", false, false},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(error_text(validate_sha256(c.value, c.prefixed, "the label")),
              c.ok ? "<ok>" : "the label is not canonical SHA-256");
  }
}

// The ordinal, the place in all() and the order of these names must agree, so a reordering of the
// partitions fails here.
TEST(Stage7Partitions, NamesAndOrdinals) {
  const std::string_view names[] = {"calibration", "refinement", "validation", "evaluation"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto p = Stage7Partition::from_str(names[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ordinal(), i);
    EXPECT_EQ(p->name(), names[i]);
    EXPECT_EQ(Stage7Partition::all()[i], *p);
  }
  using namespace std::string_view_literals;
  // Names match exactly, with no folding of case and no trimming. The sv suffix matters for the
  // last entry: it keeps the NUL, making a 12-character view, where a plain C string would stop
  // after 11 and equal the valid name.
  for (std::string_view bad : {"Calibration"sv, "CALIBRATION"sv, "calibration "sv, ""sv, "train"sv, "calibration\0"sv}) {
    EXPECT_EQ(error_text(Stage7Partition::from_str(bad)), "partition is outside frozen Stage-7 inventory");
  }
}

// Checks one error of each kind, since callers can tell them apart by kind() while the text
// carries the step, the label or the place in the JSON.
TEST(Stage7Errors, KindsAndTexts) {
  const auto io = Stage7EvidenceError::io_error(Stage7EvidenceError::Code::ReadTokenSequence, IoError::from_errno(5));
  EXPECT_EQ(io.kind(), Stage7EvidenceError::Kind::Io);
  EXPECT_EQ(io.message(), "read token sequence: Input/output error (os error 5)");
  const auto parse = Stage7EvidenceError::parse(JsonError{JsonError::Kind::MissingField, "id", {}, 0, 3, 4});
  EXPECT_EQ(parse.kind(), Stage7EvidenceError::Kind::Json);
  EXPECT_EQ(parse.message(), "parse Stage-7 evidence manifest: missing field `id` at line 3 column 4");
  const auto contract = Stage7EvidenceError::contract(Stage7EvidenceError::Code::CompositionDiffers, "evaluation");
  EXPECT_EQ(contract.kind(), Stage7EvidenceError::Kind::Contract);
  EXPECT_EQ(contract.message(), "token evidence evaluation dataset composition differs");
  // A detail holding braces is shown as it is.
  EXPECT_EQ(Stage7EvidenceError::contract(Stage7EvidenceError::Code::NotOrdinaryFile, "/a/{}").message(),
            "/a/{} must be an ordinary file");
}

// ---- over a generated pack ----

class Stage7Pack : public ::testing::Test {
 protected:
  // The pack is generated once for the whole suite, as it is costly and the tests leave it
  // unchanged. If the generator fails or prints something that is not JSON, pack_id_ stays empty,
  // and SetUp takes that as the sign to skip.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string fixture = std::string(QUARVEL_TEST_DATA_DIR) + "/../python/stage7_fixture.py";
    const auto printed = quarvel::testing::run_command({quarvel::testing::test_python(), fixture, dir_->path()});
    if (!printed) return;
    auto expected = json::parse(*printed);
    if (!expected) return;
    const json::Object& o = *expected->as_object();
    pack_id_ = *o.find("pack_id")->as_string();
    tokenizer_ = *o.find("tokenizer_digest")->as_string();
    vocab_ = static_cast<std::uint32_t>(*o.find("tokenizer_vocab_size")->as_u64());
  }
  // The directory is made before anything can fail in the setup, so it is released here even when
  // no pack was generated.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (pack_id_.empty()) GTEST_SKIP() << "the Python pack generator (numpy) is not available";
  }
  // An armed fault or hook is shared state that outlives a test body which stops early; clearing
  // it keeps it from firing in the next test.
  void TearDown() override { fs_testing::reset(); }

  static std::string manifest() { return dir_->file("manifest.json"); }
  static std::string payload() { return dir_->file("stage7.u32le"); }
  // Opens with the identities the generator printed, so a refusal comes from the path, the files
  // or an injected fault and not from a wrong expectation.
  static Result<Stage7TokenEvidencePack, Stage7EvidenceError> open(const std::string& path = manifest()) {
    return Stage7TokenEvidencePack::open(path, pack_id_, tokenizer_, vocab_);
  }
  // The number of 64 KiB reads that hold the manifest, rounded up: 70,000 bytes give (70,000 +
  // 65,535) / 65,536 = 2, and exactly 65,536 bytes give 1. The probe for the end of the file is
  // not included.
  static std::uint64_t manifest_reads() {
    return (std::filesystem::file_size(manifest()) + 65535) / 65536;
  }

  static TempDir* dir_;
  static std::string pack_id_, tokenizer_;
  static std::uint32_t vocab_;
};

TempDir* Stage7Pack::dir_ = nullptr;
std::string Stage7Pack::pack_id_, Stage7Pack::tokenizer_;
std::uint32_t Stage7Pack::vocab_ = 0;

// The iteration has a descriptor of its own open and counts it. That adds the same one to each
// call, so two results can be compared, though a single result is no exact count.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(Stage7Pack, OpensReadsAndFinishes) {
  auto reader = open();
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->receipt().pack_id, pack_id_);
  EXPECT_EQ(reader->receipt().tokenizer_vocab_size, vocab_);
  // Asks for sequences 510 and 511, the end of the partition. The 4096 tokens returned are 2048
  // for each sequence.
  auto window = reader->read_sequences(Stage7Partition::Value::Refinement, 510, 2);
  ASSERT_TRUE(window) << window.error().message();
  EXPECT_EQ(window->tokens.size(), 4096u);
  EXPECT_EQ(window->sequence_ids.size(), 2u);
  EXPECT_EQ(window->start_sequence, 510u);
  // Finishing consumes the reader, hence the move; the reader must not be used afterwards.
  auto receipt = std::move(*reader).finish();
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->token_payload_sha256.size(), 64u);
}

// Every system call of opening a pack fails once, in turn: the failure names its step and
// leaves no descriptor open.
TEST_F(Stage7Pack, EveryStepOfOpeningNamesItsAction) {
  // Read positions depend on the manifest's size, so the table counts from m. Reads 0 to m - 1
  // fetch the manifest and read m probes its end. Reads m + 1 to m + 256 hash the payload, m + 257
  // probes its end, and the sequence reads start at m + 258.
  const std::uint64_t m = manifest_reads();
  struct Fault {
    FsOp op;
    std::uint64_t skip;
    std::string action;
  };
  // Skip is the number of calls of that operation let through before one fails. Opening a file
  // takes a Stat, an Open and another Stat, and the inspection is one Stat more, so the manifest
  // uses Stats 0 to 2 and the payload 3 to 5. Stat 6 looks at the payload again after hashing. An
  // added or removed system call shifts the later rows.
  const Fault faults[] = {
      {FsOp::Stat, 0, "open Stage-7 manifest"},
      {FsOp::Open, 0, "open Stage-7 manifest"},
      {FsOp::Stat, 1, "open Stage-7 manifest"},
      {FsOp::Stat, 2, "inspect Stage-7 manifest"},
      {FsOp::Read, 0, "read Stage-7 manifest"},
      {FsOp::Read, m, "read Stage-7 manifest"},  // the probe past the end
      {FsOp::Stat, 3, "open token payload"},
      {FsOp::Open, 1, "open token payload"},
      {FsOp::Stat, 4, "open token payload"},
      {FsOp::Stat, 5, "inspect token payload"},
      {FsOp::Seek, 0, "seek token payload"},
      {FsOp::Read, m + 1, "read token payload"},
      {FsOp::Read, m + 256, "read token payload"},
      {FsOp::Read, m + 257, "check token payload length"},
      {FsOp::Stat, 6, "reinspect token payload"},
      {FsOp::Seek, 1, "seek token payload"},
      {FsOp::Read, m + 258, "read token payload sequence"},
      {FsOp::Read, m + 258 + 2047, "read token payload sequence"},
  };
  // Taken before any fault, as the level each failed open must return to. A descriptor left open
  // on an error path would raise the count.
  const std::size_t before = open_descriptors();
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.action + " " + std::to_string(f.skip));
    fs_testing::reset();
    fs_testing::fail_after(f.op, static_cast<unsigned>(f.skip), EIO);
    EXPECT_EQ(error_text(open()), f.action + ": Input/output error (os error 5)");
    EXPECT_EQ(open_descriptors(), before);
  }
  // With the faults cleared the same pack opens, which shows that the failures above came from the
  // injection and left no damage in the files.
  fs_testing::reset();
  EXPECT_EQ(error_text(open()), "<ok>");
}

TEST_F(Stage7Pack, AWindowThatFailsLeavesTheReaderUsable) {
  auto reader = open();
  ASSERT_TRUE(reader);
  const Stage7Partition p = Stage7Partition::Value::Evaluation;
  // The second seek and later the third read fail, so each error strikes after part of the
  // three-sequence window has been handled. A fault fires once, so the third call below succeeds
  // without a reset, and the reader must not have kept anything from the broken windows.
  fs_testing::fail_after(FsOp::Seek, 1, EIO);
  EXPECT_EQ(error_text(reader->read_sequences(p, 0, 3)), "seek token sequence: Input/output error (os error 5)");
  fs_testing::fail_after(FsOp::Read, 2, EIO);
  EXPECT_EQ(error_text(reader->read_sequences(p, 0, 3)), "read token sequence: Input/output error (os error 5)");
  EXPECT_EQ(error_text(reader->read_sequences(p, 0, 3)), "<ok>");
  EXPECT_EQ(error_text(reader->read_sequences(p, 0, 0)), "Stage-7 sequence window must be nonempty");
  // The partition holds 512 sequences: start 1 with 512 sequences would end at 513, while start 0
  // with 512, tried last, is the largest window allowed.
  EXPECT_EQ(error_text(reader->read_sequences(p, 1, 512)), "Stage-7 sequence window exceeds partition");
  // The start plus 1 would wrap around to 0 in 64 bits and look like a window inside the
  // partition, so the bound check has to withstand the overflow.
  EXPECT_EQ(error_text(reader->read_sequences(p, kU64Max, 1)), "Stage-7 sequence window exceeds partition");
  EXPECT_EQ(error_text(reader->read_sequences(p, 0, 512)), "<ok>");
}

TEST_F(Stage7Pack, EveryStepOfFinishingNamesItsAction) {
  struct Fault {
    FsOp op;
    unsigned skip;
    std::string_view expected;
  };
  // Finishing inspects the payload and hashes it a second time, with the same 256 reads and one
  // probe as opening. The manifest takes no reads here, so the positions are counted from 0
  // without m.
  const Fault faults[] = {
      {FsOp::Stat, 0, "inspect token payload: Input/output error (os error 5)"},
      {FsOp::Seek, 0, "seek token payload: Input/output error (os error 5)"},
      {FsOp::Read, 0, "read token payload: Input/output error (os error 5)"},
      {FsOp::Read, 256, "check token payload length: Input/output error (os error 5)"},
      {FsOp::Stat, 1, "reinspect token payload: Input/output error (os error 5)"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.expected);
    // Each row needs a fresh reader because finish consumes it. The fault is armed after the open,
    // so the calls made while opening do not use up its skip count.
    auto reader = open();
    ASSERT_TRUE(reader);
    fs_testing::fail_after(f.op, f.skip, EIO);
    EXPECT_EQ(error_text(std::move(*reader).finish()), f.expected);
    fs_testing::reset();
  }
}

// The payload changes under the reader's hashing: a truncation ends the reads early, an
// appended byte is found by the probe past the declared end.
TEST_F(Stage7Pack, APayloadChangedWhileHashing) {
  // Works on a copy, since the generated pack is shared by the whole suite and must stay intact.
  TempDir copy;
  std::filesystem::copy_file(manifest(), copy.file("manifest.json"));
  std::filesystem::copy_file(payload(), copy.file("stage7.u32le"));
  struct Change {
    void (*apply)(void*);
    std::string_view expected;
  };
  // The hook is a plain function pointer with a void argument, so the lambdas capture nothing and
  // get the directory through that pointer. Truncating to kPayloadBytes + 1 lengthens the file by
  // one zero byte; the declared bytes can all be read, and the probe is what finds the extra one.
  const Change changes[] = {
      {[](void* p) { ::truncate(static_cast<const TempDir*>(p)->file("stage7.u32le").c_str(), 1000); },
       "read token payload: failed to fill whole buffer"},
      {[](void* p) { ::truncate(static_cast<const TempDir*>(p)->file("stage7.u32le").c_str(), kPayloadBytes + 1); },
       "token payload byte geometry differs from opened file"},
  };
  for (const Change& c : changes) {
    // The previous change altered the file's length, so every case starts from a new copy.
    std::filesystem::remove(copy.file("stage7.u32le"));
    std::filesystem::copy_file(payload(), copy.file("stage7.u32le"));
    auto file = open_ordinary(copy.file("stage7.u32le"), Stage7EvidenceError::Code::OpenPayload);
    ASSERT_TRUE(file);
    FileRecord tokens{"stage7.u32le", kPayloadBytes, ""};
    // The change runs after the file has been opened and just before the first read, the interval
    // in which a check of the size made beforehand is already out of date.
    fs_testing::before_next_read(c.apply, &copy);
    EXPECT_EQ(error_text(verify_payload_identity(*file, tokens)), c.expected);
  }
}

// The manifest grows or shrinks between its inspection and its read.
TEST_F(Stage7Pack, AManifestChangedWhileReading) {
  TempDir copy;
  std::filesystem::copy_file(manifest(), copy.file("manifest.json"));
  const auto size = std::filesystem::file_size(copy.file("manifest.json"));
  // One byte more, one byte less and nothing at all: any length other than the inspected one is an
  // error, even where the bytes that were read might still parse.
  for (const std::uint64_t to : {size + 1, size - 1, std::uint64_t{0}}) {
    SCOPED_TRACE(to);
    // Static because the lambda below must convert to a plain function pointer and so cannot
    // capture; it reaches statics without a capture.
    static std::string path;
    static std::uint64_t length;
    path = copy.file("manifest.json");
    length = to;
    // Gives the file its first length back before each case. Bytes cut off earlier return as
    // zeros, which does no harm here because the error concerns the length and the content is not
    // parsed.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    fs_testing::before_next_read([](void*) { ::truncate(path.c_str(), static_cast<off_t>(length)); }, nullptr);
    EXPECT_EQ(error_text(read_bounded_manifest(path)), "Stage-7 manifest changed while reading");
  }
}

TEST_F(Stage7Pack, ManifestSizeBounds) {
  TempDir sizes;
  // The two sizes just outside the accepted range, which runs from 1 to kManifestMaxBytes.
  for (const std::uint64_t size : {std::uint64_t{0}, kManifestMaxBytes + 1}) {
    const std::string path = sizes.write("m.json", "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);  // sparse: never read
    EXPECT_EQ(error_text(read_bounded_manifest(path)), "Stage-7 manifest must be a bounded nonempty file");
  }
  const std::string path = sizes.write("m.json", "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kManifestMaxBytes)), 0);
  auto bytes = read_bounded_manifest(path);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->size(), kManifestMaxBytes);
  // The capacity must equal the size even at the limit, so the buffer may not have grown beyond
  // the bound while it was filled.
  EXPECT_EQ(bytes->capacity(), kManifestMaxBytes);
}

// Random damage to the manifest: it is refused, or it reads back as the same records. Half of
// the damaged manifests that still parse are then resealed (their pack id recomputed) so that
// they reach every later check and the semantic pass; those are refused, or differ from the
// original only in free values (the sampling seeds).
TEST_F(Stage7Pack, RandomDamageIsRefusedOrHarmless) {
  auto original_bytes = read_bounded_manifest(manifest());
  ASSERT_TRUE(original_bytes);
  const std::string good(text_of(*original_bytes));
  auto original = parse_manifest(good);
  ASSERT_TRUE(original);
  auto file = open_ordinary(payload(), Stage7EvidenceError::Code::OpenPayload);
  ASSERT_TRUE(file);
  std::mt19937_64 rng(20260216);
  // The counters show how deep the damage gets: parsed counts manifests the parser accepted,
  // semantic those that also passed the identity check after resealing. The minimums at the end
  // keep the test from passing when all the damage stops at the parser.
  int parsed = 0, semantic = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::string bytes = good;
    // The trials take turns: cut to a shorter length, flip single bits, replace one character,
    // erase 1 to 4 characters. The flip loop draws its limit anew on each pass, and as the limit
    // is at most 3 it makes one to three flips.
    switch (trial % 4) {
      case 0: bytes.resize(rng() % bytes.size()); break;
      case 1:
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      // The replacements are 25 characters that mean something in JSON or in a hex digest, so that
      // more of the damaged texts still parse than with random bytes.
      case 2: bytes[rng() % bytes.size()] = "0123456789afAF\",:{}[] n\\u"[rng() % 25]; break;
      default: {
        const std::size_t at = rng() % bytes.size();
        bytes.erase(at, 1 + rng() % 4);
      }
    }
    auto m = parse_manifest(bytes);
    if (!m) {
      EXPECT_EQ(m.error().kind(), Stage7EvidenceError::Kind::Json);
      continue;
    }
    ++parsed;
    // Passing with the original pack id means that the damage left no trace in the records, so
    // they must equal the original in full.
    if (validate_manifest_identity(*m, pack_id_, tokenizer_, vocab_)) {
      EXPECT_EQ(*m, *original);
      continue;
    }
    // Odd trials go on, which are the bit flips and the erasures (trial % 4 is 1 or 3).
    if (trial % 2 == 0) continue;
    // The new pack id is stored and also given as the expected one, so the identity check no
    // longer fails on the id and the other checks have to find the damage.
    m->pack_id = *stage7_prefixed_json_sha256(pack_identity_value(*m));
    if (!validate_manifest_identity(*m, m->pack_id, tokenizer_, vocab_)) continue;
    ++semantic;
    if (!validate_payload_semantics(*file, *m)) continue;
    PackManifest free_values = *m;
    // A changed sampling seed is allowed to pass, and it changes the pack id too. Both are put
    // back before the comparison, so a difference in any other field fails the test.
    for (auto& [name, partition] : free_values.partitions) {
      partition.sampling_seed = original->partitions.at(name).sampling_seed;
    }
    free_values.pack_id = original->pack_id;
    EXPECT_EQ(free_values, *original);
  }
  // The loop reaches past the parser, and resealed damage reaches the semantic pass.
  EXPECT_GT(parsed, 20);
  EXPECT_GT(semantic, 10);
}

}  // namespace
}  // namespace quarvel::stage7
