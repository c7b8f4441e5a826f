// The success counters of one loaded model, shared by its sessions' operator domains. Each
// counter is a cell of its own, so every counting operator and kernel holds just the cell
// it adds to, and a cell outlives the set for as long as a session that counts into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarvel {

class OperatorCounterSet {
 public:
  using Cell = std::shared_ptr<std::atomic<std::uint64_t>>;

  // All five at 0.
  static std::shared_ptr<OperatorCounterSet> create();

  const Cell& ternary_mpgemm() const { return ternary_mpgemm_; }
  const Cell& drav_v2_mpgemm() const { return drav_v2_mpgemm_; }
  const Cell& drav_v2_embedding() const { return drav_v2_embedding_; }
  const Cell& kv_attention() const { return kv_attention_; }
  const Cell& qwen_deltanet() const { return qwen_deltanet_; }

  struct Counts {
    std::uint64_t ternary_mpgemm = 0;
    std::uint64_t drav_v2_mpgemm = 0;
    std::uint64_t drav_v2_embedding = 0;
    std::uint64_t kv_attention = 0;
    std::uint64_t qwen_deltanet = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };
  // Each counter read once, in field order (five relaxed loads, not one snapshot).
  Counts read() const;

 private:
  OperatorCounterSet() = default;
  Cell ternary_mpgemm_, drav_v2_mpgemm_, drav_v2_embedding_, kv_attention_, qwen_deltanet_;
};

}  // namespace quarvel
