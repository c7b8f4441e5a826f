// The dense-metric kernels, compiled once per instruction set: the includer defines kLanes
// (doubles per vector) and kMaxVectors (vectors of independent sums kept in registers by one
// pass of the forms). Each lane sees exactly the scalar operations of its own sum, in its
// order, so every variant gives the same bits.

using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
using FloatLanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using LaneMask = std::int64_t __attribute__((vector_size(kLanes * sizeof(double))));

static_assert(kLanePad % kLanes == 0 && kMaxCandidates % kLanes == 0);

inline Lanes load(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

inline FloatLanes load_floats(const float* p) {
  FloatLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Every lane x. (Not 0.0 + x, which would turn -0.0 into +0.0.) Written as one brace list
// so the compiler sees a broadcast (one load-broadcast from memory) rather than lanes
// inserted one by one.
template <class V, class T, std::size_t... K>
inline V broadcast(T x, std::index_sequence<K...>) {
  return V{((void)K, x)...};
}

inline Lanes splat(double x) { return broadcast<Lanes>(x, std::make_index_sequence<kLanes>{}); }

inline FloatLanes splat_float(float x) { return broadcast<FloatLanes>(x, std::make_index_sequence<kLanes>{}); }

inline Lanes select_lanes(LaneMask mask, Lanes yes, Lanes no) {
  return reinterpret_cast<Lanes>((mask & reinterpret_cast<LaneMask>(yes)) | (~mask & reinterpret_cast<LaneMask>(no)));
}

// V vectors of lanes [first, first + V·kLanes): one pass over M.
template <std::size_t V>
void forms_pass(const double* M, std::size_t ld, std::size_t n, const double* e, std::size_t stride,
                std::size_t first, double* out) {
  Lanes acc[V];
  for (std::size_t v = 0; v < V; ++v) acc[v] = Lanes{};  // +0.0
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = M + i * ld;
    Lanes a[V];
    for (std::size_t v = 0; v < V; ++v) a[v] = load(e + i * stride + first + v * kLanes);
    const double* ej = e + first;
    for (std::size_t j = 0; j < n; ++j, ej += stride) {
      const Lanes m = splat(row[j]);
      for (std::size_t v = 0; v < V; ++v) acc[v] += (a[v] * m) * load(ej + v * kLanes);
    }
  }
  for (std::size_t v = 0; v < V; ++v) store(out + first + v * kLanes, acc[v]);
}

template <std::size_t V>
bool forms_pass_upto(std::size_t vectors, const double* M, std::size_t ld, std::size_t n, const double* e,
                     std::size_t stride, std::size_t first, double* out) {
  if constexpr (V == 0) {
    return false;
  } else {
    if (vectors == V) {
      forms_pass<V>(M, ld, n, e, stride, first, out);
      return true;
    }
    return forms_pass_upto<V - 1>(vectors, M, ld, n, e, stride, first, out);
  }
}

void forms(const double* M, std::size_t ld, std::size_t n, const double* e, std::size_t stride, double* out) {
  for (std::size_t first = 0; first < stride;) {
    const std::size_t vectors = std::min(kMaxVectors, (stride - first) / kLanes);
    forms_pass_upto<kMaxVectors>(vectors, M, ld, n, e, stride, first, out);
    first += vectors * kLanes;
  }
}

// Rows in blocks of kRowVectors vectors; each lane is one row's sum.
constexpr std::size_t kRowVectors = 8;

void symmetric_product(const double* M, std::size_t ld, std::size_t n, const double* v, std::size_t len,
                       double init, double* out) {
  std::size_t k0 = 0;
  for (; k0 + kRowVectors * kLanes <= n; k0 += kRowVectors * kLanes) {
    Lanes acc[kRowVectors];
    for (std::size_t r = 0; r < kRowVectors; ++r) acc[r] = splat(init);
    for (std::size_t j = 0; j < len; ++j) {
      const double* column = M + j * ld + k0;
      const Lanes vj = splat(v[j]);
      for (std::size_t r = 0; r < kRowVectors; ++r) acc[r] += load(column + r * kLanes) * vj;
    }
    for (std::size_t r = 0; r < kRowVectors; ++r) store(out + k0 + r * kLanes, acc[r]);
  }
  for (; k0 + kLanes <= n; k0 += kLanes) {
    Lanes acc = splat(init);
    for (std::size_t j = 0; j < len; ++j) acc += load(M + j * ld + k0) * splat(v[j]);
    store(out + k0, acc);
  }
  for (; k0 < n; ++k0) {
    double s = init;
    for (std::size_t j = 0; j < len; ++j) s += M[j * ld + k0] * v[j];
    out[k0] = s;
  }
}

// L vectors through rows [k0, k0 + kMultiRows · kLanes): row j of M is loaded once for all of
// them. Each lane is still one row's sum in ascending j.
template <std::size_t L>
void products_block(const double* M, std::size_t ld, std::size_t n, const double* v, std::size_t len, double init,
                    double* out, std::size_t k0) {
  Lanes acc[L][kMultiRows];
  for (std::size_t l = 0; l < L; ++l)
    for (std::size_t r = 0; r < kMultiRows; ++r) acc[l][r] = splat(init);
  for (std::size_t j = 0; j < len; ++j) {
    Lanes column[kMultiRows];
    for (std::size_t r = 0; r < kMultiRows; ++r) column[r] = load(M + j * ld + k0 + r * kLanes);
    for (std::size_t l = 0; l < L; ++l) {
      const Lanes vj = splat(v[l * n + j]);
      for (std::size_t r = 0; r < kMultiRows; ++r) acc[l][r] += column[r] * vj;
    }
  }
  for (std::size_t l = 0; l < L; ++l)
    for (std::size_t r = 0; r < kMultiRows; ++r) store(out + l * n + k0 + r * kLanes, acc[l][r]);
}

template <std::size_t L>
void products_upto(std::size_t count, const double* M, std::size_t ld, std::size_t n, const double* v,
                   std::size_t len, double init, double* out, std::size_t k0) {
  if constexpr (L > 0) {
    if (count == L) return products_block<L>(M, ld, n, v, len, init, out, k0);
    products_upto<L - 1>(count, M, ld, n, v, len, init, out, k0);
  }
}

void symmetric_products(const double* M, std::size_t ld, std::size_t n, const double* v, std::size_t count,
                        std::size_t len, double init, double* out) {
  constexpr std::size_t kRows = kMultiRows * kLanes;
  const std::size_t full = n / kRows * kRows;
  for (std::size_t first = 0; first < count; first += kMultiVectors) {
    const std::size_t group = std::min(kMultiVectors, count - first);
    for (std::size_t k0 = 0; k0 < full; k0 += kRows) {
      products_upto<kMultiVectors>(group, M, ld, n, v + first * n, len, init, out + first * n, k0);
    }
  }
  // Rows past the last full block, one vector at a time.
  for (std::size_t l = 0; l < count; ++l) {
    for (std::size_t k = full; k < n; ++k) {
      double s = init;
      for (std::size_t j = 0; j < len; ++j) s += M[j * ld + k] * v[l * n + j];
      out[l * n + k] = s;
    }
  }
}

// Every lane the least of the lanes (by value, so the sign of a zero least is open), by
// shuffles with constant masks: the swap of lane halves, then of neighbours.
template <class V>
inline V lane_minimum(V v) {
  using Mask = decltype(v < v);
  if constexpr (sizeof(V) == 4 * sizeof(double)) {
    const V halves = __builtin_shuffle(v, Mask{2, 3, 0, 1});
    v = halves < v ? halves : v;
    const V neighbours = __builtin_shuffle(v, Mask{1, 0, 3, 2});
    return neighbours < v ? neighbours : v;
  } else {
    static_assert(sizeof(V) == 2 * sizeof(double));
    const V neighbour = __builtin_shuffle(v, Mask{1, 0});
    return neighbour < v ? neighbour : v;
  }
}

// Per position, the change of every candidate c is (d + d)·h + (d·d)·M[i][i] with
// d = f64(v - u_c), v the position's current value. v is itself a candidate, so d, d + d and
// d·d come from tables over (current, candidate) made once per call, and each change costs
// two products and a sum, computed exactly as written.
struct MoveTables {
  std::size_t count = 0, padded = 0;
  double twice[kMaxCandidates][kMaxCandidates];   // d + d
  double square[kMaxCandidates][kMaxCandidates];  // d · d
};

inline void make_tables(const float* values, std::size_t count, MoveTables& t) {
  t.count = count;
  t.padded = (count + kLanePad - 1) / kLanePad * kLanePad;
  for (std::size_t a = 0; a < count; ++a) {
    const FloatLanes v = splat_float(values[a]);
    for (std::size_t c = 0; c < t.padded; c += kLanes) {
      const Lanes d = __builtin_convertvector(v - load_floats(values + c), Lanes);
      store(t.twice[a] + c, d + d);
      store(t.square[a] + c, d * d);
    }
  }
}

// The first index, in order, of the least change below zero over B blocks of candidates
// whose changes are given lane-wise; false when none is below. The least is taken against
// +0.0, skipping every change that is not below it: a NaN (the padding, or an overflow) fails
// every comparison, so `v < least ? v : least` keeps the least, and a zero or positive change
// never replaces a least of at most +0.0. The changes that do count are negative, so their
// least is one value whatever the order it is taken in: a few running minima side by side,
// then their least. Only when it is below zero is the first candidate holding it looked up,
// which is the candidate one scan in index order (replacing only on a strictly smaller
// value) keeps.
template <std::size_t B>
[[gnu::always_inline]] inline bool first_least_negative(const Lanes (&value)[B], std::size_t& index) {
  constexpr std::size_t C = B < 3 ? B : 3;
  Lanes part[C];
  for (std::size_t c = 0; c < C; ++c) part[c] = value[c] < Lanes{} ? value[c] : Lanes{};
  for (std::size_t b = C; b < B; ++b) part[b % C] = value[b] < part[b % C] ? value[b] : part[b % C];
  Lanes least = part[0];
  for (std::size_t c = 1; c < C; ++c) least = part[c] < least ? part[c] : least;
  least = lane_minimum(least);
  if (!(least[0] < 0.0)) return false;
  for (std::size_t b = 0; b < B; ++b) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      if (value[b][k] == least[0]) {
        index = b * kLanes + k;
        return true;
      }
    }
  }
  return false;  // not reached: the least is one of the values
}

// The same changes for a value that is no candidate, from the values themselves.
template <std::size_t B>
bool best_move_direct(const float* values, float current, double h, double mii, std::size_t& index) {
  const FloatLanes v = splat_float(current);
  const Lanes hv = splat(h), mv = splat(mii);
  Lanes value[B];
  for (std::size_t b = 0; b < B; ++b) {
    const FloatLanes diff = v - load_floats(values + b * kLanes);
    const Lanes d = __builtin_convertvector(diff, Lanes);
    value[b] = (d + d) * hv + (d * d) * mv;
  }
  return first_least_negative<B>(value, index);
}

// A candidate whose value has the bits of v, or count when there is none.
inline std::size_t candidate_of(const float* values, std::size_t count, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (std::size_t c = 0; c < count; ++c) {
    if (std::bit_cast<std::uint32_t>(values[c]) == bits) return c;
  }
  return count;
}

// One position after another, as many sweeps as it takes (at most max_sweeps).
//
// A position after the previous sweep's last move, reached before this sweep moves
// anything, sees exactly what it saw then (its value and h[i] unchanged) and stays; so does
// every later one, and the sweep ends there without a move.
template <std::size_t B>
void sweep_positions(const double* M, std::size_t ld, std::size_t n, const float* values, const MoveTables& t,
                     float* r, double* h, std::uint8_t* current, std::uint8_t* moved, int max_sweeps) {
  std::size_t last_move = n;  // none yet
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    bool changed = false;
    const std::size_t previous_last = last_move;
    for (std::size_t i = 0; i < n; ++i) {
      if (sweep > 0 && !changed && i > previous_last) break;
      const double* row = M + i * ld;
      std::size_t c;
      if (current[i] < t.count) {
        const Lanes hv = splat(h[i]), mv = splat(row[i]);
        const double* twice = t.twice[current[i]];
        const double* square = t.square[current[i]];
        Lanes value[B];
        for (std::size_t b = 0; b < B; ++b) value[b] = load(twice + b * kLanes) * hv + load(square + b * kLanes) * mv;
        if (!first_least_negative<B>(value, c)) continue;
      } else if (!best_move_direct<B>(values, r[i], h[i], row[i], c)) {
        continue;
      }
      const float u = values[c];
      const double d = static_cast<double>(r[i] - u);
      r[i] = u;
      current[i] = static_cast<std::uint8_t>(c);
      moved[i] = static_cast<std::uint8_t>(c);
      changed = true;
      last_move = i;
      const Lanes dv = splat(d);
      std::size_t k = 0;
      for (; k + kLanes <= n; k += kLanes) store(h + k, load(h + k) + load(row + k) * dv);
      for (; k < n; ++k) h[k] = h[k] + row[k] * d;
    }
    if (!changed) break;
  }
}

template <std::size_t B>
void sweep_positions_upto(std::size_t blocks, const double* M, std::size_t ld, std::size_t n, const float* values,
                          const MoveTables& t, float* r, double* h, std::uint8_t* current, std::uint8_t* moved,
                          int max_sweeps) {
  if constexpr (B > 0) {
    if (blocks == B) return sweep_positions<B>(M, ld, n, values, t, r, h, current, moved, max_sweeps);
    sweep_positions_upto<B - 1>(blocks, M, ld, n, values, t, r, h, current, moved, max_sweeps);
  }
}

void sweeps_from(const double* M, std::size_t ld, std::size_t n, const float* values, std::size_t count, float* r,
                 const std::uint8_t* held, double* h, std::uint8_t* moved, int max_sweeps) {
  MoveTables tables;
  make_tables(values, count, tables);
  // The candidate each position holds (the tables are indexed by it); `moved` keeps the
  // caller's record of what changed.
  std::uint8_t current_small[256];
  std::unique_ptr<std::uint8_t[]> current_heap;
  std::uint8_t* current = current_small;
  if (n > 256) {
    current_heap.reset(new std::uint8_t[n]);
    current = current_heap.get();
  }
  std::memcpy(current, held, n);
  std::memset(moved, kUnmoved, n);
  sweep_positions_upto<kMaxCandidates / kLanes>(tables.padded / kLanes, M, ld, n, values, tables, r, h, current, moved,
                                                max_sweeps);
}

void sweeps(const double* M, std::size_t ld, std::size_t n, const float* values, std::size_t count, const float* w,
            float* r, const std::uint8_t* held, double* scratch, std::uint8_t* moved, int max_sweeps) {
  double* h = scratch;
  double* e = scratch + n;  // read only to start h
  for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<double>(w[i]) - static_cast<double>(r[i]);
  symmetric_product(M, ld, n, e, n, 0.0, h);
  std::uint8_t* found = reinterpret_cast<std::uint8_t*>(e);
  if (held == nullptr) {
    for (std::size_t i = 0; i < n; ++i) found[i] = static_cast<std::uint8_t>(candidate_of(values, count, r[i]));
    held = found;
  }
  sweeps_from(M, ld, n, values, count, r, held, h, moved, max_sweeps);
}

// G chains of a normal-equation batch side by side, each one vector group of four lanes.
template <std::size_t G>
void normal_group(const double* M, std::size_t ld, std::size_t n, const double* zero_row, const NormalChain* chains) {
  constexpr std::size_t kVectors = 4 / kLanes;
  Lanes acc[G][kVectors];
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t v = 0; v < kVectors; ++v) acc[g][v] = Lanes{};  // +0.0
  std::size_t steps = 0;
  for (std::size_t g = 0; g < G; ++g) steps = std::max(steps, chains[g].length);
  for (std::size_t r = 0; r < steps; ++r) {
    const double* row[G];
    const double* column[G];
    for (std::size_t g = 0; g < G; ++g) {
      const NormalChain& c = chains[g];
      const bool live = r < c.length;
      row[g] = live ? M + static_cast<std::size_t>(c.rows[r]) * ld : zero_row;
      column[g] = live && c.negative[r] ? c.negated : c.positive;
    }
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t g = 0; g < G; ++g) {
        const Lanes m = splat(row[g][j]);
        for (std::size_t v = 0; v < kVectors; ++v) acc[g][v] += m * load(column[g] + 4 * j + v * kLanes);
      }
    }
  }
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t v = 0; v < kVectors; ++v) store(chains[g].out + v * kLanes, acc[g][v]);
}

template <std::size_t G>
void normal_group_upto(std::size_t count, const double* M, std::size_t ld, std::size_t n, const double* zero_row,
                       const NormalChain* chains) {
  if constexpr (G > 0) {
    if (count == G) return normal_group<G>(M, ld, n, zero_row, chains);
    normal_group_upto<G - 1>(count, M, ld, n, zero_row, chains);
  }
}

void normal_sums(const double* M, std::size_t ld, std::size_t n, const double* zero_row, const NormalChain* chains,
                 std::size_t count) {
  for (std::size_t first = 0; first < count; first += kChainGroup) {
    normal_group_upto<kChainGroup>(std::min(kChainGroup, count - first), M, ld, n, zero_row, chains + first);
  }
}

// The digit differences d_i = digit - current[i] of the patterns [p, p + kLanes).
inline void quad_differences(const double* digits, const Lanes (&cur)[4], std::size_t p, Lanes (&d)[4]) {
  for (std::size_t i = 0; i < 4; ++i) d[i] = load(digits + i * 32 + p) - cur[i];
}

// The digit differences are integers of magnitude at most 2, so (b·d_i)·d_j is exact, and
// equal to (b·d_j)·d_i, whenever |b| ≤ 2^1021: then the terms (i, j) and (j, i) of a
// symmetric block are one value, made once (the sum still adds all sixteen in order).
inline bool moderate_block(const double* block) {
  bool moderate = true;
  for (std::size_t k = 0; k < 16; ++k) moderate = moderate & (std::fabs(block[k]) <= 0x1p1021);
  return moderate;
}

// S = -0.0 + Σ_i Σ_j (block[i][j]·d_i)·d_j in ascending order.
inline Lanes quad_curvature(const Lanes (&b)[16], const Lanes (&d)[4], bool moderate) {
  Lanes S = splat(-0.0);
  if (moderate) {
    Lanes t[4][4];
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = i; j < 4; ++j) t[i][j] = (b[4 * i + j] * d[i]) * d[j];
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) S += i <= j ? t[i][j] : t[j][i];
  } else {
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) S += (b[4 * i + j] * d[i]) * d[j];
  }
  return S;
}

// The 32 prices from their curvature terms: `curvature(p, d)` gives S of patterns
// [p, p + kLanes) with differences d.
template <class Curvature>
[[gnu::always_inline]] inline QuadLeast quad_prices_with(const double* digits, const double* m,
                                                         const double* current, double E, double two_x, double xx,
                                                         double* y, Curvature&& curvature) {
  constexpr std::size_t kPatterns = 32;
  Lanes mi[4], cur[4];
  for (std::size_t i = 0; i < 4; ++i) {
    mi[i] = splat(m[i]);
    cur[i] = splat(current[i]);
  }
  const Lanes ev = splat(E), tx = splat(two_x), xxv = splat(xx);
  // y - y is +0.0 exactly for a finite y and NaN otherwise.
  Lanes finite = Lanes{};
  Lanes least = splat(std::numeric_limits<double>::infinity());
  for (std::size_t p = 0; p < kPatterns; p += kLanes) {
    Lanes d[4];
    quad_differences(digits, cur, p, d);
    Lanes J = splat(-0.0);
    for (std::size_t i = 0; i < 4; ++i) J += mi[i] * d[i];
    const Lanes S = curvature(p, d);
    const Lanes v = (ev - tx * J) + xxv * S;
    store(y + p, v);
    finite += v - v;
    least = v < least ? v : least;
  }
  QuadLeast out;
  double l = least[0];
  for (std::size_t k = 0; k < kLanes; ++k) {
    out.finite = out.finite && finite[k] == 0.0;
    l = least[k] < l ? least[k] : l;
  }
  out.least = l;
  if (!out.finite) return out;
  while (y[out.first] != l) ++out.first;
  return out;
}

QuadLeast quad_prices(const double* digits, const double* block, const double* m, const double* current, double E,
                      double two_x, double xx, double* y) {
  Lanes b[16];
  for (std::size_t k = 0; k < 16; ++k) b[k] = splat(block[k]);
  const bool moderate = moderate_block(block);
  return quad_prices_with(digits, m, current, E, two_x, xx, y,
                          [&](std::size_t, const Lanes (&d)[4]) { return quad_curvature(b, d, moderate); });
}

void quad_curvatures(const double* digits, const double* block, const double* current, double* S) {
  Lanes b[16], cur[4];
  for (std::size_t k = 0; k < 16; ++k) b[k] = splat(block[k]);
  for (std::size_t i = 0; i < 4; ++i) cur[i] = splat(current[i]);
  const bool moderate = moderate_block(block);
  for (std::size_t p = 0; p < 32; p += kLanes) {
    Lanes d[4];
    quad_differences(digits, cur, p, d);
    store(S + p, quad_curvature(b, d, moderate));
  }
}

QuadLeast quad_prices_given(const double* digits, const double* S, const double* m, const double* current, double E,
                            double two_x, double xx, double* y) {
  return quad_prices_with(digits, m, current, E, two_x, xx, y,
                          [&](std::size_t p, const Lanes (&)[4]) { return load(S + p); });
}

void quad_update(const double* M, std::size_t ld, std::size_t n, std::size_t start, std::size_t len, const double* d,
                 double x, double* m) {
  const Lanes xv = splat(x);
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    Lanes acc = splat(-0.0);
    for (std::size_t i = 0; i < len; ++i) acc += load(M + (start + i) * ld + k) * splat(d[i]);
    store(m + k, load(m + k) - xv * acc);
  }
  for (; k < n; ++k) {
    double acc = -0.0;
    for (std::size_t i = 0; i < len; ++i) acc += M[(start + i) * ld + k] * d[i];
    m[k] -= x * acc;
  }
}
