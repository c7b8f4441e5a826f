// A weight source held in memory for the loader and runner tests: packaged matrices of
// trits and f16 group scales, f32 vectors, a log of every request in order, and failures
// planted by name. `random` fills every tensor of the language and MTP schema.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "layer_fixtures.hpp"
#include "nn/model/bundle_admission.hpp"
#include "nn/model/qwen35_weights.hpp"
#include "platform/checked.hpp"
#include "platform/half.hpp"
#include "platform/text.hpp"

namespace quarvel::testing {

// The product of `shape` must equal the number of `values`. Requests are checked against the shape
// alone, so a test that fills this by hand has to keep the two in step.
struct DenseTensor {
  std::vector<std::uint64_t> shape;
  std::vector<float> values;
};

// Each request is logged first, then checked against the planted failures, and only then looked
// up. Tests may fill or edit the public maps directly between requests.
class MemoryQwenSource final : public Qwen35HfTensorSource {
 public:
  std::map<std::string, DenseTensor> vectors;
  // Shared ownership lets several requests for one name hand out the same matrix without copying
  // it.
  std::map<std::string, std::shared_ptr<const HostDravV2Linear>> matrices;
  // Trits and scales of each matrix, so a test can rebuild its exact f32 weights.
  std::map<std::string, std::pair<std::vector<Trit>, std::vector<std::uint16_t>>> matrix_parts;
  // A planted failure wins over a tensor that is present, and it stays in the map, so each later
  // request for that name fails again.
  std::map<std::string, NnError, std::less<>> failures;
  std::vector<std::string> log;
  // Handed out once, in place of the packaged matrix of that name.
  std::map<std::string, Projection, std::less<>> overrides;

  Result<std::vector<float>, NnError> tensor_f32_exact(std::string_view name,
                                                       std::span<const std::uint64_t> shape) override {
    std::string dims;
    for (auto d : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    // Logged before any check, so refused requests appear too. A shape of 2 by 3 reads as `tensor
    // name [2, 3]`.
    log.push_back(format_message("tensor {} [{}]", name, dims));
    if (auto f = failures.find(name); f != failures.end()) return unexpected(f->second);
    const auto it = vectors.find(std::string(name));
    if (it == vectors.end()) return unexpected(NnError::missing_tensor(std::string(name)));
    // The four-iterator form compares lengths as well, so a request for {6} does not match a
    // stored {2, 3} although both hold six values.
    if (!std::equal(shape.begin(), shape.end(), it->second.shape.begin(), it->second.shape.end())) {
      return unexpected(NnError::invalid_artifact(format_message("tensor `{}` has another shape", name)));
    }
    return it->second.values;
  }

  Result<Projection, NnError> projection_exact(std::string_view name, std::uint64_t rows, std::uint64_t cols) override {
    log.push_back(format_message("projection {} {}x{}", name, rows, cols));
    if (auto f = failures.find(name); f != failures.end()) return unexpected(f->second);
    if (auto o = overrides.find(name); o != overrides.end()) {
      // Moved out before the erase, which destroys the map entry. An override is returned without
      // comparing it to `rows` and `cols`, so a test can plant a projection of another size.
      Projection p = std::move(o->second);
      overrides.erase(o);
      return p;
    }
    QV_ASSIGN_OR_RETURN(auto matrix, find_matrix(name, rows, cols));
    return Projection(std::move(matrix));
  }

  Result<TokenEmbedding, NnError> token_embedding_exact(std::string_view name, std::uint64_t vocab,
                                                        std::uint64_t hidden) override {
    // Unlike `projection_exact`, this does not consult `overrides`.
    log.push_back(format_message("embedding {} {}x{}", name, vocab, hidden));
    if (auto f = failures.find(name); f != failures.end()) return unexpected(f->second);
    QV_ASSIGN_OR_RETURN(auto matrix, find_matrix(name, vocab, hidden));
    return TokenEmbedding::packaged(std::move(matrix));
  }

  void add_matrix(const std::string& name, std::uint64_t rows, std::uint64_t cols, std::vector<Trit> trits,
                  std::vector<std::uint16_t> scales) {
    // The matrix is packaged before the next line moves the trits and scales away; in the other
    // order it would be built from emptied vectors. Adding a name again replaces both entries.
    matrices[name] = packaged_matrix(rows, cols, trits, scales);
    matrix_parts[name] = {std::move(trits), std::move(scales)};
  }

  // Every schema tensor of `config`: matrices of random trits with scales in
  // [0.02, max_scale), vectors of BF16-representable values.
  static MemoryQwenSource random(const Qwen35CheckpointConfig& config, std::uint32_t seed, float max_scale = 0.25f) {
    MemoryQwenSource s;
    // One generator feeds all the tensors in schema order, so adding, removing or resizing a
    // tensor changes the values of those after it, even with the same seed.
    std::mt19937 rng(seed);
    auto schema = combined_schema(config);
    EXPECT_TRUE(schema) << schema.error().message();
    for (const auto& [name, spec] : *schema) {
      const std::uint64_t n = *checked_product(spec.shape);
      if (spec.role == TensorRole::Matrix) {
        std::uniform_int_distribution<int> trit(-1, 1);
        std::uniform_real_distribution<float> scale(0.02f, max_scale);
        std::vector<Trit> trits(n);
        for (auto& t : trits) t = static_cast<Trit>(trit(rng));
        // One scale for every 64 trits, counted over the whole matrix and rounded up: 130 trits
        // take 3 scales.
        std::vector<std::uint16_t> scales(ceil_div(n, 64));
        for (auto& v : scales) v = f32_to_f16_bits(scale(rng));
        s.add_matrix(name, spec.shape[0], spec.shape[1], std::move(trits), std::move(scales));
        continue;
      }
      float lo = -0.3f, hi = 0.3f;
      // The comma joins both assignments under the condition. Names that match none of these
      // suffixes keep the range of -0.3 to 0.3.
      if (name.ends_with("A_log")) lo = -1.0f, hi = 1.0f;
      if (name.ends_with("dt_bias")) lo = -0.5f, hi = 0.5f;
      if (name.ends_with("linear_attn.norm.weight")) lo = 0.7f, hi = 1.3f;
      std::uniform_real_distribution<float> value(lo, hi);
      std::vector<float> values(n);
      // Rounding to BF16 and widening again leaves values that survive another trip through BF16
      // unchanged.
      for (auto& v : values) v = bf16_bits_to_f32(f32_to_bf16_bits(value(rng)));
      s.vectors[name] = DenseTensor{spec.shape, std::move(values)};
    }
    return s;
  }

 private:
  Result<std::shared_ptr<const HostDravV2Linear>, NnError> find_matrix(std::string_view name, std::uint64_t rows,
                                                                       std::uint64_t cols) {
    const auto it = matrices.find(std::string(name));
    if (it == matrices.end()) return unexpected(NnError::missing_tensor(std::string(name)));
    // Both extents are compared, not their product, so a transposed request is refused. An absent
    // name is reported as a missing tensor, which keeps the two errors distinct.
    if (it->second->rows() != rows || it->second->cols() != cols) {
      return unexpected(NnError::invalid_artifact(format_message("matrix `{}` has another shape", name)));
    }
    return it->second;
  }
};

}  // namespace quarvel::testing
