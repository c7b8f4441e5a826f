// The GGUF reader and the legacy model's configuration over what it accepts. An accepted
// file keeps every tensor inside its data section, sized as its type says, with the data
// section on the alignment the metadata names; an accepted configuration holds the
// geometry rules it was validated under.
#include <cmath>
#include <string>
#include <vector>

#include "format/gguf.hpp"
#include "nn/legacy_config.hpp"
#include "nn/legacy_model_builder.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

std::string run(std::span<const std::uint8_t> input) {
  const auto file = read_gguf(input);
  if (!file) return "gguf: " + file.error().message();
  const auto alignment = metadata_alignment(file->metadata);
  require(alignment.has_value(), "an accepted file has a valid alignment");
  require(file->data_offset % *alignment == 0, "the data section starts on the alignment");
  require(file->version == 2 || file->version == 3, "versions 2 and 3 only");
  const std::uint64_t data_len = file->data_offset > input.size() ? 0 : input.size() - file->data_offset;
  for (const TensorInfo& t : file->tensors) {
    require(t.dims.size() <= kGgufMaxDims, "at most eight extents");
    const auto n_bytes = tensor_n_bytes(t.ggml_type, t.dims);
    require(n_bytes && *n_bytes == t.n_bytes, "a tensor's size is its type's");
    require(t.offset <= data_len && t.n_bytes <= data_len - t.offset, "a tensor lies inside the data section");
  }
  const auto config = ModelConfig::from_gguf(*file);
  if (config) {
    const ModelConfig& c = *config;
    require(validate_model_geometry(c.n_layers, c.n_embd, c.n_head, c.n_head_kv, c.head_dim, c.n_ff, c.n_ctx).has_value(),
            "an accepted configuration has a valid geometry");
    require(std::uint64_t{c.head_dim} * c.n_head == c.n_embd, "heads divide the width");
    require(std::isfinite(c.rope_theta) && c.rope_theta > 0 && std::isfinite(c.rms_eps) && c.rms_eps > 0,
            "theta and epsilon are finite and positive");
  }
  return error_text(config);
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  out.push_back(testing::build_legacy_model({.layers = 1, .vocab = 4}));
  testing::GgufBuilder b;
  testing::add_legacy_config(b, {});
  b.u32("general.alignment", 32).meta_str("general.name", "tiny").meta("general.flag", GgufType::Bool, std::uint8_t{1});
  b.meta("general.big", GgufType::U64, std::uint64_t{1} << 40).meta("general.neg", GgufType::I32, std::int32_t{-1});
  b.meta("general.wide", GgufType::F64, 0.25).meta("general.small", GgufType::I8, std::int8_t{-3});
  b.f32_tensor("t", {2, 2}, {1, 2, 3, 4}).tensor("q", {256, 1}, 35, Bytes(66, 0x55));
  out.push_back(b.build());
  return out;
}

// Without its magic a file is refused before anything else is read.
void fix(Bytes& input) {
  if (input.size() >= 4) std::copy_n("GGUF", 4, input.begin());
}

constexpr std::string_view kDictionary[] = {
    "bitnet", "bitnet-b1.58", "general.architecture", "general.alignment", ".block_count", ".embedding_length",
    ".attention.head_count", ".attention.head_count_kv", ".feed_forward_length", ".context_length",
    ".rope.freq_base", ".attention.layer_norm_rms_epsilon", "GGUF",
};

}  // namespace

const Target& the_target() {
  static const Target target{.name = "gguf_config", .run = run, .seeds = seeds, .fix = fix, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
