// The PTQ road from Python: admitting the pinned Qwen3.6 source (`admit_qwen36_source`,
// `Qwen36SourceAdmissionReceipt`), reconciling it with its evidence into a sealed master
// campaign (`reconcile_qwen36_ptq_masters`, `Qwen36PtqMasterReceipt`), and on to both
// packages published as one bundle directory (`reconcile_qwen36_ptq_packages`,
// `Qwen36PtqPackageReceipt`).
//
// Arguments are checked with the interpreter lock held, in the documented order, each fault
// a ValueError; the native work (preflight, admission, the master stage) runs with the lock
// released; every failure after the checks is a plain RuntimeError carrying the native
// error's text, each native error type mapped through the error table of py/boundary.hpp. Ctrl-C stops the native work within moments (ReleaseGilInterruptibly) and
// raises KeyboardInterrupt; what it made durable stays for the next call to reuse. Receipts are immutable copies: identities printed, digests as lowercase hex.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "publish/bundle_publication/qwen36_bundle_publication.hpp"
#include "publish/bundle_publication/qwen36_bundle_stages.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_master_stage.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "nn/model/bundle_admission.hpp"
#include "nn/qwen35_config.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"

namespace quarvel::py {
namespace {

// Every receipt conversion in this file copies this same label, whatever the source. It goes with
// official_payload_authenticated, which those conversions leave at false, so the two should be
// changed together.
constexpr std::string_view kIdentityStatus = "measured-awaiting-official-registration";

// A 32-byte digest as 64 lowercase hexadecimal digits, first byte first.
std::string hex_digest(const Digest32& digest) { return hex_lower(digest.data(), digest.size()); }

// The checks every PTQ function makes first: non-empty texts in order, then the pinned
// revision, compared byte for byte. False with the ValueError set.
bool check_source_arguments(std::initializer_list<std::pair<const char*, const std::string*>> texts,
                                 const std::string& revision) {
  // The list order decides which fault is reported when several texts are empty. Since
  // declared_revision is in the list at each call, an empty revision gets the "must not be empty"
  // message and not the mismatch one. raise_value_error returns null, so comparing its result with
  // nullptr turns it into the false this function returns.
  for (const auto& [name, value] : texts) {
    if (value->empty()) return raise_value_error(std::string(name) + " must not be empty") != nullptr;
  }
  if (revision != module_pin().revision) {
    return raise_value_error("declared_revision must equal the pinned Qwen3.6 revision " + module_pin().revision) !=
           nullptr;
  }
  return true;
}

// Path bytes as text, invalid UTF-8 replaced by U+FFFD.
PyObject* lossy_path(const std::string& bytes) {
  // The replacement loses information: two different byte paths can come out as the same text, so
  // the result is fit for display but need not reopen the file. In exchange, a path that is not
  // valid UTF-8 doesn't make the getter fail.
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

// ---- _qwen36_pinned_source ----

// The repository and revision admission holds the source to: the module's pin.
PyObject* qwen36_pinned_source(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    Ref repository(to_str(kQwen36PinnedRepository));
    Ref revision(to_str(module_pin().revision));
    // Both strings are built before the test, so one check covers a failure of either.
    if (!repository || !revision) return nullptr;
    return PyTuple_Pack(2, repository.get(), revision.get());
  });
}

// ---- Qwen36SourceAdmissionReceipt ----

struct AdmissionReceipt {
  // The fields are plain copies that hold no reference to the admitted source, which lets a
  // receipt outlive it. The three ids differ in form: the first two are printed by their own
  // to_string, while source_model_id is a bare hex digest.
  std::string proof_id;
  std::string manifest_content_id;
  std::string source_model_id;
  std::string repository;
  std::string revision;
  std::string identity_status;
  // admission_receipt_of never writes this field, so every admission receipt reports false.
  bool official_payload_authenticated = false;
  std::uint64_t proof_bytes = 0;
  std::uint64_t payload_bytes = 0;
  // This is the directory that directly holds the proof file, cut from proof_path, and not simply
  // the work_dir argument of the call.
  std::string work_dir;    // path bytes
  std::string proof_path;  // path bytes
  // Each tensors and coefficients pair is copied from one member of the preflight coverage
  // summary. No sums are formed or compared here.
  std::uint64_t total_tensors = 0, total_coefficients = 0;
  std::uint64_t language_tensors = 0, language_coefficients = 0;
  std::uint64_t mtp_tensors = 0, mtp_coefficients = 0;
  std::uint64_t vision_tensors = 0, vision_coefficients = 0;
  std::uint64_t additive_tensors = 0, additive_coefficients = 0;
  std::uint64_t preserved_tensors = 0, preserved_coefficients = 0;
  std::uint64_t excluded_vision_tensors = 0, excluded_vision_coefficients = 0;
};

// Flattens two native receipts into one: identities and proof size come from the admission,
// payload size and coverage from its preflight. It runs while the interpreter lock is released, so
// it must stay free of Python calls, and it must finish before the source is destroyed because r
// and c refer into it.
AdmissionReceipt admission_receipt_of(const Qwen36AdmittedSource& source) {
  const Qwen36AdmissionReceipt& r = source.receipt();
  const Qwen35CoverageSummary& c = source.preflight().receipt().coverage;
  AdmissionReceipt out;
  out.proof_id = r.proof_id.to_string();
  out.manifest_content_id = r.manifest_content_id.to_string();
  out.source_model_id = hex_digest(r.source_model_id.bytes);
  // Repository and revision are taken from the pin and not read back from the source, which was
  // opened against that same pin.
  out.repository = std::string(kQwen36PinnedRepository);
  out.revision = module_pin().revision;
  out.identity_status = std::string(kIdentityStatus);
  out.proof_bytes = r.proof_bytes;
  out.payload_bytes = source.preflight().receipt().payload_bytes;
  out.proof_path = Qwen36AdmittedSource::proof_path(source.work_dir(), r.manifest_content_id, r.proof_id);
  // Strips the file name and the one separator before it. For a 60-byte proof path whose file name
  // has 20 bytes, 60 - 20 - 1 keeps the first 39 bytes. This relies on proof_path ending in
  // exactly kQwen36SourceProofFile; if the path layout changes, this line must change with it.
  out.work_dir = out.proof_path.substr(0, out.proof_path.size() - kQwen36SourceProofFile.size() - 1);
  out.total_tensors = c.total.tensors;
  out.total_coefficients = c.total.coefficients;
  out.language_tensors = c.language.tensors;
  out.language_coefficients = c.language.coefficients;
  out.mtp_tensors = c.mtp.tensors;
  out.mtp_coefficients = c.mtp.coefficients;
  out.vision_tensors = c.vision.tensors;
  out.vision_coefficients = c.vision.coefficients;
  out.additive_tensors = c.additive_ternary.tensors;
  out.additive_coefficients = c.additive_ternary.coefficients;
  out.preserved_tensors = c.preserve_source.tensors;
  out.preserved_coefficients = c.preserve_source.coefficients;
  out.excluded_vision_tensors = c.excluded_future_vision.tensors;
  out.excluded_vision_coefficients = c.excluded_future_vision.coefficients;
  return out;
}

// One object serves both ends of the class: the factory near the end of the file calls make on it
// with the spec, and admit_qwen36_source calls create on it for each receipt.
ReceiptClass<AdmissionReceipt> g_admission_receipt("quarvel._quarvel.Qwen36SourceAdmissionReceipt");

constexpr ReprPart<AdmissionReceipt> kAdmissionRepr[] = {
    shown<&AdmissionReceipt::source_model_id>("source_model_id"),
    shown<&AdmissionReceipt::additive_tensors>("additive_tensors"),
    shown<&AdmissionReceipt::mtp_tensors>("mtp_tensors"),
};

// Path fields need their own getter because they hold raw file-system bytes, which lossy_path
// decodes with replacement. The member pointer is a template argument, so each field gets its own
// plain function, as a PyGetSetDef entry requires, and the closure pointer stays unused.
template <std::string AdmissionReceipt::*Field>
PyObject* get_admission_path(PyObject* self, void*) {
  return guarded([&] { return lossy_path(native_data<AdmissionReceipt>(self).*Field); });
}

// The all-null row ends the table and has to stay last, because the interpreter reads entries
// until it meets a null name. The null setters make the two path attributes read-only. A new field
// of AdmissionReceipt is invisible from Python until it gets a row here.
PyGetSetDef kAdmissionGetters[] = {
    field_getter<&AdmissionReceipt::proof_id>("proof_id"),
    field_getter<&AdmissionReceipt::manifest_content_id>("manifest_content_id"),
    field_getter<&AdmissionReceipt::source_model_id>("source_model_id"),
    field_getter<&AdmissionReceipt::repository>("repository"),
    field_getter<&AdmissionReceipt::revision>("revision"),
    field_getter<&AdmissionReceipt::identity_status>("identity_status"),
    field_getter<&AdmissionReceipt::official_payload_authenticated>("official_payload_authenticated"),
    field_getter<&AdmissionReceipt::proof_bytes>("proof_bytes"),
    field_getter<&AdmissionReceipt::payload_bytes>("payload_bytes"),
    {"work_dir", get_admission_path<&AdmissionReceipt::work_dir>, nullptr, nullptr, nullptr},
    {"proof_path", get_admission_path<&AdmissionReceipt::proof_path>, nullptr, nullptr, nullptr},
    field_getter<&AdmissionReceipt::total_tensors>("total_tensors"),
    field_getter<&AdmissionReceipt::total_coefficients>("total_coefficients"),
    field_getter<&AdmissionReceipt::language_tensors>("language_tensors"),
    field_getter<&AdmissionReceipt::language_coefficients>("language_coefficients"),
    field_getter<&AdmissionReceipt::mtp_tensors>("mtp_tensors"),
    field_getter<&AdmissionReceipt::mtp_coefficients>("mtp_coefficients"),
    field_getter<&AdmissionReceipt::vision_tensors>("vision_tensors"),
    field_getter<&AdmissionReceipt::vision_coefficients>("vision_coefficients"),
    field_getter<&AdmissionReceipt::additive_tensors>("additive_tensors"),
    field_getter<&AdmissionReceipt::additive_coefficients>("additive_coefficients"),
    field_getter<&AdmissionReceipt::preserved_tensors>("preserved_tensors"),
    field_getter<&AdmissionReceipt::preserved_coefficients>("preserved_coefficients"),
    field_getter<&AdmissionReceipt::excluded_vision_tensors>("excluded_vision_tensors"),
    field_getter<&AdmissionReceipt::excluded_vision_coefficients>("excluded_vision_coefficients"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- admit_qwen36_source ----

PyObject* admit_qwen36_source(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"model_dir", "declared_revision", "work_dir", nullptr};
    Arguments a(kNames);
    std::string model_dir, revision, work_dir;
    // The chain stops at the first step that fails, so only that step's exception is set. All
    // three texts are converted before any is checked for content, so a wrong type in work_dir is
    // reported ahead of an empty model_dir.
    if (!a.parse(args, kwargs, "OOO:admit_qwen36_source") || !a.get(0, model_dir, extract_str) ||
        !a.get(1, revision, extract_str) || !a.get(2, work_dir, extract_str)) {
      return nullptr;
    }
    if (!check_source_arguments(
            {{"model_dir", &model_dir}, {"declared_revision", &revision}, {"work_dir", &work_dir}}, revision)) {
      return nullptr;
    }
    // The result has to be built inside the unlocked block yet read after it, so it lives in an
    // optional declared outside. It carries the flattened receipt and not the source itself.
    std::optional<Result<AdmissionReceipt, Qwen36AdmissionError>> done;
    {
      // The lock stays released for the lifetime of this object. Until the closing brace nothing
      // may touch a Python object or set an exception, which is why errors are only stored in done
      // and raised later.
      ReleaseGilInterruptibly unlocked;
      // Passing the pin's revision is the same as passing the caller's, as the check above has
      // already required the two to be equal.
      auto source = Qwen36AdmittedSource::open(model_dir, module_pin().revision, work_dir, module_pin());
      if (source) {
        done.emplace(admission_receipt_of(*source));
      } else {
        done.emplace(unexpected(std::move(source).error()));
      }
    }  // the admitted source is dropped before the lock is taken back
    // This test must come before done is read. After an interrupt, done may hold an error as well,
    // and raising that would replace the KeyboardInterrupt. If the signal arrived as the work
    // succeeded, the receipt is dropped and the exception still wins.
    if (PyErr_Occurred()) return nullptr;  // a signal handler raised (Ctrl-C) and stopped the call
    if (!*done) return raise_error(done->error());
    // The first dereference opens the optional and the second the result, which is known to hold a
    // value after the line above. The receipt is moved, as done is not used again.
    return g_admission_receipt.create(std::move(**done));
  });
}

// ---- Qwen36PtqMasterReceipt ----

struct MasterReceipt {
  // The first three ids are printed by their own types, while master_set_id and source_model_id
  // are digests written as hex. None of them refers back to the campaign.
  std::string completion_id;
  std::string base_workspace_id;
  std::string campaign_id;
  std::string master_set_id;
  std::string source_model_id;
  std::string source_identity_status;
  // Left at false by master_receipt_of, just as in the admission receipt.
  bool official_payload_authenticated = false;
  std::uint64_t additive_tensors = 0;
  std::uint64_t additive_coefficients = 0;
  std::uint64_t preserved_tensors = 0;
  std::uint64_t preserved_payload_bytes = 0;
  std::uint64_t completion_bytes = 0;
};

// Copies everything out of the native receipt, so the result stays valid once the campaign's
// inputs are gone. Like the admission conversion it runs without the interpreter lock and makes no
// Python calls.
MasterReceipt master_receipt_of(const Qwen36CompleteWorkspaceReceipt& r) {
  MasterReceipt out;
  out.completion_id = r.completion_id.to_string();
  out.base_workspace_id = r.base_workspace_id.to_string();
  out.campaign_id = r.campaign_id.to_string();
  out.master_set_id = hex_digest(r.master_set_id);
  out.source_model_id = hex_digest(r.source_model_id);
  out.source_identity_status = std::string(kIdentityStatus);
  // The counts come from two levels: tensor counts and preserved bytes sit in the nested summary,
  // while additive_coefficients and completion_bytes sit on the receipt itself.
  out.additive_tensors = r.summary.additive_tensors;
  out.additive_coefficients = r.additive_coefficients;
  out.preserved_tensors = r.summary.preserved_tensors;
  out.preserved_payload_bytes = r.summary.preserved_payload_bytes;
  out.completion_bytes = r.completion_bytes;
  return out;
}

// Shared by make_qwen36_ptq_master_receipt_class, which makes the class, and
// reconcile_qwen36_ptq_masters, which creates its instances.
ReceiptClass<MasterReceipt> g_master_receipt("quarvel._quarvel.Qwen36PtqMasterReceipt");

constexpr ReprPart<MasterReceipt> kMasterRepr[] = {
    shown<&MasterReceipt::additive_tensors>("additive_tensors"),
    shown<&MasterReceipt::additive_coefficients>("additive_coefficients"),
    shown<&MasterReceipt::campaign_id>("campaign_id"),
};

// The second argument of field_getter is the attribute's docstring. As in the admission table, the
// null row must remain the last one.
PyGetSetDef kMasterGetters[] = {
    field_getter<&MasterReceipt::completion_id>("completion_id",
                                                "Content identity of exact canonical completion-seal bytes."),
    field_getter<&MasterReceipt::base_workspace_id>("base_workspace_id",
                                                    "Content identity of the immutable exact-BF16 base workspace."),
    field_getter<&MasterReceipt::campaign_id>("campaign_id", "Base-bound additive campaign identity."),
    field_getter<&MasterReceipt::master_set_id>("master_set_id",
                                                "Hex digest over all ordered canonical tensor masters."),
    field_getter<&MasterReceipt::source_model_id>("source_model_id",
                                                  "Hex semantic identity of the admitted source model."),
    field_getter<&MasterReceipt::source_identity_status>("source_identity_status",
                                                         "Stable source-authentication status label."),
    field_getter<&MasterReceipt::official_payload_authenticated>(
        "official_payload_authenticated",
        "Whether the exact payload was matched to an independently audited official identity."),
    field_getter<&MasterReceipt::additive_tensors>("additive_tensors",
                                                   "Canonical additive tensor masters sealed by this campaign."),
    field_getter<&MasterReceipt::additive_coefficients>(
        "additive_coefficients", "Exact source coefficients represented by the additive master set."),
    field_getter<&MasterReceipt::preserved_tensors>(
        "preserved_tensors", "Exact-BF16 language/MTP tensors retained outside the additive set."),
    field_getter<&MasterReceipt::preserved_payload_bytes>(
        "preserved_payload_bytes", "Exact raw BF16 payload bytes retained by the base workspace."),
    field_getter<&MasterReceipt::completion_bytes>(
        "completion_bytes", "Canonical completion-seal bytes, excluding referenced master objects."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- reconcile_qwen36_ptq_masters ----

constexpr std::uint64_t kDefaultMaxEvidenceBytes = 67108864;

// What both reconciliations open first, without the interpreter lock: the evidence
// directory and its first record's curvature kind, then the preflight and admission of the
// source. Failures map through the error table.
struct PtqInputs {
  Qwen36PtqEvidenceDirectory evidence;
  // Read from record 0 alone; the fit configuration of both reconciliations is built from it.
  DravV2Curvature curvature;
  Qwen36AdmittedSource source;
};

// Opens the evidence before the source, so a missing or unreadable evidence directory is reported
// without first running preflight and admission on the checkpoint. Each step has its own error
// type, and to_failure brings them to one form that can be carried out of the unlocked region and
// raised there.
Outcome<PtqInputs> open_ptq_inputs(std::string_view model_dir, std::string_view work_dir,
                                   std::string_view evidence_dir, std::uint64_t limit) {
  // The limit is the caller's max_evidence_bytes, already checked to be nonzero.
  auto evidence = Qwen36PtqEvidenceDirectory::open_bounded(evidence_dir, limit);
  if (!evidence) return unexpected(to_failure(evidence.error()));
  auto first = evidence->reopen(0);
  if (!first) return unexpected(to_failure(first.error()));
  // Taken by value before evidence is moved into the result below, so it depends on neither the
  // record nor the directory afterwards.
  const DravV2Curvature curvature = first->curvature();
  auto source = Qwen36AdmittedSource::open(model_dir, module_pin().revision, work_dir, module_pin());
  if (!source) return unexpected(to_failure(source.error()));
  // The values must follow the field order of PtqInputs. The evidence and the source are moved, so
  // ownership of both passes to the caller.
  return PtqInputs{std::move(*evidence), curvature, std::move(*source)};
}

// The master stage under the fixed fit configuration over the opened inputs.
Outcome<MasterReceipt> reconcile_masters(const std::string& model_dir, const std::string& work_dir,
                                         const std::string& evidence_dir, DravV2Codec codec, std::uint64_t limit) {
  // The macro either declares in or returns the failure at once, so the lines below can rely on
  // opened inputs.
  QV_ASSIGN_OR_RETURN(PtqInputs in, open_ptq_inputs(model_dir, work_dir, evidence_dir, limit));
  // The packing chosen by the caller and the curvature found in the evidence both enter the fit
  // through this configuration.
  const TensorMasterFitConfig config = TensorMasterFitConfig::master_stage(codec, in.curvature);
  auto receipt = reconcile_qwen36_ptq(in.source, in.evidence, config);
  if (!receipt) return unexpected(to_failure(receipt.error()));
  // The copy is made while in is still alive; the source and evidence are destroyed as this
  // function returns, still without the interpreter lock.
  return master_receipt_of(*receipt);
}

// Follows the same pattern as admit_qwen36_source: convert, check, work unlocked, then raise or
// wrap. The checks run in a fixed order: empty texts, revision, evidence limit, packing. A call
// with several faults therefore reports the earliest of these.
PyObject* reconcile_qwen36_ptq_masters(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"model_dir", "declared_revision",  "work_dir", "evidence_dir",
                                         "packing",   "max_evidence_bytes", nullptr};
    Arguments a(kNames);
    std::string model_dir, revision, work_dir, evidence_dir, packing = "b3";
    // The default of 67108864 is 64 * 1024 * 1024, or 64 MiB. Both reconcile docstrings below
    // spell the number out as well, so a change to the constant has to be repeated in them.
    std::uint64_t limit = kDefaultMaxEvidenceBytes;
    // In the format, "|" starts the optional arguments and "$" makes those after it keyword-only:
    // four required texts, then packing and max_evidence_bytes by name. The numbers given to get
    // and get_optional are positions in kNames, so the names, the format and the indexes have to
    // change together.
    if (!a.parse(args, kwargs, "OOOO|$OO:reconcile_qwen36_ptq_masters") || !a.get(0, model_dir, extract_str) ||
        !a.get(1, revision, extract_str) || !a.get(2, work_dir, extract_str) ||
        !a.get(3, evidence_dir, extract_str) || !a.get_optional(4, packing, extract_str) ||
        !a.get_optional(5, limit, extract_u64)) {
      return nullptr;
    }
    if (!check_source_arguments({{"model_dir", &model_dir},
                                 {"declared_revision", &revision},
                                 {"work_dir", &work_dir},
                                 {"evidence_dir", &evidence_dir}},
                                revision)) {
      return nullptr;
    }
    if (limit == 0) return raise_value_error("max_evidence_bytes must be positive");
    // Resolved before the lock is released, so an unknown packing name ends as a ValueError
    // without any native work being started.
    const auto codec = packing_codec(packing);
    if (!codec) return raise_value_error("packing must be one of 'd2', 'b3', or 's34'");
    std::optional<Outcome<MasterReceipt>> done;
    {
      ReleaseGilInterruptibly unlocked;
      done.emplace(reconcile_masters(model_dir, work_dir, evidence_dir, *codec, limit));
    }
    // Read before done for the same reason as in admit_qwen36_source: the pending exception takes
    // precedence over any stored outcome.
    if (PyErr_Occurred()) return nullptr;  // a signal handler raised (Ctrl-C) and stopped the call
    // The stored failure was already converted by to_failure, so it goes through raise_failure and
    // not the typed raise_error used for admission.
    if (!*done) return raise_failure(done->error());
    return g_master_receipt.create(std::move(**done));
  });
}

// ---- Qwen36PtqPackageReceipt ----

struct PackageReceipt {
  // The three path getters join this text with the fixed bundle file names on each access, so no
  // package path is stored. A relative directory gives relative paths.
  std::string artifact_dir;  // exactly as the caller passed it
  std::string completion_id;
  std::string campaign_id;
  std::string admission_id;
  std::string selection_id;
  std::string source_model_id;
  std::string source_identity_status;
  // package_receipt_of never sets this, so it reads false on every package receipt.
  bool official_payload_authenticated = false;
  std::string compact_package_id;
  std::uint64_t compact_serialized_bytes = 0;
  std::uint64_t compact_resident_bytes = 0;
  std::string near_lossless_package_id;
  std::uint64_t near_lossless_serialized_bytes = 0;
  std::uint64_t near_lossless_resident_bytes = 0;
  std::string preserved_package_id;
  std::uint64_t preserved_tensor_count = 0;
  std::uint64_t preserved_header_bytes = 0;
  std::uint64_t preserved_payload_bytes = 0;
  std::uint64_t preserved_total_bytes = 0;
  std::vector<StagedHfAsset> hf_assets;  // in table order; no getter
};

// Takes the bundle receipt by value so that the directory text and the asset list can be moved out
// instead of copied. The reference p points into r.packages, which none of those moves touches, so
// it stays valid to the end.
PackageReceipt package_receipt_of(Qwen36PtqBundleReceipt r) {
  const Qwen36BundleStageResult& p = r.packages;
  PackageReceipt out;
  out.artifact_dir = std::move(r.artifact_dir);
  out.completion_id = p.completion_id.to_string();
  out.campaign_id = p.campaign_id.to_string();
  out.admission_id = p.admission_id.to_string();
  out.selection_id = p.selection_id.to_string();
  out.source_model_id = hex_digest(p.source_model_id);
  out.source_identity_status = std::string(kIdentityStatus);
  out.compact_package_id = p.compact_v1.package_id.to_string();
  out.compact_serialized_bytes = p.compact_v1.serialized_bytes;
  out.compact_resident_bytes = p.compact_v1.resident_bytes;
  out.near_lossless_package_id = p.near_lossless_v1.package_id.to_string();
  out.near_lossless_serialized_bytes = p.near_lossless_v1.serialized_bytes;
  out.near_lossless_resident_bytes = p.near_lossless_v1.resident_bytes;
  // The preserved tensors are described by a separate member of the bundle receipt, not by the
  // stage result that supplies the two quantized packages.
  out.preserved_package_id = r.preserved.package_id.to_string();
  out.preserved_tensor_count = r.preserved.tensors;
  out.preserved_header_bytes = r.preserved.header_bytes;
  out.preserved_payload_bytes = r.preserved.payload_bytes;
  out.preserved_total_bytes = r.preserved.total_bytes;
  out.hf_assets = std::move(r.hf_assets);
  return out;
}

// Shared by make_qwen36_ptq_package_receipt_class and reconcile_qwen36_ptq_packages in the same
// way as the other two receipt objects.
ReceiptClass<PackageReceipt> g_package_receipt("quarvel._quarvel.Qwen36PtqPackageReceipt");

constexpr ReprPart<PackageReceipt> kPackageRepr[] = {
    shown<&PackageReceipt::artifact_dir>("artifact_dir"),
    shown<&PackageReceipt::admission_id>("admission_id"),
};

// pathlib.Path(artifact_dir, file): a new object on every access, so a caller that changes
// what it got back changes nothing here.
template <const std::string_view* File>
PyObject* get_bundle_path(PyObject* self, void*) {
  // File is given by address because a std::string_view cannot itself be a template argument. The
  // body uses plain references, not Refs, so each object created here has to be released by hand
  // on every way out.
  return guarded([&]() -> PyObject* {
    PyObject* pathlib = PyImport_ImportModule("pathlib");
    if (pathlib == nullptr) return nullptr;
    PyObject* path_type = PyObject_GetAttrString(pathlib, "Path");
    // The reference to Path is held separately, so the module's can be dropped right away, before
    // the null test, which then needs no cleanup of its own.
    Py_DECREF(pathlib);
    if (path_type == nullptr) return nullptr;
    PyObject* dir = to_str(native_data<PackageReceipt>(self).artifact_dir);
    // Each step runs only if the one before gave an object. A failure anywhere therefore passes
    // null down to path with its exception still set, and the same cleanup serves every case. The
    // order matters too: calling to_str again after a failure would run Python code with an
    // exception pending.
    PyObject* name = dir == nullptr ? nullptr : to_str(std::string(*File));
    PyObject* path = name == nullptr ? nullptr : PyObject_CallFunctionObjArgs(path_type, dir, name, nullptr);
    // Name and dir may be null here, hence the X forms; path_type was already tested. The call
    // holds its own references, so releasing the arguments leaves path intact.
    Py_XDECREF(name);
    Py_XDECREF(dir);
    Py_DECREF(path_type);
    return path;
  });
}

// The three path rows have no matching field in PackageReceipt; they are computed from
// artifact_dir. The null row ends the table.
PyGetSetDef kPackageGetters[] = {
    field_getter<&PackageReceipt::artifact_dir>(
        "artifact_dir", "Atomically published directory containing both packages and its manifest."),
    field_getter<&PackageReceipt::completion_id>("completion_id"),
    field_getter<&PackageReceipt::campaign_id>("campaign_id"),
    field_getter<&PackageReceipt::admission_id>("admission_id"),
    field_getter<&PackageReceipt::selection_id>("selection_id"),
    field_getter<&PackageReceipt::source_model_id>("source_model_id"),
    field_getter<&PackageReceipt::source_identity_status>("source_identity_status"),
    field_getter<&PackageReceipt::official_payload_authenticated>("official_payload_authenticated"),
    {"compact_path", get_bundle_path<&kBundleCompactFile>, nullptr, nullptr, nullptr},
    field_getter<&PackageReceipt::compact_package_id>("compact_package_id"),
    field_getter<&PackageReceipt::compact_serialized_bytes>("compact_serialized_bytes"),
    field_getter<&PackageReceipt::compact_resident_bytes>("compact_resident_bytes"),
    {"near_lossless_path", get_bundle_path<&kBundleNearLosslessFile>, nullptr, nullptr, nullptr},
    field_getter<&PackageReceipt::near_lossless_package_id>("near_lossless_package_id"),
    field_getter<&PackageReceipt::near_lossless_serialized_bytes>("near_lossless_serialized_bytes"),
    field_getter<&PackageReceipt::near_lossless_resident_bytes>("near_lossless_resident_bytes"),
    {"preserved_path", get_bundle_path<&kBundlePreservedFile>, nullptr, nullptr, nullptr},
    field_getter<&PackageReceipt::preserved_package_id>("preserved_package_id"),
    field_getter<&PackageReceipt::preserved_tensor_count>("preserved_tensor_count"),
    field_getter<&PackageReceipt::preserved_header_bytes>("preserved_header_bytes"),
    field_getter<&PackageReceipt::preserved_payload_bytes>("preserved_payload_bytes"),
    field_getter<&PackageReceipt::preserved_total_bytes>("preserved_total_bytes"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- reconcile_qwen36_ptq_packages ----

struct PackageArguments {
  // Filled with the lock held and then only read by reconcile_packages, through a const reference.
  // The "b3" default applies when packing is omitted.
  std::string model_dir, revision, work_dir, evidence_dir, output_dir, packing = "b3";
  // Unlike packing and limit, the four ceilings have no usable default: the caller must supply
  // each, and the parsing loop enforces that.
  Qwen36PackageCeilings ceilings;
  std::uint64_t limit = kDefaultMaxEvidenceBytes;
};

// Everything after the argument checks, without the interpreter lock: the paths, the
// evidence and the admission, then the master and package stages and the publication over
// the admitted source. Failures map through the error table.
Outcome<PackageReceipt> reconcile_packages(const PackageArguments& a, DravV2Codec codec) {
  // The paths are checked before anything is opened, so a bad directory combination costs no
  // admission. The check also returns a model_dir, and that one, not the caller's text, is used
  // for both the admission and the publication below.
  auto paths = check_qwen36_bundle_paths(a.output_dir, a.model_dir, a.work_dir, a.evidence_dir);
  if (!paths) return unexpected(to_failure(paths.error()));
  QV_ASSIGN_OR_RETURN(PtqInputs in, open_ptq_inputs(paths->model_dir, a.work_dir, a.evidence_dir, a.limit));
  // The stages are built over in.source and in.evidence, so in has to live longer. Declaring it
  // first ensures this, since locals are destroyed in reverse order.
  Qwen36AdmittedBundleStages stages(in.source, in.evidence, TensorMasterFitConfig::master_stage(codec, in.curvature),
                                    codec, a.ceilings);
  // The publication is handed the stages object and not finished packages. It gets the packing
  // both as the caller's name and as the codec resolved from it, and the two must agree.
  auto published = publish_qwen36_bundle({.output_dir = a.output_dir,
                                          .model_dir = paths->model_dir,
                                          .packing = a.packing,
                                          .codec = codec,
                                          .pin = module_pin()},
                                         stages);
  if (!published) return unexpected(to_failure(published.error()));
  // The receipt is moved into the conversion, after which published holds nothing worth reading.
  return package_receipt_of(std::move(*published));
}

// Differs from the master call in its arguments: output_dir is added, and four required ceilings
// are accepted by keyword only. Faults are reported in this order: argument types and missing
// ceilings, empty texts, revision, evidence limit, ceilings, packing.
PyObject* reconcile_qwen36_ptq_packages(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"model_dir",
                                         "declared_revision",
                                         "work_dir",
                                         "evidence_dir",
                                         "output_dir",
                                         "compact_max_bytes",
                                         "compact_max_resident_bytes",
                                         "near_lossless_max_bytes",
                                         "near_lossless_max_resident_bytes",
                                         "packing",
                                         "max_evidence_bytes",
                                         nullptr};
    Arguments a(kNames);
    PackageArguments in;
    // Five required texts take positions 0 to 4, and the six keyword-only names take 5 to 10. As
    // the parser treats those six as optional, a missing ceiling passes this step and is caught in
    // the loop below.
    if (!a.parse(args, kwargs, "OOOOO|$OOOOOO:reconcile_qwen36_ptq_packages") || !a.get(0, in.model_dir, extract_str) ||
        !a.get(1, in.revision, extract_str) || !a.get(2, in.work_dir, extract_str) ||
        !a.get(3, in.evidence_dir, extract_str) || !a.get(4, in.output_dir, extract_str)) {
      return nullptr;
    }
    // The parser takes keyword-only arguments only as optional ones; the ceilings are required.
    std::uint64_t* const ceilings[] = {&in.ceilings.compact_max_bytes, &in.ceilings.compact_max_resident_bytes,
                                       &in.ceilings.near_lossless_max_bytes,
                                       &in.ceilings.near_lossless_max_resident_bytes};
    // The order of the ceilings array must match kNames from position 5 on. For i = 2 the loop
    // reads argument 7, near_lossless_max_bytes, into the third pointer. Swapping entries in only
    // one of the lists would store a limit under the wrong name without any error.
    for (std::size_t i = 0; i < 4; ++i) {
      // A null slot means the caller left the argument out. The test and the conversion share one
      // pass, so a badly typed first ceiling is reported before a missing second one.
      if (a[5 + i] == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "reconcile_qwen36_ptq_packages() missing required keyword-only argument: '%s'", kNames[5 + i]);
        return nullptr;
      }
      if (!a.get(5 + i, *ceilings[i], extract_u64)) return nullptr;
    }
    if (!a.get_optional(9, in.packing, extract_str) || !a.get_optional(10, in.limit, extract_u64)) return nullptr;
    if (!check_source_arguments({{"model_dir", &in.model_dir},
                                 {"declared_revision", &in.revision},
                                 {"work_dir", &in.work_dir},
                                 {"evidence_dir", &in.evidence_dir},
                                 {"output_dir", &in.output_dir}},
                                in.revision)) {
      return nullptr;
    }
    if (in.limit == 0) return raise_value_error("max_evidence_bytes must be positive");
    const Qwen36PackageCeilings& c = in.ceilings;
    // Zero is refused for each ceiling, and each near-lossless ceiling must be at least its
    // compact counterpart; equal values pass. With compact at 100 serialized and 200 resident
    // bytes, near-lossless 100 and 250 is accepted, while 90 and 250 fails on the serialized size
    // alone.
    if (c.compact_max_bytes == 0 || c.compact_max_resident_bytes == 0 || c.near_lossless_max_bytes == 0 ||
        c.near_lossless_max_resident_bytes == 0 || c.near_lossless_max_resident_bytes < c.compact_max_resident_bytes ||
        c.near_lossless_max_bytes < c.compact_max_bytes) {
      return raise_value_error("package ceilings must be positive and componentwise nested");
    }
    const auto codec = packing_codec(in.packing);
    if (!codec) return raise_value_error("packing must be one of 'd2', 'b3', or 's34'");
    std::optional<Outcome<PackageReceipt>> done;
    {
      // The worker reads only in and codec, both owned by this frame, so it needs no Python object
      // while the lock is released.
      ReleaseGilInterruptibly unlocked;
      done.emplace(reconcile_packages(in, *codec));
    }  // the admitted source and the campaign are dropped before the lock is taken back
    // As in the other two calls, a pending interrupt is returned before the outcome is looked at.
    // A bundle may already have been published by then, since dropping the receipt undoes nothing.
    if (PyErr_Occurred()) return nullptr;  // a signal handler raised (Ctrl-C) and stopped the call
    if (!*done) return raise_failure(done->error());
    return g_package_receipt.create(std::move(**done));
  });
}

// Ties the docstring, getter table and repr parts together for make. The specs stand after all
// three tables because they refer to them by name.
const ReceiptSpec<AdmissionReceipt> kAdmissionSpec{
    .doc = "Immutable receipt for source admission before calibration evidence exists.\n\n"
           "Callers can inspect the exact language, MTP and vision coverage of the admitted checkpoint and "
           "persist its candidate proof without pretending that PTQ evidence or an official payload "
           "authentication already exists.",
    .getters = kAdmissionGetters,
    .repr = kAdmissionRepr,
};

const ReceiptSpec<MasterReceipt> kMasterSpec{
    .doc = "Immutable receipt for one sealed Qwen3.6 rate-free PTQ master campaign.\n\n"
           "It is not a deployable model receipt: physical profile allocation, final package assembly and "
           "model export occur after this master-campaign gate.",
    .getters = kMasterGetters,
    .repr = kMasterRepr,
};

const ReceiptSpec<PackageReceipt> kPackageSpec{
    .doc = "Immutable receipt for atomically exported DRAV profiles and preserved tensors.\n\n"
           "The package pair contains the quantized language and MTP matrices; the safetensors companion "
           "contains every exact preserved BF16 language and MTP tensor. Schema-version-3 bundles also bind "
           "the pinned Hugging Face language configuration and tokenizer sidecars. Runtime integration "
           "remains a separate release gate.",
    .getters = kPackageGetters,
    .repr = kPackageRepr,
};

}  // namespace

// The three factories are outside the unnamed namespace so that other sources can call them, while
// the receipt objects and specs they use stay private to this one. Each passes on what make
// returns.
PyObject* make_qwen36_source_admission_receipt_class(PyObject* module) {
  return g_admission_receipt.make(kAdmissionSpec, module);
}

PyObject* make_qwen36_ptq_master_receipt_class(PyObject* module) { return g_master_receipt.make(kMasterSpec, module); }

PyObject* make_qwen36_ptq_package_receipt_class(PyObject* module) {
  return g_package_receipt.make(kPackageSpec, module);
}

// The function takes three parameters but PyCFunction has two. The cast goes through void (*)() to
// avoid a mismatched-function-type warning, and METH_KEYWORDS makes the interpreter call it with
// the keyword dictionary as well. Dropping that flag would break the call.
PyMethodDef kReconcileQwen36PtqPackagesDef = {
    "reconcile_qwen36_ptq_packages",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reconcile_qwen36_ptq_packages)),
    METH_VARARGS | METH_KEYWORDS,
    "reconcile_qwen36_ptq_packages(model_dir, declared_revision, work_dir, evidence_dir, output_dir, *, "
    "compact_max_bytes, compact_max_resident_bytes, near_lossless_max_bytes, near_lossless_max_resident_bytes, "
    "packing=\"b3\", max_evidence_bytes=67108864)\n--\n\n"
    "Reconcile and atomically publish both exact Qwen3.6 matrix-package profiles."};

// The first docstring line followed by "--" is what the interpreter turns into the signature shown
// by help and inspect. It is plain text that nothing compares with the parser, so names, defaults
// and the "*" must be kept in step by hand. The file range it states, 000000 to 000505, is 506
// files.
PyMethodDef kReconcileQwen36PtqMastersDef = {
    "reconcile_qwen36_ptq_masters",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reconcile_qwen36_ptq_masters)),
    METH_VARARGS | METH_KEYWORDS,
    "reconcile_qwen36_ptq_masters(model_dir, declared_revision, work_dir, evidence_dir, *, packing=\"b3\", "
    "max_evidence_bytes=67108864)\n--\n\n"
    "Reconcile the pinned Qwen3.6 checkpoint into a sealed rate-free PTQ master campaign.\n\n"
    "`evidence_dir` must contain exactly `000000.d2kf` through `000505.d2kf`. Source preflight, widening, "
    "fitting, store validation and file-system I/O run with the interpreter lock released; the result is "
    "structural master evidence, not a final allocated or exported model."};

// METH_NOARGS functions have exactly the two-parameter form of PyCFunction, so no cast is needed
// here.
PyMethodDef kQwen36PinnedSourceDef = {
    "_qwen36_pinned_source", qwen36_pinned_source, METH_NOARGS,
    "_qwen36_pinned_source()\n--\n\n"
    "The (repository, revision) of the pinned Qwen3.6 checkpoint that admission holds a source to."};

// The signature has no "*" because all three arguments may be given by position or by name, and
// none has a default.
PyMethodDef kAdmitQwen36SourceDef = {
    "admit_qwen36_source",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(admit_qwen36_source)),
    METH_VARARGS | METH_KEYWORDS,
    "admit_qwen36_source(model_dir, declared_revision, work_dir)\n--\n\n"
    "Admit the pinned Qwen3.6 source and persist its content-bound coverage proof.\n\n"
    "Admission is separate from calibration and fitting: it proves the local checkpoint's semantic inventory "
    "and its language/MTP conversion policy while keeping the explicit candidate-only authentication status."};

}  // namespace quarvel::py
