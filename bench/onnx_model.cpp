// The shared ONNX weight file and the message codec, beside baselines from the same run:
// - 256 MiB of f32 through `append_generated` and `finish_file` (write, hash, sync, re-read
//   and re-hash) against a plain write plus fsync of the same bytes and b3sum of the file;
// - encode and decode of a graph of 20,000 nodes against the `onnx` package's
//   SerializeToString and FromString (protobuf's C++ runtime) on the same bytes.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_timing.hpp"
#include "onnx/model/external_weights.hpp"
#include "onnx/model/onnx_proto.hpp"

namespace {

using namespace quarvel;

// Each benchmark keeps its own sum of steady_clock times and, after the loop, divides the mean by
// a baseline, so an x_ counter reads as our time over theirs. The inputs and the Python timings
// are function-local statics, built on first use and then shared. BM_WeightArenaF32 takes a new
// file through reserve, append and finish, and leaves the last one on disk for b3sum. The two
// codec benchmarks use one synthetic graph, encoding its structure or decoding its bytes. A b3sum
// or Python baseline that is not positive leaves its counter out.
constexpr std::size_t kWeightBytes = std::size_t{256} << 20;
constexpr std::size_t kNodes = 20000;

using quarvel::bench::seconds_since;

std::string temp_path(const char* stem) {
  return (std::filesystem::temp_directory_path() / (std::string(stem) + std::to_string(::getpid()))).string();
}

// The weight file, its plain copy and some slack must fit the temporary directory.
bool enough_disk() {
  struct statvfs s;
  if (::statvfs(std::filesystem::temp_directory_path().c_str(), &s) != 0) return false;
  // f_bavail counts blocks of f_frsize bytes, so it is widened to 64 bits before the
  // multiplication. The bound is 3 × 268,435,456 = 805,306,368 bytes, and exactly that much free
  // still counts as too little.
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize > 3ull * kWeightBytes;
}

const std::vector<float>& weights() {
  // Filled on the first call, which BM_WeightArenaF32 makes before its loop, so generating the
  // 67,108,864 floats is not timed. Values climb by 0.001 from -2.0 at i = 0 to about 2.092 at i =
  // 4092, then start again.
  static std::vector<float> v = [] {
    std::vector<float> out(kWeightBytes / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i % 4093) * 0.001f - 2.0f;
    return out;
  }();
  return v;
}

// Best of three: write the bytes with write(2) in 64 KiB pieces, then fsync.
double write_fsync_seconds(const std::string& path) {
  const auto& v = weights();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.data());
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    // O_EXCL below refuses an existing file, so the previous round's copy must go first, before
    // the clock starts. The last round's file stays for the caller to remove.
    std::filesystem::remove(path);
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // write may take fewer bytes than asked, so the position advances by the count it returns;
    // full writes need 4,096 calls. A failed open leaves fd at -1, and the first write then fails
    // and aborts.
    for (std::size_t at = 0; at < kWeightBytes;) {
      const ssize_t n = ::write(fd, bytes + at, std::min<std::size_t>(65536, kWeightBytes - at));
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void BM_WeightArenaF32(benchmark::State& state) {
  if (!enough_disk()) {
    state.SkipWithError("not enough free disk in the temporary directory for 3 x 256 MiB");
    return;
  }
  const std::string path = temp_path("quarvel-bench-weights-");
  const std::string plain = temp_path("quarvel-bench-plain-");
  const auto& v = weights();
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::filesystem::remove(path);
    const auto t0 = std::chrono::steady_clock::now();
    auto file = create_new(path, 0644);
    if (!file) {
      state.SkipWithError("cannot create the weight file");
      break;
    }
    // The arena takes over the open file by move, and finish_file is later called on it as an
    // rvalue, so the arena must not be used after that call.
    ExternalWeightArena arena(std::move(*file));
    if (!arena.reserve_range(kWeightBytes) || !arena.append_generated(std::span<const float>(v))) {
      state.SkipWithError("append failed");
      break;
    }
    auto done = std::move(arena).finish_file();
    total += seconds_since(t0);
    ++runs;
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(done);
  }
  if (runs > 0) {
    // This is a mean over the runs, while the plain write is a best of three, so noise pushes the
    // ratio up rather than down.
    const double per_run = total / static_cast<double>(runs);
    state.SetBytesProcessed(static_cast<std::int64_t>(kWeightBytes) * runs);
    const double plain_s = write_fsync_seconds(plain);
    state.counters["x_write_fsync"] = per_run / plain_s;
    // The last run's file is still at path, because removal happens only at the start of a run and
    // after this block.
    if (const double b3 = bench::b3sum_seconds({path}, 1); b3 > 0) state.counters["x_write_fsync_plus_b3sum"] = per_run / (plain_s + b3);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(plain);
}

ModelProto big_model() {
  ModelProto m;
  m.ir_version = 10;
  m.producer_name = "quarvel-onnx";
  m.opset_import = {{"", 21}, {"quarvel.ops", 2}};
  GraphProto g;
  g.name = "quarvel.qwen_causal_lm.dynamic";
  // Names come in groups of 50. For i = 124 the name is layer.2.op24; the index is even, so the
  // node is a Mul, and as a multiple of 4 it also gets an initializer at offset 124 × 64 = 7936.
  // The whole graph has 400 layers and 5,000 initializers.
  for (std::size_t i = 0; i < kNodes; ++i) {
    const std::string p = "layer." + std::to_string(i / 50) + ".op" + std::to_string(i % 50);
    NodeProto n;
    n.input = {p + ".input", p + ".weight.drav_payload", "", p + ".weight.drav_scales"};
    n.output = {p + ".output"};
    n.name = p;
    n.op_type = i % 2 ? "QuarvelDravV2MpGemm" : "Mul";
    n.domain = i % 2 ? "quarvel.ops" : "";
    n.attribute = {attribute_int("K", 5120), attribute_int("rows", 17408), attribute_ints("axes", {-1, 0, 2})};
    g.node.push_back(std::move(n));
    if (i % 4 == 0) g.initializer.push_back(TensorProto{{5120}, 1, p + ".w", {}, {{"location", "weights.bin"},
                                                                                 {"offset", std::to_string(i * 64)},
                                                                                 {"length", "20480"}}, 1});
  }
  m.graph = std::move(g);
  return m;
}

const std::vector<std::uint8_t>& big_bytes() {
  // The decode input, the byte rates and the file handed to Python all come from this one buffer,
  // so both sides handle the same bytes.
  static std::vector<std::uint8_t> bytes = *encode(big_model());
  return bytes;
}

// onnx's best-of-five FromString and SerializeToString times over our bytes, or zeros.
std::pair<double, double> onnx_seconds() {
  static std::pair<double, double> cached = [] {
    const std::string path = temp_path("quarvel-bench-graph-");
    {
      // The enclosing block closes the stream, and so flushes it, before Python opens the file.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(big_bytes().data()), static_cast<std::streamsize>(big_bytes().size()));
    }
    // The shell receives the script inside single quotes, so its own strings must use double
    // quotes.
    const std::string script =
        "import sys,time,onnx\n"
        "b=open(sys.argv[1],\"rb\").read()\n"
        "d=s=1e30\n"
        "for _ in range(5):\n"
        "  t=time.perf_counter(); m=onnx.ModelProto.FromString(b); d=min(d,time.perf_counter()-t)\n"
        "  t=time.perf_counter(); m.SerializeToString(); s=min(s,time.perf_counter()-t)\n"
        "print(d, s)\n";
    const std::string cmd = std::string(QUARVEL_BENCH_PYTHON) + " -c '" + script + "' '" + path + "' 2>/dev/null";
    std::pair<double, double> out{0, 0};
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[128] = {};
      if (std::fgets(buf, sizeof buf, p) != nullptr) std::sscanf(buf, "%lf %lf", &out.first, &out.second);
      // A non-zero exit discards whatever was parsed. With the zero starting value, a missing onnx
      // package or empty output ends as {0, 0}, which the callers filter out with > 0.
      if (::pclose(p) != 0) out = {0, 0};
    }
    std::filesystem::remove(path);
    return out;
  }();
  return cached;
}

void BM_EncodeGraph(benchmark::State& state) {
  const ModelProto m = big_model();
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto bytes = encode(m);
    benchmark::DoNotOptimize(bytes);
    // The clock is read before bytes is destroyed, so total leaves out freeing the buffer, which
    // the library's own loop time includes.
    total += seconds_since(t0);
    ++runs;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(big_bytes().size()) * runs);
  if (const double s = onnx_seconds().second; s > 0) state.counters["x_onnx_serialize"] = total / runs / s;
}

void BM_DecodeGraph(benchmark::State& state) {
  const auto& bytes = big_bytes();
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = decode(bytes);
    benchmark::DoNotOptimize(m);
    total += seconds_since(t0);
    ++runs;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * runs);
  // first is the FromString time and second the SerializeToString time, in the order the script
  // prints them.
  if (const double d = onnx_seconds().first; d > 0) state.counters["x_onnx_fromstring"] = total / runs / d;
}

BENCHMARK(BM_WeightArenaF32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncodeGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeGraph)->Unit(benchmark::kMillisecond);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
