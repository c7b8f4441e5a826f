// Identity verification of a checkpoint: every stored byte is read once through the 64 KiB
// chunk path, and hashed into its tensor's BLAKE3 digest on the pool behind the reads.
// Measured over 2 GiB of shard bytes beside a plain sequential read of the same file, and
// Debian's b3sum on one thread and on as many threads as the pool has workers (memory-mapped:
// its multithreaded form), in this run. The benchmark's name carries the BLAKE3 path in use
// and the worker count; run it under `taskset -c 0,1` for two cores.
//
// The reads stay on one thread, so with enough workers the pass runs at about the speed of
// the reads, which a parallel b3sum of a mapped file need not wait for.
#include "support/gbench_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_timing.hpp"
#include "nn/model/qwen35_hf_source.hpp"
#include "platform/blake3.hpp"
#include "platform/parallel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

constexpr std::uint64_t kPayloadBytes = std::uint64_t{2} << 30;

// A small but complete Qwen 3.5 configuration: two layers, one of each kind.
constexpr std::string_view kConfig = R"({
  "architectures": ["Qwen3_5ForConditionalGeneration"], "model_type": "qwen3_5", "language_model_only": false,
  "tie_word_embeddings": false,
  "text_config": {
    "model_type": "qwen3_5_text", "attention_bias": false, "attention_dropout": 0.0, "attn_output_gate": true,
    "dtype": "bfloat16", "full_attention_interval": 2, "head_dim": 16, "hidden_act": "silu", "hidden_size": 32,
    "intermediate_size": 64, "layer_types": ["linear_attention", "full_attention"], "linear_conv_kernel_dim": 4,
    "linear_key_head_dim": 8, "linear_num_key_heads": 2, "linear_num_value_heads": 4, "linear_value_head_dim": 8,
    "mamba_ssm_dtype": "float32", "max_position_embeddings": 128, "mtp_num_hidden_layers": 1,
    "mtp_use_dedicated_embeddings": false, "num_attention_heads": 4, "num_hidden_layers": 2,
    "num_key_value_heads": 2, "output_gate_type": "swish", "partial_rotary_factor": 0.25, "rms_norm_eps": 1e-06,
    "rope_parameters": {"mrope_interleaved": true, "mrope_section": [1, 1, 0], "partial_rotary_factor": 0.25,
                        "rope_theta": 10000000, "rope_type": "default"},
    "rope_scaling": null, "tie_word_embeddings": false, "use_cache": true, "vocab_size": 96
  },
  "vision_config": {"model_type": "qwen3_5"}
})";

using quarvel::bench::seconds_since;

// The tiny language tensors (zeros) and one deferred MTP tensor carrying the 2 GiB of
// pseudo-random payload, in one shard.
struct BenchCheckpoint {
  fs::path dir;
  fs::path shard;
  bool ok = false;

  BenchCheckpoint() {
    dir = fs::temp_directory_path() / ("quarvel-bench-identity-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    shard = dir / "model.safetensors";
    std::ofstream(dir / "config.json") << kConfig;
    auto config = Qwen35CheckpointConfig::from_hf_config(kConfig);
    if (!config) return;
    auto schema = language_schema(config->text);
    if (!schema) return;

    std::string header = "{";
    std::uint64_t offset = 0;
    const auto add = [&](const std::string& name, const std::vector<std::uint64_t>& shape) {
      std::uint64_t n = 2;
      std::string dims;
      for (auto d : shape) {
        n *= d;
        if (!dims.empty()) dims += ',';
        dims += std::to_string(d);
      }
      if (header.size() > 1) header += ',';
      header += "\"" + name + "\":{\"dtype\":\"BF16\",\"shape\":[" + dims + "],\"data_offsets\":[" +
                std::to_string(offset) + "," + std::to_string(offset + n) + "]}";
      offset += n;
    };
    for (const auto& [name, spec] : *schema) add(name, spec.shape);
    const std::uint64_t small = offset;
    add("mtp.bench.payload", {kPayloadBytes / 2});
    header += "}";

    std::ofstream out(shard, std::ios::binary);
    const std::uint64_t len = header.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>(len >> (8 * i)));
    out << header;
    std::vector<char> block(1 << 20, 0);
    out.write(block.data(), static_cast<std::streamsize>(small));
    std::uint32_t x = 0x9e3779b9u;
    for (std::uint64_t done = 0; done < kPayloadBytes; done += block.size()) {
      for (auto& b : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ok = static_cast<bool>(out);
  }
  ~BenchCheckpoint() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BenchCheckpoint& checkpoint() {
  static BenchCheckpoint c;
  return c;
}

// A plain sequential read of the shard in 64 KiB chunks, best of three.
double read_seconds() {
  static const double seconds = quarvel::bench::sequential_read_seconds(checkpoint().shard.string());
  return seconds;
}

// b3sum over the same file on one thread, best of three; 0 when it is not installed.
double b3sum_seconds() {
  static const double seconds = quarvel::bench::b3sum_seconds({checkpoint().shard.string()}, 1);
  return seconds;
}

// b3sum over the same file on as many threads as the pool has workers, best of three.
double b3sum_pool_seconds() {
  static const double seconds =
      quarvel::bench::b3sum_seconds({checkpoint().shard.string()}, static_cast<int>(parallel_concurrency()));
  return seconds;
}

void BM_VerifySemanticIdentity(benchmark::State& state) {
  if (!checkpoint().ok) {
    state.SkipWithError("could not write the benchmark checkpoint");
    return;
  }
  const double read = read_seconds();  // also warms the page cache
  const double b3sum = b3sum_seconds();
  const double b3sum_pool = b3sum_pool_seconds();
  double total = 0;
  std::int64_t runs = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto source = Qwen35HfSource::open(checkpoint().dir.string());
    if (!source) {
      state.SkipWithError(source.error().message().c_str());
      return;
    }
    auto verified = std::move(*source).verify_semantic_identity();
    if (!verified) {
      state.SkipWithError(verified.error().message().c_str());
      return;
    }
    total += seconds_since(t0);
    bytes = verified->identity().payload_bytes;
    ++runs;
  }
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * runs);
  state.counters["GB/s"] = static_cast<double>(bytes) / per_run / 1e9;
  state.counters["x_read_time"] = per_run / read;
  if (b3sum > 0) state.counters["x_b3sum_time"] = per_run / b3sum;
  if (b3sum_pool > 0) state.counters["x_b3sum_pool_time"] = per_run / b3sum_pool;
  std::printf("verify_semantic_identity %.1f ms (%.2f GB/s), b3sum --num-threads %zu %.1f ms, "
              "b3sum --num-threads 1 --no-mmap %.1f ms, plain 64 KiB read %.1f ms\n",
              per_run * 1e3, static_cast<double>(bytes) / per_run / 1e9, parallel_concurrency(), b3sum_pool * 1e3,
              b3sum * 1e3, read * 1e3);
}

void register_benchmarks() {
  const std::string name = "BM_VerifySemanticIdentity/BLAKE3:" + std::string(blake3_path_name(blake3_active_path())) +
                           "/workers:" + std::to_string(parallel_concurrency());
  benchmark::RegisterBenchmark(name.c_str(), BM_VerifySemanticIdentity)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) { return quarvel::bench::run_google_benchmarks(argc, argv, register_benchmarks); }
