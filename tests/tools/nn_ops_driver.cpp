// Runs one host operator on inputs that a Python test wrote, so that pytest can compare the
// results with torch, transformers and numpy:
//   nn_ops_driver DIR
// DIR holds params.txt ("key value" lines; floats as their 32-bit patterns in
// hex) and raw little-endian arrays named <name>.<f32|u64|u16|u8|i8>; outputs are written
// beside them.
#include <cstdint>
#include <string>
#include <vector>

#include "driver_main.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "nn/ops/act_quant.hpp"
#include "nn/ops/attention.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "nn/ops/rope.hpp"
#include "../cpp/nn/packed_source_fake.hpp"

namespace quarvel {
namespace {

// Empty on success, else what failed.
std::string run(const testing::DriverDir& io) {
  // Each branch reads only its own parameters and arrays, so DIR needs just the files of the
  // chosen operator. Results are written after the call that produced them has succeeded.
  const std::string op = io.text("op");
  if (op == "sum_squares") {
    io.write<float>("out.f32", std::vector<float>{ops::sum_squares_canonical(io.array<float>("values.f32"))});
  } else if (op == "quantize") {
    const auto x = io.array<float>("x.f32");
    // The quantized values come back as floats, one for each input, with one scale per row.
    std::vector<float> q(x.size()), scales(io.u64("rows"));
    if (auto r = ops::quantize_activation_int8(x, io.u64("rows"), io.u64("cols"), q, scales); !r) return r.error().message();
    io.write<float>("q.f32", q);
    io.write<float>("scales.f32", scales);
  } else if (op == "rope_partial") {
    // Not const, because the rotation works in place: the same array is the input and then the
    // output.
    auto v = io.array<float>("values.f32");
    const auto pos = io.array<std::uint64_t>("positions.u64");
    if (auto r = ops::rope_apply_partial_neox(v, pos, io.u64("heads"), io.u64("head_dim"), io.u64("rotary_dim"),
                                              io.f32("theta"));
        !r) {
      return r.error().message();
    }
    io.write<float>("out.f32", v);
  } else if (op == "attention") {
    const auto q = io.array<float>("q.f32"), k = io.array<float>("k.f32"), v = io.array<float>("v.f32");
    // The output has the size of q whatever the length of k and v, which are counted by kv_rows
    // rather than tokens.
    std::vector<float> out(q.size());
    const auto r = ops::gqa_attention(q, k, v, io.u64("tokens"), io.u64("kv_rows"), io.f32("scale"), io.u64("heads"),
                                      io.u64("kv_heads"), io.u64("head_dim"), io.u64("past"), out);
    if (!r) return r.error().message();
    io.write<float>("out.f32", out);
  } else if (op == "host_linear") {
    const std::uint64_t rows = io.u64("rows"), cols = io.u64("cols"), group = io.u64("group"), n = io.u64("n");
    // The number is cast straight to the enum, so the test must send the enumerator's own value.
    const DravV2Codec codec = static_cast<DravV2Codec::Value>(io.u64("codec"));
    const auto counts = io.array<std::uint8_t>("plane_counts.u8");
    const auto trits = io.array<std::int8_t>("trits.i8");
    const auto scales = io.array<std::uint16_t>("scales.u16");
    testing::TestTensor t{"w", {rows, cols}, group, DravV2Transform::none(), {}};
    // Trits and scales arrive back to back, tile by tile and plane by plane within a tile, and the
    // two cursors must advance together. With plane counts 2 and 1, full tiles of 256 and groups
    // of 64, tile 1 starts at trit 512 and scale 8. A tile with count 0 consumes nothing and gets
    // an empty plane list.
    std::size_t trit_at = 0, scale_at = 0;
    for (std::size_t tile = 0; tile < counts.size(); ++tile) {
      // Rounding up gives a short last group its own scale: 100 weights in groups of 64 take 2
      // scales.
      const std::uint64_t len = t.tile_len(tile), groups = testing::ceil_div(len, group);
      std::vector<testing::TestPlane> planes;
      for (std::uint8_t k = 0; k < counts[tile]; ++k) {
        testing::TestPlane p;
        p.trits.assign(trits.begin() + trit_at, trits.begin() + trit_at + len);
        p.scales.assign(scales.begin() + scale_at, scales.begin() + scale_at + groups);
        trit_at += len;
        scale_at += groups;
        planes.push_back(std::move(p));
      }
      t.tiles.push_back(std::move(planes));
    }
    testing::FakePackedSource source(codec);
    source.add(std::move(t));
    auto linear = HostDravV2Linear::from_reader(source, "w");
    // Checked before the reader's result, so a fault in packing the test's tensor is reported with
    // its own text.
    if (!source.packing_error().empty()) return source.packing_error();
    if (!linear) return linear.error().message();
    const auto x = io.array<float>("x.f32");
    std::vector<float> y(n * rows);
    if (auto r = linear->forward(x, n, y); !r) return r.error().message();
    io.write<float>("y.f32", y);
    // Gathering rows 0 to rows - 1 in order unpacks the whole matrix, which lets the test check
    // the decoded weights apart from the product in y.f32.
    std::vector<std::uint32_t> all(rows);
    for (std::uint32_t r = 0; r < rows; ++r) all[r] = r;
    std::vector<float> dense(rows * cols);
    if (auto r = linear->gather_rows(all, dense); !r) return r.error().message();
    io.write<float>("dense.f32", dense);
    io.write<std::uint8_t>("payload.u8", std::vector<std::uint8_t>(linear->payload().begin(), linear->payload().end()));
  } else {
    return "unknown operator " + op;
  }
  return {};
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::testing::driver_main(argc, argv, quarvel::run); }
