// BLAKE3 over a 1 GiB file in the page cache, ours (read in 64 KiB pieces, as the package
// readers do, and hashed on one thread) beside `b3sum --num-threads 1 --no-mmap` over the
// same file, in alternation in the same run; the digests must agree. The ratio is b3sum's
// time over ours (target: at least 0.9). Before it, every compression path's throughput over
// 256 MiB in memory, beside a memcpy of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/blake3.hpp"
#include "platform/text.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace quarvel;

void fill(std::vector<std::uint8_t>& v) {
  std::uint32_t x = 0x9e3779b9u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
}

// Our digest of the file, read with plain read() calls into one 64 KiB buffer.
std::string hash_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<std::uint8_t> buf(65536);
  Blake3Hasher h;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got <= 0) break;
    h.update(buf.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  const Blake3Digest d = h.finalize();
  return hex_lower(d.data(), d.size());
}

// b3sum's digest of the file, or empty when it does not run.
std::string b3sum(const std::string& path) {
  const std::string cmd = "b3sum --num-threads 1 --no-mmap --no-names '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char line[128] = {};
  const bool ok = std::fgets(line, sizeof line, p) != nullptr;
  if (::pclose(p) != 0 || !ok) return {};
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main() {
  bench::Report report;
  {
    std::vector<std::uint8_t> data(256u << 20), copy(data.size());
    fill(data);
    const double memcpy_s =
        bench::best_seconds([&] { std::memcpy(copy.data(), data.data(), data.size()); }, 3, bench::WarmUp::Yes);
    for (const Blake3Kernels* path : Blake3Family::available()) {
      const ScopedKernelChoice<Blake3Family> use(*path);
      const double s = bench::best_seconds([&] { (void)blake3_hash(data); }, 2, bench::WarmUp::Yes);
      std::printf("%-10s %7.2f GB/s over 256 MiB in memory (%.1f times a memcpy)\n",
                  std::string(blake3_path_name(path->path)).c_str(), data.size() / s / 1e9, s / memcpy_s);
    }
  }

  const auto path = (std::filesystem::temp_directory_path() / ("quarvel-bench-blake3-" + std::to_string(::getpid())))
                        .string();
  {
    std::vector<std::uint8_t> piece(64u << 20);
    fill(piece);
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int i = 0; f != nullptr && i < 16; ++i) {
      piece[0] = static_cast<std::uint8_t>(i);  // no two pieces alike
      std::fwrite(piece.data(), 1, piece.size(), f);
    }
    if (f != nullptr) std::fclose(f);
  }
  const std::string ours = hash_file(path), theirs = b3sum(path);
  if (theirs.empty()) {
    std::printf("b3sum is not installed (Debian package b3sum); only our own throughput is shown\n");
  } else if (ours != theirs) {
    report.fail("our BLAKE3 of the 1 GiB file differs from b3sum's");
  }
  // Eight alternations, not the usual three: a run takes a third of a second, and on a shared
  // machine a busy spell of a few seconds otherwise decides the ratio on its own.
  const auto pair = bench::alternate(
      [&] { return bench::best_seconds([&] { (void)hash_file(path); }, 2, bench::WarmUp::Yes); },
      [&] {
        return theirs.empty() ? std::nan("")
                              : bench::best_seconds([&] { (void)b3sum(path); }, 2, bench::WarmUp::Yes);
      },
      8);
  std::filesystem::remove(path);
  std::printf("1 GiB file, path %s: ours %.3f s (%.2f GB/s), b3sum %.3f s (%.2f GB/s)\n",
              std::string(blake3_path_name(blake3_active_path())).c_str(), pair.ours, 1.073741824 / pair.ours,
              pair.anchor, 1.073741824 / pair.anchor);
  if (!theirs.empty()) {
    report.ratio("BLAKE3 1 GiB page-cache file: b3sum time / ours, one thread", pair.anchor / pair.ours,
                 bench::Report::Want::AtLeast, 0.9);
  }
  return report.finish();
}
