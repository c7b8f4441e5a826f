// The curvature kernels over one vector width, included by each variant's file inside a
// namespace of its own after it defines:
//   struct Vec { using V = ...; static constexpr std::size_t kLanes; load, store, set1, add,
//                sub, mul, and fma(a, b, c) = a × b + c, called only where a × b is exact, so
//                that fused or not it rounds once; any_nan(V) };
//   constexpr std::size_t kTileRows (divides 8), kTileVectors and kWeightedTileVectors: a tile
//   of kTileRows rows by kTileVectors vectors of entries (kWeightedTileVectors with weights,
//   whose separate products need more registers), its partial sums kept in registers;
//   constexpr int kRegisterLevel (2 or 3): subtrees of 2^kRegisterLevel samples are summed in
//   registers.
//
// A node is summed tile by tile: for each tile, subtrees of four or eight samples in registers,
// and above them a binary counter of such subtrees, each merge adding the earlier node and the
// later one, as the accumulators' node merges do.

// One entry at a time, for the columns that fill no vector.
struct Scalar {
  using V = double;
  static constexpr std::size_t kLanes = 1;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V set1(double x) { return x; }
  static V add(V a, V b) { return a + b; }
  static V mul(V a, V b) { return a * b; }
  static V fma(V a, V b, V c) { return a * b + c; }
};

// Tile values of the 2^Level samples at x (rows s apart): rows i0 .. i0 + R - 1, columns
// j0 onward, C vectors of them. `a` is x itself for exact products.
template <class O, std::size_t R, std::size_t C, bool Exact, int Level>
[[gnu::always_inline]] inline void subtree(const double* x, const double* a, std::size_t s, std::size_t i0,
                                           std::size_t j0, typename O::V (&t)[R][C]) {
  using V = typename O::V;
  if constexpr (Level == 0) {
    V ai[R];
    _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r) ai[r] = O::set1(a[i0 + r]);
    _Pragma("GCC unroll 8") for (std::size_t c = 0; c < C; ++c) {
      const V xj = O::load(x + j0 + c * O::kLanes);
      _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r) t[r][c] = O::mul(ai[r], xj);
    }
  } else if constexpr (Level == 1 && Exact) {
    // Leaf 0 plus leaf 1, the second leaf's exact product added in the same rounding.
    subtree<O, R, C, Exact, 0>(x, a, s, i0, j0, t);
    const double* x1 = x + s;
    V ai[R];
    _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r) ai[r] = O::set1(x1[i0 + r]);
    _Pragma("GCC unroll 8") for (std::size_t c = 0; c < C; ++c) {
      const V xj = O::load(x1 + j0 + c * O::kLanes);
      _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r) t[r][c] = O::fma(ai[r], xj, t[r][c]);
    }
  } else {
    constexpr std::size_t half = std::size_t{1} << (Level - 1);
    subtree<O, R, C, Exact, Level - 1>(x, a, s, i0, j0, t);
    V u[R][C];
    subtree<O, R, C, Exact, Level - 1>(x + half * s, a + half * s, s, i0, j0, u);
    _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r)
      _Pragma("GCC unroll 8") for (std::size_t c = 0; c < C; ++c) t[r][c] = O::add(t[r][c], u[r][c]);
  }
}

// The earlier nodes a run's node merges into as it is stored, nearest first.
struct Merges {
  const double* const* earlier;
  std::size_t count;
};

// One tile of the node of `count` samples, merged into the earlier nodes and stored at its
// place in out.
template <class O, std::size_t R, std::size_t C, bool Exact, class Dim>
void tile_run(const double* x, const double* a, Dim d, std::size_t count, std::size_t i0, std::size_t j0,
              const Merges& merges, double* out) {
  using V = typename O::V;
  V t[R][C]{};  // every path below writes it whole; the braces only quiet a warning
  const std::size_t s = sample_stride(d);
  constexpr std::size_t kLeaf = std::size_t{1} << kRegisterLevel;
  if (count == 1) {
    subtree<O, R, C, Exact, 0>(x, a, s, i0, j0, t);
  } else if (count == 2) {
    subtree<O, R, C, Exact, 1>(x, a, s, i0, j0, t);
  } else if (kLeaf == 8 && count == 4) {
    subtree<O, R, C, Exact, 2>(x, a, s, i0, j0, t);
  } else {
    // Subtrees of kLeaf samples in registers; subtree e joins the ones before it that
    // complete a larger subtree with it, one level per trailing one bit of e.
    constexpr std::size_t kLevels = std::bit_width(kMaxRun / kLeaf);
    V stack[kLevels][R][C];
    const std::size_t leaves = count / kLeaf;
    for (std::size_t e = 0; e < leaves; ++e) {
      subtree<O, R, C, Exact, kRegisterLevel>(x + kLeaf * e * s, a + kLeaf * e * s, s, i0, j0, t);
      std::size_t level = 0;
      for (std::size_t bits = e; bits & 1; bits >>= 1, ++level)
        _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r)
          _Pragma("GCC unroll 8") for (std::size_t c = 0; c < C; ++c) t[r][c] = O::add(stack[level][r][c], t[r][c]);
      if (e + 1 < leaves)
        _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r)
          _Pragma("GCC unroll 8") for (std::size_t c = 0; c < C; ++c) stack[level][r][c] = t[r][c];
    }
  }
  // Each merge adds the earlier node and the later one, as a node merge does.
  for (std::size_t k = 0; k < merges.count; ++k)
    _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r) {
      const double* row = merges.earlier[k] + row_offset(d, i0 + r) + (j0 - row_begin(i0 + r));
      _Pragma("GCC unroll 8") for (std::size_t c = 0; c < C; ++c) t[r][c] =
          O::add(O::load(row + c * O::kLanes), t[r][c]);
    }
  _Pragma("GCC unroll 8") for (std::size_t r = 0; r < R; ++r) {
    double* row = out + row_offset(d, i0 + r) + (j0 - row_begin(i0 + r));
    _Pragma("GCC unroll 8") for (std::size_t c = 0; c < C; ++c) O::store(row + c * O::kLanes, t[r][c]);
  }
}

// Whether every row of a block of dimension Dim fills whole vectors: true for the fixed
// dimension, whose code then has no entry-at-a-time tail.
template <class Dim>
constexpr bool kWholeRows = false;
template <std::size_t N>
constexpr bool kWholeRows<std::integral_constant<std::size_t, N>> = N % 8 == 0 && 8 % Vec::kLanes == 0;

// The tile of the last V vectors of a row block, narrower than a whole one.
template <std::size_t R, std::size_t V, bool Exact, class Dim>
void narrow_tile(const double* x, const double* a, Dim d, std::size_t count, std::size_t i0, std::size_t j,
                 std::size_t vectors, const Merges& merges, double* out) {
  if constexpr (V > 0) {
    if (vectors == V) return tile_run<Vec, R, V, Exact>(x, a, d, count, i0, j, merges, out);
    narrow_tile<R, V - 1, Exact>(x, a, d, count, i0, j, vectors, merges, out);
  }
}

// Rows i0 .. i0 + R - 1 (one row_begin) of the node: whole tiles, one narrower tile of the
// vectors left, then the entries that fill no vector one at a time.
template <std::size_t R, bool Exact, class Dim>
void rows_run(const double* x, const double* a, Dim d, std::size_t count, std::size_t i0, const Merges& merges,
              double* out) {
  constexpr std::size_t kVectors = Exact ? kTileVectors : kWeightedTileVectors;
  constexpr std::size_t kTile = kVectors * Vec::kLanes;
  std::size_t j = row_begin(i0);
  for (; j + kTile <= d; j += kTile) tile_run<Vec, R, kVectors, Exact>(x, a, d, count, i0, j, merges, out);
  const std::size_t vectors = (d - j) / Vec::kLanes;
  narrow_tile<R, kVectors - 1, Exact>(x, a, d, count, i0, j, vectors, merges, out);
  if constexpr (!kWholeRows<Dim>)
    for (j += vectors * Vec::kLanes; j < d; ++j) tile_run<Scalar, R, 1, Exact>(x, a, d, count, i0, j, merges, out);
}

// Whether some value is not finite: v - v is +0.0 for a finite v and NaN otherwise, and a NaN
// stays in the sum.
template <class N>
bool any_non_finite(const double* v, N n) {
  typename Vec::V acc = Vec::set1(0.0);
  std::size_t k = 0;
  for (; k + Vec::kLanes <= n; k += Vec::kLanes) {
    const typename Vec::V s = Vec::load(v + k);
    acc = Vec::add(acc, Vec::sub(s, s));
  }
  double tail = 0.0;
  if constexpr (!kWholeRows<N>)
    for (; k < n; ++k) tail = tail + (v[k] - v[k]);
  return Vec::any_nan(acc) || tail != tail;
}

bool prepare(const float* row, std::size_t n, std::uint8_t* message, double* wide) {
  // Eight values at a time in the compiler's generic vectors, which this file's instruction
  // set carries out; a value's exponent all ones plus one carries into its sign bit.
  typedef std::uint32_t Bits __attribute__((vector_size(32)));
  typedef float Floats __attribute__((vector_size(32)));
  typedef double Doubles __attribute__((vector_size(64)));
  static_assert(std::endian::native == std::endian::little, "the message bytes are the values' own");
  Bits bad{};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Bits bits;
    std::memcpy(&bits, row + i, sizeof bits);
    bad |= (bits & 0x7f800000u) + 0x00800000u;
    if (wide != nullptr) {
      Floats f;
      std::memcpy(&f, row + i, sizeof f);
      const Doubles w = __builtin_convertvector(f, Doubles);
      std::memcpy(wide + i, &w, sizeof w);
    }
    bits &= reinterpret_cast<Bits>(bits != 0x80000000u);  // -0.0 as +0.0
    std::memcpy(message + 4 * i, &bits, sizeof bits);
  }
  std::uint32_t tail = 0;
  for (; i < n; ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(row[i]);
    tail |= (bits & 0x7f800000u) + 0x00800000u;
    if (wide != nullptr) wide[i] = static_cast<double>(row[i]);
    if (bits == 0x80000000u) bits = 0;
    std::memcpy(message + 4 * i, &bits, sizeof bits);
  }
  for (std::size_t k = 0; k < 8; ++k) tail |= bad[k];
  return (tail >> 31) != 0;
}

bool add(const double* p, const double* l, double* out, std::size_t n) {
  typename Vec::V acc = Vec::set1(0.0);
  std::size_t k = 0;
  for (; k + Vec::kLanes <= n; k += Vec::kLanes) {
    const typename Vec::V s = Vec::add(Vec::load(p + k), Vec::load(l + k));
    Vec::store(out + k, s);
    acc = Vec::add(acc, Vec::sub(s, s));
  }
  double tail = 0.0;
  for (; k < n; ++k) {
    out[k] = p[k] + l[k];
    tail = tail + (out[k] - out[k]);
  }
  return Vec::any_nan(acc) || tail != tail;
}

template <bool Exact, class Dim>
bool run_rows(const double* x, const double* a, Dim d, std::size_t count, const Merges& merges, double* out) {
  std::size_t i = 0;
  for (; i + kTileRows <= d; i += kTileRows) rows_run<kTileRows, Exact>(x, a, d, count, i, merges, out);
  if constexpr (!kWholeRows<Dim>)
    for (; i < d; ++i) rows_run<1, Exact>(x, a, d, count, i, merges, out);
  // The entries below the diagonal that the tiles computed are not the block's: zero them.
  for (std::size_t r = 0; r < d; ++r) {
    double* row = out + row_offset(d, r);
    for (std::size_t j = row_begin(r); j < r; ++j) row[j - row_begin(r)] = 0.0;
  }
  // Exact products of f32 values, 64 at most, cannot overflow; what they merge into might.
  if (Exact && merges.count == 0) return false;
  if constexpr (kWholeRows<Dim>) {
    // A whole number of vectors, as every row is.
    return any_non_finite(out, std::integral_constant<std::size_t, node_width(Dim::value)>{});
  } else {
    return any_non_finite(out, node_width(d));
  }
}

// The dimension of the accumulators' blocks is a constant of the code, so that every address
// of a tile is one base and fixed offsets; any other takes the same code with a variable one.
bool run(const double* x, const double* a, std::size_t d, std::size_t count, const double* const* earlier,
         std::size_t merges, double* out) {
  using Block = std::integral_constant<std::size_t, 128>;
  const Merges m{earlier, merges};
  if (d == Block::value)
    return a == nullptr ? run_rows<true>(x, x, Block{}, count, m, out) : run_rows<false>(x, a, Block{}, count, m, out);
  return a == nullptr ? run_rows<true>(x, x, d, count, m, out) : run_rows<false>(x, a, d, count, m, out);
}
