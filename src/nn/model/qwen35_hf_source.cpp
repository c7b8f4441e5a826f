/*
 * Opens a checkpoint directory, hashes its tensors into a semantic manifest and then serves f32
 * tensors checked against that manifest. Opening parses config.json, opens the shard set and
 * copies each tensor's name, dtype and shape. Verification consumes the opened source, runs the
 * language preflight, reads each tensor's payload and yields the content-verified source. Later
 * reads hash the raw bytes again behind the same dtype frame and compare the result before handing
 * out values. Lookups are binary searches, so the metadata and the manifest must stay sorted by
 * name.
 */
#include "nn/model/qwen35_hf_source.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "format/contexts.hpp"
#include "nn/qwen35_canonical_config.hpp"
#include "platform/alloc.hpp"
#include "platform/blake3.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// The texts stand in the order of the Msg enumerators, so a new message needs its text and its
// enumerator at the same position. The placeholders are filled in the order the caller passes its
// arguments.
constexpr std::string_view kMessages[] = {
    // opening
    "open {}: {}",
    "stat {}: {}",
    "{} must be a regular config.json no larger than {} bytes",
    "allocate {} bytes",
    "read {}: {}",
    "{} grew beyond {} bytes while reading",
    "allocate {} Qwen3.5 source metadata entries",
    "allocate {} bytes for Qwen3.5 {}",
    "allocate shape for Qwen3.5 tensor `{}`",
    // preflight and identity
    "tensor `{}` has unsupported dtype {}, expected F32, F16, or BF16",
    "tensor `{}` in {} has shape {}, expected {}",
    "deferred MTP tensor count overflow",
    "deferred vision tensor count overflow",
    "unexpected Qwen3.5 source tensor `{}`",
    "allocate {} Qwen3.5 semantic tensor digests",
    "tensor `{}` has unsupported semantic source dtype `{}`",
    "allocate {} semantic axes for Qwen3.5 tensor `{}`",
    "Qwen3.5 source payload byte count overflow",
    "build semantic identity for tensor `{}`: {}",
    "build Qwen3.5 semantic source manifest: {}",
    // verified reads
    "verified Qwen3.5 manifest omits source tensor `{}`",
    "finalize verified Qwen3.5 tensor `{}`: {}",
    "verified Qwen3.5 source tensor `{}` changed after semantic identity verification",
    "allocate verified shape for Qwen3.5 tensor `{}`",
    "Qwen3.5 tensor stream byte count overflow",
    "finalize streamed Qwen3.5 tensor `{}`: {}",
    // shard-set read failures
    "reentrant read of Qwen3.5 safetensors shard {}",
    "Qwen3.5 tensor `{}` references absent retained shard {}",
    "Qwen3.5 tensor `{}` metadata disagrees with retained shard {}",
    "read Qwen3.5 tensor `{}` from {}: {}",
};

enum class Msg : std::uint8_t {
  OpenConfig,
  StatConfig,
  ConfigNotRegular,
  AllocateConfig,
  ReadConfig,
  ConfigGrew,
  AllocateMetadata,
  AllocateText,
  AllocateShape,
  UnsupportedDtype,
  ShapeDisagrees,
  MtpCountOverflow,
  VisionCountOverflow,
  UnexpectedTensor,
  AllocateDigests,
  UnsupportedSemanticDtype,
  AllocateAxes,
  PayloadOverflow,
  BuildIdentity,
  BuildManifest,
  ManifestOmits,
  FinalizeVerified,
  Changed,
  AllocateVerifiedShape,
  StreamOverflow,
  FinalizeStreamed,
  ReentrantRead,
  AbsentShard,
  MetadataDisagrees,
  ReadTensor,
};
static_assert(message_table_covers<Msg>(kMessages));

// "[1024, 5120]"
std::string shape_text(std::span<const std::uint64_t> shape) {
  // An empty shape renders as "[]"; the separator goes before every axis but the first.
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// A copy that reports a failed allocation instead of throwing.
template <class Container, class Source>
Result<void, AllocFailure> try_copy(Container& out, const Source& in) noexcept {
  // The reservation has to come first: this function is noexcept, so an allocation that threw
  // inside assign would terminate the program instead of returning an AllocFailure.
  QV_TRY(try_reserve_exact(out, in.size()));
  out.assign(in.begin(), in.end());  // within capacity
  return {};
}

// `what` only names the kind of text in the error message, next to the size that could not be
// allocated; it does not affect the copy.
Result<std::string, NnError> copy_name(std::string_view name, std::string_view what) {
  std::string out;
  if (auto copied = try_copy(out, name); !copied) {
    return unexpected(NnError::allocation(message_text(kMessages, Msg::AllocateText, name.size(), what), copied.error()));
  }
  return out;
}

Result<std::vector<std::uint64_t>, NnError> copy_axes(std::string_view name, std::span<const std::uint64_t> shape) {
  std::vector<std::uint64_t> out;
  if (auto copied = try_copy(out, shape); !copied) {
    return unexpected(NnError::allocation(message_text(kMessages, Msg::AllocateAxes, shape.size(), name), copied.error()));
  }
  return out;
}

// Reads the whole file into memory under kQwen35ConfigFileLimit, which is enforced twice: on the
// size reported at open and on the bytes really read. Failures are reported as configuration
// errors, except that an interrupted open, stat or read is passed on as a stop.
Result<std::string, NnError> read_config_file(const std::string& path) {
  const auto config_error = [&](Msg m, const auto&... args) { return unexpected(NnError::hf_config_key(message_text(kMessages, m, args...))); };
  // A step that stopped because the call was asked to blames no configuration.
  const auto io_error = [&](Msg m, const IoError& e) {
    return unexpected(NnError::unless_stopped(NnError::hf_config_key(message_text(kMessages, m, path, e.message())),
                                              is_interrupted(e)));
  };
  auto file = open_read(path, Follow::Links);
  if (!file) return io_error(Msg::OpenConfig, file.error());
  // The stat is taken on the open file, not on the path, so the type and size checked are those of
  // the file that is then read, even if the path is replaced meanwhile.
  auto stat = fstat_identity(*file);
  if (!stat) return io_error(Msg::StatConfig, stat.error());
  if (!stat->is_regular() || stat->size > kQwen35ConfigFileLimit) {
    return config_error(Msg::ConfigNotRegular, path, kQwen35ConfigFileLimit);
  }
  std::string bytes;
  try {
    // Reserves for the reported size only. A file that has grown can still make the append below
    // allocate, which is why that call has its own handler.
    bytes.reserve(static_cast<std::size_t>(stat->size));
  } catch (const std::exception&) {
    return config_error(Msg::AllocateConfig, stat->size);
  }
  // Read at most one byte past the limit, so a file that grew since the size check is
  // still caught rather than read without bound.
  std::array<std::uint8_t, 65'536> chunk{};
  while (bytes.size() <= kQwen35ConfigFileLimit) {
    // The last read is cut so that the total can reach the limit plus one and no more. With a
    // limit of 100000, the first read asks for 65536 bytes and the second for 34465. A file of
    // exactly 100000 bytes returns 34464 on the second read, which ends the loop and is accepted;
    // one byte more gives 100001 and is refused below.
    const std::size_t want = std::min<std::uint64_t>(chunk.size(), kQwen35ConfigFileLimit + 1 - bytes.size());
    auto got = read_up_to(*file, std::span(chunk.data(), want));
    if (!got) return io_error(Msg::ReadConfig, got.error());
    if (*got == 0) break;
    try {
      bytes.append(reinterpret_cast<const char*>(chunk.data()), *got);
    } catch (const std::exception&) {
      return config_error(Msg::AllocateConfig, bytes.size() + *got);
    }
    if (*got < want) break;
  }
  (void)file->close();  // read-only: nothing can be lost at close
  if (bytes.size() > kQwen35ConfigFileLimit) return config_error(Msg::ConfigGrew, path, kQwen35ConfigFileLimit);
  return bytes;
}

}  // namespace

namespace qwen35_hf_source_detail {

// Turns a shard read failure into an NnError. The kinds handled in the switch build their message
// from the arguments alone, and only ShapeDisagrees uses the two shapes. `read` is consulted for
// the remaining kinds and may be null.
NnError render_read_failure(typename HfShardReadError<NnError>::Kind kind, const std::string& name,
                            const std::string& shard_path, std::size_t shard_index,
                            std::span<const std::uint64_t> record_shape, std::span<const std::uint64_t> expected_shape,
                            const SafeTensorsError* read) {
  using Kind = HfShardReadError<NnError>::Kind;
  switch (kind) {
    case Kind::AbsentTensor: return NnError::missing_tensor(name);
    case Kind::ShardBusy: return NnError::backend(message_text(kMessages, Msg::ReentrantRead, shard_path));
    case Kind::ShardOutOfRange: return NnError::backend(message_text(kMessages, Msg::AbsentShard, name, shard_index));
    case Kind::MetadataDisagrees: return NnError::backend(message_text(kMessages, Msg::MetadataDisagrees, name, shard_path));
    case Kind::ShapeDisagrees:
      return NnError::missing_tensor(
          message_text(kMessages, Msg::ShapeDisagrees, name, shard_path, shape_text(record_shape), shape_text(expected_shape)));
    // Both kinds leave the switch for the general read message below, where a null `read` gives an
    // empty reason and counts as neither a host fault nor a stop.
    case Kind::Read:
    case Kind::Visitor: break;
  }
  const std::string reason = read != nullptr ? read->message() : std::string();
  std::string message = message_text(kMessages, Msg::ReadTensor, name, shard_path, reason);
  // A reservation the reader could not make, or a chunk size of zero, is the caller's or the
  // machine's fault; a read that stopped because the call was asked to is nobody's; every
  // other read failure means the checkpoint's bytes are not there.
  const bool host_fault = read != nullptr && (read->kind == SafeTensorsError::Kind::CouldNotReserve ||
                                              read->kind == SafeTensorsError::Kind::ChunkSizeZero);
  if (host_fault) return NnError::backend(std::move(message));
  return NnError::unless_stopped(NnError::missing_tensor(std::move(message)), read != nullptr && read->stopped);
}

NnError stream_overflow() { return NnError::backend(message_text(kMessages, Msg::StreamOverflow)); }

Result<void, NnError> finish_streamed(SemanticTensorHasher hasher, const SemanticTensor& expected) {
  // The name is copied first because finalize consumes the hasher, and both error messages below
  // still need it.
  const std::string name = hasher.name;
  auto tensor = std::move(hasher).finalize();
  if (!tensor) return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::FinalizeStreamed, name, tensor.error().message())));
  // Compares the whole semantic tensor and not just a digest field, so whatever its equality
  // covers must match what was recorded at verification.
  if (*tensor != expected) return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::Changed, name)));
  return {};
}

}  // namespace qwen35_hf_source_detail

// The returned number is hashed into the tensor's frame, so changing one of these values changes
// the identity of every tensor with that dtype. A dtype outside the three is an error, so no
// tensor is hashed under a made-up tag.
Result<std::uint8_t, NnError> semantic_source_dtype_tag(std::string_view name, std::string_view dtype) {
  if (dtype == "BF16") return 0;
  if (dtype == "F16") return 1;
  if (dtype == "F32") return 2;
  return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::UnsupportedSemanticDtype, name, dtype)));
}

// Feeds the source tag, then the frame version, then the dtype tag. This must happen before any
// payload byte and in the same way for verification and for later reads, or their digests would
// never match. With the dtype in the frame, equal bytes stored as BF16 and as F16 are hashed
// differently.
void update_tensor_frame(Blake3Hasher& hasher, std::uint8_t dtype_tag) {
  const std::array<std::uint8_t, 2> tail = {kQwen35HfFrameVersion, dtype_tag};
  hasher.update(kQwen35HfSourceTag);
  hasher.update(std::span<const std::uint8_t>(tail));
}

// Binary search by name, which relies on the manifest keeping its tensors sorted. The returned
// pointer refers into the manifest and lasts only as long as its tensors do. A missing name is a
// backend error here, while find_metadata reports a missing tensor.
Result<const SemanticTensor*, NnError> find_semantic_tensor(const SemanticModelManifest& manifest,
                                                            std::string_view name) {
  const auto tensors = manifest.tensors();
  const auto it = std::ranges::lower_bound(tensors, name, {}, [](const SemanticTensor& t) {
    return std::string_view(t.name());
  });
  // lower_bound gives the first name not less than the one sought, so the name has to be compared
  // as well: looking for "b" among "a" and "c" lands on "c".
  if (it == tensors.end() || it->name() != name) {
    return unexpected(NnError::backend(message_text(kMessages, Msg::ManifestOmits, name)));
  }
  return &*it;
}

// The same search over the copied metadata. Qwen35HfSource::open copies the records in shard-set
// order without sorting them, so this lookup depends on that order being by name.
Result<const Qwen35HfTensorMetadata*, NnError> find_metadata(std::span<const Qwen35HfTensorMetadata> metadata,
                                                             std::string_view name) {
  const auto it = std::ranges::lower_bound(metadata, name, {}, [](const Qwen35HfTensorMetadata& m) {
    return std::string_view(m.name);
  });
  if (it == metadata.end() || it->name != name) return unexpected(NnError::missing_tensor(std::string(name)));
  return &*it;
}

// Checks the checkpoint's tensor list against the language schema using names, dtypes and shapes
// only; no payload is read. The first pass goes over the stored tensors and refuses what is
// unknown or malformed, the second goes over the schema and finds what is absent. MTP and vision
// tensors outside the schema are counted but not otherwise checked here.
Result<Qwen35HfLanguageReceipt, NnError> qwen35_language_preflight(const TensorSchemaMap& schema,
                                                                   const HfShardSet& shards) {
  Qwen35HfLanguageReceipt receipt;
  std::set<std::string_view, std::less<>> seen;
  for (const HfTensorRecord& record : shards.tensors()) {
    const auto spec = schema.find(record.name);
    // The schema is asked before the prefixes, so a name it contains is fully checked even if it
    // begins with "mtp." or "model.visual.".
    if (spec != schema.end()) {
      if (record.dtype != "F32" && record.dtype != "F16" && record.dtype != "BF16") {
        return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::UnsupportedDtype, record.name, record.dtype)));
      }
      if (record.shape != spec->second.shape) {
        const auto& all = shards.shards();
        // The path only serves the message; an index past the shard list yields an empty path
        // instead of an out-of-range access.
        const std::string path = record.shard_id < all.size() ? all[record.shard_id].path().str() : std::string();
        return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::ShapeDisagrees, record.name, path,
                                                       shape_text(record.shape), shape_text(spec->second.shape))));
      }
      // Stores a view of the schema's own key, which stays valid because the schema outlives
      // `seen`.
      seen.insert(spec->first);
    } else if (record.name.starts_with("mtp.")) {
      if (!checked_add_into(receipt.deferred_mtp_tensors, 1)) {
        return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::MtpCountOverflow)));
      }
    } else if (record.name.starts_with("model.visual.")) {
      if (!checked_add_into(receipt.deferred_vision_tensors, 1)) {
        return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::VisionCountOverflow)));
      }
    } else {
      return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::UnexpectedTensor, record.name)));
    }
  }
  for (const auto& [name, spec] : schema) {
    if (!seen.contains(name)) return unexpected(NnError::missing_tensor(name));
    if (spec.role == TensorRole::Matrix) ++receipt.language_matrices;
  }
  receipt.language_tensors = schema.size();
  // Cannot wrap below zero, since matrices are counted from the same schema entries: 10 entries
  // with 6 matrices leave 4 preserved tensors.
  receipt.language_preserved_tensors = receipt.language_tensors - receipt.language_matrices;
  return receipt;
}

// The configuration is parsed and put in canonical form before the shards are opened, so a bad
// config.json fails first. Dtypes and shapes are copied as found and are not compared with the
// schema until verify_semantic_identity.
Result<Qwen35HfSource, NnError> Qwen35HfSource::open(std::string_view dir) {
  const std::string config_path = join_path(dir, "config.json");
  QV_ASSIGN_OR_RETURN(const std::string config_bytes, read_config_file(config_path));
  QV_ASSIGN_OR_RETURN(Qwen35CheckpointConfig config, Qwen35CheckpointConfig::from_hf_config(config_bytes));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> canonical, canonical_source_config(config));
  QV_ASSIGN_OR_RETURN(HfShardSet shards, HfShardSet::open(dir));

  const auto& records = shards.tensors();
  std::vector<Qwen35HfTensorMetadata> metadata;
  // Reserving for all records up front turns an allocation failure into an NnError and keeps the
  // push_back calls below from reallocating.
  if (auto reserved = try_reserve_exact(metadata, records.size()); !reserved) {
    return unexpected(NnError::allocation(message_text(kMessages, Msg::AllocateMetadata, records.size()), reserved.error()));
  }
  for (const HfTensorRecord& record : records) {
    QV_ASSIGN_OR_RETURN(std::string name, copy_name(record.name, "source tensor name"));
    QV_ASSIGN_OR_RETURN(std::string dtype, copy_name(record.dtype, "source tensor dtype"));
    std::vector<std::uint64_t> shape;
    if (auto copied = try_copy(shape, record.shape); !copied) {
      return unexpected(NnError::allocation(message_text(kMessages, Msg::AllocateShape, record.name), copied.error()));
    }
    metadata.push_back({std::move(name), std::move(dtype), std::move(shape)});  // within capacity
  }
  return Qwen35HfSource(std::move(config), std::move(canonical), std::move(metadata), std::move(shards));
}

Result<Qwen35ContentVerifiedHfSource, NnError> Qwen35HfSource::verify_semantic_identity() && {
  // Whatever happens, the source ends here: a failed verification closes its shards.
  Qwen35HfSource source = std::move(*this);
  QV_ASSIGN_OR_RETURN(const TensorSchemaMap schema, language_schema(source.config_.text));
  // The preflight runs before the hashing, so a wrong name, dtype or shape is reported without
  // first reading the payloads.
  QV_ASSIGN_OR_RETURN(const Qwen35HfLanguageReceipt receipt, qwen35_language_preflight(schema, source.shards_));

  std::vector<SemanticTensor> tensors;
  if (auto reserved = try_reserve_exact(tensors, source.metadata_.size()); !reserved) {
    return unexpected(NnError::allocation(message_text(kMessages, Msg::AllocateDigests, source.metadata_.size()), reserved.error()));
  }
  std::uint64_t payload_bytes = 0;
  // Reading a chunk and hashing it cost about the same, so the hashing goes on behind the
  // reads, a few MiB at a time on the pool, while this thread only reads.
  Blake3BackgroundHasher behind;
  // Goes over all metadata, not just the language schema, so the deferred MTP and vision tensors
  // are hashed into the identity too and must also have a supported dtype.
  for (const Qwen35HfTensorMetadata& entry : source.metadata_) {
    QV_ASSIGN_OR_RETURN(const std::uint8_t tag, semantic_source_dtype_tag(entry.name, entry.dtype));
    QV_ASSIGN_OR_RETURN(std::string name, copy_name(entry.name, "semantic tensor name"));
    QV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> shape, copy_axes(entry.name, entry.shape));
    SemanticTensorHasher hasher{std::move(name), std::move(shape), semantic_content_hasher()};
    update_tensor_frame(hasher.hasher, tag);
    // Hashing goes on from a state that already holds the frame, so update_tensor_frame has to run
    // before this line.
    behind.start(hasher.hasher);
    auto visited = source.shards_.try_visit_tensor_bytes<NnError>(
        entry.name, kQwen35IdentityChunk, [&](std::span<const std::uint8_t> chunk) -> Result<void, NnError> {
          // The total runs across all tensors and becomes the payload size in the source identity;
          // an overflow stops the visit instead of recording a wrapped number.
          if (!checked_add_into(payload_bytes, chunk.size())) {
            return unexpected(NnError::backend(message_text(kMessages, Msg::PayloadOverflow)));
          }
          behind.update(chunk);
          return {};
        });
    if (!visited) return unexpected(map_hf_error(std::move(visited).error()));
    // The finished state has to be put back before finalize; otherwise the digest would cover the
    // frame alone and none of the payload.
    hasher.hasher = behind.finish();
    auto tensor = std::move(hasher).finalize();
    if (!tensor) {
      return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::BuildIdentity, entry.name, tensor.error().message())));
    }
    tensors.push_back(std::move(*tensor));  // within capacity
  }

  QV_ASSIGN_OR_RETURN(std::string architecture, copy_name(kQwen35SourceArchitecture, "semantic architecture"));
  // The digest is taken over the canonical form built from the parsed configuration, not over the
  // raw text of config.json.
  const Digest32 config_digest = domain_hash(contexts::kModelConfig, source.canonical_config_);
  auto manifest = SemanticModelManifest::from_parts(std::move(architecture), config_digest, std::move(tensors));
  if (!manifest) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::BuildManifest, manifest.error().message())));
  return Qwen35ContentVerifiedHfSource(std::move(source), Qwen35HfSourceIdentity{std::move(*manifest), payload_bytes},
                                       receipt);
}

// Gives a hasher already fed with the frame for this tensor, so the caller adds only the raw
// stored bytes in order. Its construction must stay in step with the loop in
// verify_semantic_identity, since the results are compared with the tensors recorded there.
Result<SemanticTensorHasher, NnError> Qwen35ContentVerifiedHfSource::source_tensor_semantic_hasher(
    std::string_view name) const {
  QV_ASSIGN_OR_RETURN(const Qwen35HfTensorMetadata* entry, find_metadata(source_.metadata_, name));
  QV_ASSIGN_OR_RETURN(const std::uint8_t tag, semantic_source_dtype_tag(entry->name, entry->dtype));
  QV_ASSIGN_OR_RETURN(std::string copied, copy_name(entry->name, "verified semantic tensor name"));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> shape, copy_axes(entry->name, entry->shape));
  SemanticTensorHasher hasher{std::move(copied), std::move(shape), semantic_content_hasher()};
  update_tensor_frame(hasher.hasher, tag);
  return hasher;
}

// Reads and checks in one pass: the callback hashes the stored bytes while the shard set produces
// the f32 values. The values are returned only after the finished tensor equals the manifest's
// entry, so data that changed since verification is dropped and reported as an error.
Result<std::vector<float>, NnError> Qwen35ContentVerifiedHfSource::tensor_f32_exact(
    std::string_view name, std::span<const std::uint64_t> expected_shape) {
  QV_ASSIGN_OR_RETURN(const Qwen35HfTensorMetadata* entry, find_metadata(source_.metadata_, name));
  QV_ASSIGN_OR_RETURN(const SemanticTensor* expected, find_semantic_tensor(identity_.manifest, name));
  QV_ASSIGN_OR_RETURN(SemanticTensorHasher hasher, source_tensor_semantic_hasher(entry->name));

  auto values = source_.shards_.try_tensor_f32_exact_with_raw_chunks<NnError>(
      name, expected_shape, [&](std::span<const std::uint8_t> chunk) -> Result<void, NnError> {
        // Hashes the raw chunk and not the converted floats, because the manifest was built from
        // the stored bytes.
        hasher.hasher.update(chunk);
        return {};
      });
  if (!values) return unexpected(map_hf_error(std::move(values).error()));
  const std::string copied_name = hasher.name;
  auto tensor = std::move(hasher).finalize();
  if (!tensor) {
    return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::FinalizeVerified, copied_name, tensor.error().message())));
  }
  if (*tensor != *expected) return unexpected(NnError::missing_tensor(message_text(kMessages, Msg::Changed, copied_name)));
  return std::move(*values);
}

// For callers that have no shape to demand: the shape recorded at open becomes the expected one,
// and the read goes through the same hash check as tensor_f32_exact.
Result<std::vector<float>, NnError> Qwen35ContentVerifiedHfSource::tensor_f32(std::string_view name) {
  QV_ASSIGN_OR_RETURN(const Qwen35HfTensorMetadata* entry, find_metadata(source_.metadata_, name));
  std::vector<std::uint64_t> shape;
  if (auto copied = try_copy(shape, entry->shape); !copied) {
    return unexpected(NnError::allocation(message_text(kMessages, Msg::AllocateVerifiedShape, name), copied.error()));
  }
  return tensor_f32_exact(name, shape);
}

}  // namespace quarvel
