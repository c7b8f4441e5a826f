// The tensor work store's two streaming paths beside the system tools doing the same work,
// all measured in this run; the ratio (x_baseline_time: our time over the baseline's) is the
// last column.
//   put: a 256 MiB payload written, hashed twice (content and payload), fully synced, read
//        back and hashed twice again, then published. Baseline: `dd conv=fsync` of the same
//        bytes plus four single-stream b3sum passes over them.
//   verify / visit: open_and_verify and a chunked visit of a 1 GiB record. Baseline: two
//        single-stream b3sum passes over the record file.
//   copy: the export's verified copy of that record's payload into a new file (one read
//        feeding both hashes and the writer). Baselines, each on its own: one single-stream
//        b3sum pass over the record file, and a plain sequential read of it in 64 KiB reads.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_timing.hpp"

#include "store/tensor_work_store/record_copy.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::best_of_three;
using quarvel::bench::seconds_since;

constexpr std::uint64_t kPutBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kVerifyBytes = std::uint64_t{1} << 30;


struct PassThrough {
  Result<void, TensorWorkError> try_push(std::span<const std::uint8_t>) { return {}; }
  Result<bool, TensorWorkError> finish() && { return true; }
};

TensorRecordSpec spec_of(std::uint64_t bytes) {
  Digest32 kind{};
  kind.fill(7);
  return *TensorRecordSpec::create(kind, kind, kind, "bench.payload", {bytes}, {}, bytes);
}

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  fs::path dir = scratch.path();
  std::vector<std::uint8_t> payload;
  fs::path payload_file = dir / "payload.bin";
  std::optional<TensorWorkStore> store;
  std::optional<TensorRecordReceipt> big;
  std::string error;

  Data() {
    fs::create_directories(dir);
    payload.resize(kPutBytes);
    std::uint32_t x = 0x9e3779b9u;
    for (auto& b : payload) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    std::ofstream(payload_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    auto opened = TensorWorkStore::open((dir / "store").string());
    if (!opened) {
      error = opened.error().message();
      return;
    }
    store.emplace(std::move(*opened));
  }

  // The payload step: the bytes in 1 MiB pieces, `repeat` times over.
  auto step(std::uint64_t repeat) {
    return [this, repeat](TensorPayloadWriter& w) -> Result<void, TensorWorkError> {
      for (std::uint64_t r = 0; r < repeat; ++r) {
        for (std::size_t at = 0; at < payload.size(); at += 1 << 20) {
          if (auto e = w.write_all(std::span(payload).subspan(at, 1 << 20)); !e) {
            return unexpected(TensorWorkError::work_io("bench payload", e.error()));
          }
        }
      }
      return {};
    };
  }

  const TensorRecordReceipt* big_record() {
    if (!big && error.empty()) {
      auto put = store->put_validated_checked(spec_of(kVerifyBytes), PassThrough{}, step(kVerifyBytes / kPutBytes));
      if (!put) {
        error = put.error().message();
        return nullptr;
      }
      big = put->receipt;
    }
    return big ? &*big : nullptr;
  }
};

Data& data() {
  static Data d;
  return d;
}

void report(benchmark::State& state, double total, std::int64_t runs, std::uint64_t bytes, double baseline) {
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * runs);
  state.counters["GB/s"] = static_cast<double>(bytes) / per_run / 1e9;
  if (baseline > 0) state.counters["x_baseline_time"] = per_run / baseline;
}

void BM_PutValidatedChecked(benchmark::State& state) {
  Data& d = data();
  if (!d.store) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string file = d.payload_file.string();
  const double dd = best_of_three(fmt::format("dd if='{}' of='{}.copy' bs=1M conv=fsync status=none", file, file));
  const double b3sum = best_of_three(fmt::format("b3sum --num-threads 1 --no-mmap '{}' > /dev/null", file));
  fs::remove(file + ".copy");
  const TensorRecordSpec spec = spec_of(kPutBytes);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto put = d.store->put_validated_checked(spec, PassThrough{}, d.step(1));
    total += seconds_since(t0);
    if (!put) {
      state.SkipWithError(put.error().message().c_str());
      return;
    }
    ++runs;
    // A second put of the same content would verify the first record instead of writing.
    std::error_code ec;
    fs::remove(d.store->record_path(put->receipt.content_id), ec);
  }
  report(state, total, runs, kPutBytes, dd > 0 && b3sum > 0 ? dd + 4 * b3sum : 0);
}
BENCHMARK(BM_PutValidatedChecked)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 1 GiB record the verifying benchmarks read, its file and one b3sum pass over that file
// (their anchor); null, with the benchmark skipped, when the record cannot be made.
struct BigRecord {
  const TensorRecordReceipt* receipt = nullptr;
  std::string path;
  double b3sum = 0;
};

BigRecord big_record_or_skip(benchmark::State& state) {
  Data& d = data();
  BigRecord big;
  big.receipt = d.store ? d.big_record() : nullptr;
  if (big.receipt == nullptr) {
    state.SkipWithError(d.error.c_str());
    return big;
  }
  big.path = d.store->record_path(big.receipt->content_id);
  big.b3sum = best_of_three(fmt::format("b3sum --num-threads 1 --no-mmap '{}' > /dev/null", big.path));
  return big;
}

template <bool Visit>
void BM_VerifyRecord(benchmark::State& state) {
  Data& d = data();
  const auto [receipt, path, b3sum] = big_record_or_skip(state);
  if (receipt == nullptr) return;
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok;
    std::string failure;
    if constexpr (Visit) {
      std::uint64_t seen = 0;
      auto r = d.store->try_visit_verified(*receipt, [&seen](std::span<const std::uint8_t> chunk) -> Result<void, TensorWorkError> {
        seen += chunk.size();
        return {};
      });
      benchmark::DoNotOptimize(seen);
      ok = static_cast<bool>(r);
      if (!r) failure = r.error().message();
    } else {
      auto r = d.store->open_verified(*receipt);
      ok = static_cast<bool>(r);
      if (!r) failure = r.error().message();
    }
    total += seconds_since(t0);
    if (!ok) {
      state.SkipWithError(failure.c_str());
      return;
    }
    ++runs;
  }
  report(state, total, runs, receipt->record_length, 2 * b3sum);
}
BENCHMARK(BM_VerifyRecord<false>)->Name("BM_OpenAndVerify")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyRecord<true>)->Name("BM_VisitVerified")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyVerifiedRecord(benchmark::State& state) {
  Data& d = data();
  const auto [receipt, path, b3sum] = big_record_or_skip(state);
  if (receipt == nullptr) return;
  const double plain = bench::sequential_read_seconds(path);
  const std::string out = (d.dir / "export.out").string();
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(out, ec);
    auto sink = create_new(out, 0666);
    auto record = open_record_handle(path, receipt->record_length);
    if (!sink || !record) {
      state.SkipWithError("cannot open the record or the output");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = copy_verified_record(*record, *receipt,
                                  [&sink](std::span<const std::uint8_t> chunk) { return write_all(*sink, chunk); });
    total += seconds_since(t0);
    if (!r) {
      state.SkipWithError(std::move(r).error().map([](TensorWorkError e) { return e.message(); },
                                                   [](IoError e) { return e.message(); }).c_str());
      return;
    }
    ++runs;
  }
  std::error_code ec;
  fs::remove(out, ec);
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(receipt->info.payload_length) * runs);
  state.counters["MB/s"] = static_cast<double>(receipt->info.payload_length) / per_run / 1e6;
  if (b3sum > 0) state.counters["x_b3sum_time"] = per_run / b3sum;
  if (plain > 0) state.counters["x_plain_read_time"] = per_run / plain;
}
BENCHMARK(BM_CopyVerifiedRecord)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
