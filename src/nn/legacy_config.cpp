/*
 * Turns GGUF metadata into a ModelConfig or stops at the first error. The architecture is read
 * first because its name prefixes the other keys. The integer fields follow, the head width is
 * derived from them, and validate_model_geometry bounds the whole set before the two float
 * settings are read and checked.
 */
#include "nn/legacy_config.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include "platform/text.hpp"

namespace quarvel {
namespace {

// The first value that no longer fits 32 bits, hence the >= comparisons: 4294967295 passes and
// 4294967296 does not.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
constexpr std::uint32_t kMaxLayers = 4096;
constexpr std::uint64_t kMaxWidth = 16000000;

NnError metadata(std::string text) { return NnError::gguf_metadata(std::move(text)); }

// Unsigned kinds as they are, signed kinds when not negative, 64-bit kinds below 2^32.
Result<std::uint32_t, NnError> read_u32(const GgufFile& file, const std::string& key) {
  const auto it = file.metadata.find(key);
  if (it == file.metadata.end()) return unexpected(metadata(key));
  const auto exceeds = [&] { return unexpected(metadata(format_message("{} exceeds u32", key))); };
  const auto& v = it->second.v;
  if (const auto* x = std::get_if<std::uint8_t>(&v)) return std::uint32_t{*x};
  if (const auto* x = std::get_if<std::uint16_t>(&v)) return std::uint32_t{*x};
  if (const auto* x = std::get_if<std::uint32_t>(&v)) return *x;
  // A negative value fails this condition, matches none of the later kinds and reaches the last
  // return, so an int8 of -1 is reported like an absent key.
  if (const auto* x = std::get_if<std::int8_t>(&v); x && *x >= 0) return static_cast<std::uint32_t>(*x);
  if (const auto* x = std::get_if<std::int16_t>(&v); x && *x >= 0) return static_cast<std::uint32_t>(*x);
  if (const auto* x = std::get_if<std::int32_t>(&v); x && *x >= 0) return static_cast<std::uint32_t>(*x);
  if (const auto* x = std::get_if<std::uint64_t>(&v)) {
    if (*x >= kU32Limit) return exceeds();
    return static_cast<std::uint32_t>(*x);
  }
  if (const auto* x = std::get_if<std::int64_t>(&v); x && *x >= 0) {
    if (static_cast<std::uint64_t>(*x) >= kU32Limit) return exceeds();
    return static_cast<std::uint32_t>(*x);
  }
  return unexpected(metadata(key));
}

// F32 only: an F64 fails like an absent key.
Result<float, NnError> read_f32(const GgufFile& file, const std::string& key) {
  const auto it = file.metadata.find(key);
  if (it == file.metadata.end()) return unexpected(metadata(key));
  const auto* x = std::get_if<float>(&it->second.v);
  if (x == nullptr) return unexpected(metadata(key));
  return *x;
}

// The finiteness test is needed for positive infinity, which would pass the comparison with zero.
bool finite_positive(float x) { return std::isfinite(x) && x > 0.0f; }

}  // namespace

Result<void, std::string> validate_model_geometry(std::uint32_t n_layers, std::uint32_t n_embd, std::uint32_t n_head,
                                                  std::uint32_t n_head_kv, std::uint32_t head_dim,
                                                  std::uint32_t n_ff, std::uint32_t n_ctx) {
  const auto reject = [] { return unexpected(std::string(kModelGeometryRejection)); };
  // Zeros go first because n_head_kv is used as a divisor further down.
  for (const std::uint32_t v : {n_layers, n_embd, n_head, n_head_kv, head_dim, n_ff, n_ctx}) {
    if (v == 0) return reject();
  }
  if (n_layers > kMaxLayers) return reject();
  for (const std::uint32_t v : {n_embd, n_head, n_head_kv, head_dim, n_ff, n_ctx}) {
    if (v > kMaxWidth) return reject();
  }
  // Each key/value head serves an equal group of query heads: 20 heads over 5 make groups of 4,
  // while 20 over 6 is refused. The width is even because rotary embedding turns values in pairs.
  if (n_head % n_head_kv != 0 || head_dim % 2 != 0) return reject();
  // Both factors are at most 16,000,000, so the products fit 64 bits.
  const std::uint64_t d = head_dim;
  // Factors that pass alone can fail together: 4096 heads of 4096 values make 16,777,216, which is
  // over the limit.
  if (std::uint64_t{n_head} * d > kMaxWidth || std::uint64_t{n_head_kv} * d > kMaxWidth) return reject();
  return {};
}

Result<ModelConfig, NnError> ModelConfig::from_gguf(const GgufFile& file) {
  const auto arch_it = file.metadata.find("general.architecture");
  const auto* arch = arch_it == file.metadata.end() ? nullptr : std::get_if<std::string>(&arch_it->second.v);
  if (arch == nullptr) return unexpected(metadata("general.architecture"));
  if (*arch != "bitnet-b1.58" && *arch != "bitnet") {
    return unexpected(metadata(format_message("unsupported general.architecture `{}`", *arch)));
  }
  // Uses the stored architecture name unchanged, so "bitnet" looks up "bitnet.block_count" and
  // "bitnet-b1.58" looks up "bitnet-b1.58.block_count".
  const auto key = [&](std::string_view name) { return *arch + "." + std::string(name); };

  ModelConfig config;
  config.arch = *arch;
  QV_ASSIGN_OR_RETURN(config.n_embd, read_u32(file, key("embedding_length")));
  QV_ASSIGN_OR_RETURN(config.n_head, read_u32(file, key("attention.head_count")));
  QV_ASSIGN_OR_RETURN(config.n_head_kv, read_u32(file, key("attention.head_count_kv")));
  QV_ASSIGN_OR_RETURN(config.n_layers, read_u32(file, key("block_count")));
  QV_ASSIGN_OR_RETURN(config.n_ff, read_u32(file, key("feed_forward_length")));
  QV_ASSIGN_OR_RETURN(config.n_ctx, read_u32(file, key("context_length")));
  // Guards the division below, which has to run before the geometry check because that check takes
  // head_dim. A width of 2560 with 20 heads gives 128. A width of 0 passes here, gives head_dim 0
  // and is refused by the geometry check.
  if (config.n_head == 0 || config.n_embd % config.n_head != 0) {
    return unexpected(metadata("embedding width must divide attention heads"));
  }
  config.head_dim = config.n_embd / config.n_head;
  if (auto ok = validate_model_geometry(config.n_layers, config.n_embd, config.n_head, config.n_head_kv,
                                        config.head_dim, config.n_ff, config.n_ctx);
      !ok) {
    return unexpected(metadata(std::move(ok.error())));
  }
  // Read after the geometry check, so a file with both a bad shape and a missing float reports the
  // shape.
  QV_ASSIGN_OR_RETURN(config.rope_theta, read_f32(file, key("rope.freq_base")));
  QV_ASSIGN_OR_RETURN(config.rms_eps, read_f32(file, key("attention.layer_norm_rms_epsilon")));
  if (!finite_positive(config.rope_theta) || !finite_positive(config.rms_eps)) {
    return unexpected(metadata("RoPE theta and RMS epsilon must be finite and positive"));
  }
  return config;
}

}  // namespace quarvel
