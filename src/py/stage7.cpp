// The stage-7 token evidence pack from Python: the reader `Stage7TokenEvidencePack`, its
// windows `Stage7TokenBatch` and its receipt `Stage7TokenEvidenceReceipt`, raising the three
// stage-7 exception types of the error table (py/boundary.hpp). The reader serves one call at a time (BorrowCell): its native
// work runs without the interpreter lock while the object stays borrowed.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "evidence/stage7/stage7_reader.hpp"
#include "platform/endian.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

using stage7::Stage7EvidenceError;
using stage7::Stage7Partition;
using stage7::Stage7TokenEvidenceReceipt;
using stage7::Stage7TokenWindow;
using NativeReader = stage7::Stage7TokenEvidencePack;
using ReaderCell = BorrowCell<std::optional<NativeReader>>;

// These three holders are filled by the make functions at the end of the file. The pack's methods
// create their results through the first two: read_sequences through g_batch, finish and the
// receipt getter through g_receipt.
ReceiptClass<Stage7TokenEvidenceReceipt> g_receipt("quarvel._quarvel.Stage7TokenEvidenceReceipt");
ReceiptClass<Stage7TokenWindow> g_batch("quarvel._quarvel.Stage7TokenBatch");
NativeClass<ReaderCell> g_pack("quarvel._quarvel.Stage7TokenEvidencePack");

// ---- Stage7TokenEvidenceReceipt ----

constexpr ReprPart<Stage7TokenEvidenceReceipt> kReceiptRepr[] = {
    shown<&Stage7TokenEvidenceReceipt::pack_id>("pack_id"),
    shown<&Stage7TokenEvidenceReceipt::tokenizer_vocab_size>("tokenizer_vocab_size"),
};

// The all-null row ends the table: Python walks a getter table until it meets a null name, so new
// fields go above it.
PyGetSetDef kReceiptGetters[] = {
    field_getter<&Stage7TokenEvidenceReceipt::pack_id>("pack_id", "Canonical campaign pack identity."),
    field_getter<&Stage7TokenEvidenceReceipt::tokenizer_digest>("tokenizer_digest",
                                                                "Canonical tokenizer asset-tree identity."),
    field_getter<&Stage7TokenEvidenceReceipt::tokenizer_vocab_size>(
        "tokenizer_vocab_size", "Vocabulary ceiling enforced during admission and every read."),
    field_getter<&Stage7TokenEvidenceReceipt::token_payload_sha256>("token_payload_sha256",
                                                                    "SHA-256 identity of exact token payload bytes."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Stage7TokenBatch ----

const Stage7TokenWindow& window_of(PyObject* self) { return native_data<Stage7TokenWindow>(self); }

PyObject* batch_partition(PyObject* self, void*) { return guarded([&] { return to_str(window_of(self).partition.name()); }); }

PyObject* batch_sequence_count(PyObject* self, void*) {
  return guarded([&] { return to_python(static_cast<std::uint64_t>(window_of(self).sequence_ids.size())); });
}

// Takes nothing from the object: the sequence length is a constant of the format, not a property
// of the window.
PyObject* batch_tokens_per_sequence(PyObject*, void*) { return to_python(stage7::kTokensPerSequence); }

PyObject* batch_token_count(PyObject* self, void*) {
  return guarded([&] { return to_python(static_cast<std::uint64_t>(window_of(self).tokens.size())); });
}

PyObject* batch_sequence_ids(PyObject* self, void*) {
  return guarded([&] { return str_list(window_of(self).sequence_ids); });
}

// A new bytes object on every access, filled without the interpreter lock: nobody else can
// see it before it is returned.
PyObject* batch_tokens_u32le(PyObject* self, void*) {
  // The size is taken from the window, an unfilled bytes object of that size is made, and its
  // buffer is then written in place, so the payload is copied once and no Python integer is made
  // per token.
  return guarded([&]() -> PyObject* {
    const std::vector<std::uint32_t>& tokens = window_of(self).tokens;
    // A null source pointer asks Python for uninitialised storage. Each token takes 4 bytes, so a
    // window of 3 tokens gives 12; the steps below must write the whole length before the object
    // is returned.
    Ref bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(4 * tokens.size())));
    if (!bytes) {
      // Python has already set its own error here; it is cleared so that the MemoryError raised
      // next carries this message instead.
      PyErr_Clear();
      return raise(PyExc_MemoryError, "allocate Stage-7 token bytes failed");
    }
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
    if (out == nullptr) return nullptr;
    {
      // The token vector belongs to self, which the caller keeps alive during the call, and the
      // output buffer is held by the local Ref, so both pointers stay valid while other threads
      // run. No Python API may be called inside this block.
      ReleaseGil unlocked;
      // On a little-endian host the vector already has the wanted byte order and is copied whole.
      // Elsewhere each token is stored byte by byte: 0x01020304 becomes 04 03 02 01 on both paths.
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, tokens.data(), 4 * tokens.size());
      } else {
        for (std::size_t i = 0; i < tokens.size(); ++i) store_le(out + 4 * i, tokens[i]);
      }
    }
    // Ownership passes to the caller here; on the earlier returns the Ref still owns the object
    // and drops it.
    return bytes.release();
  });
}

// The repr stays short however large the window is: it gives the number of sequence ids, not the
// ids or the tokens.
constexpr ReprPart<Stage7TokenWindow> kBatchRepr[] = {
    {"partition", [](const Stage7TokenWindow& w) { return single_quoted(w.partition.name()); }},
    shown<&Stage7TokenWindow::start_sequence>("start_sequence"),
    {"sequence_count", [](const Stage7TokenWindow& w) { return fmt::format("{}", w.sequence_ids.size()); }},
};

// The null third member of the hand-written rows is the setter, which makes those attributes
// read-only from Python.
PyGetSetDef kBatchGetters[] = {
    {"partition", batch_partition, nullptr, "Frozen partition name.", nullptr},
    field_getter<&Stage7TokenWindow::sampling_seed>("sampling_seed", "Frozen partition sampling seed."),
    field_getter<&Stage7TokenWindow::start_sequence>("start_sequence", "First selected sequence ordinal."),
    {"sequence_count", batch_sequence_count, nullptr, "Number of complete sequences.", nullptr},
    {"tokens_per_sequence", batch_tokens_per_sequence, nullptr, "Frozen token geometry per sequence.", nullptr},
    {"token_count", batch_token_count, nullptr, "Exact selected token count.", nullptr},
    {"sequence_ids", batch_sequence_ids, nullptr, "Ordered sequence identities.", nullptr},
    field_getter<&Stage7TokenWindow::ordered_token_sha256>(
        "ordered_token_sha256", "SHA-256 identity of exact concatenated selected token bytes."),
    {"tokens_u32le", batch_tokens_u32le, nullptr,
     "Canonical little-endian `u32` token payload without Python scalar expansion.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Stage7TokenEvidencePack ----

ReaderCell& cell_of(PyObject* self) { return native_data<ReaderCell>(self); }

// Opening happens in tp_new, and the slot table below has no tp_init, so an instance comes into
// being with its reader already open and calling __init__ again cannot reopen it. A failed open
// raises and creates no object.
PyObject* pack_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"manifest_path", "expected_pack_id", "expected_tokenizer_digest",
                                         "expected_tokenizer_vocab_size", nullptr};
    Arguments a(kNames);
    std::string manifest_path, expected_pack_id, expected_tokenizer_digest;
    std::uint32_t expected_vocab = 0;
    // The format takes four plain objects and the extractors convert them in argument order. The
    // chain stops at the first failure, so the error that reaches Python belongs to the leftmost
    // bad argument.
    if (!a.parse(args, kwargs, "OOOO:Stage7TokenEvidencePack") || !a.get(0, manifest_path, extract_str) ||
        !a.get(1, expected_pack_id, extract_str) || !a.get(2, expected_tokenizer_digest, extract_str) ||
        !a.get(3, expected_vocab, extract_u32)) {
      return nullptr;
    }
    // An empty path is turned down before any native open, with an error of the same family as the
    // reader's own.
    if (manifest_path.empty()) {
      return raise_failure(to_failure(Stage7EvidenceError::contract(Stage7EvidenceError::Code::ManifestPathEmpty)));
    }
    // The arguments were converted to local strings and an integer, so open touches no Python
    // object while the lock is released. The lambda's scope ends the release before the result is
    // inspected and an exception is raised.
    auto opened = [&] {
      ReleaseGil unlocked;
      return NativeReader::open(manifest_path, expected_pack_id, expected_tokenizer_digest, expected_vocab);
    }();
    if (!opened) return raise_failure(to_failure(opened.error()));
    // The object is made in the type Python passed in, not in a fixed class. The optional starts
    // out holding the reader; an empty optional is how the methods below recognise a finished
    // pack.
    return g_pack.create_in(type, std::optional<NativeReader>(std::move(*opened)));
  });
}

// The order is conversion, borrow, partition name, finished state, then the read itself. The
// errors a caller sees follow that order: a pack that is busy reports this before an unknown
// partition name is noticed.
PyObject* pack_read_sequences(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"partition", "start_sequence", "sequence_count", nullptr};
    Arguments a(kNames);
    std::string partition_name;
    std::uint64_t start = 0, count = 0;
    if (!a.parse(args, kwargs, "OOO:read_sequences") || !a.get(0, partition_name, extract_str) ||
        !a.get(1, start, extract_u64) || !a.get(2, count, extract_u64)) {
      return nullptr;
    }
    // The exclusive borrow lasts until the lambda returns, so it covers the stretch without the
    // interpreter lock. A second thread calling in meanwhile gets the borrow error and cannot
    // touch the reader in use.
    auto borrowed = cell_of(self).borrow_mut();
    if (!borrowed) return raise_failure(borrowed.error());
    // The name is checked before the state: an unknown name says so even on a finished reader.
    const auto partition = Stage7Partition::from_str(partition_name);
    if (!partition) return raise_failure(to_failure(partition.error()));
    std::optional<NativeReader>& reader = **borrowed;
    if (!reader) return raise_failure(stage7_terminal_reader());
    auto window = [&] {
      ReleaseGil unlocked;
      return reader->read_sequences(*partition, start, count);
    }();
    if (!window) return raise_failure(to_failure(window.error()));
    return g_batch.create(std::move(*window));
  });
}

// Moving out of an optional leaves it engaged with a moved-from reader, so the reset is what marks
// the pack finished. It comes before the long native step, and a failure there does not bring the
// reader back.
PyObject* pack_finish(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto borrowed = cell_of(self).borrow_mut();
    if (!borrowed) return raise_failure(borrowed.error());
    // One more dereference than this reaches the reader itself; at this depth the test asks
    // whether the optional still holds one. A second finish therefore stops here.
    if (!**borrowed) return raise_failure(stage7_terminal_reader());
    // Taken out first: the object is terminal from here on, whatever the rehash finds.
    NativeReader reader = std::move(***borrowed);
    (*borrowed)->reset();
    auto receipt = [&] {
      ReleaseGil unlocked;
      return std::move(reader).finish();
    }();
    if (!receipt) return raise_failure(to_failure(receipt.error()));
    return g_receipt.create(std::move(*receipt));
  });
}

// Takes the shared borrow since it changes nothing, and fails while an exclusive borrow is held by
// a read or a finish. After finish the getter raises the finished-reader error; the receipt that
// finish returned is then the one to use.
PyObject* pack_receipt(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto borrowed = cell_of(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    const std::optional<NativeReader>& reader = **borrowed;
    if (!reader) return raise_failure(stage7_terminal_reader());
    return g_receipt.create(reader->receipt());
  });
}

// Works on a finished pack too, where active is false, because it asks whether the optional is
// filled and does not look inside it. While a read runs in another thread it raises the borrow
// error.
PyObject* pack_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto borrowed = cell_of(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    return to_str(repr_text("Stage7TokenEvidencePack", {repr_field("active", (*borrowed)->has_value())}));
  });
}

// With METH_KEYWORDS Python calls the function with three arguments, while the table stores a
// two-argument pointer type; the cast through void (*)() bridges the two. The flags must stay in
// step with the real signature.
PyMethodDef kPackMethods[] = {
    {"read_sequences", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack_read_sequences)),
     METH_VARARGS | METH_KEYWORDS,
     "read_sequences($self, partition, start_sequence, sequence_count)\n--\n\n"
     "Read one nonempty bounded sequence window from retained payload handle."},
    {"finish", pack_finish, METH_NOARGS,
     "finish($self)\n--\n\nTerminally rehash retained payload handle and close reader."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kPackGetters[] = {
    {"receipt", pack_receipt, nullptr, "Construction-time content identity.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The constructor's signature is the first line of the doc text, closed by the "--" line, from
// which Python takes the signature it shows for the class. The zero row ends the table.
PyType_Slot kPackSlots[] = {
    {Py_tp_doc, const_cast<char*>("Stage7TokenEvidencePack(manifest_path, expected_pack_id, "
                                  "expected_tokenizer_digest, expected_tokenizer_vocab_size)\n--\n\n"
                                  "Stateful, same-handle Stage-7 token evidence reader.")},
    {Py_tp_new, reinterpret_cast<void*>(pack_new)},
    {Py_tp_repr, reinterpret_cast<void*>(pack_repr)},
    {Py_tp_methods, kPackMethods},
    {Py_tp_getset, kPackGetters},
    {0, nullptr},
};

const ReceiptSpec<Stage7TokenEvidenceReceipt> kReceiptSpec{
    .doc = "Immutable identity established by strict Stage-7 pack admission.",
    .getters = kReceiptGetters,
    .repr = kReceiptRepr,
};

const ReceiptSpec<Stage7TokenWindow> kBatchSpec{
    .doc = "One bounded sequence window read from retained Stage-7 payload handle.",
    .getters = kBatchGetters,
    .repr = kBatchRepr,
};

}  // namespace

// These factories are what the rest of the extension links to; the holders and tables stay private
// to this file. Reading and finishing a pack need the batch and receipt classes as well as the
// pack class.
PyObject* make_stage7_token_evidence_receipt_class(PyObject* module) { return g_receipt.make(kReceiptSpec, module); }
PyObject* make_stage7_token_batch_class(PyObject* module) { return g_batch.make(kBatchSpec, module); }
PyObject* make_stage7_token_evidence_pack_class(PyObject* module) { return g_pack.make(kPackSlots, module); }

}  // namespace quarvel::py
