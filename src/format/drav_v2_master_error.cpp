/*
 * Turns a DravV2MasterError into its message by picking the text for its kind and filling in the
 * numbers, label or wrapped message.
 */
#include "format/drav_v2_master_error.hpp"

#include "platform/message_table.hpp"

namespace quarvel {
namespace {

// {0} {1} {2} the numbers in the order each message prints them, {3} the text (label,
// wrapped message or I/O description).
constexpr std::string_view kMasterMessages[] = {
    "invalid tensor-master name",
    "invalid tensor-master shape",
    "invalid Pmax {0}",
    "invalid tensor-master refinement lineage",
    "invalid tensor-master prefix loss",
    "invalid admissible tensor-master prefix {0}",
    "non-monotone tensor-master curvature loss",
    "wrong tensor-master plane count: expected {0}, got {1}",
    "tensor-master tile {0} length {1}, expected {2}",
    "too many tensor-master tiles",
    "tensor-master payload length {0}, expected {1}",
    "tensor-master length overflow",
    "tensor-master allocation failed",
    "malformed tensor-master metadata: {3}",
    "tensor-master stream is poisoned",
    "tensor-master codec failed: {3}",
    "tensor-master plane failed: {3}",
    "tensor-master {3} failed: {4}",
};
// The table rows stand in the order of Kind, so a new kind needs its row at the same position.
static_assert(message_table_covers<DravV2MasterError::Kind>(kMasterMessages));

}  // namespace

std::string DravV2MasterError::message() const {
  std::uint64_t x = a, y = b, z = c;
  std::string text(label);
  switch (kind) {
    // Tile 3 with 256 coefficients where 232 are expected is held as a = 3, b = 232, c = 256,
    // while the text names the actual length first, hence the swap.
    case Kind::WrongTileLength: y = c, z = b; break;     // tile, got, expected
    case Kind::WrongPayloadLength: x = b, y = a; break;  // got, expected
    case Kind::Codec: text = codec ? codec->message() : std::string(); break;
    case Kind::Plane: text = plane ? plane->message() : std::string(); break;
    default: break;
  }
  // Only an I/O error has a second text, {4}; its label goes into {3}.
  const std::string_view io_text = kind == Kind::Io ? io_error_kind_description(io_kind) : std::string_view();
  return message_text(kMasterMessages, kind, x, y, z, text, io_text);
}

DravV2MasterError master_io(std::string_view label, const IoError& error) {
  return DravV2MasterError::io(label, error.kind);
}

}  // namespace quarvel
