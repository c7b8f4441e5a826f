#include "quantize/curvature_accumulator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/float_order.hpp"
#include "platform/parallel.hpp"
#include "quantize/curvature_kernels.hpp"

namespace quarvel {
namespace {

using Kind = CurvatureError::Kind;

constexpr std::uint64_t kExponentMask = 0x7ff0000000000000;
constexpr std::uint64_t kExponentUnit = 0x0010000000000000;

// Bit 63 is set exactly when v is infinite or NaN: an all-ones exponent carries into the
// sign bit. Written with integer and-add-or so that the loops over node values vectorise.
inline std::uint64_t non_finite_bit(double v) {
  return (std::bit_cast<std::uint64_t>(v) & kExponentMask) + kExponentUnit;
}

bool all_finite(std::span<const double> values) {
  std::uint64_t bad = 0;
  for (const double v : values) bad |= non_finite_bit(v);
  return (bad >> 63) == 0;
}

void xor_into(Digest32& acc, const Digest32& d) {
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] ^= d[i];
}

void put_f32(std::uint8_t* out, float v) { store_le(out, std::bit_cast<std::uint32_t>(positive_zero(v))); }

void hash_u64(Blake3Hasher& h, std::uint64_t v) { update_le(h, v); }

// Where the canonical statistics bytes go: a buffer or a hasher, which takes them a few KiB at
// a time (any split of the input gives the same digest).
struct ByteSink {
  std::vector<std::uint8_t>* out = nullptr;
  Blake3Hasher* hasher = nullptr;
  std::uint8_t pending[4096];
  std::size_t pending_len = 0;
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (out) {
      out->insert(out->end(), b, b + n);
      return;
    }
    if (pending_len + n > sizeof pending) flush();
    if (n > sizeof pending) {
      hasher->update(b, n);
    } else {
      std::memcpy(pending + pending_len, b, n);
      pending_len += n;
    }
  }
  void flush() {
    if (hasher && pending_len > 0) hasher->update(pending, pending_len);
    pending_len = 0;
  }
  void u8(std::uint8_t v) { put(&v, 1); }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    store_le(b, v);
    put(b, 8);
  }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(positive_zero(v))); }
};

void sink_source_id(ByteSink& sink, const std::optional<CurvatureSourceId>& id) {
  if (!id) {
    sink.u8(0);
    return;
  }
  sink.u8(1);
  sink.put(id->source_model_digest().data(), 32);
  sink.put(id->activation_cache_digest().data(), 32);
  sink.put(id->token_stream_digest().data(), 32);
}

void sink_statistics(ByteSink& sink, const char magic[4], const CurvatureStatistics& s) {
  sink.put(magic, 4);
  sink.u8(2);
  sink.u64(s.dimension);
  sink.u64(s.samples);
  sink.u64(s.selected);
  sink.f64(s.weight);
  sink_source_id(sink, s.source_id);
  sink.put(s.selection_digest.data(), 32);
  sink.put(s.content_digest.data(), 32);
  sink.u64(s.values.size());
  for (const double v : s.values) sink.f64(v);
  sink.flush();
}

Result<std::vector<std::uint8_t>, CurvatureError> statistics_bytes(const char magic[4], const CurvatureStatistics& s) {
  const std::uint64_t id_bytes = s.source_id ? 97 : 1;
  std::uint64_t length = 109 + id_bytes;
  const auto value_bytes = checked_mul(s.values.size(), 8);
  if (!value_bytes || !checked_add_into(length, *value_bytes)) return unexpected(CurvatureError::dimension_overflow());
  std::vector<std::uint8_t> out;
  QV_TRY_MAP(try_reserve_exact(out, length), CurvatureError::allocation);
  ByteSink sink{&out, nullptr};
  sink_statistics(sink, magic, s);
  return out;
}

// The source identity's digest, made once per batch: every selection digest holds it.
std::optional<Digest32> source_digest_of(const std::optional<CurvatureSourceId>& id) {
  if (!id) return std::nullopt;
  return id->digest();
}

// The context keys of the per-sample digests, made once.
struct ContextKeys {
  Blake3Key selection = Blake3Hasher::derive_key_context(contexts::kCurvatureSelectionSample);
  Blake3Key input = Blake3Hasher::derive_key_context(contexts::kCurvatureInputSample);
  Blake3Key identity = Blake3Hasher::derive_key_context(contexts::kCurvatureIdentityInputSample);
};

const ContextKeys& context_keys() {
  static const ContextKeys keys;
  return keys;
}

// Per-sample messages are hashed this many at a time, side by side.
constexpr std::size_t kHashMany = 64;
// The room of a message of one block: every selection and identity sample message fits.
constexpr std::size_t kBlockStride = 64;

// The per-sample fields of one validated batch.
class Samples {
 public:
  Samples(TokenWeights weights, TokenMask mask) : weights_(weights), mask_(mask) {}
  double weight(std::uint64_t s) const { return weights_ ? (*weights_)[s] : 1.0; }
  bool selected(std::uint64_t s) const { return mask_ ? ((*mask_)[s] & 1) != 0 : true; }
  // The weight a selected sample adds, 0.0 for one not selected.
  double counted(std::uint64_t s) const { return selected(s) ? weight(s) : 0.0; }

 private:
  TokenWeights weights_;
  TokenMask mask_;
};

// The selection digests of batch samples 0 .. n - 1, ordinals first onward, into out: each the
// derive-key digest of [1, source digest] or [0], the u64 ordinal, the f64 weight (-0.0 as
// +0.0) and the u8 selected flag.
void selection_digests(const std::optional<Digest32>& source_digest, std::uint64_t first, std::uint64_t n,
                       const Samples& samples, Digest32* out) {
  alignas(64) std::uint8_t messages[kHashMany * kBlockStride];
  const std::size_t head = source_digest ? 33 : 1;
  for (std::uint64_t s0 = 0; s0 < n; s0 += kHashMany) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kHashMany, n - s0));
    std::memset(messages, 0, count * kBlockStride);
    for (std::size_t k = 0; k < count; ++k) {
      std::uint8_t* m = messages + k * kBlockStride;
      if (source_digest) {
        m[0] = 1;
        std::memcpy(m + 1, source_digest->data(), 32);
      }
      store_le(m + head, first + s0 + k);
      store_le(m + head + 8, std::bit_cast<std::uint64_t>(positive_zero(samples.weight(s0 + k))));
      m[head + 16] = samples.selected(s0 + k) ? 1 : 0;
    }
    blake3_derive_key_many(context_keys().selection, messages, kBlockStride, head + 17, count, out + s0);
  }
}

// The selection digests of a batch: the shared ones when they are for this batch, else made
// into `own`.
Result<const Digest32*, CurvatureError> batch_selections(const CurvatureSelection* shared,
                                                         const std::optional<CurvatureSourceId>& id,
                                                         std::uint64_t next, std::uint64_t n, const Samples& samples,
                                                         std::vector<Digest32>& own) {
  if (shared && shared->first == next && shared->digests.size() == n) return shared->digests.data();
  QV_TRY_MAP(try_resize(own, n), CurvatureError::allocation);
  selection_digests(source_digest_of(id), next, n, samples, own.data());
  return own.data();
}

// How many samples ahead the rows of a strided batch are prefetched.
constexpr std::uint64_t kPrefetchAhead = 4;

// At least `bytes` of the thread's scratch, on whole cache lines; what it held is dropped.
Result<std::uint8_t*, CurvatureError> scratch(AlignedBytes& buffer, std::size_t bytes) {
  if (buffer.size() < bytes) {
    buffer = AlignedBytes();
    auto fresh = AlignedBytes::allocate(bytes, 64);
    if (!fresh) return unexpected(CurvatureError::allocation(fresh.error()));
    buffer = std::move(*fresh);
  }
  return buffer.bytes().data();
}

Result<double*, CurvatureError> scratch_doubles(AlignedBytes& buffer, std::size_t count) {
  QV_ASSIGN_OR_RETURN(std::uint8_t* const p, scratch(buffer, count * sizeof(double)));
  return reinterpret_cast<double*>(p);
}

// Spare buffers an accumulator keeps for its next batches; more go to the process's spares.
constexpr std::size_t kSpareLimit = 8;

// Dense node buffers that no accumulator holds, for the nodes of the next ones (a layer's
// builders end and the next layer's begin with nodes of the same widths): their pages are
// taken again instead of new ones being faulted in and zeroed. At most kSharedSpareBytes are
// kept; a buffer beyond that is freed. Never destroyed, so that accumulators destroyed at
// exit may still hand theirs in.
class SharedSpares {
 public:
  static SharedSpares& instance() {
    static SharedSpares* const spares = new SharedSpares;
    return *spares;
  }

  // A buffer of exactly `width` values, or an empty one.
  std::vector<double> take(std::size_t width) {
    const std::lock_guard lock(mutex_);
    for (std::size_t k = buffers_.size(); k-- > 0;) {
      if (buffers_[k].size() != width) continue;
      std::vector<double> b = std::move(buffers_[k]);
      buffers_[k] = std::move(buffers_.back());
      buffers_.pop_back();
      bytes_ -= width * sizeof(double);
      return b;
    }
    return {};
  }

  void give(std::vector<double>&& b) noexcept {
    const std::size_t bytes = b.size() * sizeof(double);
    if (bytes == 0) return;
    const std::lock_guard lock(mutex_);
    if (bytes_ + bytes > kSharedSpareBytes) return;  // b is freed by its owner
    if (!try_allocate([&] { buffers_.push_back(std::move(b)); })) return;
    bytes_ += bytes;
  }

 private:
  static constexpr std::size_t kSharedSpareBytes = std::size_t{256} << 20;
  std::mutex mutex_;
  std::vector<std::vector<double>> buffers_;
  std::size_t bytes_ = 0;
};

// The node list as a batch sees it: the accumulator's first `keep` nodes, read only, then the
// batch's own nodes. Merging an old node P into a new node L writes the sum into L, so old
// nodes are never changed and dropping the stage undoes everything.
template <class Value>
class StagedList {
 public:
  using Segment = CurvatureSegment<Value>;

  StagedList(std::span<const Segment> old, std::vector<Segment> tail, std::vector<std::vector<Value>> spares = {})
      : old_(old), keep_(old.size()), tail_(std::move(tail)), spare_(std::move(spares)) {}

  std::size_t keep() const { return keep_; }
  std::vector<Segment>&& take_tail() { return std::move(tail_); }
  std::vector<std::vector<Value>>&& take_spares() { return std::move(spare_); }
  std::size_t size() const { return keep_ + tail_.size(); }

  // A buffer for the next dense node: a spare, or a new one of `width` values. Its values
  // are whatever it held; the node's maker writes every one.
  Result<std::vector<Value>, CurvatureError> buffer(std::size_t width) {
    std::vector<Value> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    } else if constexpr (std::is_same_v<Value, double>) {
      b = SharedSpares::instance().take(width);
    }
    if (b.size() != width) QV_TRY_MAP(try_resize(b, width), CurvatureError::allocation);
    return b;
  }

  Result<void, CurvatureError> push(Segment node) {
    QV_TRY_MAP(try_allocate([&] { tail_.push_back(std::move(node)); }), CurvatureError::allocation);
    return collapse();
  }

  // The nodes that a node of [start, start + len) pushed now would merge with, nearest first:
  // their values into `out` (room for `limit`), and how many.
  std::size_t merge_chain(std::uint64_t start, std::uint64_t len, const Value** out, std::size_t limit) const {
    std::size_t n = 0;
    for (std::size_t at = size(); at > 0 && n < limit; --at) {
      const Segment& p = at > keep_ ? tail_[at - 1 - keep_] : old_[at - 1];
      if (p.end != start || p.end - p.start != len || p.start % (2 * len) != 0) break;
      out[n++] = p.values.data();
      start = p.start;
      len *= 2;
    }
    return n;
  }

  // Pushes `node`, whose values already hold its sum with the first `merged` nodes of its
  // merge_chain: their counts and digests merge into it as the pushes' merges would, nearest
  // first, and they leave the list (a new one's buffer kept for a later node).
  Result<void, CurvatureError> push_merged(Segment node, std::size_t merged) {
    for (std::size_t k = 0; k < merged; ++k) {
      if (!tail_.empty()) {
        QV_TRY(merge_counts_from_earlier(node, tail_.back()));
        if constexpr (std::is_same_v<Value, double>)
          (void)try_allocate([&] { spare_.push_back(std::move(tail_.back().values)); });
        tail_.pop_back();
      } else {
        QV_TRY(merge_counts_from_earlier(node, old_[keep_ - 1]));
        --keep_;
      }
    }
    return push(std::move(node));
  }

 private:
  Result<void, CurvatureError> collapse() {
    while (size() >= 2) {
      Segment& l = tail_.back();
      const bool p_is_new = tail_.size() >= 2;
      const Segment& p = p_is_new ? tail_[tail_.size() - 2] : old_[keep_ - 1];
      const std::uint64_t len = p.end - p.start;
      if (p.end != l.start || len != l.end - l.start || p.start % (2 * len) != 0) break;
      if (p_is_new) {
        // P is ours: add L into it and keep L's buffer for a later node.
        Segment& pm = tail_[tail_.size() - 2];
        QV_TRY(merge_values(pm.values, l.values, pm.values));
        QV_TRY(merge_counts(pm, l));
        // A spare that cannot be kept is simply freed.
        if constexpr (std::is_same_v<Value, double>) (void)try_allocate([&] { spare_.push_back(std::move(l.values)); });
        tail_.pop_back();
      } else {
        // P is the accumulator's: its values stay untouched; the sum goes into L.
        QV_TRY(merge_values(p.values, l.values, l.values));
        QV_TRY(merge_counts_from_earlier(l, p));
        --keep_;
      }
    }
    return {};
  }

  // out becomes P + L, element by element (out is P or L); IEEE addition commutes, so which
  // buffer holds the result does not change a bit.
  static Result<void, CurvatureError> merge_values(const std::vector<Value>& p, const std::vector<Value>& l,
                                                   std::vector<Value>& out) {
    if constexpr (std::is_same_v<Value, double>) {
      if (curvature_kernels::active_kernels().add(p.data(), l.data(), out.data(), p.size()))
        return unexpected(CurvatureError::accumulation_overflow());
      return {};
    } else {
      QV_ASSIGN_OR_RETURN(std::vector<Value> merged, merge_sparse(p, l));
      out = std::move(merged);
      return {};
    }
  }
  // Ascending rows; a row in both lists gets P's value plus L's.
  static Result<std::vector<FisherEntry>, CurvatureError> merge_sparse(const std::vector<FisherEntry>& p,
                                                                       const std::vector<FisherEntry>& l) {
    std::vector<FisherEntry> out;
    QV_TRY_MAP(try_reserve_exact(out, p.size() + l.size()), CurvatureError::allocation);
    std::size_t i = 0, j = 0;
    while (i < p.size() || j < l.size()) {
      if (j == l.size() || (i < p.size() && p[i].row < l[j].row)) {
        out.push_back(p[i++]);
      } else if (i == p.size() || l[j].row < p[i].row) {
        out.push_back(l[j++]);
      } else {
        const double sum = p[i].value + l[j].value;
        if (!std::isfinite(sum)) return unexpected(CurvatureError::accumulation_overflow());
        out.push_back({p[i].row, sum});
        ++i;
        ++j;
      }
    }
    return out;
  }
  // P's counts and digests take L's.
  static Result<void, CurvatureError> merge_counts(Segment& p, const Segment& l) {
    const double weight = p.weight + l.weight;
    if (!std::isfinite(weight)) return unexpected(CurvatureError::accumulation_overflow());
    const auto selected = checked_add(p.selected, l.selected);
    if (!selected) return unexpected(CurvatureError::dimension_overflow());
    p.weight = weight;
    p.selected = *selected;
    p.end = l.end;
    xor_into(p.selection_digest, l.selection_digest);
    xor_into(p.content_digest, l.content_digest);
    return {};
  }
  // L (already holding the value sums) takes P's counts, digests and start.
  static Result<void, CurvatureError> merge_counts_from_earlier(Segment& l, const Segment& p) {
    const double weight = p.weight + l.weight;
    if (!std::isfinite(weight)) return unexpected(CurvatureError::accumulation_overflow());
    const auto selected = checked_add(p.selected, l.selected);
    if (!selected) return unexpected(CurvatureError::dimension_overflow());
    l.weight = weight;
    l.selected = *selected;
    l.start = p.start;
    xor_into(l.selection_digest, p.selection_digest);
    xor_into(l.content_digest, p.content_digest);
    return {};
  }

  std::span<const Segment> old_;
  std::size_t keep_ = 0;
  std::vector<Segment> tail_;
  std::vector<std::vector<Value>> spare_;
};

template <class Value>
Result<void, CurvatureError> push_segment(std::vector<CurvatureSegment<Value>>& list, CurvatureSegment<Value> node) {
  StagedList<Value> staged({}, std::move(list));
  auto pushed = staged.push(std::move(node));
  list = staged.take_tail();
  return pushed;
}

template <class Value>
Result<std::vector<CurvatureSegment<Value>>, CurvatureError> clone_segments(
    std::span<const CurvatureSegment<Value>> list) {
  auto copy = try_allocate([&] { return std::vector<CurvatureSegment<Value>>(list.begin(), list.end()); });
  if (!copy) return unexpected(CurvatureError::allocation(copy.error()));
  return std::move(*copy);
}

// The batch checks shared by the dense batches, steps 1 to 3: n, n × d and the data length.
Result<std::uint64_t, CurvatureError> check_dense_shape(std::string_view label, std::size_t values, std::uint64_t n,
                                                        std::uint64_t d) {
  if (n == 0) return unexpected(CurvatureError::of(Kind::EmptyBatch));
  const auto total = checked_mul(n, d);
  if (!total) return unexpected(CurvatureError::dimension_overflow());
  if (values != *total) return unexpected(CurvatureError::shape_mismatch(label, *total, values));
  return *total;
}

// The first NaN or infinity of one piece: blocks whose exponents are all checked at once
// (an all-ones exponent plus one carries into the sign bit), and the first bad block read
// value by value.
std::optional<std::uint64_t> first_non_finite_in(std::span<const float> values) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t b = 0; b < values.size(); b += kBlock) {
    const std::size_t end = std::min(values.size(), b + kBlock);
    std::uint32_t bad = 0;
    for (std::size_t i = b; i < end; ++i) bad |= (std::bit_cast<std::uint32_t>(values[i]) & 0x7f800000u) + 0x00800000u;
    if ((bad >> 31) == 0) continue;
    for (std::size_t i = b; i < end; ++i)
      if (!std::isfinite(values[i])) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

Result<void, CurvatureError> check_ordinals(std::uint64_t next, std::uint64_t n) {
  if (!checked_add(next, n)) return unexpected(CurvatureError::of(Kind::OrdinalOverflow));
  return {};
}

// Feeds an activation or factor row into a content digest: f32 little-endian, -0.0 as +0.0.
void put_f32s(std::uint8_t* out, const float* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) put_f32(out + 4 * i, values[i]);
}

void hash_f32s(Blake3Hasher& h, std::span<const float> values, std::vector<std::uint8_t>& scratch) {
  scratch.resize(values.size() * 4);
  put_f32s(scratch.data(), values.data(), values.size());
  h.update(scratch);
}

// One sample as its node sees it.
struct SampleView {
  std::uint64_t index = 0;  // within the batch
  bool selected = false;
  double weight = 0.0;
  Digest32 selection{};
};

// The values and content digest one sample gives its node.
template <class Value>
struct Leaf {
  std::vector<Value> values;
  Digest32 content{};
};

// Room for the buffers of the nodes a batch merges away, which commit adds to the spares;
// without it they are freed. Never a failure of the batch.
template <class Value>
void keep_room_for_spares(std::vector<std::vector<Value>>& spares) {
  if constexpr (std::is_same_v<Value, double>) (void)try_allocate([&] { spares.reserve(kSpareLimit); });
}

// The stage a staged list ends in, with room reserved in the accumulator so that committing
// never allocates.
template <class Value>
Result<CurvatureStage<Value>, CurvatureError> stage_of(std::vector<CurvatureSegment<Value>>& nodes,
                                                       StagedList<Value>& staged, std::uint64_t n) {
  CurvatureStage<Value> stage;
  stage.keep = staged.keep();
  stage.tail = staged.take_tail();
  stage.spares = staged.take_spares();
  stage.samples = n;
  QV_TRY_MAP(try_reserve_exact(nodes, std::max(nodes.capacity(), stage.node_count())), CurvatureError::allocation);
  keep_room_for_spares(stage.spares);
  return stage;
}

// A staged batch: each sample made into a node by `make_leaf` and pushed, the accumulator's
// own nodes read only.
template <class Value, class MakeLeaf>
Result<CurvatureStage<Value>, CurvatureError> stage_leaves(std::vector<CurvatureSegment<Value>>& nodes,
                                                           std::vector<std::vector<Value>>& spares,
                                                           std::uint64_t next, std::uint64_t n,
                                                           const Samples& samples, const Digest32* selections,
                                                           MakeLeaf make_leaf) {
  StagedList<Value> staged(nodes, {}, std::move(spares));
  for (std::uint64_t s = 0; s < n; ++s) {
    const SampleView sample{s, samples.selected(s), samples.weight(s), selections[s]};
    QV_ASSIGN_OR_RETURN(Leaf<Value> leaf, make_leaf(sample, staged));
    CurvatureSegment<Value> node;
    node.values = std::move(leaf.values);
    node.start = next + s;
    node.end = next + s + 1;
    node.weight = samples.counted(s);
    node.selected = sample.selected ? 1 : 0;
    node.selection_digest = sample.selection;
    node.content_digest = leaf.content;
    QV_TRY(staged.push(std::move(node)));
  }
  return stage_of(nodes, staged, n);
}

// The longest run from ordinal `ordinal` whose samples the kernels sum as one node: a power of
// two that divides the ordinal, at most kMaxRun and at most `left`.
std::uint64_t run_length(std::uint64_t ordinal, std::uint64_t left) {
  std::uint64_t count = std::bit_floor(std::min<std::uint64_t>(left, curvature_kernels::kMaxRun));
  if (ordinal != 0) count = std::min(count, ordinal & (~ordinal + 1));
  return count;
}

// The selected weight of samples first .. first + count - 1 (a run) summed as the tree's
// merges sum it: pairwise, [0, 2), [2, 4), ..., then those pairwise.
double run_weight(const Samples& samples, std::uint64_t first, std::size_t count) {
  double w[curvature_kernels::kMaxRun];
  for (std::size_t k = 0; k < count; ++k) w[k] = samples.counted(first + k);
  for (std::size_t len = 1; len < count; len *= 2)
    for (std::size_t k = 0; k < count; k += 2 * len) w[k] = w[k] + w[k + len];
  return w[0];
}

// A staged input batch in runs: each run of samples aligned on its length becomes the node its
// leaves would merge into, then merges on as a pushed node. The list is the one the samples
// pushed one by one would leave: a run's leaves merge with one another before any of them
// could merge with a node outside the run. fill(first, count, selections, values, contents,
// earlier, merges) writes the run's node values merged into the `merges` earlier nodes the
// push would merge it with (their values, nearest first), and its samples' content digests.
template <class Fill>
Result<InputStage, CurvatureError> stage_runs(std::vector<InputSegment>& nodes,
                                              std::vector<std::vector<double>>& spares, std::uint64_t next,
                                              std::uint64_t n, std::size_t width, const Samples& samples,
                                              const Digest32* selections, Fill fill) {
  StagedList<double> staged(nodes, {}, std::move(spares));
  Digest32 contents[curvature_kernels::kMaxRun];
  // A list's nodes halve in length from first to last: at most one per bit of an ordinal.
  const double* earlier[64];
  for (std::uint64_t s = 0; s < n;) {
    const std::size_t count = static_cast<std::size_t>(run_length(next + s, n - s));
    const std::size_t merges = staged.merge_chain(next + s, count, earlier, std::size(earlier));
    InputSegment node;
    QV_ASSIGN_OR_RETURN(node.values, staged.buffer(width));
    QV_TRY(fill(s, count, selections + s, node.values.data(), contents, earlier, merges));
    node.start = next + s;
    node.end = next + s + count;
    node.weight = run_weight(samples, s, count);
    if (!std::isfinite(node.weight)) return unexpected(CurvatureError::accumulation_overflow());
    for (std::size_t k = 0; k < count; ++k) {
      node.selected += samples.selected(s + k) ? 1 : 0;
      xor_into(node.selection_digest, selections[s + k]);
      xor_into(node.content_digest, contents[k]);
    }
    QV_TRY(staged.push_merged(std::move(node), merges));
    s += count;
  }
  return stage_of(nodes, staged, n);
}

// The content digest of a dense sample: u64 width, its selection digest, its values as f32.
Digest32 dense_content(std::string_view context, const Digest32& selection, std::span<const float> row,
                       std::vector<std::uint8_t>& scratch) {
  Blake3Hasher h = Blake3Hasher::derive_key(context);
  hash_u64(h, row.size());
  h.update(selection);
  hash_f32s(h, row, scratch);
  return h.finalize();
}

// Whether the nodes are already what finish would rebuild them into: in order, aligned,
// without gaps from `start`, and no neighbours that a push would merge.
template <class Value>
bool canonical_nodes(std::span<const CurvatureSegment<Value>> nodes, std::uint64_t start) {
  std::uint64_t expected = start;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const auto& node = nodes[k];
    const std::uint64_t len = node.end - node.start;
    if (node.start != expected || node.end <= node.start || !std::has_single_bit(len) || node.start % len != 0)
      return false;
    if (k > 0) {
      const auto& p = nodes[k - 1];
      const std::uint64_t plen = p.end - p.start;
      if (plen == len && p.start % (2 * len) == 0) return false;
    }
    expected = node.end;
  }
  return true;
}

// Finish, steps 1 and 2: the nodes sorted by start and pushed again into an empty list, each
// checked for alignment, overlap and gaps against the ordinal expected next.
template <class Value>
Result<std::vector<CurvatureSegment<Value>>, CurvatureError> rebuilt_nodes(
    std::span<const CurvatureSegment<Value>> nodes, std::uint64_t start) {
  QV_ASSIGN_OR_RETURN(auto sorted, clone_segments(nodes));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<CurvatureSegment<Value>> rebuilt;
  QV_TRY_MAP(try_reserve_exact(rebuilt, sorted.size()), CurvatureError::allocation);
  std::uint64_t expected = start;
  for (auto& node : sorted) {
    const std::uint64_t len = node.end - node.start;
    if (node.end <= node.start || !std::has_single_bit(len) || node.start % len != 0)
      return unexpected(CurvatureError::of(Kind::MisalignedNode, node.start, node.end));
    if (node.start < expected) return unexpected(CurvatureError::of(Kind::OverlappingRanges));
    if (node.start > expected) return unexpected(CurvatureError::of(Kind::CoverageGap, expected, node.start));
    expected = node.end;
    QV_TRY(push_segment(rebuilt, std::move(node)));
  }
  return rebuilt;
}

// Finish, steps 3 to 6 over rebuilt nodes: the list-order sum into +0.0 values, the counts,
// the zero-weight check and the division.
template <class Value>
Result<CurvatureStatistics, CurvatureError> reduce_nodes(std::span<const CurvatureSegment<Value>> nodes,
                                                         std::uint64_t width, std::uint64_t dimension,
                                                         const std::optional<CurvatureSourceId>& source_id) {
  std::vector<double> sums;
  QV_TRY_MAP(try_zeroed_into(sums, width), CurvatureError::allocation);
  double weight = 0.0;
  std::uint64_t samples = 0;
  std::uint64_t selected = 0;
  Digest32 selection{};
  Digest32 content{};
  for (const auto& node : nodes) {
    if constexpr (std::is_same_v<Value, double>) {
      (void)curvature_kernels::active_kernels().add(sums.data(), node.values.data(), sums.data(), sums.size());
    } else {
      for (const FisherEntry& e : node.values) sums[e.row] = sums[e.row] + e.value;
    }
    weight = weight + node.weight;
    if (!checked_add_into(samples, node.end - node.start) || !checked_add_into(selected, node.selected))
      return unexpected(CurvatureError::dimension_overflow());
    xor_into(selection, node.selection_digest);
    xor_into(content, node.content_digest);
  }
  // A sum that overflowed on the way stays infinite or NaN, so checking the totals suffices.
  if (!all_finite(sums) || !std::isfinite(weight)) return unexpected(CurvatureError::accumulation_overflow());
  if (weight == 0.0) return unexpected(CurvatureError::of(Kind::ZeroTotalWeight));
  QV_ASSIGN_OR_RETURN(std::vector<double> values, normalized_values(sums, weight));
  CurvatureStatistics out;
  out.values = std::move(values);
  out.dimension = dimension;
  out.weight = weight;
  out.samples = samples;
  out.selected = selected;
  out.selection_digest = selection;
  out.content_digest = content;
  out.source_id = source_id;
  return out;
}

}  // namespace

Result<CurvatureSourceId, CurvatureError> CurvatureSourceId::create(const Digest32& source_model_digest,
                                                                    const Digest32& activation_cache_digest,
                                                                    const Digest32& token_stream_digest) {
  if (digest_is_zero(source_model_digest)) return unexpected(CurvatureError::of(Kind::MissingSourceModelDigest));
  if (digest_is_zero(activation_cache_digest))
    return unexpected(CurvatureError::of(Kind::MissingActivationCacheDigest));
  if (digest_is_zero(token_stream_digest)) return unexpected(CurvatureError::of(Kind::MissingTokenStreamDigest));
  CurvatureSourceId id;
  id.source_model_digest_ = source_model_digest;
  id.activation_cache_digest_ = activation_cache_digest;
  id.token_stream_digest_ = token_stream_digest;
  return id;
}

Digest32 CurvatureSourceId::digest_of(const Digest32& source_model_digest, const Digest32& activation_cache_digest,
                                      const Digest32& token_stream_digest) {
  return Blake3Hasher::derive_key(contexts::kCurvatureSourceId)
      .update(source_model_digest)
      .update(activation_cache_digest)
      .update(token_stream_digest)
      .finalize();
}

Digest32 selection_sample_digest(const std::optional<CurvatureSourceId>& source_id, std::uint64_t ordinal,
                                 bool selected, double weight) {
  const std::uint8_t flag = selected ? 1 : 0;
  const Samples one(std::span<const double>(&weight, 1), std::span<const std::uint8_t>(&flag, 1));
  Digest32 out;
  selection_digests(source_digest_of(source_id), ordinal, 1, one, &out);
  return out;
}

std::optional<std::uint64_t> first_non_finite(std::span<const float> values) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  if (values.size() <= kPiece) return first_non_finite_in(values);
  const std::size_t pieces = (values.size() + kPiece - 1) / kPiece;
  std::vector<std::optional<std::uint64_t>> found(pieces);
  std::vector<std::uint8_t> done(pieces, 0);
  parallel_verdicts_until_failure(
      pieces,
      [&](std::size_t k) noexcept {
        const std::size_t at = k * kPiece;
        found[k] = first_non_finite_in(values.subspan(at, std::min(kPiece, values.size() - at)));
        if (found[k]) *found[k] += at;
        done[k] = 1;
        return found[k].has_value();
      },
      [&](std::size_t k) noexcept { return done[k] != 0; });
  for (std::size_t k = 0; k < pieces; ++k)
    if (found[k]) return found[k];
  return std::nullopt;
}

Result<void, CurvatureError> validate_token_fields(std::uint64_t n, TokenWeights weights, TokenMask mask) {
  if (weights) {
    if (weights->size() != n) return unexpected(CurvatureError::of(Kind::TokenWeightLength, n, weights->size()));
    for (std::size_t s = 0; s < weights->size(); ++s) {
      const double w = (*weights)[s];
      if (!std::isfinite(w) || w < 0.0) return unexpected(CurvatureError::of(Kind::InvalidTokenWeight, s));
    }
  }
  if (mask && mask->size() != n) return unexpected(CurvatureError::of(Kind::TokenMaskLength, n, mask->size()));
  return {};
}

Result<CurvatureSelection, CurvatureError> CurvatureSelection::create(const std::optional<CurvatureSourceId>& source_id,
                                                                      std::uint64_t first, std::uint64_t n,
                                                                      TokenWeights weights, TokenMask mask) {
  QV_TRY(validate_token_fields(n, weights, mask));
  CurvatureSelection out;
  out.first = first;
  QV_TRY_MAP(try_resize(out.digests, n), CurvatureError::allocation);
  selection_digests(source_digest_of(source_id), first, n, Samples(weights, mask), out.digests.data());
  return out;
}

Result<void, CurvatureError> push_input_segment(std::vector<InputSegment>& list, InputSegment node) {
  return push_segment(list, std::move(node));
}

Result<void, CurvatureError> push_indexed_fisher_segment(std::vector<FisherSegment>& list, FisherSegment node) {
  return push_segment(list, std::move(node));
}

Result<std::vector<InputSegment>, CurvatureError> try_clone_input_segments(std::span<const InputSegment> list) {
  return clone_segments(list);
}

Result<std::vector<FisherSegment>, CurvatureError> try_clone_indexed_fisher_segments(
    std::span<const FisherSegment> list) {
  return clone_segments(list);
}

Result<std::vector<double>, CurvatureError> normalized_values(std::span<const double> sums, double total_weight) {
  std::vector<double> out;
  QV_TRY_MAP(try_resize(out, sums.size()), CurvatureError::allocation);
  std::uint64_t bad = 0;
  for (std::size_t k = 0; k < sums.size(); ++k) {
    const double q = sums[k] / total_weight;
    bad |= non_finite_bit(q);
    out[k] = positive_zero(q);
  }
  if (bad >> 63) return unexpected(CurvatureError::accumulation_overflow());
  return out;
}

void write_source_id(std::vector<std::uint8_t>& out, const std::optional<CurvatureSourceId>& source_id) {
  ByteSink sink{&out, nullptr};
  sink_source_id(sink, source_id);
}

Result<std::vector<std::uint8_t>, CurvatureError> InputGram::canonical_bytes() const {
  return statistics_bytes("DIG2", *this);
}

void InputGram::hash_canonical(Blake3Hasher& hasher) const {
  ByteSink sink{nullptr, &hasher};
  sink_statistics(sink, "DIG2", *this);
}

Result<std::vector<std::uint8_t>, CurvatureError> OutputFisher::canonical_bytes() const {
  return statistics_bytes("DOF2", *this);
}

void OutputFisher::hash_canonical(Blake3Hasher& hasher) const {
  ByteSink sink{nullptr, &hasher};
  sink_statistics(sink, "DOF2", *this);
}

template <class Value>
void CurvatureNodes<Value>::commit(CurvatureStage<Value>&& stage) noexcept {
  // The stage reserved room for every node it adds and for the spares it keeps.
  std::vector<std::vector<Value>> spares = std::move(stage.spares);
  if constexpr (std::is_same_v<Value, double>) {
    for (std::size_t k = stage.keep; k < nodes_.size() && spares.size() < spares.capacity(); ++k)
      spares.push_back(std::move(nodes_[k].values));
  }
  if constexpr (std::is_same_v<Value, double>) {
    for (std::size_t k = stage.keep; k < nodes_.size(); ++k) SharedSpares::instance().give(std::move(nodes_[k].values));
    while (spares.size() > kSpareLimit) {
      SharedSpares::instance().give(std::move(spares.back()));
      spares.pop_back();
    }
  }
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(stage.keep), nodes_.end());
  for (auto& node : stage.tail) nodes_.push_back(std::move(node));
  spares_ = std::move(spares);
  next_ += stage.samples;
}

template <class Value>
CurvatureNodes<Value>::~CurvatureNodes() {
  if constexpr (std::is_same_v<Value, double>) {
    for (auto& node : nodes_) SharedSpares::instance().give(std::move(node.values));
    for (auto& spare : spares_) SharedSpares::instance().give(std::move(spare));
  }
}

template <class Value>
Result<void, CurvatureError> CurvatureNodes<Value>::apply(Result<CurvatureStage<Value>, CurvatureError> staged) {
  if (!staged) return unexpected(staged.error());
  commit(std::move(*staged));
  return {};
}

template <class Value>
Result<CurvatureStatistics, CurvatureError> CurvatureNodes<Value>::reduce(std::uint64_t width) const {
  // The list a push leaves is its own rebuild: the copy is made only for one that is not.
  if (canonical_nodes<Value>(nodes_, start_)) return reduce_nodes<Value>(nodes_, width, dimension_, source_id_);
  QV_ASSIGN_OR_RETURN(const auto nodes, rebuilt_nodes<Value>(nodes_, start_));
  return reduce_nodes<Value>(nodes, width, dimension_, source_id_);
}

template <class Value>
Result<void, CurvatureError> CurvatureNodes<Value>::copy_nodes_into(CurvatureNodes& copy) const {
  QV_ASSIGN_OR_RETURN(copy.nodes_, clone_segments<Value>(nodes_));
  copy.next_ = next_;
  return {};
}

template class CurvatureNodes<double>;
template class CurvatureNodes<FisherEntry>;

// --- Input Gram ------------------------------------------------------------------------

Result<InputGramAccumulator, CurvatureError> InputGramAccumulator::create(std::uint64_t dimension,
                                                                          std::uint64_t start,
                                                                          std::optional<CurvatureSourceId> source_id) {
  if (dimension == 0) return unexpected(CurvatureError::of(Kind::ZeroDimension));
  return InputGramAccumulator(dimension, start, source_id);
}

Result<InputStage, CurvatureError> InputGramAccumulator::stage_batch(std::span<const float> activations,
                                                                     std::uint64_t n, TokenWeights weights,
                                                                     TokenMask mask,
                                                                     const CurvatureSelection* selection) {
  const std::uint64_t d = dimension_;
  QV_TRY(check_dense_shape("activations", activations.size(), n, d));
  QV_TRY(validate_token_fields(n, weights, mask));
  if (const auto bad = first_non_finite(activations))
    return unexpected(CurvatureError::of(Kind::NonFiniteActivation, *bad / d, *bad % d));
  return stage_checked_rows(activations.data(), d, n, weights, mask, selection);
}

Result<InputStage, CurvatureError> InputGramAccumulator::stage_checked_rows(const float* rows, std::size_t stride,
                                                                            std::uint64_t n, TokenWeights weights,
                                                                            TokenMask mask,
                                                                            const CurvatureSelection* selection) {
  const std::uint64_t d = dimension_;
  QV_TRY(check_ordinals(next_, n));
  if (!checked_mul(d, d)) return unexpected(CurvatureError::dimension_overflow());

  const Samples samples(weights, mask);
  std::vector<Digest32> own;
  QV_ASSIGN_OR_RETURN(const Digest32* const selections,
                      batch_selections(selection, source_id_, next_, n, samples, own));
  // A run's content messages, one after another on whole blocks: u64 width, the selection
  // digest, the values as f32; its samples as f64 (0.0 when not selected), and times their
  // weights when some weight is not 1.
  const std::size_t length = 40 + 4 * d;
  const std::size_t stride_bytes = (length + 63) / 64 * 64;
  const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(n, curvature_kernels::kMaxRun));
  // The thread's own, kept for its next batch, on whole cache lines: the kernels' vector
  // loads then never straddle two.
  thread_local AlignedBytes message_buffer, x_buffer, a_buffer;
  QV_ASSIGN_OR_RETURN(std::uint8_t* const messages, scratch(message_buffer, run * stride_bytes));
  const std::size_t row_stride = curvature_kernels::sample_stride(d);
  QV_ASSIGN_OR_RETURN(double* const x, scratch_doubles(x_buffer, run * row_stride));
  double* a = nullptr;
  const curvature_kernels::Kernels& kernels = curvature_kernels::active_kernels();
  const auto fill = [&](std::uint64_t first, std::size_t count, const Digest32* sel, double* out,
                        Digest32* contents, const double* const* earlier,
                        std::size_t merges) -> Result<void, CurvatureError> {
    bool weighted = false;
    bool non_finite = false;
    for (std::size_t k = 0; k < count; ++k) {
      const float* row = rows + (first + k) * stride;
      // Rows lie a whole batch row apart: the one a few samples on is asked for early.
      if (first + k + kPrefetchAhead < n)
        for (std::size_t i = 0; i < d; i += 16) __builtin_prefetch(row + kPrefetchAhead * stride + i);
      std::uint8_t* m = messages + k * stride_bytes;
      store_le(m, d);
      std::memcpy(m + 8, sel[k].data(), 32);
      // A sample left out is zeros in the run.
      const bool selected = samples.selected(first + k);
      double* xk = x + k * row_stride;
      non_finite = kernels.prepare(row, d, m + 40, selected ? xk : nullptr) || non_finite;
      if (!selected) std::fill(xk, xk + d, 0.0);
      std::memset(m + length, 0, stride_bytes - length);
      weighted = weighted || (selected && samples.weight(first + k) != 1.0);
    }
    if (non_finite) {
      // The earlier runs had none: the first of this one is the batch's first.
      for (std::size_t k = 0; k < count; ++k)
        if (const auto bad = first_non_finite_in({rows + (first + k) * stride, static_cast<std::size_t>(d)}))
          return unexpected(CurvatureError::of(Kind::NonFiniteActivation, first + k, *bad));
    }
    blake3_derive_key_many(context_keys().input, messages, stride_bytes, length, count, contents);
    if (weighted) {
      if (a == nullptr) {
        QV_ASSIGN_OR_RETURN(a, scratch_doubles(a_buffer, run * row_stride));
      }
      // (w × x_i) rounded, then times x_j: the leaf's products in their order (0.0 × w for a
      // sample left out, whose x is zeros).
      for (std::size_t k = 0; k < count; ++k) {
        const double w = samples.selected(first + k) ? samples.weight(first + k) : 0.0;
        const double* xk = x + k * row_stride;
        double* ak = a + k * row_stride;
        for (std::size_t i = 0; i < d; ++i) ak[i] = w * xk[i];
      }
    }
    if (kernels.run(x, weighted ? a : nullptr, d, count, earlier, merges, out))
      return unexpected(CurvatureError::accumulation_overflow());
    return {};
  };
  return stage_runs(nodes_, spares_, next_, n, curvature_kernels::node_width(d), samples, selections, fill);
}

Result<InputStage, CurvatureError> InputGramAccumulator::stage_identity_batch(std::uint64_t n, TokenWeights weights,
                                                                              TokenMask mask,
                                                                              const CurvatureSelection* selection) {
  const std::uint64_t d = dimension_;
  if (n == 0) return unexpected(CurvatureError::of(Kind::EmptyBatch));
  QV_TRY(validate_token_fields(n, weights, mask));
  QV_TRY(check_ordinals(next_, n));
  if (!checked_mul(d, d)) return unexpected(CurvatureError::dimension_overflow());

  const Samples samples(weights, mask);
  std::vector<Digest32> own;
  QV_ASSIGN_OR_RETURN(const Digest32* const selections,
                      batch_selections(selection, source_id_, next_, n, samples, own));
  const std::size_t width = curvature_kernels::node_width(d);
  alignas(64) std::uint8_t messages[curvature_kernels::kMaxRun * kBlockStride];
  const auto fill = [&](std::uint64_t first, std::size_t count, const Digest32* sel, double* out,
                        Digest32* contents, const double* const* earlier,
                        std::size_t merges) -> Result<void, CurvatureError> {
    // Content: u64 width, the f64 weight as given (-0.0 as +0.0), u8 selected, the selection digest.
    std::memset(messages, 0, count * kBlockStride);
    for (std::size_t k = 0; k < count; ++k) {
      std::uint8_t* m = messages + k * kBlockStride;
      store_le(m, d);
      store_le(m + 8, std::bit_cast<std::uint64_t>(positive_zero(samples.weight(first + k))));
      m[16] = samples.selected(first + k) ? 1 : 0;
      std::memcpy(m + 17, sel[k].data(), 32);
    }
    blake3_derive_key_many(context_keys().identity, messages, kBlockStride, 49, count, contents);
    // Every leaf is its weight on the diagonal and +0.0 elsewhere: the run's diagonal is its
    // weights summed in the tree's pairing, and +0.0 plus +0.0 stays +0.0.
    std::fill(out, out + width, 0.0);
    const double diagonal = run_weight(samples, first, count);
    for (std::size_t i = 0; i < d; ++i)
      out[curvature_kernels::row_offset(d, i) + (i - curvature_kernels::row_begin(i))] = diagonal;
    for (std::size_t k = 0; k < merges; ++k)
      if (curvature_kernels::active_kernels().add(earlier[k], out, out, width))
        return unexpected(CurvatureError::accumulation_overflow());
    return {};
  };
  return stage_runs(nodes_, spares_, next_, n, width, samples, selections, fill);
}

Result<InputStage, CurvatureError> InputGramAccumulator::stage_copy(const InputStage& stage) {
  StagedList<double> staged({}, {}, std::move(spares_));
  InputStage copy;
  copy.keep = stage.keep;
  copy.samples = stage.samples;
  QV_TRY_MAP(try_reserve_exact(copy.tail, stage.tail.size()), CurvatureError::allocation);
  for (const InputSegment& node : stage.tail) {
    QV_ASSIGN_OR_RETURN(std::vector<double> values, staged.buffer(node.values.size()));
    std::copy(node.values.begin(), node.values.end(), values.begin());
    copy.tail.push_back({std::move(values), node.start, node.end, node.weight, node.selected, node.selection_digest,
                         node.content_digest});
  }
  copy.spares = staged.take_spares();
  QV_TRY_MAP(try_reserve_exact(nodes_, std::max(nodes_.capacity(), copy.node_count())), CurvatureError::allocation);
  keep_room_for_spares(copy.spares);
  return copy;
}

bool InputGramAccumulator::same_state(const InputGramAccumulator& other) const {
  if (dimension_ != other.dimension_ || start_ != other.start_ || next_ != other.next_ ||
      source_id_ != other.source_id_ || nodes_.size() != other.nodes_.size())
    return false;
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    const InputSegment& a = nodes_[k];
    const InputSegment& b = other.nodes_[k];
    if (a.start != b.start || a.end != b.end || a.selected != b.selected ||
        std::bit_cast<std::uint64_t>(a.weight) != std::bit_cast<std::uint64_t>(b.weight) ||
        a.selection_digest != b.selection_digest || a.content_digest != b.content_digest ||
        a.values.size() != b.values.size() ||
        std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)) != 0)
      return false;
  }
  return true;
}

Result<void, CurvatureError> InputGramAccumulator::accumulate_batch(std::span<const float> activations,
                                                                    std::uint64_t n, TokenWeights weights,
                                                                    TokenMask mask) {
  return apply(stage_batch(activations, n, weights, mask));
}

Result<void, CurvatureError> InputGramAccumulator::accumulate_identity_batch(std::uint64_t n, TokenWeights weights,
                                                                             TokenMask mask) {
  return apply(stage_identity_batch(n, weights, mask));
}

Result<InputGram, CurvatureError> InputGramAccumulator::finish() const {
  const std::uint64_t d = dimension_;
  if (!checked_mul(d, d)) return unexpected(CurvatureError::dimension_overflow());
  QV_ASSIGN_OR_RETURN(CurvatureStatistics packed, reduce(curvature_kernels::node_width(d)));
  // The symmetric block in full: (j, i) is the value of (i, j).
  std::vector<double> full;
  QV_TRY_MAP(try_resize(full, d * d), CurvatureError::allocation);
  for (std::size_t i = 0; i < d; ++i) {
    // row[j] is (i, j) for j from row_begin(i).
    const double* row = packed.values.data() + curvature_kernels::row_offset(d, i) - curvature_kernels::row_begin(i);
    for (std::size_t j = i; j < d; ++j) {
      full[i * d + j] = row[j];
      full[j * d + i] = row[j];
    }
  }
  packed.values = std::move(full);
  return InputGram{std::move(packed)};
}

Result<InputGramAccumulator, CurvatureError> InputGramAccumulator::try_clone() const {
  InputGramAccumulator copy(dimension_, start_, source_id_);
  QV_TRY(copy_nodes_into(copy));
  return copy;
}

// --- Dense output Fisher ---------------------------------------------------------------

Result<OutputFisherAccumulator, CurvatureError> OutputFisherAccumulator::create(
    std::uint64_t rows, std::uint64_t start, std::optional<CurvatureSourceId> source_id) {
  if (rows == 0) return unexpected(CurvatureError::of(Kind::ZeroDimension));
  return OutputFisherAccumulator(rows, start, source_id);
}

Result<InputStage, CurvatureError> OutputFisherAccumulator::stage_batch(std::span<const float> gradients,
                                                                        std::uint64_t n, TokenWeights weights,
                                                                        TokenMask mask,
                                                                        const CurvatureSelection* selection) {
  const std::uint64_t rows = dimension_;
  QV_TRY(check_dense_shape("gradients", gradients.size(), n, rows));
  QV_TRY(validate_token_fields(n, weights, mask));
  if (const auto bad = first_non_finite(gradients))
    return unexpected(CurvatureError::of(Kind::NonFiniteGradient, *bad / rows, *bad % rows));
  QV_TRY(check_ordinals(next_, n));

  const Samples samples(weights, mask);
  std::vector<Digest32> own;
  QV_ASSIGN_OR_RETURN(const Digest32* const selections,
                      batch_selections(selection, source_id_, next_, n, samples, own));
  std::vector<std::uint8_t> scratch;
  const auto make_leaf = [&](const SampleView& sample,
                             StagedList<double>& staged) -> Result<Leaf<double>, CurvatureError> {
    const std::span<const float> g = gradients.subspan(sample.index * rows, rows);
    Leaf<double> leaf{{}, dense_content(contexts::kCurvatureDenseOutputSample, sample.selection, g, scratch)};
    QV_ASSIGN_OR_RETURN(leaf.values, staged.buffer(rows));
    double* const out = leaf.values.data();
    if (!sample.selected) {
      std::fill(out, out + rows, 0.0);
      return leaf;
    }
    // The largest |g_j| gives the largest product: one check covers the row.
    const double w = sample.weight;
    double largest = 0.0;
    for (const float gj : g) largest = std::max(largest, std::fabs(static_cast<double>(gj)));
    if (!std::isfinite((w * largest) * largest)) return unexpected(CurvatureError::accumulation_overflow());
    for (std::size_t j = 0; j < rows; ++j) {
      const double gj = static_cast<double>(g[j]);
      out[j] = (w * gj) * gj;
    }
    return leaf;
  };
  return stage_leaves<double>(nodes_, spares_, next_, n, samples, selections, make_leaf);
}

Result<void, CurvatureError> OutputFisherAccumulator::accumulate_batch(std::span<const float> gradients,
                                                                       std::uint64_t n, TokenWeights weights,
                                                                       TokenMask mask) {
  return apply(stage_batch(gradients, n, weights, mask));
}

Result<OutputFisher, CurvatureError> OutputFisherAccumulator::finish() const {
  QV_ASSIGN_OR_RETURN(CurvatureStatistics stats, reduce(dimension_));
  return OutputFisher{std::move(stats)};
}

Result<OutputFisherAccumulator, CurvatureError> OutputFisherAccumulator::try_clone() const {
  OutputFisherAccumulator copy(dimension_, start_, source_id_);
  QV_TRY(copy_nodes_into(copy));
  return copy;
}

// --- Indexed output Fisher ---------------------------------------------------------------

Result<IndexedOutputFisherAccumulator, CurvatureError> IndexedOutputFisherAccumulator::create(
    std::uint64_t rows, std::uint64_t start, std::optional<CurvatureSourceId> source_id) {
  if (rows == 0) return unexpected(CurvatureError::of(Kind::ZeroDimension));
  return IndexedOutputFisherAccumulator(rows, start, source_id);
}

Result<FisherStage, CurvatureError> IndexedOutputFisherAccumulator::stage_batch(
    std::span<const std::uint64_t> row_indices, std::span<const float> factors, std::uint64_t n,
    TokenWeights weights, TokenMask mask, const CurvatureSelection* selection) {
  const std::uint64_t rows = dimension_;
  if (n == 0) return unexpected(CurvatureError::of(Kind::EmptyBatch));
  if (row_indices.size() != n)
    return unexpected(CurvatureError::shape_mismatch("output indices", n, row_indices.size()));
  QV_TRY(validate_token_fields(n, weights, mask));
  if (factors.size() != n)
    return unexpected(CurvatureError::shape_mismatch("indexed output factors", n, factors.size()));
  for (std::uint64_t s = 0; s < n; ++s) {
    if (row_indices[s] >= rows) return unexpected(CurvatureError::of(Kind::OutputRowOutOfRange, row_indices[s], rows));
    if (!std::isfinite(factors[s])) return unexpected(CurvatureError::of(Kind::NonFiniteGradient, s, row_indices[s]));
  }
  QV_TRY(check_ordinals(next_, n));

  const Samples samples(weights, mask);
  std::vector<Digest32> own;
  QV_ASSIGN_OR_RETURN(const Digest32* const selections,
                      batch_selections(selection, source_id_, next_, n, samples, own));
  const auto make_leaf = [&](const SampleView& sample,
                             StagedList<FisherEntry>&) -> Result<Leaf<FisherEntry>, CurvatureError> {
    const std::uint64_t row = row_indices[sample.index];
    const float factor = factors[sample.index];
    Blake3Hasher h = Blake3Hasher::derive_key(contexts::kCurvatureIndexedOutputSample);
    hash_u64(h, rows);
    h.update(sample.selection);
    hash_u64(h, row);
    std::uint8_t f[4];
    put_f32(f, factor);
    h.update(f, 4);
    Leaf<FisherEntry> leaf{{}, h.finalize()};
    if (!sample.selected) return leaf;
    const double u = (sample.weight * static_cast<double>(factor)) * static_cast<double>(factor);
    if (!std::isfinite(u)) return unexpected(CurvatureError::accumulation_overflow());
    // A zero adds no entry; the sample still counts with its weight.
    if (u != 0.0) QV_TRY_MAP(try_allocate([&] { leaf.values.push_back({row, u}); }), CurvatureError::allocation);
    return leaf;
  };
  return stage_leaves<FisherEntry>(nodes_, spares_, next_, n, samples, selections, make_leaf);
}

Result<void, CurvatureError> IndexedOutputFisherAccumulator::accumulate_batch(
    std::span<const std::uint64_t> row_indices, std::span<const float> factors, std::uint64_t n, TokenWeights weights,
    TokenMask mask) {
  return apply(stage_batch(row_indices, factors, n, weights, mask));
}

Result<OutputFisher, CurvatureError> IndexedOutputFisherAccumulator::finish() const {
  QV_ASSIGN_OR_RETURN(CurvatureStatistics stats, reduce(dimension_));
  return OutputFisher{std::move(stats)};
}

Result<IndexedOutputFisherAccumulator, CurvatureError> IndexedOutputFisherAccumulator::try_clone() const {
  IndexedOutputFisherAccumulator copy(dimension_, start_, source_id_);
  QV_TRY(copy_nodes_into(copy));
  return copy;
}

}  // namespace quarvel
