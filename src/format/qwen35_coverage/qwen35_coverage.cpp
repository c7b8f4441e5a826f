/*
 * Checks that a checkpoint's list of tensor names, dtypes and shapes is the one a model geometry
 * calls for. The geometry becomes tables of names and shapes; each tensor is looked up there and
 * classified, then the sorted list is hashed, totalled and compared with a contract. The same
 * tables also run forwards, listing the tensors a geometry implies, which is how a contract for
 * another geometry is derived. Both directions must sort by name before hashing, because the
 * digest depends on the order.
 */
#include "format/qwen35_coverage/qwen35_coverage.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/alloc.hpp"
#include "platform/blake3.hpp"
#include "platform/checked.hpp"

namespace quarvel {
namespace {

using Role = Qwen35TensorRole;

// Both limits count bytes and are inclusive: a name of 128 bytes passes and one of 129 is refused.
constexpr std::size_t kNameLimit = 128;
constexpr std::size_t kDtypeLimit = 16;
constexpr std::string_view kBf16 = "BF16";

// A shape of up to five axes held inline. Only the first `rank` dims count; the rest stay zero.
struct PinnedShape {
  std::uint32_t rank = 0;
  std::array<std::uint64_t, 5> dims{};
  std::span<const std::uint64_t> view() const { return std::span(dims).first(rank); }
};

constexpr PinnedShape vec(std::uint64_t n) { return {1, {n}}; }
constexpr PinnedShape mat(std::uint64_t rows, std::uint64_t cols) { return {2, {rows, cols}}; }

struct NamedTensor {
  std::string_view name;
  Role role;
  PinnedShape shape;
};

// Which decoder layers carry a suffix; the MTP layers take Both and FullAttention.
enum class LayerUse : std::uint8_t { Both, DeltaNet, FullAttention };

struct SuffixTensor {
  std::string_view suffix;
  LayerUse use;
  Role role;
  PinnedShape shape;
};

// The tables of the contract, their shapes from the geometry. Every product fits: the
// geometry's axes are bounded by the configuration that yields them.
struct ContractTables {
  // Each size must equal its number of rows. A larger one would compile and leave a row with an
  // empty name and rank 0, which qwen36_contract_entries would list as a tensor.
  std::array<NamedTensor, 16> top_level;
  std::array<SuffixTensor, 20> layer;
  std::array<NamedTensor, 12> vision_block;
};

// Expands the axes into the dimensions of each weight. In the pinned geometry merged is 1152 * 2 *
// 2 = 4608, linear_keys 16 * 128 = 2048, linear_values 48 * 128 = 6144 and mixed 2 * 2048 + 6144 =
// 10240.
ContractTables tables_of(const Qwen35CoverageGeometry& g) {
  const std::uint64_t h = g.hidden, v = g.vision_width;
  const std::uint64_t merged = v * g.vision_merge * g.vision_merge;
  const std::uint64_t linear_keys = g.linear_key_heads * g.linear_key_head_dim;
  const std::uint64_t linear_values = g.linear_value_heads * g.linear_value_head_dim;
  const std::uint64_t mixed = 2 * linear_keys + linear_values;
  const std::uint64_t heads = g.attention_heads * g.head_dim;
  const std::uint64_t kv = g.key_value_heads * g.head_dim;
  return {
      .top_level = {{
          {"model.language_model.embed_tokens.weight", Role::TokenEmbedding, mat(g.vocab, h)},
          {"lm_head.weight", Role::OutputHead, mat(g.vocab, h)},
          {"model.language_model.norm.weight", Role::Normalization, vec(h)},
          {"mtp.fc.weight", Role::MtpFusionProjection, mat(h, 2 * h)},
          {"mtp.norm.weight", Role::Normalization, vec(h)},
          {"mtp.pre_fc_norm_hidden.weight", Role::Normalization, vec(h)},
          {"mtp.pre_fc_norm_embedding.weight", Role::Normalization, vec(h)},
          {"model.visual.patch_embed.proj.weight", Role::VisionPatchEmbedding,
           {5, {v, g.vision_in_channels, g.vision_temporal_patch, g.vision_patch, g.vision_patch}}},
          {"model.visual.patch_embed.proj.bias", Role::Bias, vec(v)},
          {"model.visual.pos_embed.weight", Role::VisionPositionalEmbedding, mat(g.vision_positions, v)},
          {"model.visual.merger.norm.weight", Role::Normalization, vec(v)},
          {"model.visual.merger.norm.bias", Role::Normalization, vec(v)},
          {"model.visual.merger.linear_fc1.weight", Role::VisionMergerProjection, mat(merged, merged)},
          {"model.visual.merger.linear_fc1.bias", Role::Bias, vec(merged)},
          {"model.visual.merger.linear_fc2.weight", Role::VisionMergerProjection, mat(g.vision_out, merged)},
          {"model.visual.merger.linear_fc2.bias", Role::Bias, vec(g.vision_out)},
      }},
      .layer = {{
          {"input_layernorm.weight", LayerUse::Both, Role::Normalization, vec(h)},
          {"post_attention_layernorm.weight", LayerUse::Both, Role::Normalization, vec(h)},
          {"mlp.gate_proj.weight", LayerUse::Both, Role::MlpProjection, mat(g.intermediate, h)},
          {"mlp.up_proj.weight", LayerUse::Both, Role::MlpProjection, mat(g.intermediate, h)},
          {"mlp.down_proj.weight", LayerUse::Both, Role::MlpProjection, mat(h, g.intermediate)},
          {"linear_attn.in_proj_qkv.weight", LayerUse::DeltaNet, Role::DeltaNetProjection, mat(mixed, h)},
          {"linear_attn.in_proj_z.weight", LayerUse::DeltaNet, Role::DeltaNetProjection, mat(linear_values, h)},
          {"linear_attn.in_proj_a.weight", LayerUse::DeltaNet, Role::DeltaNetProjection,
           mat(g.linear_value_heads, h)},
          {"linear_attn.in_proj_b.weight", LayerUse::DeltaNet, Role::DeltaNetProjection,
           mat(g.linear_value_heads, h)},
          {"linear_attn.out_proj.weight", LayerUse::DeltaNet, Role::DeltaNetProjection, mat(h, linear_values)},
          {"linear_attn.conv1d.weight", LayerUse::DeltaNet, Role::DeltaNetConvolution, {3, {mixed, 1, g.conv_kernel}}},
          {"linear_attn.A_log", LayerUse::DeltaNet, Role::DeltaNetState, vec(g.linear_value_heads)},
          {"linear_attn.dt_bias", LayerUse::DeltaNet, Role::DeltaNetState, vec(g.linear_value_heads)},
          {"linear_attn.norm.weight", LayerUse::DeltaNet, Role::Normalization, vec(g.linear_value_head_dim)},
          {"self_attn.q_proj.weight", LayerUse::FullAttention, Role::FullAttentionProjection, mat(2 * heads, h)},
          {"self_attn.k_proj.weight", LayerUse::FullAttention, Role::FullAttentionProjection, mat(kv, h)},
          {"self_attn.v_proj.weight", LayerUse::FullAttention, Role::FullAttentionProjection, mat(kv, h)},
          {"self_attn.o_proj.weight", LayerUse::FullAttention, Role::FullAttentionProjection, mat(h, heads)},
          {"self_attn.q_norm.weight", LayerUse::FullAttention, Role::Normalization, vec(g.head_dim)},
          {"self_attn.k_norm.weight", LayerUse::FullAttention, Role::Normalization, vec(g.head_dim)},
      }},
      .vision_block = {{
          {"norm1.weight", Role::Normalization, vec(v)},
          {"norm1.bias", Role::Normalization, vec(v)},
          {"norm2.weight", Role::Normalization, vec(v)},
          {"norm2.bias", Role::Normalization, vec(v)},
          {"attn.qkv.weight", Role::VisionAttentionProjection, mat(3 * v, v)},
          {"attn.qkv.bias", Role::Bias, vec(3 * v)},
          {"attn.proj.weight", Role::VisionAttentionProjection, mat(v, v)},
          {"attn.proj.bias", Role::Bias, vec(v)},
          {"mlp.linear_fc1.weight", Role::VisionMlpProjection, mat(g.vision_intermediate, v)},
          {"mlp.linear_fc1.bias", Role::Bias, vec(g.vision_intermediate)},
          {"mlp.linear_fc2.weight", Role::VisionMlpProjection, mat(v, g.vision_intermediate)},
          {"mlp.linear_fc2.bias", Role::Bias, vec(v)},
      }},
  };
}

// Layers count from 0 and the last of each interval has full attention: with an interval of 4,
// layers 3, 7 and 11 do, while 0, 1 and 2 are DeltaNet. The interval must not be zero.
bool is_full_attention(const Qwen35CoverageGeometry& g, unsigned layer) {
  return (layer + 1) % g.full_attention_interval == 0;
}

constexpr std::string_view kLanguageLayerPrefix = "model.language_model.layers.";
constexpr std::string_view kMtpLayerPrefix = "mtp.layers.";
constexpr std::string_view kVisionBlockPrefix = "model.visual.blocks.";

// An unsigned decimal of at most 8 bits: an optional "+", then one or more digits; leading
// zeros pass. Names that use either are refused later by the frozen metadata digest.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after every digit keeps the value at 255 * 10 + 9 = 2559 at most, so a long run of
    // digits cannot wrap it. "256" fails on its third digit.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// "N.suffix" after a layer or block prefix: the number and the suffix.
std::optional<std::pair<std::uint8_t, std::string_view>> numbered(std::string_view rest) {
  // Splits at the first dot only, since suffixes hold dots themselves: "3.mlp.up_proj.weight"
  // gives 3 and "mlp.up_proj.weight". The suffix is a view into the caller's text.
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto number = parse_u8(rest.substr(0, dot));
  if (!number) return std::nullopt;
  return std::pair{*number, rest.substr(dot + 1)};
}

// Compares `use` exactly, so Both is no wildcard and callers look for shared and kind-specific
// suffixes separately. The pointer leads into the caller's table.
const SuffixTensor* find_layer_suffix(std::span<const SuffixTensor> layer, std::string_view suffix, LayerUse use) {
  for (const SuffixTensor& t : layer) {
    if (t.use == use && t.suffix == suffix) return &t;
  }
  return nullptr;
}

struct Match {
  Role role;
  PinnedShape shape;
};

// Tries complete names first, then the three numbered families by prefix. The tables are local and
// rebuilt on each call, so the result holds copies. A name that matches no row is OutsideContract,
// unless its attention kind conflicts with its language layer.
Result<Match, Qwen35CoverageError> match_contract(std::string_view name, const Qwen35CoverageGeometry& geometry) {
  using E = Qwen35CoverageError;
  const auto outside = [name] { return unexpected(E::tensor(E::Kind::OutsideContract, name)); };
  const ContractTables tables = tables_of(geometry);
  for (const NamedTensor& t : tables.top_level) {
    if (t.name == name) return Match{t.role, t.shape};
  }
  if (name.starts_with(kLanguageLayerPrefix)) {
    const auto parts = numbered(name.substr(kLanguageLayerPrefix.size()));
    if (!parts || parts->first >= geometry.language_layers) return outside();
    const auto [layer, suffix] = *parts;
    if (const SuffixTensor* t = find_layer_suffix(tables.layer, suffix, LayerUse::Both)) return Match{t->role, t->shape};
    const bool full = is_full_attention(geometry, layer);
    // The conflict tests look only at the start of the suffix and come before the table lookup, so
    // the error can name the layer's real kind. With an interval of 4, layer 2 with
    // self_attn.q_proj.weight conflicts as DeltaNet, while layer 3 takes it.
    if (!full && suffix.starts_with("self_attn.")) {
      return unexpected(E::layer_kind_conflict(name, layer, Qwen35LanguageLayerKind::DeltaNet));
    }
    if (full && suffix.starts_with("linear_attn.")) {
      return unexpected(E::layer_kind_conflict(name, layer, Qwen35LanguageLayerKind::FullAttention));
    }
    if (const SuffixTensor* t =
            find_layer_suffix(tables.layer, suffix, full ? LayerUse::FullAttention : LayerUse::DeltaNet)) {
      return Match{t->role, t->shape};
    }
    return outside();
  }
  if (name.starts_with(kMtpLayerPrefix)) {
    const auto parts = numbered(name.substr(kMtpLayerPrefix.size()));
    if (!parts || parts->first >= geometry.mtp_layers) return outside();
    // MTP layers have full attention whatever their number, so a linear_attn suffix here ends as
    // OutsideContract and not as a layer kind conflict.
    for (const LayerUse use : {LayerUse::Both, LayerUse::FullAttention}) {
      if (const SuffixTensor* t = find_layer_suffix(tables.layer, parts->second, use)) return Match{t->role, t->shape};
    }
    return outside();
  }
  if (name.starts_with(kVisionBlockPrefix)) {
    const auto parts = numbered(name.substr(kVisionBlockPrefix.size()));
    if (!parts || parts->first >= geometry.vision_blocks) return outside();
    for (const NamedTensor& t : tables.vision_block) {
      if (t.name == parts->second) return Match{t.role, t.shape};
    }
  }
  return outside();
}

// Reads the scope from the prefix alone. Callers pass names that matched the contract or were
// built from its tables, so the fallthrough means the language model, lm_head.weight included.
Qwen35TensorScope scope_of(std::string_view name) {
  if (name.starts_with("model.visual.")) return Qwen35TensorScope::DeferredVision;
  if (name.starts_with("mtp.")) return Qwen35TensorScope::MtpDrafter;
  return Qwen35TensorScope::Language;
}

// Vision is excluded before rank is considered. Otherwise rank alone decides: an embedding matrix
// becomes AdditiveTernary, while a norm vector of rank 1 and the rank 3 conv1d weight are
// PreserveSource.
Qwen35CoverageDisposition disposition_of(Qwen35TensorScope scope, std::size_t rank) {
  if (scope == Qwen35TensorScope::DeferredVision) return Qwen35CoverageDisposition::ExcludedFutureVision;
  return rank == 2 ? Qwen35CoverageDisposition::AdditiveTernary : Qwen35CoverageDisposition::PreserveSource;
}

// Byte order of names, a prefix first: char_traits<char> compares as unsigned char.
bool name_less(const Qwen35CoverageEntry& a, const Qwen35CoverageEntry& b) { return a.name < b.name; }

}  // namespace

// Counts one entry in the total, its scope and its disposition; `included` takes language and MTP
// entries but not vision. The sums are built in a copy and stored only at the end, so an overflow
// leaves this summary as it was.
Result<void, Qwen35CoverageError> Qwen35CoverageSummary::include(const Qwen35CoverageEntry& entry) {
  Qwen35CoverageSummary next = *this;
  const auto add = [&entry](Qwen35CoverageTotals& bucket) {
    return checked_add_into(bucket.tensors, 1) && checked_add_into(bucket.coefficients, entry.coefficients);
  };
  bool ok = add(next.total);
  switch (entry.scope) {
    case Qwen35TensorScope::Language: ok = ok && add(next.language) && add(next.included); break;
    case Qwen35TensorScope::MtpDrafter: ok = ok && add(next.mtp) && add(next.included); break;
    case Qwen35TensorScope::DeferredVision: ok = ok && add(next.vision); break;
  }
  switch (entry.disposition) {
    case Qwen35CoverageDisposition::AdditiveTernary: ok = ok && add(next.additive_ternary); break;
    case Qwen35CoverageDisposition::PreserveSource: ok = ok && add(next.preserve_source); break;
    case Qwen35CoverageDisposition::ExcludedFutureVision: ok = ok && add(next.excluded_future_vision); break;
  }
  if (!ok) return unexpected(Qwen35CoverageError::aggregate_overflow());
  *this = next;
  return {};
}

bool summary_is_expected(const Qwen35CoverageSummary& summary) { return summary == kQwen36FrozenSummary; }

Result<Qwen35CoverageEntry, Qwen35CoverageError> validate_entry(std::string_view name, std::string_view dtype,
                                                                std::span<const std::uint64_t> shape) {
  return validate_entry(name, dtype, shape, Qwen35CoverageContract::pinned());
}

// Returns the first failure. The two length limits come before every error that carries the name,
// so such an error is given at most 128 bytes of it.
Result<Qwen35CoverageEntry, Qwen35CoverageError> validate_entry(std::string_view name, std::string_view dtype,
                                                                std::span<const std::uint64_t> shape,
                                                                const Qwen35CoverageContract& contract) {
  using E = Qwen35CoverageError;
  if (name.empty()) return unexpected(E::empty_name());
  if (name.size() > kNameLimit) return unexpected(E::text_too_long("tensor name", kNameLimit));
  if (dtype.size() > kDtypeLimit) return unexpected(E::text_too_long("tensor dtype", kDtypeLimit));
  if (dtype != kBf16) return unexpected(E::tensor(E::Kind::DtypeNotBf16, name));
  QV_ASSIGN_OR_RETURN(const Match match, match_contract(name, contract.geometry));
  const std::span<const std::uint64_t> pinned = match.shape.view();
  if (shape.size() != pinned.size()) return unexpected(E::tensor(E::Kind::Rank, name, shape.size(), pinned.size()));
  // The error carries the index of the first zero axis: [5120, 0] gives 1.
  if (const auto zero = std::ranges::find(shape, 0u); zero != shape.end()) {
    return unexpected(E::tensor(E::Kind::ZeroDimension, name, static_cast<std::uint64_t>(zero - shape.begin())));
  }
  // Multiplies the shape as given, before it is compared with the pinned one, so two axes of 2^40
  // report an overflow and not a shape mismatch.
  const auto coefficients = checked_product(shape);
  if (!coefficients) return unexpected(E::tensor(E::Kind::CoefficientOverflow, name));
  if (!std::ranges::equal(shape, pinned)) return unexpected(E::tensor(E::Kind::Shape, name));
  const Qwen35TensorScope scope = scope_of(name);
  // The name and shape are copied into the entry, so it does not depend on the caller's views.
  // Building it inside try_allocate turns a failed allocation into an error value.
  auto entry = try_allocate([&] {
    return Qwen35CoverageEntry{std::string(name), Qwen35SourceDtype::Bfloat16,
                               std::vector<std::uint64_t>(shape.begin(), shape.end()), *coefficients, scope,
                               match.role, disposition_of(scope, shape.size())};
  });
  if (!entry) return unexpected(E::allocation());
  return std::move(*entry);
}

// Hashes one line per entry and counts the bytes fed. For lm_head.weight in the pinned geometry
// the line is the name, a tab, BF16, a tab, 248320,5120 and a newline: 14 + 6 + 11 + 1 = 32 bytes.
// The entries must already be in name order.
Result<Qwen35MetadataIdentity, Qwen35CoverageError> hash_metadata(std::span<const Qwen35CoverageEntry> sorted) {
  Blake3Hasher hasher;
  std::uint64_t bytes = 0;
  bool ok = true;
  const auto feed = [&](std::string_view piece) {
    hasher.update(piece);
    ok = ok && checked_add_into(bytes, piece.size());
  };
  for (const Qwen35CoverageEntry& entry : sorted) {
    feed(entry.name);
    feed("\tBF16\t");
    for (std::size_t d = 0; d < entry.shape.size(); ++d) {
      if (d > 0) feed(",");
      // The largest 64-bit value has 20 digits, so 24 characters suffice and to_chars cannot run
      // out of room.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, entry.shape[d]).ptr;
      feed(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    feed("\n");
  }
  if (!ok) return unexpected(Qwen35CoverageError::aggregate_overflow());
  return Qwen35MetadataIdentity{hasher.finalize(), bytes};
}

Result<Qwen35CoverageManifest, Qwen35CoverageError> Qwen35CoverageManifest::from_metadata(
    std::string_view revision, std::span<const Qwen35TensorMetadataRef> tensors) {
  return from_metadata(revision, tensors, Qwen35CoverageContract::pinned());
}

// The checks run from the revision through single tensors, duplicates, count and metadata digest
// to the totals. The input may come in any order, since the entries are sorted before hashing.
Result<Qwen35CoverageManifest, Qwen35CoverageError> Qwen35CoverageManifest::from_metadata(
    std::string_view revision, std::span<const Qwen35TensorMetadataRef> tensors,
    const Qwen35CoverageContract& contract) {
  using E = Qwen35CoverageError;
  const std::uint64_t frozen = contract.tensor_count;
  // Compared with the pinned constant even when the caller brings a contract for another geometry.
  if (revision != kQwen36PinnedRevision) return unexpected(E::revision_not_pinned(kQwen36PinnedRevision));
  std::vector<Qwen35CoverageEntry> entries;
  // Reserves for the contract's count, not the input's length, so an oversized list cannot make
  // the allocation larger.
  if (!try_reserve_exact(entries, frozen)) return unexpected(E::allocation());
  for (const Qwen35TensorMetadataRef& tensor : tensors) {
    // The surplus tensor is refused before it is looked at: the list never grows.
    if (entries.size() == frozen) return unexpected(E::too_many_tensors(frozen));
    QV_ASSIGN_OR_RETURN(Qwen35CoverageEntry entry, validate_entry(tensor.name, tensor.dtype, tensor.shape, contract));
    entries.push_back(std::move(entry));  // within the reserved capacity
  }
  if (entries.size() < 2) return unexpected(E::count(frozen, entries.size()));
  // Sorting serves three steps: equal names become neighbours, the hash gets its fixed order, and
  // first_disagreement can compare by position.
  std::sort(entries.begin(), entries.end(), name_less);
  const auto repeated = std::adjacent_find(entries.begin(), entries.end(),
                                           [](const auto& a, const auto& b) { return a.name == b.name; });
  // Duplicates are reported ahead of a shortfall, so a list that repeats one name and lacks
  // another gets the repeated name in its error.
  if (repeated != entries.end()) return unexpected(E::tensor(E::Kind::Duplicate, repeated->name));
  if (entries.size() != frozen) return unexpected(E::count(frozen, entries.size()));
  QV_ASSIGN_OR_RETURN(const Qwen35MetadataIdentity identity, hash_metadata(entries));
  // Settles the exact spelling of names: "mtp.layers.00.mlp.up_proj.weight" parses as layer 0 and
  // can pass validate_entry, but its extra byte changes the digest.
  if (identity != contract.metadata) {
    return unexpected(
        E::metadata_identity(contract.metadata.bytes, contract.metadata.digest, identity.bytes, identity.digest));
  }
  Qwen35CoverageSummary summary;
  for (const Qwen35CoverageEntry& entry : entries) QV_TRY(summary.include(entry));
  // Scope and disposition are not part of the hashed lines, so the totals are what holds the
  // classification to the contract.
  if (summary != contract.summary) return unexpected(E::totals());
  return Qwen35CoverageManifest(std::move(entries), summary, identity);
}

// Scans the entries, because the summary totals scopes and dispositions apart and never a pair of
// them.
std::uint64_t Qwen35CoverageManifest::count(Qwen35TensorScope scope, Qwen35CoverageDisposition disposition) const {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      entries_, [&](const Qwen35CoverageEntry& e) { return e.scope == scope && e.disposition == disposition; }));
}

std::array<std::uint64_t, 5> Qwen35CoverageManifest::language_counts() const {
  using S = Qwen35TensorScope;
  using D = Qwen35CoverageDisposition;
  // The second and third counts add up to the first. The pinned geometry lists 851, 498, 353, 15
  // and 333 tensors, where 851 is 3 top-level ones, 48 DeltaNet layers of 14 and 16 full-attention
  // layers of 11.
  return {summary_.language.tensors, count(S::Language, D::AdditiveTernary), count(S::Language, D::PreserveSource),
          summary_.mtp.tensors, summary_.vision.tensors};
}

// Walks both lists by position, which works because each is in byte order of names. The counts are
// compared first, so the index is valid in both. Content digests are not compared; nullopt means
// agreement.
std::optional<Qwen35ManifestDisagreement> Qwen35CoverageManifest::first_disagreement(
    const SemanticModelManifest& manifest) const {
  using F = Qwen35ManifestDisagreement::Field;
  const auto tensors = manifest.tensors();
  if (tensors.size() != entries_.size()) return Qwen35ManifestDisagreement{F::TensorCount};
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (tensors[i].name() != entries_[i].name) return Qwen35ManifestDisagreement{F::Name, i};
    if (!std::ranges::equal(tensors[i].shape(), entries_[i].shape)) return Qwen35ManifestDisagreement{F::Shape, i};
  }
  return std::nullopt;
}

std::vector<Qwen35CoverageEntry> qwen36_contract_entries() {
  return qwen36_contract_entries(Qwen35CoverageContract::pinned().geometry);
}

// Lists the tensors in table and layer order, unsorted; a caller that hashes them must sort first.
// The pinned geometry yields 16 top-level, 848 language layer, 11 MTP and 324 vision block
// entries, 1199 in all.
std::vector<Qwen35CoverageEntry> qwen36_contract_entries(const Qwen35CoverageGeometry& geometry) {
  std::vector<Qwen35CoverageEntry> out;
  const ContractTables tables = tables_of(geometry);
  const auto add = [&out](std::string name, Role role, const PinnedShape& shape) {
    const auto dims = shape.view();
    const Qwen35TensorScope scope = scope_of(name);
    // A product that overflows is stored as 0, the same mark a zero axis leaves, and of_geometry
    // refuses both by that value.
    out.push_back({std::move(name), Qwen35SourceDtype::Bfloat16, {dims.begin(), dims.end()},
                   checked_product(dims).value_or(0), scope, role, disposition_of(scope, dims.size())});
  };
  for (const NamedTensor& t : tables.top_level) add(std::string(t.name), t.role, t.shape);
  for (unsigned layer = 0; layer < geometry.language_layers; ++layer) {
    const LayerUse kind = is_full_attention(geometry, layer) ? LayerUse::FullAttention : LayerUse::DeltaNet;
    for (const SuffixTensor& t : tables.layer) {
      if (t.use == LayerUse::Both || t.use == kind) {
        add(fmt::format("{}{}.{}", kLanguageLayerPrefix, layer, t.suffix), t.role, t.shape);
      }
    }
  }
  for (unsigned layer = 0; layer < geometry.mtp_layers; ++layer) {
    for (const SuffixTensor& t : tables.layer) {
      if (t.use != LayerUse::DeltaNet) add(fmt::format("{}{}.{}", kMtpLayerPrefix, layer, t.suffix), t.role, t.shape);
    }
  }
  for (unsigned block = 0; block < geometry.vision_blocks; ++block) {
    for (const NamedTensor& t : tables.vision_block) {
      add(fmt::format("{}{}.{}", kVisionBlockPrefix, block, t.name), t.role, t.shape);
    }
  }
  return out;
}

// Built on the first call and shared afterwards, so the reference stays valid. Count, digest and
// totals are constants, not derived from the geometry here, so they must change together with it.
const Qwen35CoverageContract& Qwen35CoverageContract::pinned() {
  static const Qwen35CoverageContract contract{
      .geometry = {.hidden = 5120,
                   .intermediate = 17408,
                   .vocab = 248320,
                   .language_layers = 64,
                   .full_attention_interval = 4,
                   .mtp_layers = 1,
                   .attention_heads = 24,
                   .key_value_heads = 4,
                   .head_dim = 256,
                   .linear_key_heads = 16,
                   .linear_key_head_dim = 128,
                   .linear_value_heads = 48,
                   .linear_value_head_dim = 128,
                   .conv_kernel = 4,
                   .vision_blocks = 27,
                   .vision_width = 1152,
                   .vision_intermediate = 4304,
                   .vision_in_channels = 3,
                   .vision_temporal_patch = 2,
                   .vision_patch = 16,
                   .vision_positions = 2304,
                   .vision_merge = 2,
                   .vision_out = 5120},
      .tensor_count = kQwen36FrozenTensorCount,
      .metadata = {kQwen36FrozenMetadataDigest, kQwen36FrozenMetadataBytes},
      .summary = kQwen36FrozenSummary,
  };
  return contract;
}

// Lists the geometry's tensors and measures that list with the same hash_metadata and include that
// from_metadata uses, so a checkpoint that follows the geometry matches on count, digest and
// totals.
Result<Qwen35CoverageContract, Qwen35CoverageError> Qwen35CoverageContract::of_geometry(
    const Qwen35CoverageGeometry& geometry) {
  using E = Qwen35CoverageError;
  const Qwen35CoverageGeometry& g = geometry;
  // The axes that enter a derived dimension stay small enough that no derivation wraps;
  // every shape's own product is checked as the entries are made.
  constexpr std::uint64_t kAxisLimit = 65536;
  // Only axes that are multiplied to form a dimension are limited. At 2^16 each, the largest
  // derivation, vision_width * vision_merge * vision_merge, reaches 2^48 and fits in 64 bits. Axes
  // used as they stand, such as vocab, are left to the product check.
  const bool bounded = std::ranges::all_of(
      std::array{g.vision_width, g.vision_merge, g.linear_key_heads, g.linear_key_head_dim, g.linear_value_heads,
                 g.linear_value_head_dim, g.attention_heads, g.key_value_heads, g.head_dim, g.hidden},
      [](std::uint64_t axis) { return axis <= kAxisLimit; });
  // A zero interval has to be refused before the listing, where is_full_attention divides by it.
  // Zero MTP layers or vision blocks are allowed and add no numbered entries.
  if (!bounded || g.full_attention_interval == 0 || g.language_layers == 0) {
    return unexpected(E::malformed("geometry"));
  }
  std::vector<Qwen35CoverageEntry> entries = qwen36_contract_entries(geometry);
  if (std::ranges::any_of(entries, [](const Qwen35CoverageEntry& e) { return e.coefficients == 0; })) {
    return unexpected(E::malformed("geometry"));
  }
  std::sort(entries.begin(), entries.end(), name_less);
  Qwen35CoverageContract out{.geometry = geometry, .tensor_count = entries.size()};
  QV_ASSIGN_OR_RETURN(out.metadata, hash_metadata(entries));
  for (const Qwen35CoverageEntry& entry : entries) QV_TRY(out.summary.include(entry));
  return out;
}

}  // namespace quarvel
