// The identity of stored content: 32 bytes of BLAKE3 in derive-key mode. The work store
// names every record by it, and every campaign artifact refers to content by it.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "store/content_id/drav_error.hpp"
#include "format/identity.hpp"
#include "platform/blake3.hpp"
#include "platform/result.hpp"

namespace quarvel {

class ContentId {
 public:
  constexpr ContentId() = default;
  explicit constexpr ContentId(const Digest32& bytes) : bytes_(bytes) {}

  // The identity of a byte string. Cannot fail.
  static ContentId of_bytes(std::span<const std::uint8_t> bytes);
  // A fresh hasher under the content-identity context: ContentId(h.finalize()) after
  // feeding it some bytes is of_bytes of those bytes, in any split.
  static Blake3Hasher hasher();

  // The identity of the regular file or the directory tree at `path`. A file is its bytes;
  // a tree is its regular files under their byte-sorted relative UTF-8 paths (empty
  // directories add nothing). A symbolic link, given or inside the tree, and any other kind
  // of file are refused, as is a tree file that changes while it is hashed.
  static Result<ContentId, DravError> from_path(std::string_view path);

  const Digest32& bytes() const { return bytes_; }
  // What the text form begins with.
  static constexpr std::string_view kTextPrefix = "qdc1_";
  // kTextPrefix and 64 lowercase hex digits, first byte first: always 69 characters.
  std::string to_string() const;
  // "ContentId([1, 2, ...])", never parsed.
  std::string debug() const;

  friend bool operator==(const ContentId&, const ContentId&) = default;
  friend auto operator<=>(const ContentId&, const ContentId&) = default;

 private:
  Digest32 bytes_{};
};

}  // namespace quarvel

// A ContentId formats as its text form, so messages can embed it with {}.
template <>
struct fmt::formatter<quarvel::ContentId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quarvel::ContentId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
