// The module conversion packer where only a C++ test reaches: the canonical identity text,
// the digest helpers, the strict readers under a fixed-seed damage loop, failed system
// calls, and files changed by someone else while the run works. Conversion directories are
// written by the demo's Python generator (numpy and hashlib), so the directory format here
// is the one the Python tests check.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/module_conversion/conversion_manifest.hpp"
#include "publish/module_conversion/packer.hpp"
#include "publish/module_conversion/weight_admission.hpp"
#include "format/drav_v2_reader.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::module_conversion {
namespace {

using quarvel::testing::error_text;
using quarvel::testing::read_text_file;
using quarvel::testing::TempDir;

struct FaultGuard {
  ~FaultGuard() { fs_testing::reset(); }
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes a conversion directory with the demo's generator: `weights` is a Python list of
// (path, rows, columns, group size, planes). False when Python or numpy is missing.
bool write_conversion(const std::string& dir, const std::string& weights) {
  const std::string examples = (std::filesystem::path(QUARVEL_TEST_DATA_DIR) / ".." / ".." / "examples").string();
  const std::string script = "import sys; sys.path.insert(0, sys.argv[1]); import numpy as np, module_conversion as mc\n"
                             "rng = np.random.default_rng(17)\n"
                             "ws = [mc.random_weight(rng, *spec) for spec in " + weights + "]\n"
                             "mc.write_conversion(sys.argv[2], ws)\n";
  return quarvel::testing::run_command({quarvel::testing::test_python(), "-c", script, examples, dir}).has_value();
}

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!write_conversion(conversion_, R"([("w.a", 2, 256, 128, 2), ("w.b", 3, 320, 320, 1)])")) {
      GTEST_SKIP() << "the Python generator (numpy) is not available";
    }
  }
  void TearDown() override { fs_testing::reset(); }

  Result<ModuleDravV2Receipt, ModuleConversionError> pack(const std::string& packing = "b3") {
    return pack_module_conversion(conversion_, output_, packing, kU64Max);
  }

  // The entries beside the conversion directory: the output and whatever a run left.
  std::vector<std::string> outputs() const {
    std::vector<std::string> names = *list_directory(tmp_.path());
    std::erase(names, "conversion");
    std::ranges::sort(names);
    return names;
  }

  TempDir tmp_;
  std::string conversion_ = tmp_.file("conversion");
  std::string output_ = tmp_.file("out.qdrav2");
};

// Whether the hidden temporary a run builds its package under stands in `dir`.
bool has_temporary(const std::string& dir) {
  auto names = list_directory(dir);
  return names && std::ranges::any_of(*names, [](const std::string& n) {
    return StagingPattern{StagingPattern::Shape::TemporaryFile, ".quarvel-drav-v2-output.tmp"}.matches(n);
  });
}

TEST_F(ConversionTest, PacksAndReportsWhatTheStrictReaderMeasures) {
  auto r = pack("s34");
  ASSERT_TRUE(r) << r.error().message();
  auto file = open_read(output_, Follow::NoLinks);
  ASSERT_TRUE(file);
  auto reader = DravV2PackageReader::new_strict(std::move(*file));
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(r->package_id, reader->package_id().to_string());
  EXPECT_EQ(r->packing, "s34");
  EXPECT_EQ(r->serialized_bytes, reader->file_length());
  EXPECT_EQ(r->resident_bytes, reader->indexed_runtime_ledger()->resident_bytes);
  EXPECT_EQ(r->tensors, 2u);
  EXPECT_EQ(reader->version(), 2);  // w.b keeps groups of 64
  EXPECT_EQ(error_text(pack()), "DRAV V2 output file already exists");
  EXPECT_EQ(outputs(), std::vector<std::string>{"out.qdrav2"});  // the package, and nothing hidden beside it
}

TEST_F(ConversionTest, AFailedFileOrDirectorySyncRemovesTheOutput) {
  for (unsigned skip : {0u, 1u}) {  // the temporary's sync, then the parent directory's after the link
    fs_testing::fail_after(FsOp::Sync, skip, EIO);
    EXPECT_EQ(error_text(pack()), "sync DRAV V2 output failed: Uncategorized") << skip;
    EXPECT_EQ(outputs(), std::vector<std::string>{}) << skip;
    fs_testing::reset();
  }
  // Every other failure of the publication leaves nothing either.
  fs_testing::fail_after(FsOp::Link, 0, EXDEV);
  EXPECT_EQ(error_text(pack()), "create DRAV V2 output failed: CrossesDevices");
  EXPECT_EQ(outputs(), std::vector<std::string>{});
  fs_testing::fail_after(FsOp::Lock, 0, ENOLCK);
  EXPECT_EQ(error_text(pack()), "create DRAV V2 output failed: Uncategorized");
  EXPECT_EQ(outputs(), std::vector<std::string>{});
  fs_testing::reset();
  EXPECT_EQ(error_text(pack()), "<ok>");
}

// Runs `act` at the n-th read call after the run's temporary appears beside the output.
struct AfterOutput {
  std::string output;
  int n = 1;
  void (*act)(AfterOutput&) = nullptr;
  std::string target;  // what `act` works on
  int seen = 0;
  bool done = false;

  static void hook(void* self) {
    auto* a = static_cast<AfterOutput*>(self);
    if (has_temporary(std::filesystem::path(a->output).parent_path().string()) && ++a->seen == a->n) {
      a->act(*a);
      a->done = true;
      return;
    }
    fs_testing::before_next_read(&AfterOutput::hook, self);
  }
  void arm() { fs_testing::before_next_read(&AfterOutput::hook, this); }
};

// The same length and inode, another valid trit in the first byte.
void rewrite_in_place(AfterOutput& a) {
  const int fd = ::open(a.target.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::uint8_t first = 0;
  ASSERT_EQ(::pread(fd, &first, 1, 0), 1);
  first = first == 1 ? 0xFF : 1;
  ASSERT_EQ(::pwrite(fd, &first, 1, 0), 1);
  ::close(fd);
}

TEST_F(ConversionTest, APlaneFileChangedAfterAdmissionOrDuringTheWriteFailsTheRun) {
  const std::string trits = join_path(conversion_, "weight-00000-plane-0.trits.i8");
  const std::string original = read_text_file(trits);
  // Read 1 after the temporary exists is the first hash of the write's opening of the plane
  // files; two planes of two files, each hashed in two reads, make read 9 the first hash of
  // the check after the weight's tiles were written.
  for (const auto& [n, message] : {std::pair{1, "conversion payload identity mismatch"},
                                   std::pair{9, "conversion payload changed during package write"}}) {
    std::ofstream(trits, std::ios::binary | std::ios::trunc) << original;
    AfterOutput change{output_, n, &rewrite_in_place, trits};
    change.arm();
    EXPECT_EQ(error_text(pack()), message) << n;
    EXPECT_TRUE(change.done);
    EXPECT_EQ(outputs(), std::vector<std::string>{}) << n;
    fs_testing::reset();
  }
}

void publish_first(AfterOutput& a) { std::ofstream(a.output) << "someone else's file"; }

TEST_F(ConversionTest, ARacerThatPublishesFirstKeepsItsFile) {
  // The name is free when the run checks it, then another process publishes there while the
  // package is written: the link refuses, and only the racer's file is left.
  AfterOutput racer{output_, 1, &publish_first, {}};
  racer.arm();
  EXPECT_EQ(error_text(pack()), "DRAV V2 output file already exists");
  EXPECT_TRUE(racer.done);
  EXPECT_EQ(read_text_file(output_), "someone else's file");
  EXPECT_EQ(outputs(), std::vector<std::string>{"out.qdrav2"});
}

TEST_F(ConversionTest, AnOutputReplacedAfterItsLinkIsNotRemovedOnFailure) {
  struct Replace {
    std::string other, output;
  } replace{tmp_.write("other", std::string_view("someone else's file")), output_};
  fs_testing::after_next_link(
      [](void* c) {
        const auto* r = static_cast<Replace*>(c);
        ASSERT_EQ(std::rename(r->other.c_str(), r->output.c_str()), 0);
      },
      &replace);
  fs_testing::fail_after(FsOp::Sync, 1, EIO);  // the parent's sync, after the replacement
  EXPECT_EQ(error_text(pack()), "sync DRAV V2 output failed: Uncategorized");
  EXPECT_EQ(read_text_file(output_), "someone else's file");
  EXPECT_EQ(outputs(), std::vector<std::string>{"out.qdrav2"});
}

TEST_F(ConversionTest, EveryFailedReadIsReportedAndTheListingNeverCutShort) {
  // A failure injected at each read call in turn, from the first on: every one ends the run
  // with its step's message, until the one that hits the listing itself.
  std::ofstream(join_path(conversion_, "stray")) << "x";
  bool listing_hit = false;
  for (unsigned k = 0; k < 200 && !listing_hit; ++k) {
    fs_testing::fail_after(FsOp::Read, k, EIO);
    const std::string got = error_text(pack());
    fs_testing::reset();
    ASSERT_NE(got, "conversion directory contains unknown files") << "the listing was never failed, at " << k;
    listing_hit = got == "read conversion entry failed: Uncategorized";
    if (!listing_hit) {
      EXPECT_TRUE(got == "read conversion file failed: Uncategorized" ||
                  got == "hash conversion payload failed: Uncategorized")
          << k << ": " << got;
    }
  }
  EXPECT_TRUE(listing_hit);
  EXPECT_EQ(error_text(pack()), "conversion directory contains unknown files");
  fs_testing::fail_after(FsOp::Open, 0, EMFILE);
  EXPECT_EQ(error_text(pack()), "open conversion file failed: TooManyOpenFiles");
}

TEST(ConversionIdentity, CanonicalTextFollowsTheWrittenNumbersAndSortsKeys) {
  const struct {
    const char* raw;
    const char* canonical;
  } cases[] = {
      {R"({"b": 1, "a": [1.0, 1, -0, 0, 1e-05, 1E+16, 2.5e-7, 100.0e0, 123.250, 1e15, 5e-324,
          1.7976931348623157e308, 18446744073709551615, 18446744073709551616, -9223372036854775808,
          -9223372036854775809], "artifact_id": "x"})",
       R"({"a":[1.0,1,-0.0,0,0.00001,1e+16,2.5e-7,100.0,123.25,1000000000000000.0,5e-324,1.7976931348623157e+308,)"
       R"(18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18],"b":1})"},
      {R"({"s": "\u0041\/\u00e9\t\u001f\b\"\\", "k": 1, "k": {"artifact_id": 2, "": []}, "ab": 0, "a": 0})",
       "{\"a\":0,\"ab\":0,\"k\":{\"\":[],\"artifact_id\":2},\"s\":\"A/\xc3\xa9\\t\\u001f\\b\\\"\\\\\"}"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_identity_text(c.raw).value_or("<error>"), c.canonical) << c.raw;
  EXPECT_EQ(error_text(canonical_identity_text("[1]")), "conversion manifest must be an object");
  EXPECT_EQ(error_text(canonical_identity_text("{\"a\":")),
            "parse conversion identity failed: end of input while parsing a value at line 1 column 6");
  EXPECT_EQ(error_text(canonical_identity_text("{\"a\": 1e400}")).rfind("parse conversion identity failed: ", 0), 0u);
}

TEST(ConversionDigests, FormLengthAndDigestAreCheckedInOrder) {
  const std::string abc = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(prefixed_digest(sha256(bytes_of("abc"))), abc);
  EXPECT_TRUE(is_sha256(abc));
  std::string upper = abc;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(is_sha256(upper));
  for (const std::string& bad : {abc.substr(1), abc + "0", "SHA256:" + abc.substr(7), abc.substr(0, 70) + "g", std::string()}) {
    EXPECT_FALSE(is_sha256(bad)) << bad;
  }
  EXPECT_EQ(error_text(verify_bytes(bytes_of("abc"), abc, 3)), "<ok>");
  for (const auto& [digest, length] : {std::pair{upper, 3}, std::pair{abc, 4}, std::pair{abc.substr(1), 3}}) {
    EXPECT_EQ(error_text(verify_bytes(bytes_of("abc"), digest, length)), "conversion receipt identity mismatch");
  }
}

TEST(ConversionDigests, HashReaderStreamsFromThePositionAndNamesTheKind) {
  FaultGuard guard;
  TempDir tmp;
  std::string data(200000, '\0');
  std::mt19937_64 rng(1);
  for (char& c : data) c = static_cast<char>(rng());
  const std::string path = tmp.write("plane", std::string_view(data));
  auto file = open_read(path, Follow::NoLinks);
  ASSERT_TRUE(file);
  EXPECT_EQ(hash_reader(*file).value_or(""), prefixed_digest(sha256(bytes_of(data))));
  EXPECT_EQ(hash_reader(*file).value_or(""), prefixed_digest(sha256({})));  // not rewound
  ASSERT_TRUE(seek_to(*file, 100000));
  EXPECT_EQ(hash_reader(*file).value_or(""), prefixed_digest(sha256(bytes_of(std::string_view(data).substr(100000)))));
  ASSERT_TRUE(seek_to(*file, 0));
  fs_testing::fail_after(FsOp::Read, 1, EIO);
  EXPECT_EQ(error_text(hash_reader(*file)), "hash conversion payload failed: Uncategorized");
}

TEST(ConversionFiles, JsonFilesAreBoundedAndMustStayTheFileOpened) {
  FaultGuard guard;
  TempDir tmp;
  const std::string exact = tmp.write("exact.json", std::string(kJsonFileLimit, ' '));
  const std::string over = tmp.write("over.json", std::string(kJsonFileLimit + 1, ' '));
  EXPECT_EQ(read_regular(exact).value_or(std::vector<std::uint8_t>()).size(), kJsonFileLimit);
  EXPECT_EQ(error_text(read_regular(over)), "conversion file must be a bounded ordinary file");
  EXPECT_EQ(error_text(read_regular(tmp.path())), "conversion file must be a bounded ordinary file");
  EXPECT_EQ(error_text(read_regular(tmp.file("none"))), "inspect conversion file failed: NotFound");
  struct Grow {
    std::string path;
    static void hook(void* self) { std::ofstream(static_cast<Grow*>(self)->path, std::ios::app) << "more"; }
  } grow{tmp.write("grows.json", std::string_view("{}"))};
  fs_testing::before_next_read(&Grow::hook, &grow);
  EXPECT_EQ(error_text(read_regular(grow.path)), "conversion file changed while reading");
  fs_testing::fail_after(FsOp::Read, 0, EISDIR);
  EXPECT_EQ(error_text(read_regular(exact)), "read conversion file failed: IsADirectory");
}

// Valid records mutated byte by byte from a fixed seed: the readers return, and whatever
// they accept still passes through the checks without harm.
TEST(ConversionReaders, RandomDamageOnlyEverFailsOrReadsBack) {
  TempDir tmp;
  const std::string dir = tmp.file("c");
  if (!write_conversion(dir, R"([("w", 2, 256, 64, 3)])")) GTEST_SKIP() << "the Python generator is not available";
  const std::string manifest = read_text_file(join_path(dir, "conversion.json"));
  const std::string receipt = read_text_file(join_path(dir, "weight-00000.json"));
  ASSERT_EQ(error_text(validate_manifest(*parse_conversion_manifest(manifest), manifest)), "<ok>");
  ASSERT_TRUE(parse_weight_receipt(receipt));
  std::mt19937_64 rng(49);
  const char noise[] = "{}[],:\"\\0123456789.eE+-tfnul \n\x80\xff";
  for (int trial = 0; trial < 4000; ++trial) {
    std::string text = trial % 2 ? manifest : receipt;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits && !text.empty(); ++k) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = noise[rng() % (sizeof noise - 1)]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        case 2: text.insert(at, 1, noise[rng() % (sizeof noise - 1)]); break;
        default: text.resize(at); break;
      }
    }
    if (trial % 2) {
      auto parsed = parse_conversion_manifest(text);
      if (parsed) (void)validate_manifest(*parsed, text);  // must return, pass or fail
    } else {
      auto parsed = parse_weight_receipt(text);
      if (parsed) (void)admit_weight(dir, 0, *parsed, parsed->recipe_id, kU64Max);
    }
  }
}

}  // namespace
}  // namespace quarvel::module_conversion
