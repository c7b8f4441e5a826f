// The aarch64 kernels checked where they run: built with an aarch64 cross compiler and run
// under user-mode emulation by scripts/check-aarch64-kernels.sh. The NEON path must give
// the portable path's bits, and both must give reference_mpgemm's, NaN signs included.
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/trit.hpp"
#include "cpu/kernels.hpp"

using namespace quarvel;

int main() {
  int bad = 0, checks = 0;

  const auto& s = cpu::scalar_kernels();
  const auto& a = cpu::active_kernels();
  std::printf("feature %.*s\n", (int)a.feature.size(), a.feature.data());
  std::mt19937 rng(1);
  std::normal_distribution<float> nd;
  for (int iter = 0; iter < 200; ++iter) {
    size_t groups = 1 + rng() % 9, k = rng() % 300;
    std::vector<Trit> p(groups * 8 * k);
    for (auto& t : p) t = (Trit)((int)(rng() % 3) - 1);
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<float> x(k);
      for (auto& v : x) {
        unsigned r = rng() % 40;
        v = r == 2 ? -0.0f : r == 5 ? 1e-41f : nd(rng);
        if (kind >= 1 && r == 0) v = std::numeric_limits<float>::infinity();
        if (kind >= 1 && r == 1) v = -std::numeric_limits<float>::infinity();
        if (kind == 2 && r == 3) v = std::numeric_limits<float>::quiet_NaN();
        if (kind == 2 && r == 4) v = -std::numeric_limits<float>::quiet_NaN();
      }
      std::vector<float> A(groups * 8, 0.f), B(groups * 8, 0.f);
      s.panel_sums(x.data(), p.data(), k * 8, k, groups, A.data(), cpu::classify_row(x.data(), k));
      a.panel_sums(x.data(), p.data(), k * 8, k, groups, B.data(), cpu::classify_row(x.data(), k));
      ++checks; if (std::memcmp(A.data(), B.data(), A.size() * 4)) ++bad;
    }
    std::vector<float> sa(k), sb(k);
    s.scale_trits(p.data(), -0.75f, k, sa.data()); a.scale_trits(p.data(), -0.75f, k, sb.data());
    ++checks; if (std::memcmp(sa.data(), sb.data(), k * 4)) ++bad;
    std::vector<float> rows(5 * k); for (auto& v : rows) v = nd(rng);
    float coefs[5] = {1.5f, -0.25f, 3.0f, 1e-30f, -7.0f};
    std::vector<float> ga(k), gb; for (auto& v : ga) v = nd(rng); gb = ga;
    s.mac_rows_right(ga.data(), k, rows.data(), k, coefs, 5); a.mac_rows_right(gb.data(), k, rows.data(), k, coefs, 5);
    s.mac_rows_left(ga.data(), k, rows.data(), k, coefs, 5); a.mac_rows_left(gb.data(), k, rows.data(), k, coefs, 5);
    ++checks; if (std::memcmp(ga.data(), gb.data(), k * 4)) ++bad;
  }

  rng.seed(3);
  for (const auto* kern : {&cpu::scalar_kernels(), &cpu::active_kernels()}) {
    for (int iter = 0; iter < 300; ++iter) {
      size_t n = 8 * (1 + rng() % 5), k = 1 + rng() % 400;
      std::vector<Trit> w(n * k);
      for (auto& t : w) t = (Trit)((int)(rng() % 3) - 1);
      std::vector<float> x(k);
      for (auto& v : x) {
        unsigned r = rng() % 30;
        v = r == 0 ? std::numeric_limits<float>::infinity() : r == 1 ? -std::numeric_limits<float>::infinity() : r == 2 ? std::numeric_limits<float>::quiet_NaN() : r == 3 ? -std::numeric_limits<float>::quiet_NaN() : nd(rng);
      }
      std::vector<float> ones(n, 1.0f), want(n);
      (void)reference_mpgemm(x, w, ones, {1, n, k}, want);
      std::vector<Trit> panels(n * k);
      for (size_t g = 0; g < n / 8; ++g) for (size_t t = 0; t < k; ++t) for (size_t l = 0; l < 8; ++l) panels[g * 8 * k + t * 8 + l] = w[(g * 8 + l) * k + t];
      std::vector<float> got(n, 0.0f);
      kern->panel_sums(x.data(), panels.data(), 8 * k, k, n / 8, got.data(), cpu::classify_row(x.data(), k));
      for (auto& v : got) v = v * 1.0f;
      ++checks; if (std::memcmp(got.data(), want.data(), n * 4)) ++bad;
    }
  }
  std::printf("%d checks, %d mismatches\n", checks, bad);
  return bad != 0;
}
