// Lets Python tests check the tensor schema, the canonical configuration bytes and the
// content-verified source against transformers, safetensors, struct and blake3:
//   qwen35_source_driver schema|mtp|joined CONFIG   -> "name<TAB>d0,d1,..<TAB>Matrix|Preserve" per tensor
//   qwen35_source_driver canonical CONFIG            -> the canonical bytes in hex
//   qwen35_source_driver canonical-pinned            -> the pinned record's canonical bytes in hex
//   qwen35_source_driver verify DIR                  -> receipt, payload, config digest, then per tensor
//                                                       "tensor<TAB>name<TAB>shape<TAB>digest hex"
//   qwen35_source_driver f32 DIR NAME OUT            -> tensor_f32 as little-endian f32 into OUT
//   qwen35_source_driver visit DIR NAME CHUNK OUT    -> the stored bytes into OUT, in CHUNK-byte chunks
// Every failure prints "error: " and the message, with exit status 0.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../cpp/support/file_contents.hpp"
#include "nn/model/qwen35_hf_source.hpp"
#include "nn/model/qwen35_tensor_schema.hpp"
#include "nn/qwen35_canonical_config.hpp"
#include "platform/text.hpp"

namespace {

using namespace quarvel;

// Joins the dimensions with commas and no trailing one: {2, 3} gives "2,3", and a shape without
// dimensions gives an empty field.
std::string dims(std::span<const std::uint64_t> shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(shape[i]);
  }
  return out;
}

// Reports a refusal on stdout with status 0, so the calling test reads it as an answer like any
// other. Nonzero statuses are kept for a wrong command line (2) and an output file that could not
// be written (1).
int fail(const NnError& e) {
  std::cout << "error: " << e.message() << "\n";
  return 0;
}

Result<Qwen35CheckpointConfig, NnError> read_config(const char* path) {
  return Qwen35CheckpointConfig::from_hf_config(testing::read_text_file(path));
}

// Prints one row per entry in the map's own iteration order. A role other than Matrix is shown as
// Preserve.
void print_schema(const TensorSchemaMap& schema) {
  for (const auto& [name, spec] : schema) {
    std::cout << name << "\t" << dims(spec.shape) << "\t" << (spec.role == TensorRole::Matrix ? "Matrix" : "Preserve")
              << "\n";
  }
}

// Opening and verification fail with the same error type, so callers handle both in one place. The
// opened source is moved into the verification and must not be used afterwards; only the verified
// source leaves this function.
Result<Qwen35ContentVerifiedHfSource, NnError> open_verified(const char* dir) {
  auto source = Qwen35HfSource::open(dir);
  if (!source) return unexpected(source.error());
  return std::move(*source).verify_semantic_identity();
}

// Replaces whatever the path held before. If the file cannot be opened, the stream is already in a
// failed state, the write does nothing and the result is false.
bool write_file(const char* path, const void* data, std::size_t len) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  // The argument count is part of each match, so a known command with too few or too many
  // arguments falls through to the usage status at the end.
  if ((command == "schema" || command == "mtp" || command == "joined") && argc == 3) {
    auto config = read_config(argv[2]);
    if (!config) return fail(config.error());
    // The joined schema is a sequence whose entries carry their own names, not the name-to-spec
    // map that print_schema takes, so it has its own loop with the same row format.
    if (command == "joined") {
      auto joined = qwen35_language_mtp_tensor_schema(config->text);
      if (!joined) return fail(joined.error());
      for (const auto& e : *joined) {
        std::cout << e.name << "\t" << dims(e.shape) << "\t" << (e.role == TensorRole::Matrix ? "Matrix" : "Preserve")
                  << "\n";
      }
      return 0;
    }
    auto schema = command == "schema" ? language_schema(config->text) : mtp_schema(config->text);
    if (!schema) return fail(schema.error());
    print_schema(*schema);
    return 0;
  }
  if (command == "canonical" && argc == 3) {
    auto config = read_config(argv[2]);
    if (!config) return fail(config.error());
    auto bytes = canonical_source_config(*config);
    if (!bytes) return fail(bytes.error());
    std::cout << hex_lower(bytes->data(), bytes->size()) << "\n";
    return 0;
  }
  if (command == "canonical-pinned" && argc == 2) {
    auto bytes = qwen36_27b_canonical_source_config();
    if (!bytes) return fail(bytes.error());
    std::cout << hex_lower(bytes->data(), bytes->size()) << "\n";
    return 0;
  }
  if (command == "verify" && argc == 3) {
    auto verified = open_verified(argv[2]);
    if (!verified) return fail(verified.error());
    const auto& identity = verified->identity();
    std::cout << "receipt\t" << verified->language_receipt().debug() << "\n";
    std::cout << "payload\t" << identity.payload_bytes << "\n";
    std::cout << "architecture\t" << identity.manifest.architecture() << "\n";
    std::cout << "config_digest\t" << hex_lower(identity.manifest.config_digest().data(), 32) << "\n";
    for (const auto& t : identity.manifest.tensors()) {
      std::cout << "tensor\t" << t.name() << "\t" << dims(t.shape()) << "\t" << hex_lower(t.content_digest().data(), 32) << "\n";
    }
    return 0;
  }
  if (command == "f32" && argc == 5) {
    auto verified = open_verified(argv[2]);
    if (!verified) return fail(verified.error());
    auto values = verified->tensor_f32(argv[3]);
    if (!values) return fail(values.error());
    // Writes the floats exactly as they lie in memory, four bytes per value and without a header,
    // so the byte order of the file is that of the host.
    if (!write_file(argv[4], values->data(), values->size() * sizeof(float))) return 1;
    std::cout << "ok\n";
    return 0;
  }
  if (command == "visit" && argc == 6) {
    auto verified = open_verified(argv[2]);
    if (!verified) return fail(verified.error());
    std::vector<std::uint8_t> bytes;
    // The template argument is the error type of the callback itself. The callback appends each
    // chunk in the order it arrives, so OUT holds the visited bytes joined together, whatever
    // CHUNK was.
    auto visited = verified->try_visit_tensor_bytes<NnError>(
        argv[3], std::stoull(argv[4]), [&](std::span<const std::uint8_t> chunk) -> Result<void, NnError> {
          bytes.insert(bytes.end(), chunk.begin(), chunk.end());
          return {};
        });
    // A failed visit yields a variant of errors. Each alternative binds to NnError, so this visit
    // reduces the variant to the one type that fail prints.
    if (!visited) return fail(std::visit([](const NnError& e) { return e; }, visited.error()));
    if (!write_file(argv[5], bytes.data(), bytes.size())) return 1;
    std::cout << "ok\n";
    return 0;
  }
  // Reached by an unknown command or a wrong argument count.
  return 2;
}
