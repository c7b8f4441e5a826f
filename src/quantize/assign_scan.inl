// The combination scan of the exact assignment over one block of weights, compiled once
// per instruction set (the includer defines kLanes first). Lane k of every vector belongs
// to weight k alone and sees exactly the scalar operations of its own scan, so every
// variant gives the same bits.
//
// wide: the block's weights widened, `padded` of them (a multiple of kLanes);
// values: the `count` combination values widened, in combination order;
// best_c: out, per weight the first combination with the least squared error.

using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
using LaneMask = std::int64_t __attribute__((vector_size(kLanes * sizeof(double))));

inline Lanes select_lanes(LaneMask mask, Lanes yes, Lanes no) {
  return reinterpret_cast<Lanes>((mask & reinterpret_cast<LaneMask>(yes)) | (~mask & reinterpret_cast<LaneMask>(no)));
}

void scan_combinations(const double* wide, std::size_t padded, const double* values, std::size_t count,
                       double* best_c) {
  Lanes best[kScanBlock / kLanes];
  Lanes at[kScanBlock / kLanes];
  const std::size_t vectors = padded / kLanes;
  for (std::size_t v = 0; v < vectors; ++v) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      best[v][k] = std::numeric_limits<double>::infinity();
      at[v][k] = 0.0;
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    const double r = values[c];
    Lanes index;
    for (std::size_t k = 0; k < kLanes; ++k) index[k] = static_cast<double>(c);
    for (std::size_t v = 0; v < vectors; ++v) {
      Lanes w;
      std::memcpy(&w, wide + v * kLanes, sizeof w);
      const Lanes d = w - r;
      const Lanes err = d * d;
      const LaneMask better = err < best[v];
      best[v] = select_lanes(better, err, best[v]);
      at[v] = select_lanes(better, index, at[v]);
    }
  }
  for (std::size_t v = 0; v < vectors; ++v) std::memcpy(best_c + v * kLanes, &at[v], sizeof at[v]);
}
