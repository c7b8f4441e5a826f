/*
 * Checks how CausalGraphBuilder collects nodes and initializers while it writes tensor bytes to an
 * external weights file. The tests follow the data from a store call to the recorded offset and
 * length and on to the bytes in the file, then hand the storage to a second builder that continues
 * in the same file. The first error is kept and turns later calls into no-ops. The AliasedStores
 * tests cover shared tensors, where equal bytes reuse a range already written and a mismatch is an
 * error.
 */
#include "onnx/model/graph_builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Dims = std::vector<std::int64_t>;
using testing::error_text;


// Entries are compared in order, so location, offset and length must stay in this sequence, with
// the numbers as plain decimal text.
std::vector<StringStringEntryProto> descriptor(std::uint64_t offset, std::uint64_t length) {
  return {{"location", "weights.bin"}, {"offset", std::to_string(offset)}, {"length", std::to_string(length)}};
}

class GraphBuilder : public ::testing::Test {
 protected:
  // Clears injected file faults even when an assertion ended the test early; otherwise they would
  // reach the next test in the process.
  void TearDown() override { fs_testing::reset(); }

  // The file must not exist yet, so a test that calls this twice has to clear the directory in
  // between.
  CausalGraphBuilder builder() {
    auto f = create_new(path, 0644);
    EXPECT_TRUE(f);
    auto b = CausalGraphBuilder::external_file(std::move(*f));
    EXPECT_TRUE(b) << b.error().message();
    return std::move(*b);
  }

  // Reads the file back, so it reports what has really been written and not what the builder
  // believes.
  std::uint64_t file_size() const { return dir.read("weights.bin").size(); }

  // Has to stay above path, because members are initialized in declaration order and path is made
  // from dir.
  testing::TempDir dir;
  std::string path = dir.file("weights.bin");
};

// Two handles are refused: a file that already has a byte in it, and a directory.
TEST_F(GraphBuilder, ExternalFileTakesOnlyAnEmptyOrdinaryFileAndClosesWhatItRefuses) {
  dir.write("full.bin", "x");
  auto full = open_read(dir.file("full.bin"), Follow::NoLinks);
  auto folder = open_directory(dir.path());
  ASSERT_TRUE(full && folder);
  for (File* f : {&*full, &*folder}) {
    // The number is noted before the handle is moved away, since it is needed afterwards to ask
    // the system about it.
    const int fd = f->fd();
    EXPECT_EQ(error_text(CausalGraphBuilder::external_file(std::move(*f))),
              "invalid Quarvel ONNX model: seek-backed weights handle must be an empty ordinary file");
    // EBADF means the descriptor is no longer open. The check must come before anything else is
    // opened, as the system may give the same number out again.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) == -1 && errno == EBADF);
  }
  auto b = builder();
  EXPECT_TRUE(b.nodes().empty());
  EXPECT_TRUE(b.initializers().empty());
  EXPECT_TRUE(b.storage_result());
  EXPECT_TRUE(b.storage().aliases().empty());
  EXPECT_EQ(b.storage().arena().written_len(), 0u);
}

// Each external range starts at a multiple of 64. The lengths 12, 3, 4 and 8 therefore give the
// offsets 0, 64, 128 and 192, and the empty tensor is placed at 256.
TEST_F(GraphBuilder, InitializerRecordsAndWhereTheirBytesGo) {
  auto b = builder();
  const float w[] = {1.0f, -2.0f, 0.5f};
  b.add_f32("norm.weight", {3}, w);
  b.add_i64("norm.axes", {1}, std::vector<std::int64_t>{-1});
  EXPECT_EQ(file_size(), 12u);  // the inline constant never touches the file
  const Bytes payload = {9, 8, 7};
  b.store_bytes("m.drav_payload", {3}, onnx_dtype::kUint8, payload);
  const std::uint16_t scales[] = {0x3c00, 0xbc00};
  b.add_le_values("m.drav_scales", {2}, onnx_dtype::kFloat16, scales);
  const std::uint32_t ranks[] = {0, 70000};
  b.add_le_values("m.drav_rank_prefixes", {2}, onnx_dtype::kUint32, ranks);
  b.add_f32("empty", {0}, {});
  // The empty second input marks an omitted optional input, so its place must be kept and not
  // closed up.
  b.standard("n.reduce", "ReduceMean", {"x", "", "n.axes"}, "n.mean", {attribute_int("keepdims", 1)});
  ASSERT_TRUE(b.storage_result());

  ASSERT_EQ(b.initializers().size(), 6u);
  const auto& init = b.initializers();
  EXPECT_EQ(init[0], external_tensor("norm.weight", 1, {3}, 0, 12));
  EXPECT_EQ(init[0].external_data, descriptor(0, 12));
  EXPECT_EQ(init[0].data_location, 1);
  EXPECT_TRUE(init[0].raw_data.empty());
  // Integer constants stay inside the graph: -1 becomes eight 0xff bytes in raw_data, with no
  // external entries.
  EXPECT_EQ(init[1], inline_tensor("norm.axes", 7, {1}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(init[1].data_location, 0);
  EXPECT_TRUE(init[1].external_data.empty());
  EXPECT_EQ(init[2], external_tensor("m.drav_payload", 2, {3}, 64, 3));
  EXPECT_EQ(init[3], external_tensor("m.drav_scales", 10, {2}, 128, 4));
  EXPECT_EQ(init[4], external_tensor("m.drav_rank_prefixes", 12, {2}, 192, 8));
  EXPECT_EQ(init[5], external_tensor("empty", 1, {0}, 256, 0));
  EXPECT_EQ(init[5].external_data[2].value, "0");

  ASSERT_EQ(b.nodes().size(), 1u);
  const NodeProto& n = b.nodes()[0];
  EXPECT_EQ(n.input, (std::vector<std::string>{"x", "", "n.axes"}));
  EXPECT_EQ(n.output, std::vector<std::string>{"n.mean"});
  EXPECT_EQ(n.name, "n.reduce");
  EXPECT_EQ(n.op_type, "ReduceMean");
  EXPECT_EQ(n.domain, "");
  EXPECT_EQ(n.attribute, std::vector<AttributeProto>{attribute_int("keepdims", 1)});

  // The bytes: f32 at 0, payload at 64, scales at 128, rank prefixes at 192, zeros between,
  // and the zero-length range grew the file by its padding only.
  const Bytes got = dir.read("weights.bin");
  // The last real byte is at 199, and the empty tensor only rounds the end up to 256.
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 12),
            (Bytes{0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0, 0, 0, 0, 0x3f}));
  EXPECT_EQ(Bytes(got.begin() + 64, got.begin() + 67), payload);
  EXPECT_EQ(Bytes(got.begin() + 128, got.begin() + 132), (Bytes{0x00, 0x3c, 0x00, 0xbc}));
  // Values are stored little-endian: 70000 is 0x00011170, which gives 0x70, 0x11, 0x01, 0.
  EXPECT_EQ(Bytes(got.begin() + 192, got.begin() + 200), (Bytes{0, 0, 0, 0, 0x70, 0x11, 0x01, 0}));
  // These are the first and last byte of each of the four gaps.
  for (const std::size_t at : {12u, 63u, 67u, 127u, 132u, 191u, 200u, 255u}) EXPECT_EQ(got[at], 0) << at;
}

// Shows the handover from one graph to the next: into_parts gives up the storage, and a new
// builder takes it over with its write position.
TEST_F(GraphBuilder, ASecondGraphContinuesInTheSameFile) {
  auto language = builder();
  const float w[] = {1.0f};
  language.add_f32("a", {1}, w);
  auto parts = std::move(language).into_parts();
  EXPECT_FALSE(parts.first_error);
  CausalGraphBuilder mtp(std::move(parts.storage));
  mtp.add_f32("b", {1}, w);
  ASSERT_TRUE(mtp.storage_result());
  // The first tensor ends at 4, so the second one starts at the next multiple of 64.
  EXPECT_EQ(mtp.initializers()[0].external_data, descriptor(64, 4));
  auto done = std::move(mtp).into_parts().storage.release_arena().finish_file();
  ASSERT_TRUE(done);
  // 64 + 4 = 68: finishing adds no padding after the last range.
  EXPECT_EQ(done->length, 68u);
}

TEST_F(GraphBuilder, TheFirstErrorStopsEverythingAndIsKept) {
  auto b = builder();
  const float w[] = {1.0f, 2.0f};
  b.add_f32("ok", {2}, w);
  // With a count of 0, the very next write fails.
  fs_testing::fail_after(FsOp::Write, 0, ENOSPC);
  b.add_f32("fails", {2}, w);
  // The fault is removed before the later calls, so if these leave the file alone it is the
  // builder that held them back, not the injected error.
  fs_testing::reset();
  const std::string first =
      "invalid Quarvel ONNX model: seek-backed external data I/O failed: No space left on device (os error 28)";
  EXPECT_EQ(error_text(b.storage_result()), first);
  // Taken after the failure, so that the comparison below covers only the calls that follow it.
  const std::uint64_t size = file_size();
  b.standard("n", "Relu", {"x"}, "y");
  b.add_node(NodeProto{{"x"}, {"y"}, "c", "QuarvelDravV2MpGemm", {}, "quarvel.ops"});
  b.add_f32("later", {2}, w);
  b.add_i64("later.i", {1}, std::vector<std::int64_t>{1});
  b.store_bytes("later.b", {1}, 2, Bytes{1});
  b.add_le_values("later.h", {1}, 10, std::vector<std::uint16_t>{1});
  // An error recorded by hand must not replace the earlier one either.
  b.record(OnnxModelError::empty("later"));
  EXPECT_TRUE(b.nodes().empty());
  ASSERT_EQ(b.initializers().size(), 1u);
  EXPECT_EQ(b.initializers()[0].name, "ok");
  EXPECT_EQ(file_size(), size);
  EXPECT_EQ(error_text(b.storage_result()), first);
  EXPECT_EQ(b.first_error()->message(), first);
  auto parts = std::move(b).into_parts();
  EXPECT_EQ(parts.first_error->message(), first);
}

// The alias branch of every store, with the pending aliases filled directly.
class AliasedStores : public GraphBuilder {
 protected:
  // A language graph's worth of shared ranges, then a builder over the same arena with
  // aliases for all of them.
  CausalGraphBuilder mtp_builder() {
    // The four stores fill a language graph first. Their records then become the aliases, keyed by
    // tensor name, over the same arena, so offsets in them stay valid for the second builder.
    auto b = builder();
    b.add_f32("emb.f32", {2}, kF32);
    b.store_bytes("emb.drav_payload", {3}, onnx_dtype::kUint8, kBytes);
    b.add_le_values("emb.drav_scales", {2}, onnx_dtype::kFloat16, kF16);
    b.add_le_values("emb.drav_rank_prefixes", {2}, onnx_dtype::kUint32, kU32);
    EXPECT_TRUE(b.storage_result());
    auto parts = std::move(b).into_parts();
    ExternalAliasMap aliases;
    for (const TensorProto& t : parts.initializers) aliases.emplace(t.name, t);
    // Kept so that a test can compare the second graph's records with the originals, offsets
    // included.
    language_ = parts.initializers;
    return CausalGraphBuilder(CausalInitializerStorage(std::move(parts.storage).release_arena(), std::move(aliases)));
  }

  static constexpr float kF32[] = {0.25f, -1.0f};
  static constexpr std::uint8_t kBytes[] = {1, 2, 3};
  // Static, so the captureless lambdas in the table of failing stores can use it.
  static constexpr std::uint16_t kF16[] = {0x3c00, 0x0001};
  static constexpr std::uint32_t kU32[] = {5, 0xffffffffu};
  std::vector<TensorProto> language_;
};

TEST_F(AliasedStores, EqualBytesReuseTheRangeAndWriteNothing) {
  auto b = mtp_builder();
  const std::uint64_t size = file_size();
  b.add_f32("emb.f32", {2}, kF32);
  b.store_bytes("emb.drav_payload", {3}, onnx_dtype::kUint8, kBytes);
  b.add_le_values("emb.drav_scales", {2}, onnx_dtype::kFloat16, kF16);
  b.add_le_values("emb.drav_rank_prefixes", {2}, onnx_dtype::kUint32, kU32);
  ASSERT_TRUE(b.storage_result()) << b.storage_result().error().message();
  EXPECT_EQ(b.initializers(), language_);
  // Using an alias removes it, so an empty map means that all four were matched.
  EXPECT_TRUE(b.storage().aliases().empty());
  EXPECT_EQ(file_size(), size);
  EXPECT_EQ(b.storage().arena().written_len(), size);
  // A second store under a shared name finds no alias left and appends a new range.
  b.add_f32("emb.f32", {2}, kF32);
  ASSERT_TRUE(b.storage_result());
  // The language ranges end at 192 + 8 = 200, so the appended one starts at 256.
  EXPECT_EQ(b.initializers().back().external_data, descriptor(256, 8));
}

// The element type and shape are compared before the contents. Four bytes with dims {4} fail on
// shape, while four bytes with dims {3} pass that check and fail on the bytes.
TEST_F(AliasedStores, DifferentBytesOrShapesFail) {
  static constexpr float other_f32[] = {0.25f, -1.5f};
  static constexpr std::uint8_t other_bytes[] = {1, 2, 4};
  static constexpr std::uint16_t other_f16[] = {0x3c00, 0x0002};
  static constexpr std::uint32_t other_u32[] = {5, 0xfffffffeu};
  static constexpr std::uint8_t four_bytes[] = {1, 2, 3, 4};
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture and their data has to be static.
    void (*store)(CausalGraphBuilder&);
    std::string text;
  } cases[] = {
      {"f32 values", [](CausalGraphBuilder& b) { b.add_f32("emb.f32", {2}, other_f32); },
       "invalid Quarvel ONNX model: shared external initializer emb.f32 values differ"},
      {"bytes", [](CausalGraphBuilder& b) { b.store_bytes("emb.drav_payload", {3}, 2, other_bytes); },
       "invalid Quarvel ONNX model: shared external initializer emb.drav_payload bytes differ"},
      {"f16 values", [](CausalGraphBuilder& b) { b.add_le_values("emb.drav_scales", {2}, 10, other_f16); },
       "invalid Quarvel ONNX model: shared external initializer emb.drav_scales values differ"},
      {"u32 values", [](CausalGraphBuilder& b) { b.add_le_values("emb.drav_rank_prefixes", {2}, 12, other_u32); },
       "invalid Quarvel ONNX model: shared external initializer emb.drav_rank_prefixes values differ"},
      {"one byte more", [](CausalGraphBuilder& b) { b.store_bytes("emb.drav_payload", {4}, 2, four_bytes); },
       "invalid Quarvel ONNX model: shared external initializer emb.drav_payload dtype or shape differs"},
      {"bytes longer than the dims say", [](CausalGraphBuilder& b) { b.store_bytes("emb.drav_payload", {3}, 2, four_bytes); },
       "invalid Quarvel ONNX model: shared external initializer emb.drav_payload bytes differ"},
      {"element type", [](CausalGraphBuilder& b) { b.add_le_values("emb.drav_scales", {2}, 4, kF16); },
       "invalid Quarvel ONNX model: shared external initializer emb.drav_scales dtype or shape differs"},
  };
  for (const auto& c : cases) {
    // Each case creates weights.bin anew, which needs the old one gone.
    ASSERT_TRUE(dir.clear());
    auto b = mtp_builder();
    const std::uint64_t size = file_size();
    c.store(b);
    EXPECT_EQ(error_text(b.storage_result()), c.text) << c.what;
    EXPECT_EQ(file_size(), size) << c.what;
    EXPECT_EQ(b.initializers().size(), 0u) << c.what;
    EXPECT_EQ(b.storage().aliases().size(), 3u) << c.what;  // the failed one was taken
  }
}

TEST_F(AliasedStores, AnAliasMustPointIntoWhatIsWritten) {
  auto b = mtp_builder();
  auto parts = std::move(b).into_parts();
  ExternalAliasMap aliases;
  // Only 200 bytes have been written, so a range from 256 to 264 lies past the end.
  aliases.emplace("past", external_tensor("past", 1, {2}, 256, 8));
  aliases.emplace("bad", external_tensor("bad", 1, {2}, 0, 8));
  // Has the value zero but is not the canonical text "0", so it is refused.
  aliases["bad"].external_data[1].value = "00";
  // The largest 64-bit offset plus 8 would wrap around to a small number, so this must be caught
  // as a range error.
  aliases.emplace("huge", external_tensor("huge", 1, {2}, ~std::uint64_t{0}, 8));
  CausalInitializerStorage storage(std::move(parts.storage).release_arena(), std::move(aliases));
  const std::vector<std::int64_t> dims = {2};
  EXPECT_EQ(error_text(storage.take_external_alias("past", 1, dims)),
            "Quarvel ONNX external data mismatch: shared external initializer past exceeds weight arena");
  EXPECT_EQ(error_text(storage.take_external_alias("bad", 1, dims)),
            "Quarvel ONNX external data mismatch: initializer bad offset is not canonical decimal");
  EXPECT_EQ(error_text(storage.take_external_alias("huge", 1, dims)),
            "ONNX shared external initializer range exceeds int64/usize");
  auto none = storage.take_external_alias("past", 1, dims);  // taken once, gone
  // Having no alias under a name is a success with an empty value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The refused aliases are gone too: taking one removes it whether or not it proves usable.
  EXPECT_TRUE(storage.aliases().empty());
}

}  // namespace
}  // namespace quarvel
