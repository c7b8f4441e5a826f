// Runs the Qwen 3.5 mixers and feed-forward blocks on weights and inputs that a Python test
// wrote, so that pytest can compare them with transformers. Without QUARVEL_NN_MIXER_DIR it
// does nothing.
//
// params.txt holds "key value" lines (floats as their 32-bit patterns in hex). Each
// projection <p> arrives as <p>.trits.i8 (rows × cols, row-major) and <p>.scales.u16 (one
// f16 scale per 64 consecutive weights), so weight q is trit[q] × scale[q / 64] exactly.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layer_fixtures.hpp"
#include "nn/layers/mlp.hpp"
#include "nn/layers/qwen35_deltanet.hpp"
#include "nn/layers/qwen35_full_attention.hpp"

namespace quarvel {
namespace {

// Reads parameters and arrays from one directory and writes results back into it. The parameters
// are loaded once, in the constructor, while arrays are read from disk at each call. A missing
// params.txt leaves the map empty, so the first lookup throws std::out_of_range from at().
class MixerDir {
 public:
  explicit MixerDir(std::string dir) : dir_(std::move(dir)) {
    std::ifstream in(dir_ + "/params.txt");
    std::string key, value;
    while (in >> key >> value) params_[key] = value;
  }
  std::string text(const std::string& key) const { return params_.at(key); }
  std::uint32_t u32(const std::string& key) const { return static_cast<std::uint32_t>(std::stoul(params_.at(key))); }
  // Parses the text in base 16 and reinterprets the bits, so no decimal rounding creeps in:
  // 3f800000 becomes 1.0f. Since u32 reads base 10, a key must be fetched with the accessor that
  // matches how it was written.
  float f32(const std::string& key) const {
    return std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(params_.at(key), nullptr, 16)));
  }
  // The element count comes from the file size, and trailing bytes that do not fill a whole T are
  // dropped: 10 bytes read as float give 2 values. A file that cannot be opened yields an empty
  // vector.
  template <class T>
  std::vector<T> array(const std::string& file) const {
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    // The extra parentheses around the first iterator keep this a variable definition; without
    // them it would parse as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }
  // T has to be named at the call, as in write<float>, because it cannot be deduced from a vector
  // passed as a std::span.
  template <class T>
  void write(const std::string& file, std::span<const T> values) const {
    std::ofstream out(dir_ + "/" + file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  }
  // The trit count is checked with EXPECT because ASSERT cannot be used in a function that returns
  // a value; a wrong count is recorded under the projection's name and the construction still goes
  // ahead.
  Projection projection(const std::string& name, std::uint64_t rows, std::uint64_t cols) const {
    const auto trits = array<std::int8_t>(name + ".trits.i8");
    EXPECT_EQ(trits.size(), rows * cols) << name;
    return Projection(testing::packaged_matrix(rows, cols, trits, array<std::uint16_t>(name + ".scales.u16")));
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> params_;
};

Qwen35TextConfig config_from(const MixerDir& io) {
  Qwen35TextConfig c = testing::tiny_text_config();
  c.hidden_size = io.u32("hidden");
  c.max_position_embeddings = 4096;
  c.rms_norm_eps = static_cast<double>(io.f32("eps"));
  return c;
}

// Runs the same n tokens twice, in one call and then token by token, and writes the outputs and
// recurrent states of both runs so that they can be compared.
void run_deltanet(const MixerDir& io) {
  Qwen35TextConfig c = config_from(io);
  c.delta_net = {io.u32("kernel"), io.u32("nk"), io.u32("nv"), io.u32("dk"), io.u32("dv"), Qwen35Dtype::Float32,
                 Qwen35OutputGate::Swish, Qwen35NormWeightSemantics::UnitCenteredDirectWeight};
  // One factor is widened before each multiplication so that the product is 64-bit. conv_dim is
  // the row count of the joint qkv projection: 2 key heads of 8 and 2 value heads of 16 give 2 *
  // 16 + 32 = 64.
  const std::uint64_t h = c.hidden_size, key_dim = std::uint64_t{c.delta_net.num_key_heads} * c.delta_net.key_head_dim;
  const std::uint64_t value_dim = std::uint64_t{c.delta_net.num_value_heads} * c.delta_net.value_head_dim;
  const std::uint64_t nv = c.delta_net.num_value_heads, conv_dim = 2 * key_dim + value_dim, n = io.u32("n");
  auto mixer = Qwen35DeltaNet::create(
      c, Qwen35DeltaNetWeights{io.array<float>("conv1d.f32"), io.array<float>("norm.f32"),
                               io.array<float>("dt_bias.f32"), io.array<float>("A_log.f32"),
                               io.projection("qkv", conv_dim, h), io.projection("z", value_dim, h),
                               io.projection("b", nv, h), io.projection("a", nv, h),
                               io.projection("out", h, value_dim)});
  ASSERT_TRUE(mixer) << mixer.error().message();
  const auto x = io.array<float>("x.f32");
  auto prefill = *mixer->new_cache();
  std::vector<float> y(n * h);
  const auto r = mixer->forward_staged(prefill, testing::cpu(), x, n, y);
  ASSERT_TRUE(r) << r.error().message();
  // The commit comes after the result is checked and before recurrent_state() is read for the
  // output file.
  prefill.commit_staged();
  io.write<float>("y_prefill.f32", y);
  io.write<float>("state_prefill.f32", prefill.recurrent_state());
  // A fresh cache makes the stepwise run start from the same state as the prefill. The buffer y
  // can be reused because its prefill contents are already on disk.
  auto steps = *mixer->new_cache();
  for (std::uint64_t t = 0; t < n; ++t) {
    // Token t owns the h floats from t * h on, in the input and the output alike. Each step is
    // committed before the next one, which continues from that state.
    ASSERT_TRUE(mixer->forward_staged(steps, testing::cpu(), std::span<const float>(x).subspan(t * h, h), 1,
                                      std::span<float>(y).subspan(t * h, h)));
    steps.commit_staged();
  }
  io.write<float>("y_steps.f32", y);
  io.write<float>("state_steps.f32", steps.recurrent_state());
}

void run_attention(const MixerDir& io) {
  Qwen35TextConfig c = config_from(io);
  c.full_attention.num_heads = io.u32("heads");
  c.full_attention.num_key_value_heads = io.u32("kv_heads");
  c.full_attention.head_dim = io.u32("head_dim");
  c.rope.rotary_dim = io.u32("rotary_dim");
  // The cast makes this a floating-point division; with integers, 64 / 256 would give 0 instead of
  // 0.25.
  c.rope.partial_rotary_factor = static_cast<double>(c.rope.rotary_dim) / c.full_attention.head_dim;
  c.rope.theta = static_cast<double>(io.f32("theta"));
  // The q projection is created with 2 * q_width rows, although the output projection takes only
  // q_width columns, so the two widths must not be unified.
  const std::uint64_t h = c.hidden_size, q_width = std::uint64_t{c.full_attention.num_heads} * c.full_attention.head_dim;
  const std::uint64_t kv_width = std::uint64_t{c.full_attention.num_key_value_heads} * c.full_attention.head_dim;
  const std::uint64_t n = io.u32("n");
  auto layer = Qwen35FullAttention::create(
      c, Qwen35FullAttentionWeights{io.array<float>("q_norm.f32"), io.array<float>("k_norm.f32"),
                                    io.projection("q", 2 * q_width, h), io.projection("k", kv_width, h),
                                    io.projection("v", kv_width, h), io.projection("o", h, q_width)});
  ASSERT_TRUE(layer) << layer.error().message();
  const auto x = io.array<float>("x.f32");
  std::vector<std::uint64_t> positions(n);
  std::iota(positions.begin(), positions.end(), 0);
  auto prefill = *layer->new_cache(n);
  std::vector<float> y(n * h);
  const auto r = layer->forward(testing::cpu(), x, positions, prefill, y);
  ASSERT_TRUE(r) << r.error().message();
  io.write<float>("y_prefill.f32", y);
  // Both caches are created for n tokens, which the stepwise run fills one at a time.
  auto steps = *layer->new_cache(n);
  // Each step passes its one absolute position, so token 5 is given position 5 and not 0, just as
  // in the prefill.
  for (std::uint64_t t = 0; t < n; ++t) {
    ASSERT_TRUE(layer->forward(testing::cpu(), std::span<const float>(x).subspan(t * h, h),
                               std::span<const std::uint64_t>(positions).subspan(t, 1), steps,
                               std::span<float>(y).subspan(t * h, h)));
  }
  io.write<float>("y_steps.f32", y);
}

void run_mlp(const MixerDir& io, bool swiglu) {
  const std::uint64_t h = io.u32("hidden"), inter = io.u32("inter"), n = io.u32("n");
  const auto x = io.array<float>("x.f32");
  std::vector<float> y(n * h);
  if (swiglu) {
    auto block = SwiGluMlp::create(io.projection("gate", inter, h), io.projection("up", inter, h),
                                   io.projection("down", h, inter));
    ASSERT_TRUE(block) << block.error().message();
    ASSERT_TRUE(block->forward(testing::cpu(), x, n, y));
  } else {
    // Relu2Mlp is a plain aggregate with no create() step, so there is no construction result to
    // check here. An absent or empty sub_norm.f32 arrives as an empty vector.
    const Relu2Mlp block{io.array<float>("sub_norm.f32"), io.projection("gate", inter, h),
                         io.projection("up", inter, h), io.projection("down", h, inter), io.f32("eps")};
    ASSERT_TRUE(block.forward(testing::cpu(), x, n, y));
  }
  io.write<float>("y.f32", y);
}

TEST(MixerOracle, RunsTheRequestedLayer) {
  const char* dir = std::getenv("QUARVEL_NN_MIXER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "driven from tests/python/test_mixer_oracles.py";
  const MixerDir io(dir);
  // A params.txt without an op key makes text() throw, which GoogleTest reports as a failure; an
  // op with an unknown value reaches FAIL() below.
  const std::string op = io.text("op");
  if (op == "deltanet") {
    run_deltanet(io);
  } else if (op == "attention") {
    run_attention(io);
  } else if (op == "swiglu" || op == "relu2") {
    run_mlp(io, op == "swiglu");
  } else {
    FAIL() << "unknown layer " << op;
  }
}

}  // namespace
}  // namespace quarvel
