// The stateful reader of one stage-7 token evidence pack. Opening it admits the pack
// strictly and keeps the payload handle; every window is then read from that same handle
// by absolute position (re-verifying each block against the manifest), and `finish`
// rehashes the whole payload through it once more. The file is never reopened by path and
// nothing is ever written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/stage7/stage7_composition.hpp"
#include "evidence/stage7/stage7_error.hpp"
#include "evidence/stage7/stage7_manifest.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel::stage7 {

// What admission established.
struct Stage7TokenEvidenceReceipt {
  std::string pack_id;               // "sha256:" and 64 hex
  std::string tokenizer_digest;      // "sha256:" and 64 hex
  std::string token_payload_sha256;  // 64 hex, bare
  std::uint32_t tokenizer_vocab_size = 0;
  friend bool operator==(const Stage7TokenEvidenceReceipt&, const Stage7TokenEvidenceReceipt&) = default;
};

// One window of whole sequences of one partition, in payload order.
struct Stage7TokenWindow {
  Stage7Partition partition = Stage7Partition::Value::Calibration;
  std::uint64_t sampling_seed = 0;
  std::uint64_t start_sequence = 0;
  std::vector<std::string> sequence_ids;
  // "sha256:" and the hex SHA-256 of the window's 8192-byte blocks, concatenated in order.
  std::string ordered_token_sha256;
  std::vector<std::uint32_t> tokens;  // kTokensPerSequence per sequence
};

class Stage7TokenEvidencePack {
 public:
  // Checks the expected digests' forms and the vocabulary, reads, parses and validates the
  // manifest, opens "stage7.u32le" beside it and runs both payload checks on that handle.
  // A failure leaves nothing open.
  static Result<Stage7TokenEvidencePack, Stage7EvidenceError> open(std::string_view manifest_path,
                                                                   std::string_view expected_pack_id,
                                                                   std::string_view expected_tokenizer_digest,
                                                                   std::uint32_t expected_tokenizer_vocab_size);

  // Sequences [start, start + count) of `partition`. A failure changes nothing: the reader
  // stays usable.
  Result<Stage7TokenWindow, Stage7EvidenceError> read_sequences(Stage7Partition partition, std::uint64_t start,
                                                                std::uint64_t count);

  // Rehashes the whole payload through the retained handle and closes it, on success and on
  // failure alike.
  Result<Stage7TokenEvidenceReceipt, Stage7EvidenceError> finish() &&;

  const Stage7TokenEvidenceReceipt& receipt() const { return receipt_; }

 private:
  Stage7TokenEvidencePack(PackManifest manifest, File payload, Stage7TokenEvidenceReceipt receipt)
      : manifest_(std::move(manifest)), payload_(std::move(payload)), receipt_(std::move(receipt)) {}

  PackManifest manifest_;
  File payload_;
  Stage7TokenEvidenceReceipt receipt_;
};

}  // namespace quarvel::stage7
