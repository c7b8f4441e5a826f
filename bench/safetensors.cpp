// safetensors reading: BF16 widening beside torch's `.float()` (one thread) on the same
// number of values and a memcpy of the widened bytes; a tensor's byte visit beside a plain
// sequential read loop over the same file range. All baselines are measured in this run.
#include "support/gbench_main.hpp"

#include "baselines.hpp"
#include "tool_timing.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "format/safetensors.hpp"
#include "platform/fs.hpp"

namespace {

constexpr std::size_t kMiB = 1 << 20;

using quarvel::bench::seconds_since;

const std::vector<std::uint8_t>& bf16_input(std::size_t bytes) {
  static std::vector<std::uint8_t> v;
  if (v.size() != bytes) {
    v.resize(bytes);
    std::uint32_t x = 0x9e3779b9u;
    for (std::size_t i = 0; i < bytes; i += 2) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Finite values only, like real weights.
      const auto h = static_cast<std::uint16_t>((x & 0x3FFF) | 0x3000 | (x & 0x8000));
      v[i] = static_cast<std::uint8_t>(h);
      v[i + 1] = static_cast<std::uint8_t>(h >> 8);
    }
  }
  return v;
}

double memcpy_seconds(std::size_t bytes) {
  std::vector<std::uint8_t> src(bytes, 1), dst(bytes);
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// Best of five torch bf16 -> float conversions of `values` elements on one thread; 0 when
// torch cannot be run.
double torch_seconds(std::size_t values) {
  const std::string script =
      "import time,torch\n"
      "torch.set_num_threads(1)\n"
      "t=torch.randn(" + std::to_string(values) + ").to(torch.bfloat16)\n"
      "b=1e30\n"
      "for _ in range(5):\n"
      "  s=time.perf_counter(); f=t.float(); b=min(b,time.perf_counter()-s)\n"
      "print(b)\n";
  return quarvel::bench::python_seconds(script, "");
}

void BM_AppendF32Bf16(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const auto& in = bf16_input(bytes);
  std::vector<float> out;
  out.reserve(bytes / 2);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    out.clear();
    const auto t0 = std::chrono::steady_clock::now();
    // In the reader's 64 KiB chunks, as a tensor read widens them.
    for (std::size_t at = 0; at < bytes; at += quarvel::kSafeTensorsChunk) {
      const std::size_t n = std::min(quarvel::kSafeTensorsChunk, bytes - at);
      quarvel::append_f32(out, quarvel::WideningKind::Bf16, std::span(in.data() + at, n));
    }
    benchmark::DoNotOptimize(out.data());
    total += seconds_since(t0);
    ++runs;
  }
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * runs);
  state.counters["x_memcpy_of_output"] = per_run / memcpy_seconds(2 * bytes);
  if (const double t = torch_seconds(bytes / 2); t > 0) state.counters["x_torch_float"] = per_run / t;
}

// A single-tensor shard whose payload is a sparse hole: the read cost is the page cache's.
struct Shard {
  std::string path;
  std::uint64_t payload;
  Shard(std::uint64_t bytes) : payload(bytes) {
    path = (std::filesystem::temp_directory_path() / ("quarvel-bench-shard-" + std::to_string(::getpid()))).string();
    const std::string header = "{\"t\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(bytes) +
                               "],\"data_offsets\":[0," + std::to_string(bytes) + "]}}";
    FILE* f = std::fopen(path.c_str(), "wb");
    const std::uint64_t n = header.size();
    std::fwrite(&n, 8, 1, f);
    std::fwrite(header.data(), 1, header.size(), f);
    std::fclose(f);
    if (::truncate(path.c_str(), static_cast<off_t>(8 + header.size() + bytes)) != 0) std::abort();
  }
  ~Shard() { std::filesystem::remove(path); }
};

double read_loop_seconds(const std::string& path, std::uint64_t offset, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(quarvel::kSafeTensorsChunk);
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t left = bytes, sum = 0;
    while (left > 0) {
      const ssize_t got = ::read(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (got <= 0) break;
      sum += buf[0];
      left -= static_cast<std::uint64_t>(got);
    }
    benchmark::DoNotOptimize(sum);
    best = std::min(best, seconds_since(t0));
    ::close(fd);
  }
  return best;
}

void BM_VisitTensorBytes(benchmark::State& state) {
  const Shard shard(static_cast<std::uint64_t>(state.range(0)));
  auto file = quarvel::open_read(shard.path, quarvel::Follow::Links);
  auto reader = quarvel::SafeTensorsReader::from_file(std::move(*file));
  if (!reader) {
    state.SkipWithError(reader.error().message().c_str());
    return;
  }
  struct Never {};
  // The first pass over a fresh file fills the page cache; time warm passes only, as the
  // baseline does.
  (void)read_loop_seconds(shard.path, reader->data_start(), shard.payload);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = reader->try_visit_tensor_bytes<Never>("t", quarvel::kSafeTensorsChunk,
                                                   [&](std::span<const std::uint8_t> c) -> quarvel::Result<void, Never> {
                                                     sum += c[0];
                                                     return {};
                                                   });
    benchmark::DoNotOptimize(sum);
    total += seconds_since(t0);
    ++runs;
    if (!r) state.SkipWithError("visit failed");
  }
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(shard.payload) * runs);
  state.counters["x_read_loop"] = per_run / read_loop_seconds(shard.path, reader->data_start(), shard.payload);
}

BENCHMARK(BM_AppendF32Bf16)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VisitTensorBytes)->Arg(std::int64_t{2048} * kMiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
