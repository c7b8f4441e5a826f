// Writes a tiny dynamic-cache ONNX bundle of both graphs with our builder, from weights a
// Python test quantised (tests/python/test_qwen_bundle_graphs.py), bypassing the pinned
// mapping:
//   qwen_bundle_graphs_driver DIR
// params.txt gives the geometry (hidden, inter, vocab, layers, interval, n_head, n_kv_head,
// head_dim, rotary_dim, kernel, nk, nv, dk, dv, eps, theta); the weights arrive as
// staged_weights.hpp reads them:
//   embed, lm_head (matrices), final_norm;
//   layer<i>.  a DeltaNet layer (StagedWeights::delta_net_layer), or a full-attention layer:
//              q (fused query/gate), k, v, o, gate, up, down and attention_norm, ffn_norm,
//              q_norm, k_norm;
//   mtp.fc (matrix), mtp.pre_embedding, mtp.pre_hidden, mtp.norm and the full-attention
//   layer mtp.layer.
// Layer i is full attention when i + 1 is a multiple of the interval. The driver writes
// DIR/bundle/{language.onnx, mtp.onnx, weights.bin, quarvel-onnx-manifest.json}, the graphs
// bound to the weight file and carrying a test ancestry.
#include <array>
#include <string>
#include <vector>

#include "driver_main.hpp"
#include "onnx/model/qwen35_bundle_encoding.hpp"
#include "platform/blake3.hpp"
#include "platform/fs.hpp"
#include "onnx/bundle/onnx_bundle_files.hpp"
#include "onnx/bundle/onnx_manifest.hpp"
#include "staged_weights.hpp"

namespace quarvel {
namespace {

using testing::DriverDir;
using testing::StagedWeights;

const std::array<std::string, 7> kIdentity = {
    "tiny/qwen35@0000000000000000000000000000000000000000", "qvp1_tiny#hf-tokenizer-assets",
    "quarvel.d2kf-additive-ptq@1/compact-v1", "source-git:0000000000000000000000000000000000000000",
    "qvp1_tiny-package", "qvp1_tiny#language-mtp", "qvp1_tiny#vision"};
const Qwen35OnnxAncestryV1 kAncestry{"ptq", "tiny-completion", "tiny-campaign", "tiny-admission",
                                     "tiny-selection"};

QwenFullAttentionDecoderLayer full_attention_layer(StagedWeights& w, const std::string& p, std::uint64_t hidden,
                                                   std::uint64_t inter, std::uint64_t q_width,
                                                   std::uint64_t kv_width) {
  QwenFullAttentionDecoderLayer l;
  l.attention_norm = w.vector(p + "attention_norm");
  l.query_norm = w.vector(p + "q_norm");
  l.key_norm = w.vector(p + "k_norm");
  l.ffn_norm = w.vector(p + "ffn_norm");
  l.fused_query_gate = w.matrix(p + "q", 2 * q_width, hidden);
  l.key = w.matrix(p + "k", kv_width, hidden);
  l.value = w.matrix(p + "v", kv_width, hidden);
  l.attention_output = w.matrix(p + "o", hidden, q_width);
  l.gate = w.matrix(p + "gate", inter, hidden);
  l.up = w.matrix(p + "up", inter, hidden);
  l.down = w.matrix(p + "down", hidden, inter);
  return l;
}

std::string run(const DriverDir& io) {
  const std::uint64_t hidden = io.u64("hidden"), inter = io.u64("inter"), vocab = io.u64("vocab");
  const std::uint64_t n_head = io.u64("n_head"), n_kv = io.u64("n_kv_head"), head_dim = io.u64("head_dim");
  const std::uint64_t layers = io.u64("layers"), interval = io.u64("interval");
  const std::uint64_t q_width = n_head * head_dim, kv_width = n_kv * head_dim;
  const QwenDeltaNetGeometry delta{io.u64("kernel"), io.u64("nk"), io.u64("nv"), io.u64("dk"), io.u64("dv")};
  const OnnxArtifactIdentityV2 identity{kIdentity[0], kIdentity[1], kIdentity[2], kIdentity[3],
                                        kIdentity[4], kIdentity[5], kIdentity[6]};

  StagedWeights w(io);
  std::vector<QwenCausalLmDecoderLayer> stack;
  for (std::uint64_t i = 0; i < layers; ++i) {
    const std::string p = "layer" + std::to_string(i) + ".";
    if ((i + 1) % interval == 0) {
      stack.emplace_back(full_attention_layer(w, p, hidden, inter, q_width, kv_width));
    } else {
      stack.emplace_back(w.delta_net_layer(p, hidden, inter, delta.num_key_heads, delta.num_value_heads,
                                           delta.key_head_dim, delta.value_head_dim));
    }
  }
  QwenLanguageModelView language{
      .layers = stack,
      .embedding = w.matrix("embed", vocab, hidden),
      .final_norm = w.vector("final_norm"),
      .lm_head = w.matrix("lm_head", vocab, hidden),
      .n_head = n_head,
      .n_kv_head = n_kv,
      .head_dim = head_dim,
      .rotary_dim = io.u64("rotary_dim"),
      .vocab = vocab,
      .hidden = hidden,
      .rms_epsilon = io.f32("eps"),
      .rope_theta = io.f32("theta"),
      .delta_net = delta,
      .identity = identity,
  };
  const Qwen35MtpGraphSource mtp{
      .rotary_dim = language.rotary_dim,
      .rope_theta = language.rope_theta,
      .identity = identity,
      .n_head = n_head,
      .n_kv_head = n_kv,
      .head_dim = head_dim,
      .embedding = language.embedding,
      .lm_head = *language.lm_head,
      .pre_fc_norm_embedding = w.vector("mtp.pre_embedding"),
      .pre_fc_norm_hidden = w.vector("mtp.pre_hidden"),
      .final_norm = w.vector("mtp.norm"),
      .fusion = w.matrix("mtp.fc", hidden, 2 * hidden),
      .layer = full_attention_layer(w, "mtp.layer.", hidden, inter, q_width, kv_width),
      .rms_epsilon = language.rms_epsilon,
  };

  const std::string bundle = io.path() + "/bundle";
  if (auto made = make_directory(bundle, 0755); !made) return "mkdir bundle: " + made.error().message();
  auto weights = create_new(bundle + "/weights.bin", 0644);
  if (!weights) return "create weights.bin: " + weights.error().message();
  auto encoded =
      encode_dynamic_external_qwen35_bundle_to_file_with_ancestry(language, mtp, std::move(*weights), kAncestry);
  if (!encoded) return encoded.error().message();
  using Files = OnnxBundleFiles;
  if (auto r = Files::write_sync(bundle + "/language.onnx", encoded->language, "language graph"); !r) {
    return r.error().message();
  }
  if (auto r = Files::write_sync(bundle + "/mtp.onnx", encoded->mtp, "MTP graph"); !r) return r.error().message();

  ManifestReceipt receipt;
  receipt.language_blake3 = OnnxBundleFiles::hex_digest(blake3_hash(encoded->language));
  receipt.mtp_blake3 = OnnxBundleFiles::hex_digest(blake3_hash(encoded->mtp));
  receipt.weights_blake3 = OnnxBundleFiles::hex_digest(encoded->weights.blake3);
  receipt.weights_bytes = encoded->weights.length;
  receipt.sequence_mode = "dynamic-cache-v1";
  receipt.identity = {kIdentity[0], kIdentity[1], kIdentity[2], kIdentity[4], kIdentity[5], kIdentity[6]};
  receipt.conversion = ManifestConversion{std::string(kAncestry.mode), std::string(kAncestry.completion_id),
                                          std::string(kAncestry.campaign_id), std::string(kAncestry.admission_id),
                                          std::string(kAncestry.selection_id)};
  if (auto r = write_manifest(bundle, receipt); !r) return r.error().message();
  return {};
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::testing::driver_main(argc, argv, quarvel::run); }
