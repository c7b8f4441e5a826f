// The frozen shape of the stage-7 token evidence pack: file names and sizes, the payload
// geometry, the four partitions and the dataset composition every partition must match.
//
// Fixtures and tests read the dataset table below from this file (tests/python/
// stage7_fixture.py parses the `kStage7Datasets` rows), so keep each row on one line in the
// form {"repo", "revision", "config", data_dir, "split", "text field", count}, with the data
// directory either std::nullopt or a quoted string.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "evidence/stage7/stage7_error.hpp"
#include "platform/result.hpp"

namespace quarvel::stage7 {

inline constexpr std::string_view kPackSchema = "quarvel.stage7-token-evidence-pack.v1";
inline constexpr std::string_view kTokenEncoding = "u32le";
inline constexpr std::string_view kPayloadFileName = "stage7.u32le";

inline constexpr std::uint64_t kManifestMaxBytes = 33554432;  // 32 MiB
inline constexpr std::uint64_t kTokensPerSequence = 2048;
inline constexpr std::uint64_t kSequenceBytes = 4 * kTokensPerSequence;
inline constexpr std::uint64_t kSequencesPerPartition = 512;
inline constexpr std::uint64_t kPartitionCount = 4;
inline constexpr std::uint64_t kTokensPerPartition = kSequencesPerPartition * kTokensPerSequence;
inline constexpr std::uint64_t kPayloadTokens = kPartitionCount * kTokensPerPartition;
inline constexpr std::uint64_t kPayloadBytes = 4 * kPayloadTokens;  // 16 MiB
// The first sequences of the calibration partition, all of the first dataset below.
inline constexpr std::uint64_t kSmokePrefixSequences = 128;
static_assert(kPayloadBytes == 16777216);

// One of the four partitions, in payload order.
class Stage7Partition {
 public:
  enum class Value : std::uint8_t { Calibration, Refinement, Validation, Evaluation };

  constexpr Stage7Partition(Value value) : value_(value) {}
  // The partition of an exact, lower-case name.
  static Result<Stage7Partition, Stage7EvidenceError> from_str(std::string_view name);
  static constexpr std::array<Stage7Partition, kPartitionCount> all() {
    return {Value::Calibration, Value::Refinement, Value::Validation, Value::Evaluation};
  }

  constexpr Value value() const { return value_; }
  constexpr std::uint64_t ordinal() const { return static_cast<std::uint64_t>(value_); }
  constexpr std::string_view name() const {
    constexpr std::string_view kNames[] = {"calibration", "refinement", "validation", "evaluation"};
    return kNames[ordinal()];
  }
  friend constexpr bool operator==(Stage7Partition, Stage7Partition) = default;

 private:
  Value value_;
};

// One dataset of the frozen composition. The revision is the pinned commit of its Hugging
// Face repository, compared byte for byte.
struct Stage7Dataset {
  std::string_view repo_id;
  std::string_view revision;
  std::string_view config;
  std::optional<std::string_view> data_dir;
  std::string_view split;
  std::string_view text_field;
  std::uint64_t sequences_per_partition;
};

// In the order the per-partition counts are checked; the first is the smoke prefix's
// dataset. Each revision is the public commit of that Hugging Face dataset repository the
// calibration corpus is sampled from, so a pack built from a download at that commit names
// exactly this string; a pack naming any other revision is refused. Moving the corpus to
// newer commits means changing these rows and the examples' pack writer together.
inline constexpr Stage7Dataset kStage7Datasets[] = {
    {"allenai/c4", "1588ec454efa1a09f29cd18ddd04fe05fc8653a2", "en", std::nullopt, "train", "text", 256},
    {"open-web-math/open-web-math", "fde8ef8de2300f5e778f56261843dab89f230815", "default", std::nullopt, "train", "text", 128},
    {"bigcode/starcoderdata", "9fc30b578cedaec69e47302df72cf00feed7c8c4", "default", "python", "train", "content", 128},
};
static_assert(kStage7Datasets[0].sequences_per_partition + kStage7Datasets[1].sequences_per_partition +
                  kStage7Datasets[2].sequences_per_partition ==
              kSequencesPerPartition);

}  // namespace quarvel::stage7
