/*
 * Turns a converted bundle, or three finished files, into a published directory holding two ONNX
 * graphs, one shared external weights file and a manifest. `export_bundle` admits the source
 * bundle, checks it against the caller's ceilings, maps it to a model and encodes it, while
 * `stage` copies files that already exist. Both work in a staging directory and keep one order
 * there: files, verification, manifest, then the rename onto the output, so a reader of the output
 * path does not meet a half-written bundle. The two `verify_paths` functions check files where
 * they lie and publish nothing. Refused caller input is reported as an Argument error, and
 * whatever fails later as a Failure.
 */
#include "onnx/bundle/onnx_bundle_export.hpp"

#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "nn/model/bundle_admission.hpp"
#include "nn/model/qwen35_tensor_schema.hpp"
#include "onnx/model/qwen35_bundle_encoding.hpp"
#include "onnx/model/qwen35_export_config.hpp"
#include "onnx/model/qwen35_packed_causal_lm.hpp"
#include "onnx/qwen_package/qwen35_drav_v2_package_source.hpp"
#include "platform/blake3.hpp"
#include "platform/file_policy.hpp"
#include "platform/fs.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using Files = OnnxBundleFiles;
using Error = OnnxBundleExportError;

// Rows stand in the order of `Msg`. Two of them have `{}` placeholders: the ceiling row takes a
// label and two numbers, the external weights row takes one error name.
constexpr std::string_view kMessages[] = {
    "bundle_dir and output_dir must not be empty",
    "dynamic ONNX export requires tokens=1 and past_tokens=0",
    "ONNX export byte ceilings must be positive",
    "output_dir must not be empty",
    "ONNX input paths must not be empty",
    "ONNX byte ceilings must be positive",
    "{} requires {} bytes, exceeds caller ceiling {}",
    "admitted Qwen tensor counts differ from public schema",
    "create staged external weights failed: {}",
};

// Each enumerator has the position of its text in `kMessages`, so a new message goes into both at
// the same place.
enum class Msg : std::uint8_t {
  ExportPaths,
  ExportTokens,
  ExportCeilings,
  OutputDir,
  InputPaths,
  InputCeilings,
  Ceiling,
  TensorCounts,
  CreateWeights,
};
static_assert(message_table_covers<Msg>(kMessages));

// Copies the row without rendering it, so it suits messages that have no placeholders. The same
// holds for `failure(Msg)`; rows with placeholders go through `message_text` first.
Error argument(Msg m) { return {Error::Kind::Argument, std::string(message_row(kMessages, m))}; }
Error failure(std::string message) { return {Error::Kind::Failure, std::move(message)}; }
Error failure(Msg m) { return failure(std::string(message_row(kMessages, m))); }

// A lower layer's error, kept as it is: the boundary renders its display text.
template <class E>
Error failure_of(E error) {
  // The typed error is moved into `cause`, so E has to be a type that `cause` can hold.
  return {Error::Kind::Failure, std::move(error)};
}

// Changes the error type and leaves the value alone. The functions here return `Error`, so a lower
// layer's result passes through this before the propagation macros can return it.
template <class T, class E>
Result<T, Error> as_failure(Result<T, E> r) {
  if (!r) return unexpected(failure_of(std::move(r).error()));
  // A void result has no value to move out, so the two cases are split at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs `work` over a new staging directory in `output`'s parent. A failed work's directory
// is removed with everything in it; whatever cannot be removed stays, and the caller reports
// the first error.
template <class Work>
Result<QwenOnnxBundleReceipt, Error> in_staging(const CanonicalOutput& output, Work&& work) {
  // Held until the directory is published or removed: the lock goes with it, after either.
  QV_ASSIGN_OR_RETURN(StagingDirectory made, as_failure(Files::create_staging_directory(output.parent)));
  // Ownership is taken before the work runs, so a work that returns early with an error still has
  // its directory cleaned up.
  OwnedStagingDirectory staging(std::move(made));
  auto done = work(staging.path());
  // Marked on success alone. A work that returned success without renaming would leave its
  // directory behind, which is why each work passed in here ends with `publish_staging`.
  if (done) staging.published();  // the work's last step renamed it onto the output
  return done;
}

Result<std::vector<std::uint8_t>, Error> read_graph(const std::string& path, std::uint64_t ceiling,
                                                    std::string_view label) {
  return as_failure(Files::read_regular_bounded(path, ceiling, label));
}

// The member pointer picks one field out of the ancestry. The receipt's five conversion fields all
// come through here from one optional, so they are present together or absent together.
std::optional<std::string> optional_text(const std::optional<VerifiedQwen35OnnxAncestryV1>& a,
                                         std::string VerifiedQwen35OnnxAncestryV1::*field) {
  if (!a) return std::nullopt;
  return (*a).*field;
}

}  // namespace

std::string OnnxBundleExportError::message() const {
  // A cause that is already text is returned as it is; each other type the variant holds has to
  // offer `message()`.
  return std::visit(
      [](const auto& c) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::string>) {
          return c;
        } else {
          return c.message();
        }
      },
      cause);
}

ManifestReceipt QwenOnnxBundleReceipt::manifest() const {
  ManifestReceipt m;
  m.language_blake3 = language_blake3;
  m.mtp_blake3 = mtp_blake3;
  m.weights_blake3 = weights_blake3;
  m.weights_bytes = weights_bytes;
  m.sequence_mode = sequence_mode;
  // Filled by position: the order of these six ids has to match the identity's fields, as swapped
  // strings would still compile.
  m.identity = {source_model_id, tokenizer_id, recipe_id, package_id, converted_coverage_id, deferred_coverage_id};
  // The conversion block is written whole or left out. If even one of the five values is absent,
  // the manifest gets no conversion and the other four are dropped.
  if (conversion_mode && completion_id && campaign_id && admission_id && selection_id) {
    m.conversion = ManifestConversion{*conversion_mode, *completion_id, *campaign_id, *admission_id, *selection_id};
  }
  return m;
}

namespace onnx_bundle {

// Checks text and numbers only and opens no file. Paths are tested first, then ceilings, then
// digests, and the first refusal is the one reported.
Result<Inputs, Error> Inputs::parse(std::string language_path, std::string mtp_path, std::string weights_path,
                                    std::string_view language_blake3, std::string_view mtp_blake3,
                                    std::string_view weights_blake3, std::uint64_t max_graph_bytes,
                                    std::uint64_t max_weights_bytes) {
  if (language_path.empty() || mtp_path.empty() || weights_path.empty()) return unexpected(argument(Msg::InputPaths));
  if (max_graph_bytes == 0 || max_weights_bytes == 0) return unexpected(argument(Msg::InputCeilings));
  // The digests start empty here and are filled by the loop below, before the value is returned.
  Inputs in{std::move(language_path), std::move(mtp_path), std::move(weights_path), {}, max_graph_bytes,
            max_weights_bytes};
  const std::pair<std::string_view, std::string_view> digests[] = {
      {language_blake3, "language_blake3"}, {mtp_blake3, "mtp_blake3"}, {weights_blake3, "weights_blake3"}};
  // Parallel to `digests`: entry i receives the parsed form of text i, so the two lists and the
  // loop bound of 3 change together.
  Blake3Digest* targets[] = {&in.digests.language, &in.digests.mtp, &in.digests.weights};
  for (std::size_t i = 0; i < 3; ++i) {
    auto parsed = Files::parse_digest(digests[i].first, digests[i].second);
    // Built by hand instead of with `as_failure`, because a malformed digest is the caller's
    // mistake and has to carry the Argument kind.
    if (!parsed) return unexpected(Error{Error::Kind::Argument, std::move(parsed).error()});
    *targets[i] = *parsed;
  }
  return in;
}

// The digests are those the caller passed to verification, not values taken from `v`, so this is
// called only after verification succeeded against the same `digests`. Weight size, sequence mode
// and identity are taken from the language model; the MTP model adds just its token counts and
// layers.
QwenOnnxBundleReceipt receipt(const VerifiedExternalQwen35Bundle& v, const ExpectedBundleDigests& digests) {
  const VerifiedExternalCausalLmModel& lm = v.language;
  using A = VerifiedQwen35OnnxAncestryV1;
  // Designated initialisers have to follow the declaration order of the receipt's fields.
  return QwenOnnxBundleReceipt{
      .language_blake3 = Files::hex_digest(digests.language),
      .mtp_blake3 = Files::hex_digest(digests.mtp),
      .weights_blake3 = Files::hex_digest(digests.weights),
      .weights_bytes = lm.weights_bytes,
      .language_tokens = lm.tokens,
      .language_past_tokens = lm.past_tokens,
      .language_layers = lm.layers,
      .mtp_tokens = v.mtp.tokens,
      .mtp_past_tokens = v.mtp.past_tokens,
      .sequence_mode = lm.sequence_mode,
      .mtp_layers = v.mtp.layers,
      .source_model_id = lm.identity.source_model_id,
      .tokenizer_id = lm.identity.tokenizer_id,
      .recipe_id = lm.identity.recipe_id,
      .package_id = lm.identity.package_id,
      .converted_coverage_id = lm.identity.converted_coverage_id,
      .deferred_coverage_id = lm.identity.deferred_coverage_id,
      .conversion_mode = optional_text(v.ancestry, &A::mode),
      .completion_id = optional_text(v.ancestry, &A::completion_id),
      .campaign_id = optional_text(v.ancestry, &A::campaign_id),
      .admission_id = optional_text(v.ancestry, &A::admission_id),
      .selection_id = optional_text(v.ancestry, &A::selection_id),
  };
}

// The graphs are read into memory under the graph ceiling, while the weights are handed to the
// verifier as an open file. The weights path is opened once, so the bounded open and the
// verification use the same handle.
Result<QwenOnnxBundleReceipt, Error> verify_paths_with_mode(const Inputs& in, bool dynamic) {
  QV_ASSIGN_OR_RETURN(const auto language, read_graph(in.language_path, in.max_graph_bytes, "language graph"));
  QV_ASSIGN_OR_RETURN(const auto mtp, read_graph(in.mtp_path, in.max_graph_bytes, "MTP graph"));
  QV_ASSIGN_OR_RETURN(File weights, as_failure(Files::open_regular_bounded(in.weights_path, in.max_weights_bytes)));
  QV_ASSIGN_OR_RETURN(ExternalDataReader reader, as_failure(ExternalDataReader::from_file(std::move(weights))));
  QV_ASSIGN_OR_RETURN(const VerifiedExternalQwen35Bundle verified,
                      as_failure(verify_external_qwen35_bundle_with_reader(language, mtp, reader, in.digests, dynamic)));
  return receipt(verified, in.digests);
}

// Does the same check with the weights held in memory as well, which can take up to
// `max_weights_bytes`. The buffers that were verified are the ones returned, so the caller has no
// need to read the paths again.
Result<VerifiedBundleBytes, Error> verify_paths_in_memory(const Inputs& in, bool dynamic) {
  VerifiedBundleBytes out;
  QV_ASSIGN_OR_RETURN(out.language, read_graph(in.language_path, in.max_graph_bytes, "language graph"));
  QV_ASSIGN_OR_RETURN(out.mtp, read_graph(in.mtp_path, in.max_graph_bytes, "MTP graph"));
  QV_ASSIGN_OR_RETURN(out.weights, as_failure(Files::read_weights_bounded(in.weights_path, in.max_weights_bytes)));
  // The reader is built over the buffer in `out`, so the weights have to be loaded before this and
  // stay in place while it is used.
  ExternalDataReader reader = ExternalDataReader::over_bytes(out.weights.bytes());
  QV_ASSIGN_OR_RETURN(out.verified, as_failure(verify_external_qwen35_bundle_with_reader(out.language, out.mtp, reader,
                                                                                     in.digests, dynamic)));
  out.receipt = receipt(out.verified, in.digests);
  return out;
}

Result<QwenOnnxBundleReceipt, Error> stage(const Inputs& in, std::string_view output_dir) {
  if (output_dir.empty()) return unexpected(argument(Msg::OutputDir));
  // Resolved before staging begins, because the staging directory is made in the output's parent.
  QV_ASSIGN_OR_RETURN(const CanonicalOutput output, as_failure(Files::canonical_output(output_dir)));
  return in_staging(output, [&](const std::string& staging) -> Result<QwenOnnxBundleReceipt, Error> {
    // The copy keeps the expected digests and ceilings; only the three paths are redirected into
    // staging.
    Inputs staged = in;
    staged.language_path = join_path(staging, "language.onnx");
    staged.mtp_path = join_path(staging, "mtp.onnx");
    staged.weights_path = join_path(staging, kExternalWeightsFile);
    QV_TRY(as_failure(Files::copy_sync(in.language_path, staged.language_path, in.max_graph_bytes, "language graph")));
    QV_TRY(as_failure(Files::copy_sync(in.mtp_path, staged.mtp_path, in.max_graph_bytes, "MTP graph")));
    QV_TRY(as_failure(
        Files::copy_sync_streaming(in.weights_path, staged.weights_path, in.max_weights_bytes, "external weights")));
    // Verification reads the staged copies, not the sources, so a source that changes after the
    // copy does not affect what is published.
    QV_ASSIGN_OR_RETURN(QwenOnnxBundleReceipt r, verify_paths_with_mode(staged, false));
    // The manifest's own refusal, tested before anything of it is written.
    if (!r.conversion_mode) {
      // Testing the mode alone is enough, since the receipt sets the five conversion fields
      // together.
      return unexpected(failure_of(OnnxManifestError{OnnxManifestError::Kind::IncompleteAncestry, {}}));
    }
    QV_TRY(as_failure(write_manifest(staging, r.manifest())));
    // Comes last, because the rename makes the directory visible under its final name; the
    // manifest has to be inside by then.
    QV_TRY(as_failure(Files::publish_staging(staging, output.parent, output.output)));
    return r;
  });
}

// Runs before the file system is touched. With tokens=1 and past_tokens=0 the request passes;
// tokens=8 is refused, as is a zero in one of the four byte ceilings.
Result<void, Error> check_export_arguments(const ExportRequest& r) {
  if (r.bundle_dir.empty() || r.output_dir.empty()) return unexpected(argument(Msg::ExportPaths));
  if (r.tokens != 1 || r.past_tokens != 0) return unexpected(argument(Msg::ExportTokens));
  if (r.max_package_bytes == 0 || r.max_preserved_bytes == 0 || r.max_drav_resident_bytes == 0 ||
      r.max_preserved_fp32_bytes == 0) {
    return unexpected(argument(Msg::ExportCeilings));
  }
  return {};
}

// Three of the ids are built on the manifest's package id and differ in their suffix, while
// `package_id` is the admitted package's own. A source id `a/b` at revision `c1` becomes `a/b@c1`.
ExportIdentity export_identity(const Qwen35DravV2BundleAdmission& admission, std::string_view build_id) {
  const Qwen35BundleIdentity& a = admission.identity;
  const std::string& manifest = a.manifest_package_id;
  return ExportIdentity{
      .source_model_id = format_message("{}@{}", a.source_model_id, a.source_revision),
      .tokenizer_id = format_message("{}#hf-tokenizer-assets", manifest),
      .recipe_id = format_message("quarvel.d2kf-additive-ptq@1/{}", a.profile),
      .quarvel_build_id = std::string(build_id),
      .package_id = a.package_id,
      .converted_coverage_id = format_message("{}#language-mtp", manifest),
      .deferred_coverage_id = format_message("{}#vision", manifest),
  };
}

Qwen35OnnxAncestryV1 export_ancestry(const Qwen35DravV2BundleAdmission& admission) {
  const Qwen35BundleIdentity& a = admission.identity;
  return {onnx_metadata::kExportConversionMode, a.completion_id, a.campaign_id, a.admission_id, a.selection_id};
}

Result<QwenOnnxBundleReceipt, Error> export_paths(const Qwen35PackedCausalLm& mapped,
                                                  const Qwen35DravV2BundleAdmission& admission,
                                                  std::string_view staging, const CanonicalOutput& output) {
  const std::string weights_path = join_path(staging, kExternalWeightsFile);
  // Read and write, created new (never an existing file), closed on exec.
  auto weights = create_new(weights_path, 0666);
  // Only the error's kind name goes into the message, so this failure is plain text and not a kept
  // lower-level error.
  if (!weights) return unexpected(failure(message_text(kMessages, Msg::CreateWeights, weights.error().kind_name())));

  const QwenLanguageModelView language = qwen_language_model_view(mapped);
  const Qwen35MtpGraphSource mtp = qwen35_mtp_graph_source(mapped);
  // Weights come first: the encoder writes them to the file and returns the two graphs in memory
  // together with the length and digest of what it wrote.
  QV_ASSIGN_OR_RETURN(const EncodedQwen35Bundle encoded,
                      as_failure(encode_dynamic_external_qwen35_bundle_to_file_with_ancestry(
                          language, mtp, std::move(*weights), export_ancestry(admission))));
  QV_TRY(as_failure(Files::write_sync(join_path(staging, "language.onnx"), encoded.language, "language graph")));
  QV_TRY(as_failure(Files::write_sync(join_path(staging, "mtp.onnx"), encoded.mtp, "MTP graph")));
  // The graph digests are computed from the encoded bytes, whereas the weights digest is the
  // encoder's own; the verification below tests it against the file.
  const ExpectedBundleDigests digests{blake3_hash(encoded.language), blake3_hash(encoded.mtp),
                                      encoded.weights.blake3};
  // The writing handle was moved into the encoder, so the file is opened again by path, with the
  // length the encoder reported.
  QV_ASSIGN_OR_RETURN(File staged, as_failure(Files::open_regular_handle(weights_path, encoded.weights.length,
                                                                    "staged external weights")));
  QV_ASSIGN_OR_RETURN(const VerifiedExternalQwen35Bundle verified,
                      as_failure(verify_dynamic_external_qwen35_bundle_from_file(encoded.language, encoded.mtp,
                                                                            std::move(staged), digests)));
  const QwenOnnxBundleReceipt r = receipt(verified, digests);
  QV_TRY(as_failure(write_manifest(staging, r.manifest())));
  QV_TRY(as_failure(Files::publish_staging(staging, output.parent, output.output)));
  return r;
}

// Works from cheap to costly: arguments, output path, admission, ceilings, tensor counts, then
// opening and mapping. Staging starts last, so a failure in an earlier step leaves no directory to
// remove.
Result<QwenOnnxBundleReceipt, Error> export_bundle(const ExportRequest& request, const Qwen35Pin& pin,
                                                   std::string_view build_id) {
  QV_TRY(check_export_arguments(request));
  QV_ASSIGN_OR_RETURN(const CanonicalOutput output, as_failure(Files::canonical_output(request.output_dir)));
  QV_ASSIGN_OR_RETURN(const Qwen35DravV2BundleAdmission admission,
                      as_failure(Qwen35DravV2BundleAdmission::admit(request.bundle_dir, request.profile, pin)));
  const Qwen35BundleIdentity& admitted = admission.identity;

  // The admitted counts against the caller's ceilings, before anything is loaded.
  const struct {
    std::string_view label;
    std::uint64_t count;
    std::uint64_t ceiling;
  } ceilings[] = {
      {"DRAV package", admitted.serialized_bytes, request.max_package_bytes},
      {"preserved snapshot", admitted.preserved_serialized_bytes, request.max_preserved_bytes},
      {"DRAV resident arena", admitted.drav_resident_bytes, request.max_drav_resident_bytes},
      {"preserved fp32 arena", admitted.preserved_fp32_bytes, request.max_preserved_fp32_bytes},
  };
  for (const auto& c : ceilings) {
    // A count equal to its ceiling passes. With a ceiling of 100, an admitted package of 101 bytes
    // fails as "DRAV package requires 101 bytes, exceeds caller ceiling 100". Only the first
    // excess in table order is reported.
    if (c.count > c.ceiling) return unexpected(failure(message_text(kMessages, Msg::Ceiling, c.label, c.count, c.ceiling)));
  }

  QV_ASSIGN_OR_RETURN(const std::vector<Qwen35TensorSchemaEntry> schema,
                      as_failure(qwen35_language_mtp_tensor_schema(admission.config.text)));
  // Starts with empty tensor lists, which the schema loop fills; the sizes and ceilings just
  // compared are passed on with them.
  Qwen35PackageSourceAdmission source{
      .matrices = {},
      .preserved = {},
      .package_bytes = admitted.serialized_bytes,
      .max_package_bytes = request.max_package_bytes,
      .preserved_bytes = admitted.preserved_serialized_bytes,
      .max_preserved_bytes = request.max_preserved_bytes,
      .drav_resident_bytes = admitted.drav_resident_bytes,
      .max_drav_resident_bytes = request.max_drav_resident_bytes,
      .preserved_fp32_bytes = admitted.preserved_fp32_bytes,
      .max_preserved_fp32_bytes = request.max_preserved_fp32_bytes,
  };
  for (const Qwen35TensorSchemaEntry& e : schema) {
    // The rank is tested before `shape[0]` and `shape[1]` are read. Entries with another role keep
    // their full shape and go to the preserved list.
    if (e.role == TensorRole::Matrix && e.shape.size() == 2) {
      source.matrices.push_back({e.name, e.shape[0], e.shape[1]});
    } else if (e.role == TensorRole::Matrix) {
      // A packed matrix is two-dimensional; anything else cannot match the admission.
      return unexpected(failure(Msg::TensorCounts));
    } else {
      source.preserved.push_back({e.name, e.shape});
    }
  }
  // Both counts have to agree separately: one matrix too many and one preserved tensor too few
  // would give the right sum and still be refused.
  if (source.matrices.size() != admitted.matrix_tensors || source.preserved.size() != admitted.preserved_tensors) {
    return unexpected(failure(Msg::TensorCounts));
  }

  QV_ASSIGN_OR_RETURN(File package,
                      as_failure(Files::open_regular_handle(join_path(request.bundle_dir, admission.package_file),
                                                         admitted.serialized_bytes, "DRAV V2 profile")));
  QV_ASSIGN_OR_RETURN(File preserved,
                      as_failure(Files::open_regular_handle(join_path(request.bundle_dir, admission.preserved_file),
                                                         admitted.preserved_serialized_bytes,
                                                         "preserved safetensors")));
  QV_ASSIGN_OR_RETURN(Qwen35DravV2PackageSource opened,
                      as_failure(Qwen35DravV2PackageSource::from_files(std::move(package), std::move(preserved),
                                                                  admitted.package_id,
                                                                  admitted.preserved_package_id, source)));
  // Shared ownership lets the mapping below be given the opened package without copying it.
  auto provider = std::make_shared<const Qwen35DravV2PackageSource>(std::move(opened));

  QV_ASSIGN_OR_RETURN(const Qwen35ExportConfig config, as_failure(Qwen35ExportConfig::from_checkpoint(admission.config)));
  // The pin's configuration goes through the same conversion as the admitted one, so the mapper
  // receives both in the same form.
  QV_ASSIGN_OR_RETURN(const Qwen35ExportConfig pinned, as_failure(Qwen35ExportConfig::from_checkpoint(pin.config)));
  const ExportIdentity identity = export_identity(admission, build_id);
  QV_ASSIGN_OR_RETURN(const Qwen35PackedCausalLm mapped,
                      as_failure(map_qwen36_27b_packed_causal_lm(provider, config, identity.view(), pinned)));

  // The lambda captures by reference, which holds because `in_staging` runs it before returning,
  // while `mapped`, `admission` and `output` are still alive.
  return in_staging(output, [&](const std::string& staging) {
    return export_paths(mapped, admission, staging, output);
  });
}

}  // namespace onnx_bundle
}  // namespace quarvel
