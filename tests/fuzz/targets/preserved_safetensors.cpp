// The verification of a bundle's preserved BF16 companion. The input frames what the
// manifest records and the file: a u64 tensor count, a u64 payload length and the 32 bytes
// of the package identity, then the file (its length is the total). An accepted file
// measures exactly those values, and the safetensors reader accepts it with the same
// tensors: BF16 each, tiling the payload in name order.
#include <algorithm>
#include <string>
#include <vector>

#include "publish/bundle_verify/preserved_verify.hpp"
#include "format/identity.hpp"
#include "format/safetensors.hpp"
#include "json_fix.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "scratch_dir.hpp"
#include "support/error_text.hpp"
#include "support/le_bytes.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

constexpr std::size_t kFrame = 8 + 8 + 32;

std::string identity_text(std::span<const std::uint8_t> digest) {
  Digest32 d;
  std::copy_n(digest.begin(), d.size(), d.begin());
  return "qvp1_" + hex_lower(d.data(), d.size());
}

void check_accepted(const VerifiedPreservedFile& verified, std::span<const std::uint8_t> file, std::uint64_t tensors,
                    std::uint64_t payload, const std::string& identity) {
  require(verified.tensors == tensors && verified.payload_bytes == payload && verified.total_bytes == file.size() &&
              verified.package_id == identity,
          "an accepted companion measures what the manifest records");
  require(PackageId::from_package_bytes(file).to_string() == identity, "its identity is the identity of its bytes");
  const auto reader = SafeTensorsReader::from_image(Bytes(file.begin(), file.end()));
  require(reader.has_value(), "the safetensors reader accepts a verified companion");
  require(reader->tensors().size() == tensors && reader->data_len() == payload, "both readers count alike");
  std::uint64_t end = 0;
  for (const auto& [name, tensor] : reader->tensors()) {  // in name order
    require(tensor.dtype == "BF16", "every preserved tensor is BF16");
    require(tensor.data_offsets[0] == end, "the tensors tile the payload in name order");
    end = tensor.data_offsets[1];
  }
  require(end == payload, "the tensors cover the payload");
}

std::string run(std::span<const std::uint8_t> input) {
  if (input.size() < kFrame) return "framing: no manifest values";
  const Bytes frame(input.begin(), input.begin() + kFrame);
  const std::uint64_t tensors = testing::get_le(frame, 0, 8), payload = testing::get_le(frame, 8, 8);
  const std::string identity = identity_text(input.subspan(16, 32));
  const auto file = input.subspan(kFrame);
  const std::string path = ScratchDir::get().write("preserved.safetensors", file);
  const auto verified = verify_preserved_safetensors_file(path, identity, tensors, payload, file.size());
  if (verified) check_accepted(*verified, file, tensors, payload, identity);
  return error_text(verified);
}

// A companion as the bundle writes it: BF16 tensors in name order, "format": "pt"
// metadata, the header padded with spaces to a multiple of 8.
Bytes companion(const std::vector<std::pair<std::string, std::vector<std::uint64_t>>>& tensors,
                const json::WriteOptions& options) {
  json::Object header;
  json::Object metadata;
  metadata.set("format", "pt");
  header.set("__metadata__", std::move(metadata));
  std::uint64_t offset = 0;
  for (const auto& [name, shape] : tensors) {
    std::uint64_t n = 2;
    json::Array dims;
    for (const std::uint64_t d : shape) {
      n *= d;
      dims.emplace_back(d);
    }
    json::Object t;
    t.set("dtype", "BF16");
    t.set("shape", std::move(dims));
    t.set("data_offsets", json::Array{json::Value(offset), json::Value(offset + n)});
    header.set(name, std::move(t));
    offset += n;
  }
  auto text = json::write(header, options);
  require(text.has_value(), "a seed header writes");
  text->resize((text->size() + 7) / 8 * 8, ' ');
  Bytes file;
  testing::append_le(file, text->size(), 8);
  file.insert(file.end(), text->begin(), text->end());
  for (std::uint64_t i = 0; i < offset; ++i) file.push_back(static_cast<std::uint8_t>(0x3f ^ (i * 37)));
  Bytes out;
  testing::append_le(out, tensors.size(), 8);
  testing::append_le(out, offset, 8);
  const PackageId id = PackageId::from_package_bytes(file);
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

std::vector<Bytes> seeds() {
  return {companion({{"model.embed_tokens.weight", {4, 3}}, {"model.norm.weight", {3}}}, {json::KeyOrder::Sorted, false}),
          companion({{"a", {2, 3}}, {"b", {}}, {"mtp.fc.weight", {1, 1, 1}}}, {json::KeyOrder::AsBuilt, true}),
          companion({{"z", {5}}}, {json::KeyOrder::AsBuilt, false})};
}

// The manifest's values follow from the file: its tensor count (every key of the header
// object but the metadata), the payload after the header and the identity of every byte.
void fix(Bytes& input) {
  if (input.size() < kFrame + 8) return;
  const Bytes file(input.begin() + kFrame, input.end());
  const std::uint64_t n = testing::get_le(file, 0, 8);
  if (n > file.size() - 8) return;
  const auto header = json::parse(as_text(std::span(file).subspan(8, static_cast<std::size_t>(n))));
  if (header && header->as_object() != nullptr) {
    const json::Object& top = *header->as_object();
    testing::put_le(input, 0, top.size() - (top.find("__metadata__") != nullptr ? 1 : 0), 8);
  }
  testing::put_le(input, 8, file.size() - 8 - n, 8);
  const PackageId id = PackageId::from_package_bytes(file);
  std::ranges::copy(id.bytes(), input.begin() + 16);
}

constexpr std::string_view kDictionary[] = {
    R"("__metadata__")", R"("format")", R"("pt")", R"("dtype")", R"("BF16")", R"("F16")", R"("shape")",
    R"("data_offsets")", "[0,0]", "[]", "18446744073709551615", "9223372036854775807", "-1", "1.0", "        ",
};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "preserved_safetensors", .run = run, .seeds = seeds, .fix = fix, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
