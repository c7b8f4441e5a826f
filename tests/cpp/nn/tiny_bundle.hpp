// A published bundle of the tiny Qwen 3.5 geometry, written into a directory: both profile
// packages through the streaming writer, the preserved companion as a safetensors image of
// BF16 values, the eight assets and quarvel.json with the identities computed from the
// bytes. Tests change the parts in memory before `write` to make one claim false.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_writer.hpp"
#include "nn/model/bundle_admission.hpp"
#include "nn/model/bundle_files.hpp"
#include "packed_source_fake.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/half.hpp"
#include "platform/json.hpp"
#include "qwen35_tiny_config.hpp"
#include "support/file_contents.hpp"
#include "support/safetensors_image.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::testing {

// The whole file the streaming writer produces for these tensors (names sorted).
inline std::vector<std::uint8_t> write_package_bytes(DravV2Codec codec, const std::vector<TestTensor>& tensors) {
  // Specs and plane counts are gathered in one walk: one spec a tensor, and one count a tile, laid
  // end to end in tensor order. A count is one byte, so a tile must have fewer than 256 planes.
  std::vector<DravV2StreamTensorSpec> specs;
  std::vector<std::uint8_t> counts;
  for (const TestTensor& t : tensors) {
    auto spec = DravV2StreamTensorSpec::new_with_layout(t.name, t.dims, t.transform);
    EXPECT_TRUE(spec) << spec.error().message();
    spec->scale_group = t.group;
    specs.push_back(*spec);
    for (const auto& tile : t.tiles) counts.push_back(static_cast<std::uint8_t>(tile.size()));
  }
  // The plan takes the plane count of all the tiles before the first plane is written, so the loop
  // below has to push the same tiles in the same order.
  auto plan = DravV2PackageStreamPlan::create(codec, std::move(specs), counts);
  EXPECT_TRUE(plan) << plan.error().message();
  const int fd = unlinked_temp_file();
  EXPECT_GE(fd, 0);
  auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), std::move(*plan));
  EXPECT_TRUE(writer) << writer.error().message();
  for (const TestTensor& t : tensors) {
    for (const auto& tile : t.tiles) {
      std::vector<DravV2Plane> planes;
      for (const auto& p : tile) planes.push_back(*DravV2Plane::new_with_scale_group_size(p.trits, p.scales, t.group));
      auto pushed = writer->push_planes(planes);
      EXPECT_TRUE(pushed) << pushed.error().message();
    }
  }
  // Finishing consumes the writer and hands back the file it wrote to, which is still open for the
  // read below.
  auto done = std::move(*writer).finish();
  EXPECT_TRUE(done) << done.error().message();
  // The end offset is the length of the finished file. pread takes its own offset, so the position
  // the writer left behind does not matter.
  std::vector<std::uint8_t> bytes(*done->second.end_offset());
  EXPECT_EQ(::pread(done->second.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// `make` fills the parts with a consistent bundle and `write` derives identities and sizes from
// whatever the parts then hold. `write` is const, so one bundle can be written to several
// directories.
struct TinyBundle {
  // `write` does not read this field: config.json comes from `assets`, so changing the geometry
  // here leaves the written file as it was.
  Qwen35CheckpointConfig config;
  std::map<std::string, std::vector<std::uint8_t>> assets;  // file name -> bytes
  std::map<std::string, PreservedTensor> preserved;
  std::vector<TestTensor> compact_tensors;
  std::vector<TestTensor> near_lossless_tensors;
  // Used for both packages and for the manifest's packing text. `make` also generates the tensors
  // with it, so choose the codec there and not by changing it afterwards.
  DravV2Codec codec = DravV2Codec::D2;
  // Written after the computed manifest is built; a test edits it there.
  std::function<void(json::Object&)> edit_manifest;
  // Replaces a written file's bytes after the manifest was computed from the originals.
  std::map<std::string, std::vector<std::uint8_t>> after_manifest;
  // Runs last, on the written directory.
  std::function<void(const std::string&)> after_write;
  // Written as the preserved file in place of the image of `preserved`, manifest included.
  std::optional<std::vector<std::uint8_t>> preserved_image;

  // Must be called with the same layers and interval as `make` to describe the same geometry. The
  // revision is the constant that `write` puts into source_revision.
  static Qwen35Pin pin(std::uint32_t layers = 2, std::uint32_t interval = 2) {
    return Qwen35Pin{std::string(kQwen36PinnedRevision), tiny_config(layers, interval)};
  }

  static TinyBundle make(std::uint32_t layers = 2, std::uint32_t interval = 2, DravV2Codec codec = DravV2Codec::D2) {
    TinyBundle b;
    b.codec = codec;
    b.config = tiny_config(layers, interval);
    const auto schema = combined_schema(b.config);
    EXPECT_TRUE(schema) << schema.error().message();
    // The seed moves on by two for each tensor because a matrix uses two: the first tensor has 7
    // and 8, the next 9 and 10. No two arrays of random values share a seed.
    std::uint32_t seed = 7;
    for (const auto& [name, spec] : *schema) {
      // A matrix goes into both packages under the same name and shape, with different values. A
      // tensor of another role goes into the preserved companion alone, so each schema name lands
      // on exactly one side.
      if (spec.role == TensorRole::Matrix) {
        b.compact_tensors.push_back(random_tensor(name, spec.shape[0], spec.shape[1], 128, codec, 1, seed));
        b.near_lossless_tensors.push_back(random_tensor(name, spec.shape[0], spec.shape[1], 128, codec, 3, seed + 1));
      } else {
        b.preserved[name] = PreservedTensor{"BF16", spec.shape, bf16_bytes(*checked_product(spec.shape), seed)};
      }
      seed += 2;
    }
    // Built from the same two arguments as `b.config`, so the asset and the struct agree.
    const std::string config_json = tiny_config_json(layers, interval);
    b.assets = {
        {"chat_template.jinja", bytes_of("{{ messages }}\n")},
        {"config.json", bytes_of(config_json)},
        {"configuration.json", bytes_of("{\"framework\": \"pytorch\"}")},
        {"generation_config.json", bytes_of("{\"do_sample\": false}")},
        {"merges.txt", bytes_of("#version: 0.2\na b\n")},
        {"tokenizer.json", bytes_of("{\"version\": \"1.0\"}")},
        {"tokenizer_config.json", bytes_of("{\"model_max_length\": 128}")},
        {"vocab.json", bytes_of("{\"a\": 0, \"b\": 1}")},
    };
    return b;
  }

  // `file` is only recorded, never opened here; the numbers come from `bytes`, which must be a
  // package that the strict reader accepts.
  static json::Value package_entry(std::string_view file, const std::vector<std::uint8_t>& bytes) {
    // The resident total is what the strict reader measures; it is read back from the file.
    auto reader = DravV2PackageReader::new_strict(*open_read_bytes(bytes));
    EXPECT_TRUE(reader) << reader.error().message();
    json::Object o;
    o.set("file", json::Value(file));
    o.set("package_id", json::Value(hash_bytes(bytes)));
    o.set("serialized_bytes", json::Value(bytes.size()));
    o.set("resident_bytes", json::Value(reader->indexed_runtime_ledger()->resident_bytes));
    return json::Value(std::move(o));
  }

  // An unlinked temporary file holding `bytes`, opened read-only.
  static Result<File, IoError> open_read_bytes(const std::vector<std::uint8_t>& bytes) {
    char path[] = "/tmp/quarvel-tiny-read-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The file is opened by name before the name is removed. The new descriptor then keeps the
    // contents alive after the unlink and the close of the first one.
    auto file = open_read(path, Follow::NoLinks);
    ::unlink(path);
    ::close(fd);
    return file;
  }

  void put(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    write_file(join_path(dir, name), bytes);
  }

  // The order matters: bytes first, then the manifest that describes them, then `edit_manifest`,
  // the files, `after_manifest` and last `after_write`. Changes to the parts are therefore
  // reflected in the identities, while the hooks can make the manifest and the files disagree.
  void write(const std::string& dir) const {
    const auto compact = write_package_bytes(codec, compact_tensors);
    const auto near = write_package_bytes(codec, near_lossless_tensors);
    const auto image = preserved_image ? *preserved_image : safetensors_image(preserved);
    json::Object m;
    m.set("schema_version", json::Value(3));
    m.set("artifact_kind", json::Value(kBundleArtifactKind));
    m.set("complete_model", json::Value(false));
    m.set("packing", json::Value(packing_text(codec)));
    m.set("completion_id", json::Value("completion"));
    m.set("campaign_id", json::Value("campaign"));
    m.set("admission_id", json::Value("admission"));
    m.set("selection_id", json::Value("selection"));
    m.set("source_model_id", json::Value("Qwen/Qwen3.6-27B"));
    m.set("source_revision", json::Value(kQwen36PinnedRevision));
    m.set("source_identity_status", json::Value("verified"));
    m.set("official_payload_authenticated", json::Value(false));
    json::Object p;
    p.set("file", json::Value("preserved.safetensors"));
    p.set("package_id", json::Value(hash_bytes(image)));
    // The count comes from the map even when `preserved_image` is set, whereas the identity,
    // payload and size describe the image that is written. A test with its own image may need to
    // edit this number.
    p.set("tensors", json::Value(preserved.size()));
    p.set("payload_bytes", json::Value(*safetensors_payload_bytes(image)));
    p.set("serialized_bytes", json::Value(image.size()));
    m.set("preserved", json::Value(std::move(p)));
    json::Array hf;
    for (const auto& [name, bytes] : assets) {
      json::Object a;
      a.set("file", json::Value(name));
      a.set("package_id", json::Value(hash_bytes(bytes)));
      a.set("bytes", json::Value(bytes.size()));
      hf.emplace_back(std::move(a));
    }
    m.set("hf_assets", json::Value(std::move(hf)));
    json::Object profiles;
    profiles.set("compact-v1", package_entry("compact.qdrav2", compact));
    profiles.set("near-lossless-v1", package_entry("near-lossless.qdrav2", near));
    m.set("profiles", json::Value(std::move(profiles)));
    // By now the identities and sizes are filled in, so an edit can contradict any of them.
    if (edit_manifest) edit_manifest(m);
    json::WriteOptions keep;
    // Keys are written in the order they were set above, so an edit can also test key order.
    keep.order = json::KeyOrder::AsBuilt;
    put(dir, "quarvel.json", bytes_of(*json::write(json::Value(std::move(m)), keep)));
    put(dir, "compact.qdrav2", compact);
    put(dir, "near-lossless.qdrav2", near);
    put(dir, "preserved.safetensors", image);
    for (const auto& [name, bytes] : assets) put(dir, name, bytes);
    // Comes after the manifest, packages, image and assets, so an entry can replace any one of
    // them, quarvel.json included.
    for (const auto& [name, bytes] : after_manifest) put(dir, name, bytes);
    if (after_write) after_write(dir);
  }
};

}  // namespace quarvel::testing
