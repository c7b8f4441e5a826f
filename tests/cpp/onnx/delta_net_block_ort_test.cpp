// The emitted DeltaNet block in a real ONNX Runtime session with quarvel.ops registered:
// its projections and its QuarvelQwenDeltaNet node are wired so that, from the graph's own
// normalised input, the packed products and the DeltaNet step of the kernel library give
// the session's values bit for bit (a swapped operand or state would not). The layer as a
// whole is compared with transformers in tests/python/test_onnx_layer_blocks.py.
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_model.hpp"
#include "nn/packaged_matrix.hpp"
#include "onnx/lib/qwen_deltanet_step.hpp"
#include "onnx/model/delta_net_block.hpp"
#include "onnx/onnx_op/operator_domain.hpp"
#include "onnx/onnx_op/ort_access.hpp"
#include "platform/half.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

// The sizes give key width 2 × 4 = 8, value width 4 × 3 = 12 and convolution width 2 × 8 + 12 =
// 28. Key and value heads differ in count and in dimension, so exchanging the two kinds changes
// the widths.
constexpr std::uint64_t kHidden = 8, kInter = 12, kKernel = 3, kNk = 2, kNv = 4, kDk = 4, kDv = 3;
constexpr std::uint64_t kKeyWidth = kNk * kDk, kValueWidth = kNv * kDv, kConvWidth = 2 * kKeyWidth + kValueWidth;
constexpr std::int32_t F = onnx_dtype::kFloat;

// Each call advances the caller's generator, so the order of calls decides the contents of every
// later array.
std::vector<float> random_values(std::size_t n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Draws trits from -1, 0 and 1, and one half-float scale for every started run of 64 trits: 28 × 8
// = 224 trits take (224 + 63) / 64 = 4 scales. The scales stay near 0.05 to 0.4, so none is zero,
// which a packed matrix may not have over nonzero trits.
std::shared_ptr<const HostDravV2Linear> random_linear(std::uint64_t rows, std::uint64_t cols, std::mt19937& rng) {
  std::uniform_int_distribution<int> trit(-1, 1);
  std::vector<Trit> trits(rows * cols);
  for (auto& t : trits) t = static_cast<Trit>(trit(rng));
  std::vector<std::uint16_t> scales;
  for (const float s : random_values((rows * cols + 63) / 64, 0.05f, 0.4f, rng)) scales.push_back(f32_to_f16_bits(s));
  auto m = testing::packaged_matrix_from(rows, cols, trits, scales);
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

// Compares bytes rather than values: 0.0 and -0.0 count as different, and NaNs with the same bits
// as equal. The size test comes first to keep memcmp in range, and empty spans skip it because
// their data pointer may be null.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

TEST(DeltaNetBlockInOrt, TheNodeReadsWhatTheKernelsExpect) {
  std::mt19937 rng(21);
  // Owns the host matrices for the whole test. The layer holds only packed views of them, and the
  // reference products at the end still read through those views; growth of this vector moves the
  // pointers, not the matrices.
  std::vector<std::shared_ptr<const HostDravV2Linear>> linears;
  const auto linear = [&](std::uint64_t rows, std::uint64_t cols) {
    linears.push_back(random_linear(rows, cols, rng));
    return drav_v2_packed_matrix_of(*linears.back());
  };
  const auto attention_norm = random_values(kHidden, -0.5f, 0.5f, rng);
  const auto conv = random_values(kConvWidth * kKernel, -0.6f, 0.6f, rng);
  const auto norm = random_values(kDv, 0.5f, 1.5f, rng);
  const auto dt_bias = random_values(kNv, -1.0f, 1.0f, rng);
  const auto a_log = random_values(kNv, -2.0f, 1.0f, rng);
  const auto ffn_norm = random_values(kHidden, -0.5f, 0.5f, rng);
  // A braced list evaluates its elements left to right, so the eight matrices leave the generator
  // in a fixed order. Rows are the output width and columns the input width: the first projection
  // is 28 × 8.
  const QwenDeltaNetDecoderLayer layer{attention_norm,
                                       linear(kConvWidth, kHidden),
                                       linear(kValueWidth, kHidden),
                                       linear(kNv, kHidden),
                                       linear(kNv, kHidden),
                                       conv,
                                       norm,
                                       dt_bias,
                                       a_log,
                                       linear(kHidden, kValueWidth),
                                       ffn_norm,
                                       linear(kInter, kHidden),
                                       linear(kInter, kHidden),
                                       linear(kHidden, kInter)};
  DeltaNetGraphSpec spec;
  spec.scope = DeltaStateScope::layered(0);
  spec.conv_kernel_dim = kKernel;
  spec.num_key_heads = kNk;
  spec.num_value_heads = kNv;
  spec.key_head_dim = kDk;
  spec.value_head_dim = kDv;
  // The reference step below is given the same epsilon; a different one there would break the
  // bitwise comparison of the core.
  spec.epsilon = 1e-6f;

  testing::TempDir dir;
  auto b = testing::block_builder(dir.path());
  ASSERT_TRUE(b) << b.error();
  std::vector<ValueInfoProto> inputs = {tensor_value_info(
      "layer.0.input", F, {TensorDimensionProto::dim_param("query_tokens"), TensorDimensionProto::dim_value(kHidden)})};
  // The block's intermediate values join the outputs, so the test sees what the node read.
  const std::vector<std::string> wanted = {"layer.1.input",  "layer.0.attention_input", "layer.0.raw_qkv",
                                           "layer.0.z",      "layer.0.beta_logits",     "layer.0.decay_logits",
                                           "layer.0.normalized_core"};
  std::vector<ValueInfoProto> outputs;
  for (const auto& name : wanted) outputs.push_back(testing::inferred_output(name, 2));
  // Starts from one declared input and seven outputs; the block adds its two state inputs and two
  // next-state outputs to these vectors, so the model can be written only after this call.
  auto next = b->delta_net_block(0, "layer.0.input", layer, spec, inputs, outputs);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(testing::write_block_model(dir.path(), std::move(*b), inputs, outputs));

  auto rt = ort::Runtime::shared();
  ASSERT_TRUE(rt) << rt.error().message();
  // The domain counts into this set while the session runs, and the test reads it afterwards to
  // see which operators were executed.
  auto counters = OperatorCounterSet::create();
  auto options = ort::SessionOptions::create(**rt);
  ASSERT_TRUE(options);
  auto domain = quarvel_operator_domain_with_counters(**rt, counters);
  ASSERT_TRUE(domain);
  // Registration has to come before the session is created, because ONNX Runtime resolves the
  // model's custom operators while loading it.
  ASSERT_TRUE(register_quarvel_operator_domain(*options, *domain));
  auto session = ort::Session::create(**rt, dir.file("model.onnx"), *options);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(*session->input_names(),
            (std::vector<std::string>{"layer.0.input", "conv_state.0", "recurrent_state.0"}));

  // The graph leaves the token dimension symbolic, so the count is chosen only here, at run time.
  constexpr std::uint64_t kTokens = 3;
  auto x = random_values(kTokens * kHidden, -2.0f, 2.0f, rng);
  auto conv_state = random_values(kConvWidth * kKernel, -1.0f, 1.0f, rng);
  auto recurrent = random_values(kNv * kDk * kDv, -0.5f, 0.5f, rng);
  const std::int64_t x_shape[] = {kTokens, kHidden}, conv_shape[] = {kConvWidth, kKernel},
                     rec_shape[] = {kNv, kDk, kDv};
  auto xv = ort::Value::tensor_over(**rt, x_shape, std::span<float>(x));
  auto cv = ort::Value::tensor_over(**rt, conv_shape, std::span<float>(conv_state));
  auto rv = ort::Value::tensor_over(**rt, rec_shape, std::span<float>(recurrent));
  ASSERT_TRUE(xv && cv && rv);
  // Results come back in the order of the requested names: got[0] to got[6] follow wanted, got[7]
  // is the next convolution state and got[8] the next recurrent state. The fixed indices below
  // depend on this.
  std::vector<std::string> names = wanted;
  names.push_back("next_conv.0");
  names.push_back("next_recurrent.0");
  auto out = session->run(std::vector<ort::Session::NamedInput>{{"layer.0.input", &*xv}, {"conv_state.0", &*cv},
                                                                {"recurrent_state.0", &*rv}},
                          names);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::vector<float>> got;
  for (const auto& v : *out) {
    auto data = v.template data<float>();
    ASSERT_TRUE(data);
    got.emplace_back(data->begin(), data->end());
  }
  // Eight packed products and one DeltaNet step ran.
  EXPECT_EQ(counters->read(), (OperatorCounterSet::Counts{0, 8, 0, 0, 1}));

  // From the session's normalised input, the library's product kernel gives the four
  // projections, and its DeltaNet step the core and both states, bit for bit.
  const std::vector<float>& attention_input = got[1];
  // Same order as wanted[2] to wanted[5], so projection p is checked against got[2 + p]. The first
  // product, for example, has 3 × 28 = 84 values.
  const DravV2PackedMatrix* projections[] = {&layer.qkv, &layer.z, &layer.beta, &layer.decay};
  for (int p = 0; p < 4; ++p) {
    auto want = drav_v2_mpgemm_kernel(attention_input, kTokens, *projections[p]);
    ASSERT_TRUE(want);
    EXPECT_TRUE(same_bits(got[2 + p], *want)) << wanted[2 + p];
  }
  const auto geometry = QwenDeltaNetGeometry::create(kKernel, kNk, kNv, kDk, kDv);
  ASSERT_TRUE(geometry);
  // Takes the projections from the session instead of recomputing them, so a wrong product fails
  // its own check above and does not also blur this one. The fields are positional, and several
  // neighbours have the same length (beta and decay, dt_bias and a_log), so a swap would compile.
  const QwenDeltaNetStepInputs step{kTokens, got[2], got[3], got[4], got[5], conv, norm, dt_bias, a_log,
                                    conv_state, recurrent, 1e-6f};
  auto reference = qwen_deltanet_step(*geometry, *geometry->dimensions(), step);
  ASSERT_TRUE(reference);
  EXPECT_TRUE(same_bits(got[6], reference->normalized_core));
  EXPECT_TRUE(same_bits(got[7], reference->next_conv));
  EXPECT_TRUE(same_bits(got[8], reference->next_recurrent));
  // The step moved the convolution state on; the layer's output has one row per token.
  EXPECT_NE(got[7], conv_state);
  // That is 3 × 8 = 24 values; the final output is checked for size only.
  EXPECT_EQ(got[0].size(), kTokens * kHidden);
}

}  // namespace
}  // namespace quarvel
