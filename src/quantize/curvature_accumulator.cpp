#include "quantize/curvature_accumulator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/float_order.hpp"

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

void hash_f64(Blake3Hasher& h, double v) { hash_u64(h, std::bit_cast<std::uint64_t>(positive_zero(v))); }

void hash_u8(Blake3Hasher& h, std::uint8_t v) { h.update(&v, 1); }

// Where the canonical statistics bytes go: a buffer or a hasher.
struct ByteSink {
  std::vector<std::uint8_t>* out = nullptr;
  Blake3Hasher* hasher = nullptr;
  void put(const void* p, std::size_t n) {
    if (out) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      out->insert(out->end(), b, b + n);
    } else {
      hasher->update(p, n);
    }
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

Digest32 selection_digest_with(const std::optional<Digest32>& source_digest, std::uint64_t ordinal, bool selected,
                               double weight) {
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kCurvatureSelectionSample);
  if (source_digest) {
    hash_u8(h, 1);
    h.update(*source_digest);
  } else {
    hash_u8(h, 0);
  }
  hash_u64(h, ordinal);
  hash_f64(h, weight);
  hash_u8(h, selected ? 1 : 0);
  return h.finalize();
}

// The per-sample fields of one validated batch.
class Samples {
 public:
  Samples(TokenWeights weights, TokenMask mask) : weights_(weights), mask_(mask) {}
  double weight(std::uint64_t s) const { return weights_ ? (*weights_)[s] : 1.0; }
  bool selected(std::uint64_t s) const { return mask_ ? ((*mask_)[s] & 1) != 0 : true; }

 private:
  TokenWeights weights_;
  TokenMask mask_;
};

// The selection digest of each sample of a batch: the shared ones when they fit, else made here.
class SelectionSource {
 public:
  SelectionSource(const CurvatureSelection* shared, const std::optional<CurvatureSourceId>& id, std::uint64_t next,
                  std::uint64_t n)
      : next_(next) {
    if (shared && shared->first == next && shared->digests.size() == n) {
      shared_ = &shared->digests;
    } else {
      source_digest_ = source_digest_of(id);
    }
  }
  Digest32 at(std::uint64_t s, const Samples& samples) const {
    if (shared_) return (*shared_)[s];
    return selection_digest_with(source_digest_, next_ + s, samples.selected(s), samples.weight(s));
  }

 private:
  const std::vector<Digest32>* shared_ = nullptr;
  std::optional<Digest32> source_digest_;
  std::uint64_t next_ = 0;
};

// The node list as a batch sees it: the accumulator's first `keep` nodes, read only, then the
// batch's own nodes. Merging an old node P into a new node L writes the sum into L, so old
// nodes are never changed and dropping the stage undoes everything.
template <class Value>
class StagedList {
 public:
  using Segment = CurvatureSegment<Value>;

  StagedList(std::span<const Segment> old, std::vector<Segment> tail)
      : old_(old), keep_(old.size()), tail_(std::move(tail)) {}

  std::size_t keep() const { return keep_; }
  std::vector<Segment>&& take_tail() { return std::move(tail_); }
  std::size_t size() const { return keep_ + tail_.size(); }
  const Segment* last() const {
    if (!tail_.empty()) return &tail_.back();
    return keep_ > 0 ? &old_[keep_ - 1] : nullptr;
  }

  // A buffer for the next dense node: one a merge freed, or a new one of `width` values.
  Result<std::vector<Value>, CurvatureError> buffer(std::size_t width) {
    if (!spare_.empty()) {
      std::vector<Value> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    std::vector<Value> b;
    QV_TRY_MAP(try_resize(b, width), CurvatureError::allocation);
    return b;
  }

  Result<void, CurvatureError> push(Segment node) {
    QV_TRY_MAP(try_allocate([&] { tail_.push_back(std::move(node)); }), CurvatureError::allocation);
    return collapse();
  }

  // The batch's own single-sample node that a leaf of ordinal `ordinal` would merge into at
  // once, if there is one: a dense leaf can then be added into it directly.
  Segment* merge_target(std::uint64_t ordinal) {
    if constexpr (!std::is_same_v<Value, double>) return nullptr;
    if (tail_.empty()) return nullptr;
    Segment& last = tail_.back();
    if (last.end != ordinal || last.end - last.start != 1 || last.start % 2 != 0) return nullptr;
    return &last;
  }

  // A leaf whose values were already added into merge_target: its counts and digests join the
  // target, which then merges on as a pushed node would.
  Result<void, CurvatureError> absorb(const Segment& leaf) {
    QV_TRY(merge_counts(tail_.back(), leaf));
    return collapse();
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
        QV_TRY(merge_values(pm.values, l.values));
        QV_TRY(merge_counts(pm, l));
        // A spare that cannot be kept is simply freed.
        if constexpr (std::is_same_v<Value, double>) (void)try_allocate([&] { spare_.push_back(std::move(l.values)); });
        tail_.pop_back();
      } else {
        // P is the accumulator's: its values stay untouched; the sum goes into L.
        QV_TRY(merge_values_into_later(p.values, l.values));
        QV_TRY(merge_counts_from_earlier(l, p));
        --keep_;
      }
    }
    return {};
  }

  // Both sums are P + L, element by element; IEEE addition commutes, so which buffer holds
  // the result does not change a bit.
  static Result<void, CurvatureError> merge_values(std::vector<Value>& p, const std::vector<Value>& l) {
    if constexpr (std::is_same_v<Value, double>) {
      std::uint64_t bad = 0;
      for (std::size_t k = 0; k < p.size(); ++k) {
        p[k] = p[k] + l[k];
        bad |= non_finite_bit(p[k]);
      }
      if (bad >> 63) return unexpected(CurvatureError::accumulation_overflow());
      return {};
    } else {
      QV_ASSIGN_OR_RETURN(std::vector<Value> merged, merge_sparse(p, l));
      p = std::move(merged);
      return {};
    }
  }
  static Result<void, CurvatureError> merge_values_into_later(const std::vector<Value>& p, std::vector<Value>& l) {
    if constexpr (std::is_same_v<Value, double>) {
      std::uint64_t bad = 0;
      for (std::size_t k = 0; k < l.size(); ++k) {
        l[k] = p[k] + l[k];
        bad |= non_finite_bit(l[k]);
      }
      if (bad >> 63) return unexpected(CurvatureError::accumulation_overflow());
      return {};
    } else {
      QV_ASSIGN_OR_RETURN(std::vector<Value> merged, merge_sparse(p, l));
      l = std::move(merged);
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

// The flat index of the first NaN or infinity, if any.
std::optional<std::uint64_t> first_non_finite(std::span<const float> values) {
  const auto it = std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
  if (it == values.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it - values.begin());
}

Result<void, CurvatureError> check_ordinals(std::uint64_t next, std::uint64_t n) {
  if (!checked_add(next, n)) return unexpected(CurvatureError::of(Kind::OrdinalOverflow));
  return {};
}

// Offset of row i of a packed upper triangle of dimension d: rows 0 .. i - 1 hold d, d - 1, ...
inline std::size_t packed_row(std::size_t d, std::size_t i) { return i * d - i * (i - 1) / 2; }

std::uint64_t packed_size(std::uint64_t d) { return d * (d + 1) / 2; }

// Feeds an activation or factor row into a content digest: f32 little-endian, -0.0 as +0.0.
void hash_f32s(Blake3Hasher& h, std::span<const float> values, std::vector<std::uint8_t>& scratch) {
  scratch.resize(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) put_f32(scratch.data() + 4 * i, values[i]);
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

// A staged batch: each sample made into a node by `make_leaf` and pushed (or, when it would
// merge at once into the node before it, added straight into that node: P + L either way), the accumulator's
// own nodes read only, and room reserved in the accumulator so that committing never
// allocates.
template <class Value, class MakeLeaf>
Result<CurvatureStage<Value>, CurvatureError> stage_leaves(std::vector<CurvatureSegment<Value>>& nodes,
                                                           std::uint64_t next, std::uint64_t n,
                                                           const Samples& samples, const SelectionSource& selections,
                                                           MakeLeaf make_leaf) {
  StagedList<Value> staged(nodes, {});
  for (std::uint64_t s = 0; s < n; ++s) {
    const SampleView sample{s, samples.selected(s), samples.weight(s), selections.at(s, samples)};
    CurvatureSegment<Value>* target = staged.merge_target(next + s);
    QV_ASSIGN_OR_RETURN(Leaf<Value> leaf, make_leaf(sample, staged, target));
    CurvatureSegment<Value> node;
    node.values = std::move(leaf.values);
    node.start = next + s;
    node.end = next + s + 1;
    node.weight = sample.selected ? sample.weight : 0.0;
    node.selected = sample.selected ? 1 : 0;
    node.selection_digest = sample.selection;
    node.content_digest = leaf.content;
    if (target) {
      QV_TRY(staged.absorb(node));
    } else {
      QV_TRY(staged.push(std::move(node)));
    }
  }
  CurvatureStage<Value> stage;
  stage.keep = staged.keep();
  stage.tail = staged.take_tail();
  stage.samples = n;
  QV_TRY_MAP(try_reserve_exact(nodes, std::max(nodes.capacity(), stage.node_count())), CurvatureError::allocation);
  return stage;
}

// Writes a leaf's values v(0) .. v(count - 1) at `out`, or, when the leaf merges at once into
// the node before it, adds them there: out[k] + v(k), the merge's own sum, with non-finite
// sums collected in bit 63 of `bad`.
template <class Values>
void put_values(double* out, std::size_t count, bool add, std::uint64_t& bad, Values v) {
  if (add) {
    for (std::size_t k = 0; k < count; ++k) {
      const double sum = out[k] + v(k);
      out[k] = sum;
      bad |= non_finite_bit(sum);
    }
  } else {
    for (std::size_t k = 0; k < count; ++k) out[k] = v(k);
  }
}

// Where a dense leaf's values go: its own buffer, or the node it merges into at once.
Result<double*, CurvatureError> leaf_values(Leaf<double>& leaf, InputSegment* target, StagedList<double>& staged,
                                            std::size_t width) {
  if (target) return target->values.data();
  QV_ASSIGN_OR_RETURN(leaf.values, staged.buffer(width));
  return leaf.values.data();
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
      for (std::size_t k = 0; k < sums.size(); ++k) sums[k] = sums[k] + node.values[k];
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
  return selection_digest_with(source_digest_of(source_id), ordinal, selected, weight);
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
  const Samples samples(weights, mask);
  const std::optional<Digest32> source_digest = source_digest_of(source_id);
  for (std::uint64_t s = 0; s < n; ++s)
    out.digests[s] = selection_digest_with(source_digest, first + s, samples.selected(s), samples.weight(s));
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
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(stage.keep), nodes_.end());
  // The stage reserved room for every node it adds.
  for (auto& node : stage.tail) nodes_.push_back(std::move(node));
  next_ += stage.samples;
}

template <class Value>
Result<void, CurvatureError> CurvatureNodes<Value>::apply(Result<CurvatureStage<Value>, CurvatureError> staged) {
  if (!staged) return unexpected(staged.error());
  commit(std::move(*staged));
  return {};
}

template <class Value>
Result<CurvatureStatistics, CurvatureError> CurvatureNodes<Value>::reduce(std::uint64_t width) const {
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
  QV_TRY(check_ordinals(next_, n));
  if (!checked_mul(d, d)) return unexpected(CurvatureError::dimension_overflow());

  const std::size_t width = packed_size(d);
  std::vector<double> x(d), a(d), reach(d);
  std::vector<std::uint8_t> scratch;
  const auto make_leaf = [&](const SampleView& sample, StagedList<double>& staged,
                             InputSegment* target) -> Result<Leaf<double>, CurvatureError> {
    const std::span<const float> row = activations.subspan(sample.index * d, d);
    Leaf<double> leaf{{}, dense_content(contexts::kCurvatureInputSample, sample.selection, row, scratch)};
    QV_ASSIGN_OR_RETURN(double* const out, leaf_values(leaf, target, staged, width));
    std::uint64_t bad = 0;
    if (!sample.selected) {
      put_values(out, width, target != nullptr, bad, [](std::size_t) { return 0.0; });
      return leaf;
    }
    // (i, j), j >= i, is (w × x_i) × x_j; the largest |x_j| of j >= i bounds every product of
    // row i, so one product per row tells whether any of them overflowed.
    for (std::size_t i = 0; i < d; ++i) {
      x[i] = static_cast<double>(row[i]);
      a[i] = sample.weight * x[i];
    }
    double largest = 0.0;
    for (std::size_t i = d; i-- > 0;) {
      largest = std::max(largest, std::fabs(x[i]));
      reach[i] = largest;
    }
    for (std::size_t i = 0; i < d; ++i) {
      if (!std::isfinite(a[i] * reach[i])) return unexpected(CurvatureError::accumulation_overflow());
      const double ai = a[i];
      const double* xi = x.data() + i;
      put_values(out + packed_row(d, i), d - i, target != nullptr, bad, [&](std::size_t k) { return ai * xi[k]; });
    }
    if (bad >> 63) return unexpected(CurvatureError::accumulation_overflow());
    return leaf;
  };
  return stage_leaves<double>(nodes_, next_, n, Samples(weights, mask),
                              SelectionSource(selection, source_id_, next_, n), make_leaf);
}

Result<InputStage, CurvatureError> InputGramAccumulator::stage_identity_batch(std::uint64_t n, TokenWeights weights,
                                                                              TokenMask mask,
                                                                              const CurvatureSelection* selection) {
  const std::uint64_t d = dimension_;
  if (n == 0) return unexpected(CurvatureError::of(Kind::EmptyBatch));
  QV_TRY(validate_token_fields(n, weights, mask));
  QV_TRY(check_ordinals(next_, n));
  if (!checked_mul(d, d)) return unexpected(CurvatureError::dimension_overflow());

  const std::size_t width = packed_size(d);
  const auto make_leaf = [&](const SampleView& sample, StagedList<double>& staged,
                             InputSegment* target) -> Result<Leaf<double>, CurvatureError> {
    Blake3Hasher h = Blake3Hasher::derive_key(contexts::kCurvatureIdentityInputSample);
    hash_u64(h, d);
    hash_f64(h, sample.weight);
    hash_u8(h, sample.selected ? 1 : 0);
    h.update(sample.selection);
    Leaf<double> leaf{{}, h.finalize()};
    QV_ASSIGN_OR_RETURN(double* const out, leaf_values(leaf, target, staged, width));
    // Row i of the packed triangle starts with its diagonal entry.
    const double diagonal = sample.selected ? sample.weight : 0.0;
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i < d; ++i)
      put_values(out + packed_row(d, i), d - i, target != nullptr, bad,
                 [&](std::size_t k) { return k == 0 ? diagonal : 0.0; });
    if (bad >> 63) return unexpected(CurvatureError::accumulation_overflow());
    return leaf;
  };
  return stage_leaves<double>(nodes_, next_, n, Samples(weights, mask),
                              SelectionSource(selection, source_id_, next_, n), make_leaf);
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
  QV_ASSIGN_OR_RETURN(CurvatureStatistics packed, reduce(packed_size(d)));
  // The symmetric block in full: (j, i) is the value of (i, j).
  std::vector<double> full;
  QV_TRY_MAP(try_resize(full, d * d), CurvatureError::allocation);
  for (std::size_t i = 0; i < d; ++i) {
    const double* row = packed.values.data() + packed_row(d, i) - i;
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

  std::vector<std::uint8_t> scratch;
  const auto make_leaf = [&](const SampleView& sample, StagedList<double>& staged,
                             InputSegment* target) -> Result<Leaf<double>, CurvatureError> {
    const std::span<const float> g = gradients.subspan(sample.index * rows, rows);
    Leaf<double> leaf{{}, dense_content(contexts::kCurvatureDenseOutputSample, sample.selection, g, scratch)};
    QV_ASSIGN_OR_RETURN(double* const out, leaf_values(leaf, target, staged, rows));
    std::uint64_t bad = 0;
    if (!sample.selected) {
      put_values(out, rows, target != nullptr, bad, [](std::size_t) { return 0.0; });
      return leaf;
    }
    // The largest |g_j| gives the largest product: one check covers the row.
    const double w = sample.weight;
    double largest = 0.0;
    for (const float gj : g) largest = std::max(largest, std::fabs(static_cast<double>(gj)));
    if (!std::isfinite((w * largest) * largest)) return unexpected(CurvatureError::accumulation_overflow());
    put_values(out, rows, target != nullptr, bad, [&](std::size_t j) {
      const double gj = static_cast<double>(g[j]);
      return (w * gj) * gj;
    });
    if (bad >> 63) return unexpected(CurvatureError::accumulation_overflow());
    return leaf;
  };
  return stage_leaves<double>(nodes_, next_, n, Samples(weights, mask),
                              SelectionSource(selection, source_id_, next_, n), make_leaf);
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

  // Sparse leaves always merge as pushed nodes: merge_target gives none.
  const auto make_leaf = [&](const SampleView& sample, StagedList<FisherEntry>&,
                             FisherSegment*) -> Result<Leaf<FisherEntry>, CurvatureError> {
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
  return stage_leaves<FisherEntry>(nodes_, next_, n, Samples(weights, mask),
                                   SelectionSource(selection, source_id_, next_, n), make_leaf);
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
