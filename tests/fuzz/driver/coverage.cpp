/*
 * Collects what one run of the instrumented code did: hit counts of hashed edges, and the operands
 * of comparisons that differed. The compiler inserts calls to the hooks at the bottom, which
 * record only between begin and end on the calling thread; merge_new then folds the counts into a
 * map kept for the whole process. The counts and the log are unsynchronized globals, so the
 * thread-local flag is what keeps hooks on other threads out of them. Merge before the next begin,
 * which clears the counts.
 */
#include "driver/coverage.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace quarvel::fuzz::coverage {
namespace {

constexpr std::size_t kMapBits = 16;
constexpr std::size_t kMapSize = std::size_t{1} << kMapBits;
constexpr std::size_t kMaxComparisons = 512;

alignas(64) std::uint8_t g_counts[kMapSize];
alignas(64) std::uint8_t g_seen[kMapSize];  // bucket bits ever seen per edge
std::size_t g_edges = 0;
std::array<Comparison, kMaxComparisons> g_cmps;
std::size_t g_cmp_count = 0;

thread_local bool t_recording = false;
thread_local std::uintptr_t t_previous = 0;

// Hit counts in AFL's classes: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
std::uint8_t bucket(std::uint8_t n) {
  if (n == 0) return 0;
  // One bit per class, so a byte of g_seen can hold any set of them: 1, 2 and 3 hits give 1, 2 and
  // 4.
  if (n <= 3) return static_cast<std::uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

}  // namespace

void begin() {
  std::memset(g_counts, 0, sizeof g_counts);
  g_cmp_count = 0;
  t_previous = 0;
  t_recording = true;
}

void end() { t_recording = false; }

std::size_t merge_new() {
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    const std::uint8_t b = bucket(g_counts[i]);
    // Skips untouched edges (bucket 0) and buckets met before. An edge once hit a single time and
    // now 5 times has b = 8 against a seen value of 1: fresh, but not a new edge.
    if ((b & ~g_seen[i]) == 0) continue;
    if (g_seen[i] == 0) ++g_edges;
    g_seen[i] |= b;
    ++fresh;
  }
  return fresh;
}

std::size_t edges_seen() { return g_edges; }

// A view into the live log, not a copy: recording after the next begin overwrites it.
std::span<const Comparison> comparisons() { return {g_cmps.data(), g_cmp_count}; }

}  // namespace quarvel::fuzz::coverage

namespace {

using quarvel::fuzz::coverage::g_cmp_count;
using quarvel::fuzz::coverage::g_cmps;
using quarvel::fuzz::coverage::g_counts;
using quarvel::fuzz::coverage::kMapSize;
using quarvel::fuzz::coverage::kMaxComparisons;
using quarvel::fuzz::coverage::t_previous;
using quarvel::fuzz::coverage::t_recording;

#define QV_FUZZ_HOOK extern "C" __attribute__((used, no_sanitize("address", "undefined")))

inline void record(std::uint64_t a, std::uint64_t b, std::uint8_t width) {
  // A full log drops later comparisons, so it keeps the earliest 512 of a run.
  if (!t_recording || a == b || g_cmp_count == kMaxComparisons) return;
  g_cmps[g_cmp_count++] = {a, b, width};
}

}  // namespace

// The return address names the instrumented block; with the previous block it names the edge.
QV_FUZZ_HOOK void __sanitizer_cov_trace_pc() {
  if (!t_recording) return;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = ((pc ^ (pc >> 17)) * 0x9E3779B1u) >> 8;
  ++g_counts[(here ^ t_previous) & (kMapSize - 1)];
  // The shift gives the edge a direction: without it A to B and B to A would share a counter, and
  // every block looping to itself would land on 0.
  t_previous = here >> 1;
}

QV_FUZZ_HOOK void __sanitizer_cov_trace_cmp1(std::uint8_t a, std::uint8_t b) { record(a, b, 1); }
QV_FUZZ_HOOK void __sanitizer_cov_trace_cmp2(std::uint16_t a, std::uint16_t b) { record(a, b, 2); }
QV_FUZZ_HOOK void __sanitizer_cov_trace_cmp4(std::uint32_t a, std::uint32_t b) { record(a, b, 4); }
QV_FUZZ_HOOK void __sanitizer_cov_trace_cmp8(std::uint64_t a, std::uint64_t b) { record(a, b, 8); }
QV_FUZZ_HOOK void __sanitizer_cov_trace_const_cmp1(std::uint8_t a, std::uint8_t b) { record(a, b, 1); }
QV_FUZZ_HOOK void __sanitizer_cov_trace_const_cmp2(std::uint16_t a, std::uint16_t b) { record(a, b, 2); }
QV_FUZZ_HOOK void __sanitizer_cov_trace_const_cmp4(std::uint32_t a, std::uint32_t b) { record(a, b, 4); }
QV_FUZZ_HOOK void __sanitizer_cov_trace_const_cmp8(std::uint64_t a, std::uint64_t b) { record(a, b, 8); }
QV_FUZZ_HOOK void __sanitizer_cov_trace_cmpf(float, float) {}
QV_FUZZ_HOOK void __sanitizer_cov_trace_cmpd(double, double) {}
// cases[0] is the number of case values, cases[1] their width in bits, then the values.
QV_FUZZ_HOOK void __sanitizer_cov_trace_switch(std::uint64_t value, std::uint64_t* cases) {
  const auto width = static_cast<std::uint8_t>(cases[1] / 8);
  for (std::uint64_t i = 0; i < cases[0] && i < 8; ++i) record(value, cases[2 + i], width == 0 ? 1 : width);
}
