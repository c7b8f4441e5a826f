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

// Every lane x. (Not 0.0 + x, which would turn -0.0 into +0.0.)
inline Lanes splat(double x) {
  Lanes v;
  for (std::size_t k = 0; k < kLanes; ++k) v[k] = x;
  return v;
}

inline FloatLanes splat_float(float x) {
  FloatLanes v;
  for (std::size_t k = 0; k < kLanes; ++k) v[k] = x;
  return v;
}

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

// The first index, in order, of the least change below zero over B blocks of candidates;
// false when none is below. Changes that are not below zero (NaN among them: the padding,
// or an overflow) become +0.0, which never wins. Neighbouring blocks then merge pairwise,
// left to right, the later block winning a lane only with a strictly smaller value, and
// the lanes merge last by value, then index. Each step keeps the first least value of the
// candidates it covers, so the result is that of one scan in index order, without a chain
// of dependent selects.
template <std::size_t B>
[[gnu::always_inline]] inline bool best_move(const float* values, float current, double h, double mii,
                                             std::size_t& index) {
  const FloatLanes v = splat_float(current);
  const Lanes hv = splat(h), mv = splat(mii);
  Lanes value[B], at[B];
  for (std::size_t b = 0; b < B; ++b) {
    const FloatLanes diff = v - load_floats(values + b * kLanes);
    const Lanes d = __builtin_convertvector(diff, Lanes);
    const Lanes delta = (d + d) * hv + (d * d) * mv;
    value[b] = select_lanes(delta < Lanes{}, delta, Lanes{});
    for (std::size_t k = 0; k < kLanes; ++k) at[b][k] = static_cast<double>(b * kLanes + k);
  }
  for (std::size_t live = B; live > 1;) {
    const std::size_t half = live / 2;
    for (std::size_t b = 0; b < half; ++b) {
      const LaneMask later = value[2 * b + 1] < value[2 * b];
      value[b] = select_lanes(later, value[2 * b + 1], value[2 * b]);
      at[b] = select_lanes(later, at[2 * b + 1], at[2 * b]);
    }
    if (live % 2 == 1) {
      value[half] = value[live - 1];
      at[half] = at[live - 1];
    }
    live = half + live % 2;
  }
  Lanes least = value[0], found = at[0];
  for (std::size_t step = kLanes / 2; step >= 1; step /= 2) {
    LaneMask partner;
    for (std::size_t k = 0; k < kLanes; ++k) partner[k] = static_cast<std::int64_t>(k ^ step);
    const Lanes other = __builtin_shuffle(least, partner);
    const Lanes other_at = __builtin_shuffle(found, partner);
    const LaneMask take = (other < least) | ((other == least) & (other_at < found));
    least = select_lanes(take, other, least);
    found = select_lanes(take, other_at, found);
  }
  if (!(least[0] < 0.0)) return false;
  index = static_cast<std::size_t>(found[0]);
  return true;
}

// One position after another, as many sweeps as it takes (at most max_sweeps).
template <std::size_t B>
void sweep_positions(const double* M, std::size_t ld, std::size_t n, const float* values, float* r, double* h,
                     std::uint8_t* moved, int max_sweeps) {
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = M + i * ld;
      std::size_t c;
      if (!best_move<B>(values, r[i], h[i], row[i], c)) continue;
      const float u = values[c];
      const double d = static_cast<double>(r[i] - u);
      r[i] = u;
      moved[i] = static_cast<std::uint8_t>(c);
      changed = true;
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
                          float* r, double* h, std::uint8_t* moved, int max_sweeps) {
  if constexpr (B > 0) {
    if (blocks == B) return sweep_positions<B>(M, ld, n, values, r, h, moved, max_sweeps);
    sweep_positions_upto<B - 1>(blocks, M, ld, n, values, r, h, moved, max_sweeps);
  }
}

void sweeps(const double* M, std::size_t ld, std::size_t n, const float* values, std::size_t count, const float* w,
            float* r, double* scratch, std::uint8_t* moved, int max_sweeps) {
  const std::size_t padded = (count + kLanePad - 1) / kLanePad * kLanePad;
  double* h = scratch;
  double* e = scratch + n;  // read only to start h
  for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<double>(w[i]) - static_cast<double>(r[i]);
  symmetric_product(M, ld, n, e, n, 0.0, h);
  std::memset(moved, kUnmoved, n);
  sweep_positions_upto<kMaxCandidates / kLanes>(padded / kLanes, M, ld, n, values, r, h, moved, max_sweeps);
}
