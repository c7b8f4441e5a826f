// One decode step of a published bundle in ONNX Runtime beside the host runtime's step on the
// same bundle, timed in alternation in the same run, best against best. The bundle is
// written once per case into a temporary directory: both profile packages (one D2 plane per
// tile, planes from a small pool), the preserved BF16 companion, the eight Hugging Face
// assets and quarvel.json, exactly the files a publication leaves. The host runtime loads
// its compact profile (QwenModel's load); the export writes the ONNX bundle of the same
// profile and QwenOnnxSessions opens it (QwenOnnxModel's load). After a prompt of four
// tokens, each side decodes 40 tokens one at a time, feeding its cache back, the two sides
// alternating step by step; ten such rounds for the test geometry, two for the wider one:
//  - tiny: the test geometry (hidden 32, 4 layers, vocabulary 96);
//  - 27B width: the Qwen3.6-27B widths (hidden 5120, intermediate 17408, the pinned heads)
//    with 4 layers, three DeltaNet and one full attention, and a vocabulary of 8192.
// The ratio is the ONNX step over the host step (target: at most 1.3). The host runtime runs
// on the calling thread; ONNX Runtime's custom kernels on the threads it gives them.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "nn/qwen35_tiny_config.hpp"
#include "support/file_contents.hpp"
#include "support/safetensors_image.hpp"

#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_tile.hpp"
#include "format/drav_v2_writer.hpp"
#include "nn/model/bundle_admission.hpp"
#include "nn/model/bundle_files.hpp"
#include "nn/model/qwen35_bundle_model.hpp"
#include "platform/fs.hpp"
#include "platform/half.hpp"
#include "platform/json.hpp"
#include "onnx/bundle/onnx_bundle_export.hpp"
#include "onnx/session/qwen_onnx_model.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"
#include "runtime/registry.hpp"

namespace quarvel {
namespace {

using bench::Report;
namespace fs = std::filesystem;

// The pinned config.json at its own widths with `layers` layers (the last of each four full
// attention, as pinned) and `vocab` tokens.
std::string stack_config_json(std::uint32_t layers, std::int64_t vocab) {
  json::Value root = *json::parse(testing::pinned_config_text());
  json::Object& text = *root.as_object()->find("text_config")->as_object();
  *text.find("vocab_size") = json::Value(vocab);
  *text.find("num_hidden_layers") = json::Value(static_cast<std::int64_t>(layers));
  json::Array types;
  for (std::uint32_t i = 0; i < layers; ++i) types.emplace_back((i + 1) % 4 == 0 ? "full_attention" : "linear_attention");
  *text.find("layer_types") = json::Value(std::move(types));
  return *json::write(root);
}

// A temporary directory, removed with everything in it.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("quarvel-bench-decode-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The profile package of every schema matrix, one D2 plane per tile, streamed into `file`.
std::string write_package(const TensorSchemaMap& schema, const std::string& file) {
  std::vector<DravV2StreamTensorSpec> specs;
  std::vector<std::uint64_t> lengths;  // every tile's length, in package order
  for (const auto& [name, spec] : schema) {
    if (spec.role != TensorRole::Matrix) continue;
    auto s = DravV2StreamTensorSpec::new_with_layout(name, spec.shape, DravV2Transform::none());
    if (!s) return s.error().message();
    specs.push_back(std::move(*s));
    const std::uint64_t c = spec.shape[0] * spec.shape[1];
    for (std::uint64_t t = 0; t * 256 < c; ++t) lengths.push_back(std::min<std::uint64_t>(256, c - 256 * t));
  }
  const std::vector<std::uint8_t> counts(lengths.size(), 1);
  auto plan = DravV2PackageStreamPlan::create(DravV2Codec::D2, std::move(specs), counts);
  if (!plan) return plan.error().message();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + file;
  auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), std::move(*plan));
  if (!writer) return writer.error().message();
  // Seven random planes of each length met, with small positive scales.
  std::mt19937 rng(5);
  std::map<std::uint64_t, std::vector<DravV2Plane>> pool;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    auto& planes = pool[lengths[i]];
    while (planes.size() < 7) {
      std::vector<Trit> trits(lengths[i]);
      for (auto& t : trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
      std::vector<std::uint16_t> scales((lengths[i] + 127) / 128);
      for (auto& s : scales) s = f32_to_f16_bits(0.002f + static_cast<float>(rng() % 100) * 1e-4f);
      planes.push_back(*DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales), 128));
    }
    if (auto pushed = writer->push_planes(std::span(&planes[i % 7], 1)); !pushed) return pushed.error().message();
  }
  if (auto done = std::move(*writer).finish(); !done) return done.error().message();
  return {};
}

ProfileManifest profile_entry(const std::string& dir, const std::string& file) {
  const auto bytes = testing::read_file(dir + "/" + file);
  auto reader = DravV2PackageReader::new_strict(*open_regular(dir + "/" + file, "DRAV V2 profile"));
  const std::uint64_t resident = reader ? reader->indexed_runtime_ledger()->resident_bytes : 0;
  return ProfileManifest{file, hash_bytes(bytes), bytes.size(), resident};
}

// Every file of a published bundle of `config` (whose text is `config_text`) into `dir`.
std::string write_bundle(const std::string& dir, const Qwen35CheckpointConfig& config, const std::string& config_text) {
  auto schema = combined_schema(config);
  if (!schema) return schema.error().message();
  if (auto failed = write_package(*schema, dir + "/compact.qdrav2"); !failed.empty()) return failed;
  // The other profile holds the same planes: only the compact profile is run.
  fs::copy_file(dir + "/compact.qdrav2", dir + "/near-lossless.qdrav2");
  std::map<std::string, testing::PreservedTensor> preserved;
  std::uint32_t seed = 11;
  for (const auto& [name, spec] : *schema) {
    if (spec.role == TensorRole::Matrix) continue;
    std::uint64_t n = 1;
    for (const auto d : spec.shape) n *= d;
    const bool unit = name.ends_with("linear_attn.norm.weight");
    preserved[name] = {"BF16", spec.shape, testing::bf16_bytes(n, seed++, unit ? 1.0f : -0.2f, unit ? 1.0f : 0.2f)};
  }
  const auto image = testing::safetensors_image(preserved);
  testing::write_file(dir + "/preserved.safetensors", image);
  const std::map<std::string, std::string> assets = {
      {"chat_template.jinja", "{{ messages }}\n"},
      {"config.json", config_text},
      {"configuration.json", "{\"framework\": \"pytorch\"}"},
      {"generation_config.json", "{\"do_sample\": false}"},
      {"merges.txt", "#version: 0.2\na b\n"},
      {"tokenizer.json", "{\"version\": \"1.0\"}"},
      {"tokenizer_config.json", "{\"model_max_length\": 128}"},
      {"vocab.json", "{\"a\": 0, \"b\": 1}"},
  };
  BundleManifest m;
  m.schema_version = 3;
  m.artifact_kind = std::string(kBundleArtifactKind);
  m.packing = std::string(packing_text(DravV2Codec::D2));
  m.completion_id = "completion";
  m.campaign_id = "campaign";
  m.admission_id = "admission";
  m.selection_id = "selection";
  m.source_model_id = "Qwen/Qwen3.6-27B";
  m.source_revision = std::string(kQwen36PinnedRevision);
  m.source_identity_status = "verified";
  m.preserved = {"preserved.safetensors", hash_bytes(image), preserved.size(), *safetensors_payload_bytes(image),
                 image.size()};
  for (const auto& [name, text] : assets) {
    const auto bytes = testing::bytes_of(text);
    testing::write_file(dir + "/" + name, bytes);
    m.hf_assets.push_back({name, hash_bytes(bytes), bytes.size()});
  }
  m.profiles.compact_v1 = profile_entry(dir, "compact.qdrav2");
  m.profiles.near_lossless_v1 = profile_entry(dir, "near-lossless.qdrav2");
  auto manifest = write_bundle_manifest(m);
  if (!manifest) return "the manifest did not write";
  testing::write_file(dir + "/quarvel.json", testing::bytes_of(*manifest));
  return {};
}

void decode_step(Report& report, const char* label, const std::string& text, int rounds) {
  ScratchDir scratch;
  const std::string bundle = (scratch.path / "bundle").string(), onnx = (scratch.path / "onnx").string();
  fs::create_directories(bundle);
  auto config = Qwen35CheckpointConfig::from_hf_config(text);
  if (!config) return report.fail(std::string(label) + ": the config did not parse");
  const Qwen35Pin pin{std::string(kQwen36PinnedRevision), *config};
  if (auto failed = write_bundle(bundle, *config, text); !failed.empty()) return report.fail(label + (": " + failed));

  auto backend = cpu_backend();
  if (!backend) return report.fail("no cpu backend");
  auto host = Qwen35DravV2LanguageMtpModel::load_bundle_profile(bundle, "compact-v1", std::move(*backend), pin);
  if (!host) return report.fail(std::string(label) + ": the host load failed: " + host.error().message());
  onnx_bundle::ExportRequest request;
  request.bundle_dir = bundle;
  request.output_dir = onnx;
  if (auto exported = onnx_bundle::export_bundle(request, pin, "source-git:" + std::string(40, 'c')); !exported) {
    return report.fail(std::string(label) + ": the export failed: " + exported.error().message());
  }
  auto sessions = QwenOnnxSessions::load(onnx);
  if (!sessions) return report.fail(std::string(label) + ": the ONNX load failed: " + sessions.error().message());

  // The prompt, then one token a step on each side, `rounds` times over fresh caches: a
  // step of the test geometry lasts a fraction of a millisecond, so one busy spell of a
  // shared machine could otherwise decide its best.
  const std::vector<std::uint32_t> prompt{1, 5, 9, 2};
  const std::vector<std::int64_t> prompt_ids(prompt.begin(), prompt.end());
  bench::Pair best;
  for (int round = 0; round < rounds; ++round) {
    auto cache = host->runner.new_cache(64);
    if (!cache) return report.fail(std::string(label) + ": the host cache failed: " + cache.error().message());
    if (auto r = host->runner.forward(prompt, *cache); !r) {
      return report.fail(std::string(label) + ": the host prompt failed: " + r.error().message());
    }
    auto step = sessions->forward_language(prompt_ids, nullptr);
    if (!step) return report.fail(std::string(label) + ": the ONNX prompt failed: " + step.error().message());
    OnnxStates states = std::move(step->states);
    for (int i = 0; i < 40; ++i) {
      const std::uint32_t token = static_cast<std::uint32_t>((7 * i + 3) % config->text.vocab_size);
      const std::uint32_t host_token[] = {token};
      const std::int64_t onnx_token[] = {token};
      double t0 = bench::now_seconds();
      if (!host->runner.forward(host_token, *cache)) return report.fail(std::string(label) + ": a host step failed");
      best.anchor = std::min(best.anchor, bench::now_seconds() - t0);
      t0 = bench::now_seconds();
      auto next = sessions->forward_language(onnx_token, &states);
      best.ours = std::min(best.ours, bench::now_seconds() - t0);
      if (!next) return report.fail(std::string(label) + ": an ONNX step failed: " + next.error().message());
      states = std::move(next->states);
    }
  }
  std::printf("%-10s ONNX step %9.3f ms  host step %9.3f ms\n", label, best.ours * 1e3, best.anchor * 1e3);
  report.ratio(std::string("ONNX decode step / host decode step, ") + label, best.ours / best.anchor,
               Report::Want::AtMost, 1.3);
}

}  // namespace
}  // namespace quarvel

// An optional argument "tiny" or "27b" runs that case alone.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  quarvel::bench::Report report;
  if (only.empty() || only == "tiny") quarvel::decode_step(report, "tiny", quarvel::testing::tiny_config_json(4, 2), 10);
  if (only.empty() || only == "27b") quarvel::decode_step(report, "27B width", quarvel::stack_config_json(4, 8192), 2);
  return report.finish();
}
