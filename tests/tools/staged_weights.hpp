// The weights a driver's exchange directory stages for a graph: each packed matrix <m> as
// <m>.trits.i8 (rows × cols, row-major) and <m>.scales.u16 (one f16 scale per 64
// consecutive weights), each vector <v> as <v>.f32. Every matrix and vector stays alive
// while the graph borrows it.
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cpp/nn/packaged_matrix.hpp"
#include "driver_dir.hpp"
#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/model/delta_net_block.hpp"

namespace quarvel::testing {

class StagedWeights {
 public:
  explicit StagedWeights(const DriverDir& io) : io_(io) {}

  DravV2PackedMatrix matrix(const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    const auto trits = io_.array<std::int8_t>(name + ".trits.i8");
    auto m = packaged_matrix_from(rows, cols, trits, io_.array<std::uint16_t>(name + ".scales.u16"));
    if (!m) throw std::runtime_error(name + ": " + m.error().message());
    linears_.push_back(*m);
    return drav_v2_packed_matrix_of(*linears_.back());
  }
  std::span<const float> vector(const std::string& name) {
    vectors_.push_back(std::make_unique<std::vector<float>>(io_.array<float>(name + ".f32")));
    return *vectors_.back();
  }

  // One DeltaNet decoder layer staged under `prefix`: matrices qkv, z, b, a, out, gate, up,
  // down and vectors attention_norm, conv1d, norm, dt_bias, A_log, ffn_norm.
  QwenDeltaNetDecoderLayer delta_net_layer(const std::string& prefix, std::uint64_t hidden, std::uint64_t inter,
                                           std::uint64_t nk, std::uint64_t nv, std::uint64_t dk, std::uint64_t dv) {
    const std::uint64_t key_width = nk * dk, value_width = nv * dv;
    const auto m = [&](const char* name, std::uint64_t rows, std::uint64_t cols) {
      return matrix(prefix + name, rows, cols);
    };
    const auto v = [&](const char* name) { return vector(prefix + name); };
    return QwenDeltaNetDecoderLayer{v("attention_norm"), m("qkv", 2 * key_width + value_width, hidden),
                                    m("z", value_width, hidden),   m("b", nv, hidden),
                                    m("a", nv, hidden),            v("conv1d"),
                                    v("norm"),                     v("dt_bias"),
                                    v("A_log"),                    m("out", hidden, value_width),
                                    v("ffn_norm"),                 m("gate", inter, hidden),
                                    m("up", inter, hidden),        m("down", hidden, inter)};
  }

 private:
  const DriverDir& io_;
  std::vector<std::shared_ptr<const HostDravV2Linear>> linears_;
  std::vector<std::unique_ptr<std::vector<float>>> vectors_;
};

}  // namespace quarvel::testing
