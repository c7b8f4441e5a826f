// The export package source over a tiny published bundle (both files written by our
// streaming writer and safetensors image builder): what it holds, checked against torch's
// own bfloat16 widening and b3sum's derive-key digest, and every admitted claim made false
// one at a time, with the descriptors counted to show both files closed on every path.
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "format/drav_v2_reader.hpp"
#include "format/safetensors.hpp"
#include "nn/model/bundle_admission.hpp"
#include "nn/tiny_bundle.hpp"
#include "onnx/model/causal_lm_validation.hpp"
#include "onnx/model/qwen35_packed_causal_lm.hpp"
#include "onnx/qwen_package/qwen35_drav_v2_package_source.hpp"
#include "platform/checked.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::read_file;
using testing::TinyBundle;
using testing::write_file;

// What error_text gives for a result that holds a value, so successes and failures can be compared
// as text in one table column.
const char* const kOk = "<ok>";

// Counts the entries of /proc/self/fd, so it works on Linux only. The iterator's own descriptor is
// counted too, in every call alike, so compare two counts and don't read one as an exact number.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Text of a refused model or admission. The tests compare messages whole, so changing a word in
// the library means changing it here.
std::string invalid(std::string_view text) { return "invalid Quarvel ONNX model: " + std::string(text); }
// Text of a file whose length or identity is not the admitted one, a different kind of error from
// invalid().
std::string mismatch(std::string_view text) { return "Quarvel ONNX external data mismatch: " + std::string(text); }


// A tiny bundle on disk and the admission of its compact profile, measured from the files
// the way the export's caller would state it: the specs split from the canonical schema in
// schema order, the lengths, ledgers and identities of the two files, ceilings equal.
struct SourceFixture {
  // The two paths below lie in this directory, so they are good only while the fixture lives.
  testing::TempDir dir;
  // MapsOntoDecoderLayers counts on this bundle giving two decoder layers, a delta net one and
  // then a full attention one.
  TinyBundle bundle = TinyBundle::make(2, 2);
  Qwen35PackageSourceAdmission admission;
  // Handed to from_files beside the admission, not inside it, so a case can falsify an identity
  // and leave the ledgers true.
  std::string package_id, preserved_id;
  std::string package_path, preserved_path;

  SourceFixture() : SourceFixture([](TinyBundle&) {}) {}
  // The edit runs before the files are written, but the admitted specs come from the schema of the
  // bundle's config, not from the tensors. An edit to a tensor therefore makes file and admission
  // disagree, and measuring doesn't hide it.
  explicit SourceFixture(const std::function<void(TinyBundle&)>& edit) {
    edit(bundle);
    bundle.write(dir.path());
    package_path = dir.file("compact.qdrav2");
    preserved_path = dir.file("preserved.safetensors");
    auto schema = qwen35_language_mtp_tensor_schema(bundle.config.text);
    // An ASSERT_ macro returns from the function it stands in, which a constructor does not allow,
    // hence EXPECT_.
    EXPECT_TRUE(schema);
    for (const auto& e : *schema) {
      if (e.role == TensorRole::Matrix) {
        // A matrix is admitted by rows and columns, shape[0] and shape[1]. A preserved tensor
        // keeps its whole shape, whatever its rank.
        admission.matrices.push_back({e.name, e.shape[0], e.shape[1]});
      } else {
        admission.preserved.push_back({e.name, e.shape});
      }
    }
    measure();
  }

  // The numbers and identities of the files as they are now.
  void measure() {
    // Sets numbers and identities only and leaves both spec lists alone. After a change to the
    // files it has to run again, or the length or identity check may answer before the check a
    // case is meant to reach.
    const auto package = read_file(package_path), preserved = read_file(preserved_path);
    // With each ceiling equal to its number there is no slack: lowering a ceiling by one byte is
    // enough to break it.
    admission.package_bytes = admission.max_package_bytes = package.size();
    admission.preserved_bytes = admission.max_preserved_bytes = preserved.size();
    auto reader = DravV2PackageReader::new_strict(*open_read(package_path, Follow::NoLinks));
    // The fallback lets a fixture be built around a package the strict reader refuses. It is 1 and
    // not 0 because a zero ledger is turned down before the files matter.
    admission.drav_resident_bytes = reader ? reader->indexed_runtime_ledger()->resident_bytes : 1;
    admission.max_drav_resident_bytes = admission.drav_resident_bytes;
    std::uint64_t fp32 = 0;
    // Four bytes an element, whatever dtype the file stores: a {32, 64} tensor counts 2048 * 4 =
    // 8192. The shapes are the admitted ones, so a spec added by a case is counted once this runs
    // again.
    for (const auto& spec : admission.preserved) fp32 += 4 * *checked_product(spec.shape);
    admission.preserved_fp32_bytes = admission.max_preserved_fp32_bytes = fp32;
    // Both identities are taken over the whole file, and the companion's uses the same PackageId
    // function as the package's.
    package_id = PackageId::from_package_bytes(package).to_string();
    preserved_id = PackageId::from_package_bytes(preserved).to_string();
  }

  // Opens both files anew and gives the handles away, so one fixture can be opened many times, as
  // the failing-call sweep does.
  Result<Qwen35DravV2PackageSource, OnnxModelError> open() const {
    return Qwen35DravV2PackageSource::from_files(*open_read(package_path, Follow::NoLinks),
                                                 *open_read(preserved_path, Follow::NoLinks), package_id,
                                                 preserved_id, admission);
  }
};

// from_files, expecting both of its descriptors gone afterwards.
std::string open_counting(const SourceFixture& f) {
  const std::size_t before = open_descriptors();
  // The result dies at the end of this statement, before the second count. That a source still
  // alive keeps no descriptor is checked in HoldsEveryAdmittedTensorAndClosesBothFiles.
  const std::string got = error_text(f.open());
  EXPECT_EQ(open_descriptors(), before) << got;
  return got;
}

TEST(Qwen35PackageSource, TheMeasuredAdmissionIsTheBundleAdmission) {
  SourceFixture f;
  // The bundle admission works its numbers out from the directory by itself. Agreement here means
  // the other tests start from the figures a real caller would pass, not from ones only this
  // fixture believes in.
  auto admitted = Qwen35DravV2BundleAdmission::admit(f.dir.path(), "compact-v1", TinyBundle::pin());
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_EQ(admitted->identity.serialized_bytes, f.admission.package_bytes);
  EXPECT_EQ(admitted->identity.preserved_serialized_bytes, f.admission.preserved_bytes);
  EXPECT_EQ(admitted->identity.drav_resident_bytes, f.admission.drav_resident_bytes);
  EXPECT_EQ(admitted->identity.preserved_fp32_bytes, f.admission.preserved_fp32_bytes);
  EXPECT_EQ(admitted->identity.matrix_tensors, f.admission.matrices.size());
  EXPECT_EQ(admitted->identity.preserved_tensors, f.admission.preserved.size());
  EXPECT_EQ(admitted->identity.package_id, f.package_id);
  EXPECT_EQ(admitted->identity.preserved_package_id, f.preserved_id);
}

TEST(Qwen35PackageSource, HoldsEveryAdmittedTensorAndClosesBothFiles) {
  SourceFixture f;
  const std::size_t before = open_descriptors();
  auto source = f.open();
  ASSERT_TRUE(source) << source.error().message();
  // The source is still alive here, so it must hold its tensors in memory and not through the open
  // files.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(source->package_id(), f.package_id);
  EXPECT_EQ(source->preserved_id(), f.preserved_id);
  EXPECT_EQ(source->matrix_count(), f.admission.matrices.size());
  EXPECT_EQ(source->vector_count(), f.admission.preserved.size());

  // Every name of both files, once, ascending by bytes.
  std::vector<std::string> want;
  for (const auto& m : f.admission.matrices) want.push_back(m.name);
  for (const auto& p : f.admission.preserved) want.push_back(p.name);
  // std::string compares its characters as unsigned bytes, which is the order the source promises.
  // Comparing the whole vectors also catches a name listed twice.
  std::ranges::sort(want);
  EXPECT_EQ(std::vector<std::string>(source->tensor_names().begin(), source->tensor_names().end()), want);

  // Each matrix is the package's tensor, staged exactly as the host runtime stages it.
  auto reader = DravV2PackageReader::new_strict(*open_read(f.package_path, Follow::NoLinks));
  ASSERT_TRUE(reader);
  // A second reader, opened apart from the source, gives the reference matrices, so a mistake in
  // the source cannot show up on both sides.
  DravV2ReaderTensorSource packaged(*reader);
  for (const auto& spec : f.admission.matrices) {
    auto m = source->matrix(spec.name);
    ASSERT_TRUE(m) << spec.name;
    EXPECT_EQ((std::pair{m->rows, m->columns}), (std::pair{spec.rows, spec.columns}));
    auto staged = HostDravV2Linear::from_reader(packaged, spec.name);
    ASSERT_TRUE(staged);
    EXPECT_TRUE(packed_matrices_equal(*m, drav_v2_packed_matrix_of(*staged))) << spec.name;
    EXPECT_EQ(error_text(validate_matrix(spec.name, *m)), kOk);
    // The view borrows: asking again gives the same bytes, not a copy.
    EXPECT_EQ(source->matrix(spec.name)->payload.data(), m->payload.data());
  }

  // Each vector is torch's bfloat16 -> float32 of the companion's tensor, bit for bit.
  const std::string script =
      "import sys, torch\n"
      "from safetensors.torch import load_file\n"
      "t = load_file(sys.argv[1])\n"
      "for name in sorted(t):\n"
      "    print(name, t[name].float().contiguous().numpy().tobytes().hex())\n";
  // One line per tensor, its name and then the hex of its float32 bytes, so the stream below can
  // split on white space.
  const auto listing = testing::run_command({testing::test_python(), "-c", script, f.preserved_path});
  ASSERT_TRUE(listing);
  std::istringstream lines(*listing);
  std::size_t seen = 0;
  for (std::string name, hex; lines >> name >> hex; ++seen) {
    auto v = source->vector(name);
    ASSERT_TRUE(v) << name;
    // Both sides print the floats in the host's byte order. On a little-endian machine bfloat16
    // 3F80, which is 1.0, widens to 3F800000 and prints as 0000803f.
    EXPECT_EQ(hex_lower(reinterpret_cast<const std::uint8_t*>(v->data()), v->size_bytes()), hex) << name;
  }
  // Without this count an empty or shortened listing would pass, as the loop checks only the names
  // it is given.
  EXPECT_EQ(seen, f.admission.preserved.size());

  // The lookups keep the kinds apart.
  EXPECT_EQ(error_text(source->matrix("model.language_model.norm.weight")),
            invalid("missing packed matrix `model.language_model.norm.weight`"));
  // lm_head.weight is a packed matrix, so asking for it as a vector has to fail even though the
  // source knows the name.
  EXPECT_EQ(error_text(source->vector("lm_head.weight")), invalid("missing preserved tensor `lm_head.weight`"));
  // One letter short of a real name: the lookup must match the whole name and not stop at a prefix
  // or the nearest entry.
  EXPECT_EQ(error_text(source->vector("model.language_model.norm.weigh")),
            invalid("missing preserved tensor `model.language_model.norm.weigh`"));
}

TEST(Qwen35PackageSource, TheCompanionIdentityIsTheDeriveKeyDigestOfItsBytes) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  SourceFixture f;
  const auto digest = testing::b3sum_derive_key(contexts::kPackageId, read_file(f.preserved_path));
  ASSERT_TRUE(digest);
  // An identity is the prefix qvp1_ followed by the digest in hex.
  EXPECT_EQ(f.preserved_id, "qvp1_" + *digest);
  EXPECT_EQ(open_counting(f), kOk);
  // A plain BLAKE3 of the same bytes is another identity.
  const auto plain = testing::run_command({"b3sum", "--no-names", f.preserved_path});
  ASSERT_TRUE(plain);
  // Well formed and taken from the right bytes, but without the derive-key context, so only the
  // digest itself can give it away.
  f.preserved_id = "qvp1_" + testing::first_word(*plain);
  EXPECT_EQ(open_counting(f), mismatch("preserved safetensors identity differs from admission"));
}

TEST(Qwen35PackageSource, EachAdmittedClaimMadeFalse) {
  const SourceFixture base;
  // The expected messages take their numbers from this fixture while each case opens one of its
  // own, so the same bundle has to yield the same lengths every time.
  const std::uint64_t pkg = base.admission.package_bytes, pre = base.admission.preserved_bytes;
  const std::uint64_t res = base.admission.drav_resident_bytes, fp32 = base.admission.preserved_fp32_bytes;
  const std::string first_matrix = base.admission.matrices.front().name;
  const std::string zero = invalid("Qwen package source admission ledgers must be nonzero");
  const std::string ceilings = invalid("Qwen serialized source bytes exceed caller policy ceilings");
  const std::string bad_matrix = invalid("Qwen matrix admission contains an invalid duplicate");
  const std::string bad_preserved = invalid("Qwen preserved admission contains an invalid duplicate");
  using A = Qwen35PackageSourceAdmission;
  struct Case {
    const char* what;
    // Runs on a fixture already measured, and nothing is measured again, so only what the edit
    // touches becomes false.
    std::function<void(SourceFixture&)> edit;
    std::string want;
  };
  // Turns an edit of the admission into an edit of the fixture. The inner lambda holds e by value
  // because it outlives this call.
  const auto on = [](std::function<void(A&)> e) { return [e](SourceFixture& f) { e(f.admission); }; };
  // Each edit must get past the earlier checks to reach its own. "package length" raises the
  // ceiling together with the claim, or the ceiling check would answer first; "preserved length"
  // lowers the claim, which stays under the old ceiling. In "widened overflow" the shape {2^62, 2}
  // has 2^63 elements, which still fit in 64 bits, but at four bytes each they come to 2^65.
  std::vector<Case> cases = {
      {"as measured", [](auto&) {}, kOk},
      {"no matrices", on([](A& a) { a.matrices.clear(); }), zero},
      {"no preserved", on([](A& a) { a.preserved.clear(); }), zero},
      {"package ceiling equal", on([](A& a) { a.max_package_bytes = a.package_bytes; }), kOk},
      {"package ceiling a byte short", on([](A& a) { a.max_package_bytes = a.package_bytes - 1; }), ceilings},
      {"preserved ceiling a byte short", on([](A& a) { a.max_preserved_bytes = a.preserved_bytes - 1; }), ceilings},
      {"matrix rows 0", on([](A& a) { a.matrices[3].rows = 0; }), bad_matrix},
      {"matrix columns 0", on([](A& a) { a.matrices.back().columns = 0; }), bad_matrix},
      {"matrix without a name", on([](A& a) { a.matrices[1].name.clear(); }), bad_matrix},
      {"matrix twice", on([](A& a) { a.matrices.push_back(a.matrices[2]); }), bad_matrix},
      {"preserved without a shape", on([](A& a) { a.preserved[0].shape.clear(); }), bad_preserved},
      {"preserved dimension 0", on([](A& a) { a.preserved[1].shape.push_back(0); }), bad_preserved},
      {"preserved twice", on([](A& a) { a.preserved.push_back(a.preserved[0]); }), bad_preserved},
      {"package length", on([](A& a) { a.package_bytes = a.max_package_bytes = a.package_bytes + 1; }),
       mismatch(fmt::format("DRAV V2 package size {} differs from admitted {}", pkg, pkg + 1))},
      {"preserved length", on([](A& a) { a.preserved_bytes -= 1; }),
       mismatch(fmt::format("preserved safetensors size {} differs from admitted {}", pre, pre - 1))},
      {"a companion a byte longer, before either file is read",
       [](SourceFixture& f) {
         // The companion grows by one byte and the admission is left as it was, so the status
         // alone is enough to refuse it.
         auto bytes = read_file(f.preserved_path);
         bytes.push_back(0);
         write_file(f.preserved_path, bytes);
         // The package is damaged but keeps its length. If its contents were read before the
         // companion's length was compared, the error would be about the package.
         auto package = read_file(f.package_path);
         package[0] ^= 0xFF;
         write_file(f.package_path, package);
       },
       mismatch(fmt::format("preserved safetensors size {} differs from admitted {}", pre + 1, pre))},
      {"package identity in upper case",
       [](SourceFixture& f) {
         // Identities are compared letter by letter, so the same digest in another case is
         // refused. The cast matters because toupper is undefined for negative char values.
         for (char& c : f.package_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       mismatch("DRAV V2 package identity differs from admission")},
      {"companion identity of another file", [](SourceFixture& f) { f.preserved_id = f.package_id; },
       mismatch("preserved safetensors identity differs from admission")},
      {"a packaged tensor not admitted", on([](A& a) { a.matrices.pop_back(); }),
       invalid("DRAV V2 package tensor names differ from exact admission")},
      {"an admitted matrix not packaged", on([](A& a) { a.matrices.push_back({"zz.weight", 2, 2}); }),
       invalid("DRAV V2 package tensor names differ from exact admission")},
      {"matrix shape transposed", on([](A& a) { std::swap(a.matrices[0].rows, a.matrices[0].columns); }),
       invalid(fmt::format("packed matrix `{}` shape or transform differs from admission", first_matrix))},
      {"resident total", on([](A& a) { a.drav_resident_bytes += 1; }),
       invalid(fmt::format("aggregate DRAV resident bytes {} differ from admitted {} or exceed policy {}", res,
                           res + 1, res))},
      {"resident ceiling", on([](A& a) { a.max_drav_resident_bytes -= 1; }),
       invalid(fmt::format("aggregate DRAV resident bytes {} differ from admitted {} or exceed policy {}", res, res,
                           res - 1))},
      {"a companion tensor not admitted", on([](A& a) { a.preserved.pop_back(); }),
       invalid("preserved safetensors tensor names differ from exact admission")},
      {"widened total", on([](A& a) { a.preserved_fp32_bytes -= 4; }),
       invalid(fmt::format("aggregate preserved fp32 bytes {} differ from admitted {} or exceed policy {}", fp32,
                           fp32 - 4, fp32))},
      {"widened ceiling", on([](A& a) { a.max_preserved_fp32_bytes -= 1; }),
       invalid(fmt::format("aggregate preserved fp32 bytes {} differ from admitted {} or exceed policy {}", fp32,
                           fp32, fp32 - 1))},
      {"widened overflow", on([](A& a) { a.preserved[0].shape = {1ull << 62, 2}; }),
       invalid("aggregate preserved fp32 bytes overflow")},
  };
  // Every one of the eight numbers, zeroed alone.
  for (std::uint64_t A::*field : {&A::package_bytes, &A::max_package_bytes, &A::preserved_bytes,
                                  &A::max_preserved_bytes, &A::drav_resident_bytes, &A::max_drav_resident_bytes,
                                  &A::preserved_fp32_bytes, &A::max_preserved_fp32_bytes}) {
    // Zeroing a ceiling alone also puts its claim above it, so the expected text shows that the
    // zero check comes before the ceiling check.
    cases.push_back({"a zero ledger", on([field](A& a) { a.*field = 0; }), zero});
  }
  // The same element count in another shape leaves the widened total as it was.
  const auto& norm = base.admission.preserved.front();
  ASSERT_EQ(norm.shape.size(), 1u);
  // The case below splits the one dimension in two, {64} into {2, 32} for example, and an odd
  // length would lose an element and change the total.
  ASSERT_EQ(norm.shape[0] % 2, 0u);
  cases.push_back({"preserved shape",
                   on([](A& a) { a.preserved.front().shape = {2, a.preserved.front().shape[0] / 2}; }),
                   invalid(fmt::format("preserved tensor `{}` dtype or shape differs from admission", norm.name))});
  for (const Case& k : cases) {
    // A new fixture for each case, as some edits rewrite the files and would spoil the next case.
    SourceFixture f;
    k.edit(f);
    EXPECT_EQ(open_counting(f), k.want) << k.what;
  }
}

// Here the files themselves are changed and then measured correctly, so lengths, ledgers and
// identities agree and the fault is left to the checks on each tensor.
TEST(Qwen35PackageSource, FilesThatDisagreeWithTheAdmission) {
  const std::string norm = "model.language_model.norm.weight";
  const std::string fc = "mtp.fc.weight";
  struct Case {
    const char* what;
    std::function<void(TinyBundle&)> edit;
    std::function<void(SourceFixture&)> after;  // on the written files, before measuring again
    std::string want;
  };
  const auto retype = [](std::string dtype, std::uint64_t width) {
    return [dtype, width](TinyBundle& b) {
      auto& t = b.preserved.at("model.language_model.norm.weight");
      t.dtype = dtype;
      // The data is resized to the new width so that the image stays well formed and only the
      // dtype is wrong. F16 is as wide as BF16, so there not even the data length changes.
      t.data.assign(*checked_product(t.shape) * width, 0);
    };
  };
  // The tensor put in both files has 32 * 64 = 2048 elements, the count given to bf16_bytes. It is
  // admitted as preserved too, or the exact-names check would refuse it before the overlap is
  // looked for.
  const std::vector<Case> cases = {
      {"a transformed matrix",
       [&](TinyBundle& b) {
         for (auto& t : b.compact_tensors) {
           // Rows and columns stay as admitted, so the transform is the only difference the check
           // can find.
           if (t.name == fc) t.transform = DravV2Transform::signed_rht(7, 1);
         }
       },
       {}, invalid(fmt::format("packed matrix `{}` shape or transform differs from admission", fc))},
      {"a preserved tensor stored as F32", retype("F32", 4), {},
       invalid(fmt::format("preserved tensor `{}` dtype or shape differs from admission", norm))},
      {"a preserved tensor stored as F16", retype("F16", 2), {},
       invalid(fmt::format("preserved tensor `{}` dtype or shape differs from admission", norm))},
      {"a name in both files",
       [&](TinyBundle& b) { b.preserved[fc] = testing::PreservedTensor{"BF16", {32, 64}, testing::bf16_bytes(2048, 3)}; },
       [&](SourceFixture& f) { f.admission.preserved.push_back({fc, {32, 64}}); },
       invalid(fmt::format("tensor `{}` occurs in both packed and preserved sources", fc))},
      {"a companion that is not safetensors",
       [](TinyBundle& b) { b.preserved_image = std::vector<std::uint8_t>(64, 0xFF); }, {},
       invalid("open preserved safetensors: " +
               SafeTensorsReader::from_image(std::vector<std::uint8_t>(64, 0xFF)).error().message())},
  };
  for (const Case& k : cases) {
    SourceFixture f(k.edit);
    // Most cases leave this empty, and calling an empty std::function throws.
    if (k.after) k.after(f);
    // Needed after the hook: the spec it adds for the name in both files puts another 8192 bytes
    // on the widened total.
    f.measure();
    EXPECT_EQ(open_counting(f), k.want) << k.what;
  }

  // A damaged package keeps its admitted length and fails in the strict reader, whose own
  // text the source embeds.
  SourceFixture f;
  auto bytes = read_file(f.package_path);
  // One flipped bit, and package_id is not measured again. The reader's error is expected and not
  // an identity mismatch, so the strict reader has to run before the identities are compared.
  bytes[bytes.size() / 2] ^= 0x10;
  write_file(f.package_path, bytes);
  const auto strict = DravV2PackageReader::new_strict(*open_read(f.package_path, Follow::NoLinks));
  ASSERT_FALSE(strict);
  EXPECT_EQ(open_counting(f), invalid("open DRAV V2 package: " + strict.error().message()));

  // A companion handle that is not a regular file.
  const std::size_t before = open_descriptors();
  // The package handle is a good one, so the refusal comes from the companion alone, and both
  // handles must still be closed.
  auto got = Qwen35DravV2PackageSource::from_files(*open_read(f.package_path, Follow::NoLinks),
                                                   *open_directory(f.dir.path()), f.package_id, f.preserved_id,
                                                   f.admission);
  EXPECT_EQ(error_text(got), invalid("preserved safetensors handle must be a regular file"));
  EXPECT_EQ(open_descriptors(), before);
}

// Which step of from_files a failure text belongs to, in the order the steps read.
int stage_of(const std::string& text) {
  const std::string prefixes[] = {invalid("inspect "),
                                  invalid("open DRAV V2 package: "),
                                  invalid("read DRAV V2 matrix `"),
                                  mismatch("DRAV V2 package changed while reading: "),
                                  invalid("seek preserved safetensors: "),
                                  invalid("read preserved safetensors snapshot: ")};
  // The bound is the number of prefixes above; a new step needs both changed, and the value for
  // success moved up.
  for (int i = 0; i < 6; ++i) {
    if (text.starts_with(prefixes[i])) return i;
  }
  return text == kOk ? 6 : -1;
}

// Each failing system call, swept from the first on: every failure is reported by the step
// that made the call, the steps come in order, and no descriptor is left open.
TEST(Qwen35PackageSource, EveryFailingCallIsReportedByItsStep) {
  const SourceFixture f;
  const std::string eio = "Input/output error (os error 5)";
  for (FsOp op : {FsOp::Read, FsOp::Seek, FsOp::Stat}) {
    std::set<int> stages;
    int last = -1;
    // skip is the number of calls let through before one fails. It grows by one each round until
    // it passes the last call and the open succeeds.
    for (unsigned skip = 0;; ++skip) {
      // Ends the sweep if success is never reached.
      ASSERT_LT(skip, 100000u);
      fs_testing::reset();
      fs_testing::fail_after(op, skip, EIO);
      const std::string got = open_counting(f);
      // Disarmed at once, so a failure still pending cannot hit a later call that has nothing to
      // do with this round.
      fs_testing::reset();
      const int stage = stage_of(got);
      // Failing a later call may never be blamed on an earlier step; several calls in a row may
      // belong to the same one.
      ASSERT_GE(stage, last) << got;
      EXPECT_TRUE(stage == 6 || got.ends_with(eio)) << got;
      stages.insert(stage);
      last = stage;
      if (stage == 6) break;
    }
    // Reads never fail in the status or seek steps, and seeks never in the status or snapshot
    // steps. The package steps 1 to 3 do both, and a failing status call is seen only in step 0.
    const std::set<int> want = op == FsOp::Read   ? std::set<int>{1, 2, 3, 5, 6}
                               : op == FsOp::Seek ? std::set<int>{1, 2, 3, 4, 6}
                                                  : std::set<int>{0, 6};
    EXPECT_EQ(stages, want) << static_cast<int>(op);
  }
  // Step 0 covers both files, so the sweep cannot tell them apart. These two calls fix the order:
  // the package is inspected first, then the companion.
  fs_testing::fail_after(FsOp::Stat, 0, EIO);
  EXPECT_EQ(open_counting(f), invalid("inspect DRAV V2 package: " + eio));
  fs_testing::fail_after(FsOp::Stat, 1, EIO);
  EXPECT_EQ(open_counting(f), invalid("inspect preserved safetensors: " + eio));
  fs_testing::reset();
}

// The companion changing length after its status was taken: the snapshot's read limit of
// one byte past the admitted length shows the growth, a short read the shrinking.
TEST(Qwen35PackageSource, ACompanionThatChangesLengthWhileRead) {
  struct Change {
    const char* what;
    // A plain function pointer, so the lambdas below capture nothing and get the path through the
    // void pointer.
    void (*hook)(void*);
    std::int64_t shown;  // bytes read, relative to the admitted length
  };
  const Change changes[] = {
      {"grows",
       [](void* path) {
         std::ofstream(*static_cast<std::string*>(path), std::ios::binary | std::ios::app).put('\0');
       },
       1},
      {"shrinks",
       [](void* path) {
         const auto& p = *static_cast<std::string*>(path);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1);
       },
       -1},
  };
  for (const Change& c : changes) {
    SourceFixture f;
    const std::uint64_t n = f.admission.preserved_bytes;
    std::string path = f.preserved_path;
    // Armed before the open but run only ahead of a read, after the lengths were compared, so just
    // the snapshot can notice the change. The hook keeps a pointer to path, which has to outlive
    // the open.
    fs_testing::before_next_read(c.hook, &path);
    const std::string got = open_counting(f);
    fs_testing::reset();
    // The sum is signed because shown may be -1. For an admitted length of 1000 the texts would
    // end in 1001/1000 and 999/1000.
    EXPECT_EQ(got, mismatch(fmt::format("preserved safetensors changed size while reading: {}/{}",
                                        static_cast<std::int64_t>(n) + c.shown, n)))
        << c.what;
  }
}

TEST(Qwen35PackageSource, ReadExactSnapshotOnItsOwn) {
  testing::TempDir dir;
  const std::string path = dir.write("f", std::string(1000, 'x'));
  auto bytes = Qwen35DravV2PackageSource::read_exact_snapshot(*open_read(path, Follow::NoLinks), 1000);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(1000, 'x'));
  // The limit is 999 + 1, so all 1000 bytes are read and the surplus shows. With 1001 below, the
  // file simply ends early at 1000.
  EXPECT_EQ(error_text(Qwen35DravV2PackageSource::read_exact_snapshot(*open_read(path, Follow::NoLinks), 999)),
            mismatch("preserved safetensors changed size while reading: 1000/999"));
  EXPECT_EQ(error_text(Qwen35DravV2PackageSource::read_exact_snapshot(*open_read(path, Follow::NoLinks), 1001)),
            mismatch("preserved safetensors changed size while reading: 1000/1001"));
  // The position is the snapshot's own business: it starts from 0 wherever the handle stood.
  auto file = open_read(path, Follow::NoLinks);
  ASSERT_TRUE(seek_to(*file, 600));
  // Reading on from 600 would give only 400 of the 1000 bytes and fail as a change of size.
  EXPECT_EQ(error_text(Qwen35DravV2PackageSource::read_exact_snapshot(std::move(*file), 1000)), kOk);
  // Only where an oversized allocation throws can it come back as an error. The file has just 1000
  // bytes, so the text also shows that the buffer is claimed before the length is found wrong.
  if (testing::kHugeAllocationsThrow) {
    EXPECT_EQ(error_text(Qwen35DravV2PackageSource::read_exact_snapshot(*open_read(path, Follow::NoLinks), 1ull << 62)),
              invalid(fmt::format("could not allocate {} snapshot bytes", 1ull << 62)));
  }
}

TEST(Qwen35PackageSource, RequireExactNamesComparesSets) {
  const std::vector<Qwen35PackageMatrixSpec> specs = {{"b", 1, 1}, {"a", 1, 1}};
  using V = std::vector<std::string_view>;
  // Neither order nor repetition counts here: "a" twice still matches. Duplicates in the admission
  // are refused by the spec checks instead.
  EXPECT_EQ(error_text(Qwen35DravV2PackageSource::require_exact_names("L", V{"a", "b", "a"},
                                                                      std::span<const Qwen35PackageMatrixSpec>(specs))),
            kOk);
  EXPECT_EQ(error_text(Qwen35DravV2PackageSource::require_exact_names("L", V{"a"},
                                                                      std::span<const Qwen35PackageMatrixSpec>(specs))),
            invalid("L tensor names differ from exact admission"));
  // An extra name fails with the same text as a missing one, so the message doesn't tell which
  // side has more.
  EXPECT_EQ(error_text(Qwen35DravV2PackageSource::require_exact_names("L", V{"a", "b", "c"},
                                                                      std::span<const Qwen35PackageMatrixSpec>(specs))),
            invalid("L tensor names differ from exact admission"));
}

// The source as the mapping sees it: a tiny bundle's compact profile, mapped through the
// seam that pins the bundle's own small geometry.
TEST(Qwen35PackageSource, MapsOntoDecoderLayers) {
  SourceFixture f;
  auto source = f.open();
  ASSERT_TRUE(source) << source.error().message();
  auto shared = std::make_shared<const Qwen35DravV2PackageSource>(std::move(*source));
  const auto config = *Qwen35ExportConfig::from_checkpoint(f.bundle.config);
  // The fifth text is the source's own package identity, which the mapped model must report at the
  // end; the others are placeholders.
  const std::array<std::string, 7> texts = {"m@r", "t", "r", "b", f.package_id, "c", "d"};
  const OnnxArtifactIdentityV2 id{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6]};
  // The config goes in twice, as the model's own and as the geometry it is held to, so the tiny
  // sizes are accepted.
  auto mapped = map_qwen36_27b_packed_causal_lm(shared, config, id, config);
  ASSERT_TRUE(mapped) << mapped.error().message();
  ASSERT_EQ(mapped->layers.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<QwenDeltaNetDecoderLayer>(mapped->layers[0]));
  EXPECT_TRUE(std::holds_alternative<QwenFullAttentionDecoderLayer>(mapped->layers[1]));
  // The same address, not just equal bytes: mapping must borrow the source's payload and not copy
  // it.
  EXPECT_EQ(mapped->embedding.payload.data(), shared->matrix("model.language_model.embed_tokens.weight")->payload.data());
  // Drops the test's share before the model is validated. The mapped model has to keep the source
  // alive itself, or its borrowed payloads would dangle in the next line.
  shared.reset();
  EXPECT_EQ(error_text(validate_qwen35_mapped_geometry(*mapped)), kOk);
  EXPECT_EQ(mapped->identity().package_id, f.package_id);
}

}  // namespace
}  // namespace quarvel
