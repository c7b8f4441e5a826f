// inspect_qwen36_ptq_evidence: check and name a finished evidence set before it is handed to
// the master stage; every failure is a ValueError. _inspect_qwen36_ptq_evidence_record: the
// header facts of one record of a set, finished or not. The directory is only read, with the
// interpreter lock released for all of it.
#include <cstdint>
#include <string>

#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "evidence/kronecker/evidence_inspection.hpp"
#include "evidence/kronecker/kronecker_decode.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

constexpr std::uint64_t kDefaultMaxEvidenceBytes = 67108864;

// Digests cross as bare lowercase hex.
PyObject* hex_str(const Digest32& digest) { return to_str(hex_lower(digest.data(), digest.size())); }

PyObject* inspect_qwen36_ptq_evidence(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"evidence_dir", "max_evidence_bytes", nullptr};
    Arguments a(kNames);
    std::string path;
    std::uint64_t limit = kDefaultMaxEvidenceBytes;
    if (!a.parse(args, kwargs, "O|$O:inspect_qwen36_ptq_evidence") || !a.get(0, path, extract_str) ||
        !a.get_optional(1, limit, extract_u64)) {
      return nullptr;
    }
    if (path.empty()) return raise_value_error("evidence_dir must not be empty");
    if (limit == 0) return raise_value_error("max_evidence_bytes must be positive");
    Result<EvidenceInspection, EvidenceInspectionError> inspected = unexpected(EvidenceInspectionError{});
    {
      ReleaseGil unlocked;
      inspected = inspect_evidence_directory(path, limit, kPinnedEvidenceRecords);
    }
    if (!inspected) return raise_error(inspected.error());
    const EvidenceInspection& e = *inspected;
    Ref id(to_str(e.content_id.to_string()));
    Ref kind(to_str(kronecker::curvature_name(e.curvature)));
    Ref count(PyLong_FromUnsignedLongLong(e.records));
    Ref model(hex_str(e.source_model_digest));
    Ref cache(hex_str(e.activation_cache_digest));
    Ref stream(hex_str(e.token_stream_digest));
    if (!id || !kind || !count || !model || !cache || !stream) return nullptr;
    return PyTuple_Pack(6, id.get(), kind.get(), count.get(), model.get(), cache.get(), stream.get());
  });
}

// One record of a directory, complete or not, read strictly as the master stage reads it:
// the facts of its fixed header, once its whole length and checksum hold. Its failures are
// the PTQ driver's, the RuntimeErrors the master stage raises for the same read.
PyObject* inspect_qwen36_ptq_evidence_record(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"evidence_dir", "tensor_index", "max_evidence_bytes", nullptr};
    Arguments a(kNames);
    std::string path;
    std::uint64_t index = 0;
    std::uint64_t limit = kDefaultMaxEvidenceBytes;
    if (!a.parse(args, kwargs, "OO|$O:_inspect_qwen36_ptq_evidence_record") || !a.get(0, path, extract_str) ||
        !a.get(1, index, extract_u64) || !a.get_optional(2, limit, extract_u64)) {
      return nullptr;
    }
    if (path.empty()) return raise_value_error("evidence_dir must not be empty");
    if (limit == 0) return raise_value_error("max_evidence_bytes must be positive");
    Result<DravV2KroneckerEvidence, Qwen36PtqDriverError> record = unexpected(Qwen36PtqDriverError{});
    {
      ReleaseGil unlocked;
      auto directory = Qwen36PtqEvidenceDirectory::open_bounded(path, limit);
      record = directory ? directory->reopen(index) : unexpected(std::move(directory).error());
    }
    if (!record) return raise_error(record.error());
    const DravV2KroneckerEvidence& r = *record;
    Ref name(to_str(r.tensor_name()));
    Ref rows(PyLong_FromUnsignedLongLong(r.rows()));
    Ref columns(PyLong_FromUnsignedLongLong(r.columns()));
    Ref kind(to_str(kronecker::curvature_name(r.curvature())));
    Ref damping(PyFloat_FromDouble(r.damping()));
    Ref model(hex_str(r.source_model_digest()));
    Ref cache(hex_str(r.activation_cache_digest()));
    Ref stream(hex_str(r.token_stream_digest()));
    if (!name || !rows || !columns || !kind || !damping || !model || !cache || !stream) return nullptr;
    return PyTuple_Pack(8, name.get(), rows.get(), columns.get(), kind.get(), damping.get(), model.get(), cache.get(),
                        stream.get());
  });
}

}  // namespace

PyMethodDef kInspectQwen36PtqEvidenceRecordDef = {
    "_inspect_qwen36_ptq_evidence_record",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inspect_qwen36_ptq_evidence_record)),
    METH_VARARGS | METH_KEYWORDS,
    "_inspect_qwen36_ptq_evidence_record(evidence_dir, tensor_index, *, max_evidence_bytes=67108864)\n--\n\n"
    "Read one evidence record strictly and return (tensor_name, rows, columns, curvature, damping, "
    "source_model_digest, activation_cache_digest, token_stream_digest) from its header."};

PyMethodDef kInspectQwen36PtqEvidenceDef = {
    "inspect_qwen36_ptq_evidence",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inspect_qwen36_ptq_evidence)),
    METH_VARARGS | METH_KEYWORDS,
    "inspect_qwen36_ptq_evidence(evidence_dir, *, max_evidence_bytes=67108864)\n--\n\n"
    "Validate and content-bind the complete pinned 506-record evidence namespace."};

}  // namespace quarvel::py
