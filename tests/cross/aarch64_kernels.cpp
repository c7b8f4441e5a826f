// The aarch64 kernels checked where they run: built with an aarch64 cross compiler and run
// under user-mode emulation by scripts/check-aarch64-kernels.sh. Every NEON kernel must give
// the portable path's bits (and verdicts), NaN signs included, and every run-time choice
// must pick the NEON kernel on an AArch64 core.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "core/trit.hpp"
#include "cpu/kernels.hpp"
#include "format/drav_v2_codec_kernels.hpp"
#include "format/drav_v2_error.hpp"
#include "format/drav_v2_tile.hpp"
#include "nn/layers/host_drav_v2_kernel.hpp"
#include "format/row_codecs.hpp"
#include "format/row_panels.hpp"
#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/lib/ternary_kernels.hpp"
#include "onnx/lib/ternary_kernels_simd.hpp"
#include "nn/ops/attention.hpp"
#include "nn/ops/attention_kernels.hpp"
#include "platform/blake3.hpp"
#include "platform/cpu_features.hpp"
#include "platform/half.hpp"
#include "quantize/assign_scan.hpp"
#include "quantize/curvature_kernels.hpp"
#include "quantize/metric_ops_kernels.hpp"
#include "../cpp/quantize/metric_kernel_battery.hpp"
#include "train/kernels.hpp"

using namespace quarvel;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One family's count of comparisons and of those that failed.
struct Tally {
  const char* family;
  int checks = 0;
  int bad = 0;

  void expect(bool ok) {
    ++checks;
    if (!ok) ++bad;
  }
  template <class T>
  void same(const std::vector<T>& a, const std::vector<T>& b) {
    expect(a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
  }
  void same(const void* a, const void* b, std::size_t bytes) { expect(std::memcmp(a, b, bytes) == 0); }
};

// Normal values with signed zeros, subnormals and, as asked, infinities and NaNs of both signs.
std::vector<float> activations(std::mt19937& rng, std::size_t n, bool infinities, bool nans) {
  std::normal_distribution<float> nd;
  std::vector<float> x(n);
  for (auto& v : x) {
    const unsigned r = rng() % 40;
    v = r == 2 ? -0.0f : r == 5 ? 1e-41f : nd(rng);
    if (infinities && r == 0) v = kInf;
    if (infinities && r == 1) v = -kInf;
    if (nans && r == 3) v = kNaN;
    if (nans && r == 4) v = -kNaN;
  }
  return x;
}

// The CPU backend's panel sums against the portable path and against reference_mpgemm.
void check_cpu_backend(Tally& t) {
  const auto& s = cpu::scalar_kernels();
  const auto& a = cpu::active_kernels();
  t.expect(a.feature == "neon");
  std::mt19937 rng(1);
  std::normal_distribution<float> nd;
  for (int iter = 0; iter < 200; ++iter) {
    const std::size_t groups = 1 + rng() % 9, k = rng() % 300;
    std::vector<Trit> p(groups * 8 * k);
    for (auto& w : p) w = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
    for (int kind = 0; kind < 3; ++kind) {
      const auto x = activations(rng, k, kind >= 1, kind == 2);
      std::vector<float> A(groups * 8, 0.f), B(groups * 8, 0.f);
      s.panel_sums(x.data(), p.data(), k * 8, k, groups, A.data(), cpu::classify_row(x.data(), k));
      a.panel_sums(x.data(), p.data(), k * 8, k, groups, B.data(), cpu::classify_row(x.data(), k));
      t.same(A, B);
    }
    std::vector<float> sa(k), sb(k);
    s.scale_trits(p.data(), -0.75f, k, sa.data());
    a.scale_trits(p.data(), -0.75f, k, sb.data());
    t.same(sa, sb);
    std::vector<float> rows(5 * k);
    for (auto& v : rows) v = nd(rng);
    const float coefs[5] = {1.5f, -0.25f, 3.0f, 1e-30f, -7.0f};
    std::vector<float> ga(k), gb;
    for (auto& v : ga) v = nd(rng);
    gb = ga;
    s.mac_rows_right(ga.data(), k, rows.data(), k, coefs, 5);
    a.mac_rows_right(gb.data(), k, rows.data(), k, coefs, 5);
    s.mac_rows_left(ga.data(), k, rows.data(), k, coefs, 5);
    a.mac_rows_left(gb.data(), k, rows.data(), k, coefs, 5);
    t.same(ga, gb);
  }

  rng.seed(3);
  for (const auto* kern : {&cpu::scalar_kernels(), &cpu::active_kernels()}) {
    for (int iter = 0; iter < 300; ++iter) {
      const std::size_t n = 8 * (1 + rng() % 5), k = 1 + rng() % 400;
      std::vector<Trit> w(n * k);
      for (auto& v : w) v = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
      std::vector<float> x(k);
      for (auto& v : x) {
        const unsigned r = rng() % 30;
        v = r == 0 ? kInf : r == 1 ? -kInf : r == 2 ? kNaN : r == 3 ? -kNaN : nd(rng);
      }
      std::vector<float> ones(n, 1.0f), want(n);
      (void)reference_mpgemm(x, w, ones, {1, n, k}, want);
      std::vector<Trit> panels(n * k);
      for (std::size_t g = 0; g < n / 8; ++g)
        for (std::size_t q = 0; q < k; ++q)
          for (std::size_t l = 0; l < 8; ++l) panels[g * 8 * k + q * 8 + l] = w[(g * 8 + l) * k + q];
      std::vector<float> got(n, 0.0f);
      kern->panel_sums(x.data(), panels.data(), 8 * k, k, n / 8, got.data(), cpu::classify_row(x.data(), k));
      for (auto& v : got) v = v * 1.0f;
      t.same(got, want);
    }
  }
}

// The activation-lane table sums and the exact code dots against the portable copies.
void check_cpu_tables(Tally& t) {
  const auto& s = cpu::scalar_kernels();
  const auto& a = cpu::active_kernels();
  t.expect(a.table_lanes == s.table_lanes);
  std::mt19937 rng(8);
  std::normal_distribution<float> nd;
  const std::size_t lanes = a.table_lanes;
  for (int iter = 0; iter < 100; ++iter) {
    const std::size_t rows = 4 * (1 + rng() % 6);
    std::vector<float> table(cpu::kTableChunk * 3 * lanes);
    for (std::size_t tt = 0; tt < cpu::kTableChunk; ++tt) {
      for (std::size_t l = 0; l < lanes; ++l) {
        const unsigned r = rng() % 40;
        const float v = r == 0 ? kInf : r == 1 ? -kInf : r == 2 ? -0.0f : nd(rng);
        table[(tt * 3) * lanes + l] = -v;
        table[(tt * 3 + 1) * lanes + l] = 0.0f;
        table[(tt * 3 + 2) * lanes + l] = v;
      }
    }
    std::vector<std::uint16_t> offsets(rows * cpu::kTableChunk);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t tt = 0; tt < cpu::kTableChunk; ++tt)
        offsets[r * cpu::kTableChunk + tt] = cpu::table_offset(tt, static_cast<unsigned>(rng() % 3), lanes);
    std::vector<float> A(rows * lanes), B;
    for (auto& v : A) v = rng() % 4 == 0 ? 0.0f : nd(rng);
    B = A;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(table.data());
    s.table_sums(bytes, offsets.data(), rows, A.data());
    a.table_sums(bytes, offsets.data(), rows, B.data());
    t.same(A, B);

    const std::size_t n = 1 + rng() % 9, len = 64 * (1 + rng() % 6);
    std::vector<std::uint8_t> codes(n * len);
    for (auto& c : codes) c = static_cast<std::uint8_t>(rng() % 3);
    std::vector<std::int8_t> x(len);
    for (auto& v : x) v = static_cast<std::int8_t>(static_cast<int>(rng() % 256) - 128);
    std::vector<std::int32_t> da(n), db(n);
    s.code_dots(codes.data(), len, n, x.data(), len, da.data());
    a.code_dots(codes.data(), len, n, x.data(), len, db.data());
    t.same(da, db);
  }
}

// Every path's digests of inputs around the chunk, buffer and subtree boundaries.
void check_blake3(Tally& t) {
  t.expect(blake3_active_path() == Blake3Path::Neon);
  std::mt19937 rng(5);
  std::vector<std::uint8_t> data(300000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  Blake3Key key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  const std::size_t lengths[] = {0, 1, 64, 1023, 1024, 1025, 2048, 3073, 4096, 8191, 16385, 65536, 100001, 300000};
  for (const std::size_t len : lengths) {
    const std::span<const std::uint8_t> in(data.data(), len);
    Blake3Digest digest[2][3];
    std::uint8_t xof[2][200];
    for (int p = 0; p < 2; ++p) {
      const ScopedKernelChoice<Blake3Family> use(p == 0 ? Blake3Family::portable() : Blake3Family::active());
      t.expect(blake3_active_path() == (p == 0 ? Blake3Path::Portable : Blake3Path::Neon));
      digest[p][0] = blake3_hash(in);
      digest[p][1] = blake3_keyed_hash(key, in);
      digest[p][2] = blake3_derive_key("quarvel aarch64 check", in);
      Blake3Hasher h;
      for (std::size_t at = 0; at < len; at += 7919) h.update(in.subspan(at, std::min<std::size_t>(7919, len - at)));
      h.finalize_xof(xof[p], 1000);
    }
    for (int i = 0; i < 3; ++i) t.same(digest[0][i].data(), digest[1][i].data(), kBlake3OutLen);
    t.same(xof[0], xof[1], sizeof xof[0]);
  }
  t.expect(blake3_active_path() == Blake3Path::Neon);
  // The published digest of the empty input, so the paths cannot agree on a wrong answer.
  constexpr std::uint8_t kEmpty[] = {0xaf, 0x13, 0x49, 0xb9, 0xf5, 0xf9, 0xa1, 0xa6, 0xa0, 0x40, 0x4d,
                                     0xea, 0x36, 0xdc, 0xc9, 0x49, 0x9b, 0xcb, 0x25, 0xc9, 0xad, 0xc1,
                                     0x12, 0xb7, 0xcc, 0x9a, 0x93, 0xca, 0xe4, 0x1f, 0x32, 0x62};
  t.same(blake3_hash({}).data(), kEmpty, sizeof kEmpty);
}

// Many short messages under one context key, side by side in the lanes, against one hasher
// each, on the portable path and on NEON.
void check_blake3_many(Tally& t) {
  std::mt19937 rng(6);
  const Blake3Key key = Blake3Hasher::derive_key_context("quarvel aarch64 many check");
  for (const std::size_t length : {1, 17, 49, 64, 65, 552, 1000, 1024, 1025}) {
    const std::size_t stride = (length + 63) / 64 * 64;
    for (const std::size_t count : {1, 3, 4, 5, 16, 33, 64}) {
      std::vector<std::uint8_t> data(stride * count, 0);
      for (std::size_t k = 0; k < count; ++k)
        for (std::size_t i = 0; i < length; ++i) data[k * stride + i] = static_cast<std::uint8_t>(rng());
      std::vector<Blake3Digest> expected(count);
      for (std::size_t k = 0; k < count; ++k) {
        Blake3Hasher h = Blake3Hasher::derive_key("quarvel aarch64 many check");
        expected[k] = h.update(data.data() + k * stride, length).finalize();
      }
      for (const Blake3Kernels* path : Blake3Family::available()) {
        const ScopedKernelChoice<Blake3Family> use(*path);
        std::vector<Blake3Digest> got(count);
        blake3_derive_key_many(key, data.data(), stride, length, count, got.data());
        t.same(got, expected);
      }
    }
  }
  t.expect(Blake3Family::available().size() == 2);
}

// The curvature kernels' run nodes and merges against the portable variant: exact and
// weighted products, signed zeros, every run length, whole and partial tiles, and the
// overflow verdict.
void check_curvature_kernels(Tally& t) {
  namespace ck = curvature_kernels;
  const ck::Kernels& portable = ck::portable_kernels();
  const ck::Kernels& neon = ck::active_kernels();
  t.expect(neon.name == "neon");
  std::mt19937 rng(23);
  std::normal_distribution<double> nd;
  for (const std::size_t d : {1, 3, 8, 10, 20, 128}) {
    for (const std::size_t count : {1, 2, 4, 8, 16, 32, 64}) {
      for (int weighted = 0; weighted < 2; ++weighted) {
        const std::size_t stride = ck::sample_stride(d);
        std::vector<double> x(count * stride, NAN), a(count * stride, NAN);
        for (std::size_t s = 0; s < count; ++s) {
          const double w = s % 5 == 3 ? 0.0 : s % 7 == 4 ? -0.0 : std::fabs(nd(rng));
          for (std::size_t i = 0; i < d; ++i) {
            const unsigned r = rng() % 23;
            const float v = r == 0 ? -0.0f : r == 1 ? 0.0f : static_cast<float>(nd(rng));
            x[s * stride + i] = static_cast<double>(v);
            a[s * stride + i] = w * x[s * stride + i];
          }
        }
        if (count == 64 && d == 20 && weighted) x[5] = 1e300;  // overflows
        const std::size_t width = ck::node_width(d);
        std::vector<double> ours(width, 7.0), theirs(width, 5.0);
        const bool bad_ours = neon.run(x.data(), weighted ? a.data() : nullptr, d, count, nullptr, 0, ours.data());
        const bool bad_theirs =
            portable.run(x.data(), weighted ? a.data() : nullptr, d, count, nullptr, 0, theirs.data());
        t.expect(bad_ours == bad_theirs);
        t.same(ours, theirs);
        // The same run merged as it is stored into two earlier nodes (the two just made).
        const std::vector<double> first = ours, second = theirs;
        const double* earlier[] = {first.data(), second.data()};
        std::vector<double> merged_ours(width), merged_theirs(width);
        t.expect(neon.run(x.data(), weighted ? a.data() : nullptr, d, count, earlier, 2, merged_ours.data()) ==
                 portable.run(x.data(), weighted ? a.data() : nullptr, d, count, earlier, 2, merged_theirs.data()));
        t.same(merged_ours, merged_theirs);
        std::vector<double> sum_ours(width), sum_theirs(width);
        t.expect(neon.add(ours.data(), theirs.data(), sum_ours.data(), width) ==
                 portable.add(ours.data(), theirs.data(), sum_theirs.data(), width));
        t.same(sum_ours, sum_theirs);
      }
    }
    // One sample's preparation: message bytes, f64 values and the verdict, a NaN or an
    // infinity in some of them.
    for (int bad = 0; bad < 3; ++bad) {
      std::vector<float> row(d);
      for (std::size_t i = 0; i < d; ++i) {
        const unsigned r = rng() % 5;
        row[i] = r == 0 ? -0.0f : r == 1 ? 1e-45f : static_cast<float>(nd(rng));
      }
      if (bad == 1) row[d / 2] = NAN;
      if (bad == 2) row[d - 1] = -INFINITY;
      std::vector<std::uint8_t> m_ours(4 * d), m_theirs(4 * d);
      std::vector<double> w_ours(d), w_theirs(d);
      t.expect(neon.prepare(row.data(), d, m_ours.data(), w_ours.data()) ==
               portable.prepare(row.data(), d, m_theirs.data(), w_theirs.data()));
      t.expect(m_ours == m_theirs);
      t.same(w_ours, w_theirs);
    }
  }
}

// The D2 kernel against the scalar one, and whole planes through the codec (which picks the
// kernel) against the format's own rule: trit = code - 1, the first code 3 is the error.
void check_d2_codec(Tally& t) {
  t.expect(detail::PlaneDecodeFamily::active().name == "neon" &&
           detail::PlaneDecodeFamily::active().d2 == &detail::decode_d2_bytes_neon);
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes(1 + rng() % 700);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = round == 0 && i < 256 ? static_cast<std::uint8_t>(i) : static_cast<std::uint8_t>(rng());
      // Half the rounds hold no code 3 (each 3 loses its low bit), so both flags are seen.
      if (round % 2 == 1) {
        for (unsigned j = 0; j < 4; ++j)
          if (((bytes[i] >> (2 * j)) & 3u) == 3u) bytes[i] = static_cast<std::uint8_t>(bytes[i] & ~(1u << (2 * j)));
      }
    }
    std::vector<Trit> neon(4 * bytes.size(), 9), scalar(4 * bytes.size());
    bool neon_flag = false, scalar_flag = false;
    const std::size_t done = detail::decode_d2_bytes_neon(bytes.data(), bytes.size(), neon.data(), neon_flag);
    t.expect(done == bytes.size() / 16 * 16);
    detail::decode_d2_bytes_scalar(bytes.data(), done, scalar.data(), scalar_flag);
    t.expect(neon_flag == scalar_flag);
    if (!scalar_flag) t.same(neon.data(), scalar.data(), 4 * done);
    bool untouched = true;
    for (std::size_t i = 4 * done; i < neon.size(); ++i) untouched &= neon[i] == 9;
    t.expect(untouched);

    // The same bytes as one plane of n trits; the last byte's unused slots are padding.
    const std::size_t n = 4 * bytes.size() - rng() % 4;
    if (round % 4 == 3) {
      for (std::size_t s = n; s < 4 * bytes.size(); ++s)
        bytes[s / 4] = static_cast<std::uint8_t>((bytes[s / 4] & ~(3u << (2 * (s % 4)))) | (1u << (2 * (s % 4))));
    }
    std::vector<Trit> want(n);
    std::optional<DravV2CodecError> first;
    for (std::size_t s = 0; s < 4 * bytes.size() && !first; ++s) {
      const auto code = static_cast<std::uint8_t>((bytes[s / 4] >> (2 * (s % 4))) & 3u);
      if (code == 3) first = DravV2CodecError::invalid_d2_code(code, s);
      else if (s < n) want[s] = static_cast<Trit>(code - 1);
      else if (code != 1) first = DravV2CodecError::noncanonical_padding(code, DravV2Codec::D2, s);
    }
    std::vector<Trit> got;
    const auto decoded = unpack_semantic_plane_into(DravV2Codec::D2, bytes, n, got);
    if (first) {
      t.expect(!decoded && decoded.error().kind == DravV2PackageError::Kind::Codec &&
               decoded.error().codec_error == *first);
    } else {
      t.expect(decoded.has_value());
      if (decoded) t.same(got, want);
    }
  }
}

// Host packaged linear: random whole-tile matrices in every codec, valid and damaged.
struct TileMatrix {
  DravV2Codec codec = DravV2Codec::D2;
  std::uint64_t group = 64, rows = 0, cols = 0;
  std::vector<std::uint8_t> payload, map;
  std::uint32_t terminal = 0;
  std::vector<std::uint16_t> scales;
};

std::uint64_t plane_bytes(DravV2Codec codec) { return codec == DravV2Codec::D2 ? 64 : codec == DravV2Codec::B3 ? 52 : 40; }

// One full 256-trit plane of valid bytes.
void append_plane(std::mt19937& rng, DravV2Codec codec, std::vector<std::uint8_t>& out) {
  for (std::uint64_t b = 0; b < plane_bytes(codec); ++b) {
    std::uint8_t v = static_cast<std::uint8_t>(rng());
    if (codec == DravV2Codec::D2) {
      for (unsigned j = 0; j < 4; ++j)
        if (((v >> (2 * j)) & 3u) == 3u) v = static_cast<std::uint8_t>(v ^ (1u << (2 * j)));
    } else if (codec == DravV2Codec::B3) {
      // 51 bytes of five digits, then trit 255 with four padding digits of 1.
      v = b < 51 ? static_cast<std::uint8_t>(rng() % 243) : static_cast<std::uint8_t>(120 + rng() % 3);
    }
    out.push_back(v);  // every S34 byte string is valid
  }
}

TileMatrix random_matrix(std::mt19937& rng, DravV2Codec codec) {
  TileMatrix m;
  m.codec = codec;
  m.group = rng() % 2 ? 64 : 128;
  m.rows = 1 + rng() % 40;
  m.cols = 256 * (1 + rng() % 3);
  const std::uint64_t tiles = m.rows * m.cols / 256;
  std::normal_distribution<float> nd(0.0f, 0.05f);
  for (std::uint64_t tile = 0; tile < tiles; ++tile) {
    const std::uint32_t code = rng() % 3;  // planes - 1
    if (tile / 4 < tiles / 4) {
      if (tile % 4 == 0) m.map.push_back(0);
      m.map.back() = static_cast<std::uint8_t>(m.map.back() | code << (2 * (tile % 4)));
    } else {
      m.terminal |= code << (2 * (tile % 4));
    }
    for (std::uint32_t k = 0; k <= code; ++k) {
      append_plane(rng, codec, m.payload);
      for (std::uint64_t u = 0; u < 256 / m.group; ++u) m.scales.push_back(f32_to_f16_bits(std::fabs(nd(rng))));
    }
  }
  return m;
}

// Runs one copy of the kernel; the output is only meaningful when it returns true.
bool run(host_kernel::WholeTileFn fn, const TileMatrix& m, const std::vector<float>& x, std::uint64_t n,
         std::vector<float>& y) {
  std::vector<float> accumulators(n * host_kernel::kLanes), planes(host_kernel::kPlaneScratch);
  y.assign(n * m.rows, 0.0f);
  host_kernel::WholeTileJob job;
  job.payload = m.payload.data();
  job.payload_len = m.payload.size();
  job.scales = m.scales.data();
  job.scales_len = m.scales.size();
  job.allocation_map = m.map.data();
  job.map_bytes = m.map.size();
  job.terminal_map_value = m.terminal;
  job.codec = m.codec;
  job.group = m.group;
  job.rows = m.rows;
  job.cols = m.cols;
  job.tiles = m.rows * m.cols / 256;
  job.input = x.data();
  job.n = n;
  job.output = y.data();
  job.accumulators = accumulators.data();
  job.planes = planes.data();
  return fn(job);
}

void check_host_linear(Tally& t) {
  t.expect(host_kernel::active_whole_tile_rows() == &host_kernel::run_whole_tile_rows_neon);
  std::mt19937 rng(11);
  int accepted = 0, rejected = 0;
  for (int iter = 0; iter < 120; ++iter) {
    const DravV2Codec codec = iter % 3 == 0 ? DravV2Codec::D2 : iter % 3 == 1 ? DravV2Codec::B3 : DravV2Codec::S34;
    TileMatrix m = random_matrix(rng, codec);
    // Every fifth matrix is damaged: a byte no codec admits, a map code 3, a missing plane
    // or activations whose sums overflow.
    const int damage = iter % 5 == 4 ? 1 + (iter / 5) % 4 : 0;
    if (damage == 1 && codec != DravV2Codec::S34) m.payload[rng() % m.payload.size()] = 0xff;
    if (damage == 2) {
      if (m.map.empty()) {
        m.terminal |= 3u;
      } else {
        m.map[0] |= 3u;
      }
    }
    if (damage == 3) m.payload.resize(m.payload.size() - 1);
    // One and three activation rows, and the many-row kernels past their threshold.
    for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{3}, host_kernel::kManyRowsFrom + 3}) {
      auto x = activations(rng, n * m.cols, false, false);
      if (damage == 4) std::fill(x.begin(), x.end(), 3e38f);
      std::vector<float> portable, neon;
      const bool a = run(&host_kernel::run_whole_tile_rows_portable, m, x, n, portable);
      const bool b = run(&host_kernel::run_whole_tile_rows_neon, m, x, n, neon);
      t.expect(a == b);
      if (a && b) t.same(portable, neon);
      (a ? accepted : rejected) += 1;
    }
  }
  // Most matrices are valid, so sums are compared; the damaged ones are turned down.
  t.expect(accepted > 225 && rejected > 45);
}

// Causal attention through the NEON loops, the portable loops and the plain loops: the two
// copies of the vector loops give the same bits, NaN signs included; the plain loops the same
// bits too, except that where NaNs of both signs meet, only NaN-ness is fixed.
void check_attention(Tally& t) {
  t.expect(ops::active_attention_kernels().name == "neon");
  std::mt19937 rng(13);
  struct Shape {
    std::uint64_t tokens, kv_rows, heads, kv_heads, head_dim, past;
  };
  const Shape shapes[] = {{2, 5, 2, 1, 5, 3}, {7, 19, 6, 1, 24, 12}, {16, 16, 4, 2, 33, 0},
                          {33, 40, 12, 2, 64, 7}, {5, 70, 3, 3, 256, 65}, {9, 9, 24, 4, 16, 0}};
  for (const Shape& c : shapes) {
    for (int kind = 0; kind < 3; ++kind) {
      auto q = activations(rng, c.tokens * c.heads * c.head_dim, false, false);
      const auto k = activations(rng, c.kv_rows * c.kv_heads * c.head_dim, kind >= 1, kind == 2);
      const auto v = activations(rng, c.kv_rows * c.kv_heads * c.head_dim, kind >= 1, kind == 2);
      for (std::size_t i = 0; i < q.size(); i += 7) q[i] *= 40.0f;
      std::vector<float> plain(q.size()), portable(q.size()), neon(q.size());
      const auto run = [&](const ops::AttentionKernels* kernels, std::vector<float>& out) {
        return ops::attention_with_kernels(kernels, q, k, v, c.tokens, c.kv_rows, 0.0625f, c.heads, c.kv_heads,
                                           c.head_dim, c.past, out)
            .has_value();
      };
      t.expect(run(nullptr, plain) && run(&ops::portable_attention_kernels(), portable) &&
               run(&ops::attention_kernels_neon(), neon));
      t.same(portable, neon);
      bool close = true;
      for (std::size_t x = 0; x < plain.size(); ++x) {
        close &= std::bit_cast<std::uint32_t>(plain[x]) == std::bit_cast<std::uint32_t>(neon[x]) ||
                 (std::isnan(plain[x]) && std::isnan(neon[x]));
      }
      t.expect(close);
    }
  }
}

// The combination scan: first least squared error per weight, ties and midpoints included.
void check_assign_scan(Tally& t) {
  const auto neon = assign_scan::vector_scan();
  t.expect(neon != nullptr && assign_scan::best_scan() == neon && assign_scan::Family::active().name == "neon");
  if (neon == nullptr) return;
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t count = trial % 3 == 0 ? 3 : trial % 3 == 1 ? 9 : 27;
    double values[27];
    for (std::size_t c = 0; c < count; ++c) values[c] = static_cast<double>(static_cast<float>(2.0 * unit(rng)));
    if (trial % 4 == 0) values[count - 1] = values[0];
    const std::size_t padded = assign_scan::kScanPad * (1 + static_cast<std::size_t>(trial) % 64);
    std::vector<double> wide(padded), a(padded), b(padded);
    for (auto& w : wide) w = static_cast<double>(static_cast<float>(3.0 * unit(rng)));
    for (std::size_t k = 0; k < padded; k += 5) wide[k] = (values[0] + values[count - 1]) / 2;
    assign_scan::portable_scan()(wide.data(), padded, values, count, a.data());
    neon(wide.data(), padded, values, count, b.data());
    t.same(a, b);
  }
}

// The dense-metric kernels of the fit on one battery of inputs, with and without special
// values.
void check_metric_kernels(Tally& t) {
  namespace mk = metric_kernels;
  const mk::Kernels* neon = mk::vector();
  t.expect(neon != nullptr && &mk::best() == neon && neon->name == "neon");
  if (neon == nullptr) return;
  for (const bool special : {false, true}) {
    quarvel::testing::MetricKernelBattery battery(special);
    const auto bits = battery.run(*neon);
    t.expect(!battery.given_differs());
    t.same(bits, battery.run(mk::portable()));
  }
}

// Rounding ties, signed zeros, huge values and infinities, never a NaN input: such calls run
// the portable loops by design.
std::vector<float> awkward(std::mt19937& rng, std::size_t n) {
  const float specials[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -2.5f, 0.49999997f, 8388608.5f, 16777216.0f,
                            kInf, -kInf, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()};
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (auto& x : v) {
    const unsigned r = rng() % 8;
    if (r == 0) {
      x = specials[rng() % std::size(specials)];
    } else if (r == 1) {
      do x = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      while (std::isnan(x));
    } else {
      x = dist(rng);
    }
  }
  return v;
}

void check_train_kernels(Tally& t) {
  namespace tk = train::kernels;
  const tk::Table* neon = tk::vector();
  t.expect(neon != nullptr && &tk::best() == neon && std::string_view(tk::best().name) == "neon");
  if (neon == nullptr) return;
  const tk::Table& portable = tk::portable();
  std::mt19937 rng(17);
  for (int iter = 0; iter < 40; ++iter) {
    const std::size_t rows = 1 + rng() % 9, cols = rng() % 300;
    const auto w = awkward(rng, rows * cols);
    auto s = awkward(rng, rows);
    s[0] = 0.0f;  // a skipped row
    for (auto fn : {&tk::Table::quantize_rows, &tk::Table::lsq_rows}) {
      std::vector<float> a(w.size(), 7.0f), b(w.size(), 7.0f);
      (portable.*fn)(w.data(), s.data(), rows, cols, a.data());
      (neon->*fn)(w.data(), s.data(), rows, cols, b.data());
      t.same(a, b);
    }

    const std::size_t kw = 1 + rng() % 40, cout_g = 1 + rng() % 6, l_out = 1 + rng() % (3 * tk::kLanes);
    const std::size_t panels = (l_out + tk::kLanes - 1) / tk::kLanes;
    const auto p = awkward(rng, panels * kw * tk::kLanes), cw = awkward(rng, cout_g * kw), cs = awkward(rng, cout_g);
    std::vector<float> ya(cout_g * l_out, 0.0f), yb(cout_g * l_out, 0.0f);
    portable.conv_panels(p.data(), panels, kw, cw.data(), cs.data(), cout_g, ya.data(), l_out);
    neon->conv_panels(p.data(), panels, kw, cw.data(), cs.data(), cout_g, yb.data(), l_out);
    t.same(ya, yb);

    const std::size_t m = rng() % 20, n = rng() % 40, k = rng() % 70;
    const auto x = awkward(rng, m * k), mw = awkward(rng, n * k), ms = awkward(rng, n), g = awkward(rng, m * n);
    std::vector<float> gx[2], gw[2], gs[2], scratch(k * tk::kMatmulRowBlock + 1);
    const tk::Table* tables[2] = {&portable, neon};
    for (int i = 0; i < 2; ++i) {
      gx[i].assign(m * k, 0.0f);
      gw[i].assign(n * k, 0.0f);
      gs[i].assign(n, 0.0f);
      tables[i]->matmul_vjp(x.data(), mw.data(), ms.data(), m, n, k, g.data(), n, 1, gx[i].data(), gw[i].data(),
                            gs[i].data(), scratch.data());
    }
    t.same(gx[0], gx[1]);
    t.same(gw[0], gw[1]);
    t.same(gs[0], gs[1]);
  }
}

// The ternary embedding's trit-row scaling: the NEON copy, and the run-time choice, give the
// scalar bits for every length and for awkward scales.
void check_onnx_kernels(Tally& t) {
  t.expect(ternary_simd::Family::active().name == "neon");
  std::mt19937 rng(17);
  const float scales[] = {1.0f, -0.0f, 0.0f, 1e-45f, 3.5f, kInf, kNaN, -2.0f};
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<Trit> trits(n);
    for (auto& v : trits) v = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
    for (const float s : scales) {
      std::vector<float> portable(n, 7.0f), neon(n, 7.0f), chosen(n, 7.0f);
      scale_trit_row_portable(trits, s, portable);
      ternary_simd::scale_trit_row_neon(trits.data(), s, neon.data(), n);
      scale_trit_row(trits, s, chosen);
      t.same(portable, neon);
      t.same(portable, chosen);
    }
  }
}

// The DRAV V2 operator checks in their wide forms (the NEON registers the compiler makes of
// them) and the product that vouches for the codes, against the plain ordered path, on
// matrices of up to 400 tiles (so one rank prefix), clean and damaged.
void check_drav_operands(Tally& t) {
  std::mt19937 rng(19);
  for (int iter = 0; iter < 90; ++iter) {
    const DravV2Codec codec = iter % 3 == 0 ? DravV2Codec::D2 : iter % 3 == 1 ? DravV2Codec::B3 : DravV2Codec::S34;
    TileMatrix m;
    do m = random_matrix(rng, codec);
    while (m.rows * m.cols / 256 < 8);
    // Stack copies of it until the matrix passes 256 tiles now and then.
    const std::uint64_t copies = iter % 2 ? 1 : 1 + 300 / (m.rows * m.cols / 256);
    TileMatrix big = m;
    for (std::uint64_t c = 1; c < copies; ++c) {
      big.payload.insert(big.payload.end(), m.payload.begin(), m.payload.end());
      big.scales.insert(big.scales.end(), m.scales.begin(), m.scales.end());
    }
    big.rows = m.rows * copies;
    const std::uint64_t tiles = big.rows * big.cols / 256;
    // The map and rank prefixes of the stacked tiles, the plane counts repeating per copy.
    std::vector<std::uint32_t> codes;
    for (std::uint64_t c = 0; c < copies; ++c) {
      for (std::uint64_t tile = 0; tile < m.rows * m.cols / 256; ++tile) {
        codes.push_back(tile / 4 < m.map.size() ? (m.map[tile / 4] >> (2 * (tile % 4))) & 3u
                                                : (m.terminal >> (2 * (tile % 4))) & 3u);
      }
    }
    big.map.assign(tiles / 4, 0);
    big.terminal = 0;
    std::vector<std::uint32_t> ranks;
    std::uint32_t rank = 0;
    for (std::uint64_t tile = 0; tile < tiles; ++tile) {
      if (tile != 0 && tile % 256 == 0) ranks.push_back(rank);
      if (tile / 4 < tiles / 4) {
        big.map[tile / 4] = static_cast<std::uint8_t>(big.map[tile / 4] | codes[tile] << (2 * (tile % 4)));
      } else {
        big.terminal |= codes[tile] << (2 * (tile % 4));
      }
      rank += codes[tile] + 1;
    }
    // Damage of one kind in most matrices: a byte no codec admits, a zero scale, a signed
    // scale, a rank prefix off by one, or sums that overflow.
    const int damage = iter % 6;
    const std::size_t late = big.payload.size() - 1 - rng() % 64;
    if (damage == 1 && codec != DravV2Codec::S34) big.payload[late] = 0xff;
    if (damage == 2) big.scales[big.scales.size() - 1 - rng() % 8] = 0;
    if (damage == 3) big.scales[rng() % big.scales.size()] = 0x8000;
    if (damage == 4 && !ranks.empty()) ranks[0] += 1;
    const DravV2PackedMatrix view{big.payload, big.scales, big.map, ranks, big.rows, big.cols,
                                  codec,       big.group,  big.terminal};
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
    t.expect(text(view.validate()) == text(view.validate_in_order()));
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, host_kernel::kManyRowsFrom + 1}) {
      auto x = activations(rng, n * big.cols, false, false);
      if (damage == 5) std::fill(x.begin(), x.end(), 3e38f);
      const auto fast = drav_v2_mpgemm_kernel(x, n, view);
      const auto ordered = drav_v2_mpgemm_in_order(x, n, view);
      t.expect(text(fast) == text(ordered));
      if (fast && ordered) t.same(*fast, *ordered);
    }
  }
}

// The DRAV V2 tile walk (rows that are not whole tiles: segment dots four to a vector,
// full D2 tiles read through their byte table) against the plain ordered path: whole-tile
// matrices cut into short rows of any width that divides their coefficients, clean and
// damaged, activations with signed zeros and subnormals.
void check_drav_tile_walk(Tally& t) {
  std::mt19937 rng(23);
  for (int iter = 0; iter < 120; ++iter) {
    const DravV2Codec codec = iter % 3 == 0 ? DravV2Codec::D2 : iter % 3 == 1 ? DravV2Codec::B3 : DravV2Codec::S34;
    TileMatrix m = random_matrix(rng, codec);
    const std::uint64_t c = m.rows * m.cols;
    std::vector<std::uint64_t> widths;
    for (std::uint64_t w = 1; w < 256; ++w) {
      if (c % w == 0) widths.push_back(w);
    }
    const std::uint64_t cols = iter % 4 == 0 ? 32 : widths[rng() % widths.size()];
    const int damage = iter % 5;
    if (damage == 1 && codec != DravV2Codec::S34) m.payload[rng() % m.payload.size()] = 0xff;
    if (damage == 2) m.scales[rng() % m.scales.size()] = 0;
    const std::vector<std::uint32_t> ranks;  // at most 120 tiles
    const DravV2PackedMatrix view{m.payload, m.scales, m.map, ranks, c / cols, cols, codec, m.group, m.terminal};
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
    for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{3}}) {
      auto x = activations(rng, n * cols, false, false);
      if (damage == 3) std::fill(x.begin(), x.end(), 3e38f);
      const auto fast = drav_v2_mpgemm_kernel(x, n, view);
      const auto ordered = drav_v2_mpgemm_in_order(x, n, view);
      t.expect(text(fast) == text(ordered));
      if (fast && ordered) t.same(*fast, *ordered);
    }
  }
}

// The ternary operators over the shared packed-row panels (NEON sums, wide block decoding)
// against their row-order reference paths: every activation kind, rows after the last
// panel, a short last block, and rows with a bad block scale or (TQ2_0) a code 3.
void check_ternary_operators(Tally& t) {
  t.expect(row_panels::active_sums() == &row_panels::sums_neon);
  std::mt19937 rng(23);
  for (int iter = 0; iter < 80; ++iter) {
    const TernaryFormat format = iter % 2 ? TernaryFormat::Tq1_0 : TernaryFormat::Tq2_0;
    const std::uint64_t n = 1 + rng() % 40, k = 1 + rng() % 600, m = rng() % 4;
    const std::uint64_t blocks = ternary_row_blocks(k);
    const std::uint64_t row_bytes = blocks * (format == TernaryFormat::Tq1_0 ? kTq1_0BlockBytes : kTq2_0BlockBytes);
    std::vector<std::uint8_t> packed(n * row_bytes);
    std::vector<Trit> row(k);
    const std::vector<std::uint16_t> unit(blocks, kUnitBlockScaleBits);
    for (std::uint64_t j = 0; j < n; ++j) {
      for (auto& v : row) v = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
      const std::span<std::uint8_t> dst(packed.data() + j * row_bytes, row_bytes);
      (void)(format == TernaryFormat::Tq1_0 ? pack_tq1_0_row(row, unit, dst) : pack_tq2_0_row(row, unit, dst));
    }
    if (iter % 5 == 1) packed[(rng() % n) * row_bytes + row_bytes - 1] = 0x40;
    if (iter % 5 == 3 && format == TernaryFormat::Tq2_0) packed[rng() % packed.size()] |= 0x0C;
    std::vector<float> scales(n);
    for (auto& s : scales) s = rng() % 7 == 0 ? -0.0f : static_cast<float>(rng() % 100) * 0.01f;
    const auto x = activations(rng, m * k, iter % 3 != 0, iter % 3 == 2);
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
    const auto fast = ternary_mpgemm_kernel(x, packed, scales, m, k, format);
    const auto ordered = ternary_mpgemm_in_order(x, packed, scales, m, k, format);
    t.expect(text(fast) == text(ordered));
    if (fast && ordered) t.same(*fast, *ordered);
    const std::vector<std::int64_t> tokens{static_cast<std::int64_t>(rng() % n), static_cast<std::int64_t>(rng() % n)};
    const std::vector<std::uint64_t> dims{2};
    const auto gathered = ternary_embedding_kernel(tokens, dims, packed, scales, k, format);
    const auto rows = ternary_embedding_in_order(tokens, dims, packed, scales, k, format);
    t.expect(text(gathered) == text(rows));
    if (gathered && rows) t.same(*gathered, *rows);
  }
}

}  // namespace

int main() {
  const CpuFeatures& f = cpu_features();
  std::printf("features: neon %d, sse4.1 %d, avx2 %d, f16c %d, avx512 %d\n", f.neon, f.sse41, f.avx2, f.f16c, f.avx512);
  Tally tallies[] = {{"cpu backend"},  {"blake3"},         {"d2 codec"},   {"host linear"}, {"assign scan"},
                     {"train kernels"}, {"onnx kernels"}, {"metric kernels"}, {"cpu tables"}, {"attention"},
                     {"drav operands"}, {"ternary ops"}, {"drav tile walk"}, {"blake3 many"},
                     {"curvature"}};
  check_cpu_backend(tallies[0]);
  check_cpu_tables(tallies[8]);
  check_blake3(tallies[1]);
  check_d2_codec(tallies[2]);
  check_host_linear(tallies[3]);
  check_assign_scan(tallies[4]);
  check_train_kernels(tallies[5]);
  check_onnx_kernels(tallies[6]);
  check_metric_kernels(tallies[7]);
  check_attention(tallies[9]);
  check_drav_operands(tallies[10]);
  check_ternary_operators(tallies[11]);
  check_drav_tile_walk(tallies[12]);
  check_blake3_many(tallies[13]);
  check_curvature_kernels(tallies[14]);
  int checks = 0, bad = 0;
  for (const Tally& t : tallies) {
    std::printf("%-14s %5d checks, %d mismatches\n", t.family, t.checks, t.bad);
    checks += t.checks;
    bad += t.bad;
  }
  std::printf("%d checks, %d mismatches\n", checks, bad);
  return bad != 0 || !f.neon;
}
