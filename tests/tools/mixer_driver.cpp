// Runs the Qwen 3.5 mixers and feed-forward blocks on weights and inputs that a Python test
// wrote, so that pytest can compare them with transformers (tests/python/test_mixer_oracles.py):
//   mixer_driver DIR
// Each projection <p> arrives as <p>.trits.i8 (rows × cols, row-major) and <p>.scales.u16
// (one f16 scale per 64 consecutive weights), so weight q is trit[q] × scale[q / 64] exactly.
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cpp/nn/packaged_matrix.hpp"
#include "cpu/cpu_backend.hpp"
#include "driver_main.hpp"
#include "nn/layers/mlp.hpp"
#include "nn/layers/qwen35_deltanet.hpp"
#include "nn/layers/qwen35_full_attention.hpp"

namespace quarvel {
namespace {

// Builds one layer from the test's files, runs it on a shared CPU backend and writes the results
// back to the same directory. The op parameter selects the layer in run; both mixers start from
// base_config by way of config_from, and the weight matrices are built by projection. Each mixer
// sees the same n tokens twice, first as one prefill and then one token at a time on a fresh
// cache, so the test can hold both paths against the reference. A layer's error is returned as
// text, while a bad projection throws.
const CpuBackend& cpu() {
  static const CpuBackend backend;
  return backend;
}

// A failed weight is the driver's input fault; it ends the run with its text.
Projection projection(const testing::DriverDir& io, const std::string& name, std::uint64_t rows, std::uint64_t cols) {
  const auto trits = io.array<std::int8_t>(name + ".trits.i8");
  // Scale groups follow the flat row-major index and ignore row ends: in a 4 × 32 matrix, weight
  // 70 lies in row 2 and uses scale 70 / 64 = 1.
  auto m = testing::packaged_matrix_from(rows, cols, trits, io.array<std::uint16_t>(name + ".scales.u16"));
  // The name prefix matters because a layer builds several projections in one expression, and the
  // message alone would not tell which one failed.
  if (!m) throw std::runtime_error(name + ": " + m.error().message());
  return Projection(std::move(*m));
}

// Fills both mixer sections, since a layer is created from the whole config even though a run
// drives only one of them. The runner then overwrites what its test varies; everything else keeps
// the values set here.
Qwen35TextConfig base_config() {
  Qwen35TextConfig c;
  c.model_type = "qwen3_5_text";
  c.max_position_embeddings = 4096;
  // run_attention replaces only the head counts and the head size, so the sigmoid gate and the
  // norm semantics chosen here stay in force for the tested layer.
  c.full_attention = {4, 2, 16, false, 0.0, Qwen35OutputGate::Sigmoid,
                      Qwen35NormWeightSemantics::ZeroCenteredOnePlusWeight};
  c.delta_net = {4, 2, 4, 8, 16, Qwen35Dtype::Float32, Qwen35OutputGate::Swish,
                 Qwen35NormWeightSemantics::UnitCenteredDirectWeight};
  c.rope.theta = 10000.0;
  c.use_cache = true;
  return c;
}

Qwen35TextConfig config_from(const testing::DriverDir& io) {
  Qwen35TextConfig c = base_config();
  c.hidden_size = io.u32("hidden");
  c.max_position_embeddings = 4096;
  // Widening a float to double is exact, so the layer gets the same epsilon the test wrote, not a
  // nearby decimal value.
  c.rms_norm_eps = static_cast<double>(io.f32("eps"));
  return c;
}

// Each forward_staged is paired with a commit_staged before the state is read or the next token
// runs. Keep that order, or the state files and the later steps would not reflect the tokens
// already processed.
std::string run_deltanet(const testing::DriverDir& io) {
  Qwen35TextConfig c = config_from(io);
  c.delta_net = {io.u32("kernel"), io.u32("nk"), io.u32("nv"), io.u32("dk"), io.u32("dv"), Qwen35Dtype::Float32,
                 Qwen35OutputGate::Swish, Qwen35NormWeightSemantics::UnitCenteredDirectWeight};
  // Products are taken in 64 bits. The qkv projection yields a query and a key of key_dim each
  // plus a value: with nk 2, dk 8, nv 4 and dv 16, key_dim is 16, value_dim 64 and conv_dim 2 × 16
  // + 64 = 96.
  const std::uint64_t h = c.hidden_size, key_dim = std::uint64_t{c.delta_net.num_key_heads} * c.delta_net.key_head_dim;
  const std::uint64_t value_dim = std::uint64_t{c.delta_net.num_value_heads} * c.delta_net.value_head_dim;
  const std::uint64_t nv = c.delta_net.num_value_heads, conv_dim = 2 * key_dim + value_dim, n = io.u32("n");
  // The b and a projections give one number per value head, hence nv rows, while z has the full
  // value width, the same width that out maps back to h.
  auto mixer = Qwen35DeltaNet::create(
      c, Qwen35DeltaNetWeights{io.array<float>("conv1d.f32"), io.array<float>("norm.f32"),
                               io.array<float>("dt_bias.f32"), io.array<float>("A_log.f32"),
                               projection(io, "qkv", conv_dim, h), projection(io, "z", value_dim, h),
                               projection(io, "b", nv, h), projection(io, "a", nv, h),
                               projection(io, "out", h, value_dim)});
  if (!mixer) return mixer.error().message();
  const auto x = io.array<float>("x.f32");
  auto prefill = *mixer->new_cache();
  std::vector<float> y(n * h);
  const auto r = mixer->forward_staged(prefill, cpu(), x, n, y);
  if (!r) return r.error().message();
  prefill.commit_staged();
  io.write<float>("y_prefill.f32", y);
  io.write<float>("state_prefill.f32", prefill.recurrent_state());
  // A new cache restarts the sequence at token 0. The buffer y can be reused because the prefill
  // result is already written out and step t fills its own row, floats t × h to t × h + h - 1.
  auto steps = *mixer->new_cache();
  for (std::uint64_t t = 0; t < n; ++t) {
    if (auto s = mixer->forward_staged(steps, cpu(), std::span<const float>(x).subspan(t * h, h), 1,
                                       std::span<float>(y).subspan(t * h, h));
        !s) {
      return s.error().message();
    }
    steps.commit_staged();
  }
  io.write<float>("y_steps.f32", y);
  io.write<float>("state_steps.f32", steps.recurrent_state());
  return {};
}

std::string run_attention(const testing::DriverDir& io) {
  Qwen35TextConfig c = config_from(io);
  c.full_attention.num_heads = io.u32("heads");
  c.full_attention.num_key_value_heads = io.u32("kv_heads");
  c.full_attention.head_dim = io.u32("head_dim");
  c.rope.rotary_dim = io.u32("rotary_dim");
  // Derived from rotary_dim so that the two settings agree: 16 rotary dimensions in a head of 64
  // give 0.25. The cast comes first to keep the division from truncating.
  c.rope.partial_rotary_factor = static_cast<double>(c.rope.rotary_dim) / c.full_attention.head_dim;
  c.rope.theta = static_cast<double>(io.f32("theta"));
  const std::uint64_t h = c.hidden_size;
  const std::uint64_t q_width = std::uint64_t{c.full_attention.num_heads} * c.full_attention.head_dim;
  const std::uint64_t kv_width = std::uint64_t{c.full_attention.num_key_value_heads} * c.full_attention.head_dim;
  const std::uint64_t n = io.u32("n");
  // The query projection is twice q_width because its other half drives the output gate. With 4
  // heads of 16, q has 128 rows while o reads only 64 columns.
  auto layer = Qwen35FullAttention::create(
      c, Qwen35FullAttentionWeights{io.array<float>("q_norm.f32"), io.array<float>("k_norm.f32"),
                                    projection(io, "q", 2 * q_width, h), projection(io, "k", kv_width, h),
                                    projection(io, "v", kv_width, h), projection(io, "o", h, q_width)});
  if (!layer) return layer.error().message();
  const auto x = io.array<float>("x.f32");
  std::vector<std::uint64_t> positions(n);
  std::iota(positions.begin(), positions.end(), 0);
  // Both caches are created for n tokens, the full length each pass will feed, although the
  // stepping pass hands over one token per call.
  auto prefill = *layer->new_cache(n);
  std::vector<float> y(n * h);
  const auto r = layer->forward(cpu(), x, positions, prefill, y);
  if (!r) return r.error().message();
  io.write<float>("y_prefill.f32", y);
  auto steps = *layer->new_cache(n);
  // Each step passes its absolute position t rather than 0, so the rotary embedding matches the
  // prefill's. Unlike the delta net, this layer has no separate commit call between steps.
  for (std::uint64_t t = 0; t < n; ++t) {
    if (auto s = layer->forward(cpu(), std::span<const float>(x).subspan(t * h, h),
                                std::span<const std::uint64_t>(positions).subspan(t, 1), steps,
                                std::span<float>(y).subspan(t * h, h));
        !s) {
      return s.error().message();
    }
  }
  io.write<float>("y_steps.f32", y);
  return {};
}

// Both block kinds take gate and up from h to inter and down back to h. Only the relu2 block also
// reads sub_norm.f32 and eps, so a swiglu test need not write them.
std::string run_mlp(const testing::DriverDir& io, bool swiglu) {
  const std::uint64_t h = io.u32("hidden"), inter = io.u32("inter"), n = io.u32("n");
  const auto x = io.array<float>("x.f32");
  std::vector<float> y(n * h);
  if (swiglu) {
    auto block = SwiGluMlp::create(projection(io, "gate", inter, h), projection(io, "up", inter, h),
                                   projection(io, "down", h, inter));
    if (!block) return block.error().message();
    if (auto r = block->forward(cpu(), x, n, y); !r) return r.error().message();
  } else {
    const Relu2Mlp block{io.array<float>("sub_norm.f32"), projection(io, "gate", inter, h),
                         projection(io, "up", inter, h), projection(io, "down", h, inter), io.f32("eps")};
    if (auto r = block.forward(cpu(), x, n, y); !r) return r.error().message();
  }
  io.write<float>("y.f32", y);
  return {};
}

// An empty string means success and any other text is the failure, so an op that matches nothing
// must return a message instead of falling through.
std::string run(const testing::DriverDir& io) {
  const std::string op = io.text("op");
  if (op == "deltanet") return run_deltanet(io);
  if (op == "attention") return run_attention(io);
  if (op == "swiglu" || op == "relu2") return run_mlp(io, op == "swiglu");
  return "unknown layer " + op;
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::testing::driver_main(argc, argv, quarvel::run); }
