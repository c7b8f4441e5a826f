// Errors of the exact plane-count allocation and of the uniform-rate profile planner.
#pragma once

#include <cstdint>
#include <string>

#include "format/physical_bytes.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

// The exact allocation's error, shared by the planner and the campaign's profile selection.
struct [[nodiscard]] PhysicalAllocError {
  // The order here is the order of the message rows, so a new kind needs a row at the same
  // position and a case in message().
  enum class Kind : std::uint8_t {
    NoGroups,
    CandidateCount,           // group, count
    CandidateOrdinal,         // group, ordinal, expected
    InvalidDistortion,        // group, planes, value
    IncreasingDistortion,     // group, planes
    MandatoryPrefixExceeded,  // profile, needed, ceiling
    LedgerOverflow,           // profile
    FrontierTooLarge,         // profile, states
    WorkspaceUnavailable,     // profile
  };
  // The factories use designated initializers, which C++ accepts only in declaration order, so
  // moving a field means reordering them too. Fields a factory does not name keep their defaults.
  Kind kind;
  std::uint64_t group = 0;
  std::uint64_t count = 0;     // CandidateCount: candidates; CandidateOrdinal: ordinal; FrontierTooLarge: states
  std::uint64_t expected = 0;  // CandidateOrdinal
  std::uint8_t planes = 0;
  double value = 0.0;
  DravV2Profile profile = DravV2Profile::CompactV1;
  PhysicalBytes needed{};
  PhysicalBytes ceiling{};

  static PhysicalAllocError no_groups() { return {.kind = Kind::NoGroups}; }
  static PhysicalAllocError candidate_count(std::uint64_t group, std::uint64_t count) {
    return {.kind = Kind::CandidateCount, .group = group, .count = count};
  }
  static PhysicalAllocError candidate_ordinal(std::uint64_t group, std::uint64_t ordinal, std::uint64_t expected) {
    return {.kind = Kind::CandidateOrdinal, .group = group, .count = ordinal, .expected = expected};
  }
  // The planner's push() raises this for a NaN, an infinity or a value below zero. Planes count
  // from 1, so planes 2 refers to curve[1].
  static PhysicalAllocError invalid_distortion(std::uint64_t group, std::uint8_t planes, double value) {
    return {.kind = Kind::InvalidDistortion, .group = group, .planes = planes, .value = value};
  }
  // Here planes is the larger of the two prefixes compared: losses {4.0, 5.0, 1.0} give planes 2.
  // Equal losses pass in push(), which refuses only a strict rise.
  static PhysicalAllocError increasing_distortion(std::uint64_t group, std::uint8_t planes) {
    return {.kind = Kind::IncreasingDistortion, .group = group, .planes = planes};
  }
  static PhysicalAllocError mandatory_prefix_exceeded(DravV2Profile profile, PhysicalBytes needed,
                                                      PhysicalBytes ceiling) {
    return {.kind = Kind::MandatoryPrefixExceeded, .profile = profile, .needed = needed, .ceiling = ceiling};
  }
  static PhysicalAllocError ledger_overflow(DravV2Profile profile) {
    return {.kind = Kind::LedgerOverflow, .profile = profile};
  }
  static PhysicalAllocError frontier_too_large(DravV2Profile profile, std::uint64_t states) {
    return {.kind = Kind::FrontierTooLarge, .count = states, .profile = profile};
  }
  // The planner reports this when memory for the floor, the curve table or the sorted upgrade
  // lists cannot be had.
  static PhysicalAllocError workspace_unavailable(DravV2Profile profile) {
    return {.kind = Kind::WorkspaceUnavailable, .profile = profile};
  }
  std::string message() const;
  // Compares the fields a kind does not use as well; they agree because the factories leave them
  // at their defaults. A NaN in value makes an error unequal even to its own copy.
  friend bool operator==(const PhysicalAllocError&, const PhysicalAllocError&) = default;
};

struct [[nodiscard]] UniformProfileAllocError {
  enum class Kind : std::uint8_t { Physical, FloorGroups, SourceEnded, SourceOverrun, TooManyGroups };
  Kind kind;
  // For the other kinds this is a filler, equal in all of them, and does not mean that there were
  // no groups.
  PhysicalAllocError physical = PhysicalAllocError::no_groups();  // Physical
  std::uint64_t declared = 0;  // FloorGroups, SourceEnded, SourceOverrun
  std::uint64_t actual = 0;    // FloorGroups: the floor's groups; SourceEnded: pushed; TooManyGroups: groups

  static UniformProfileAllocError from_physical(PhysicalAllocError e) { return {.kind = Kind::Physical, .physical = e}; }
  static UniformProfileAllocError floor_groups(std::uint64_t declared, std::uint64_t floor) {
    return {.kind = Kind::FloorGroups, .declared = declared, .actual = floor};
  }
  // finish() raises this when too few curves were pushed; a surplus one is already refused by
  // push() with source_overrun.
  static UniformProfileAllocError source_ended(std::uint64_t declared, std::uint64_t pushed) {
    return {.kind = Kind::SourceEnded, .declared = declared, .actual = pushed};
  }
  static UniformProfileAllocError source_overrun(std::uint64_t declared) {
    return {.kind = Kind::SourceOverrun, .declared = declared};
  }
  // create() raises this above 4294967295 groups, the largest count it accepts, because the
  // planner keeps group numbers in 32 bits.
  static UniformProfileAllocError too_many_groups(std::uint64_t groups) {
    return {.kind = Kind::TooManyGroups, .actual = groups};
  }
  std::string message() const;
  friend bool operator==(const UniformProfileAllocError&, const UniformProfileAllocError&) = default;
};

}  // namespace quarvel
