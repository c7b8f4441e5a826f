// Repairs of JSON records whose identity is a digest over the rest of the record: the
// digest text stored under a top-level key is replaced by the one the record's own bytes
// call for, so that mutated records get past the identity check to what follows it. Also
// the records written again in either form a record reader accepts, for round trips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace quarvel::fuzz {

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Where the string value of `key` in the top-level object starts (after its opening
// quote), when the key appears there with a string value; strings are skipped whole, so a
// key inside a nested object or a string never matches.
inline std::optional<std::size_t> top_level_string_value(std::string_view text, std::string_view key) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c != '"') continue;
    const std::size_t start = i + 1;
    std::size_t end = start;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    i = end;
    if (depth != 1 || text.substr(start, end - start) != key) continue;
    std::size_t at = end + 1;
    const auto skip_ws = [&] {
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    };
    skip_ws();
    if (at >= text.size() || text[at] != ':') continue;  // a value that reads like the key
    ++at;
    skip_ws();
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    return at + 1;
  }
  return std::nullopt;
}

// Replaces the digest under `key` in the top-level object by `digest` when the stored
// value is a string of the same length that starts as `digest` does (its prefix, such as
// "sha256:"); false when there was none to replace.
inline bool replace_top_level_digest(std::vector<std::uint8_t>& bytes, std::string_view key, std::string_view digest) {
  const auto at = top_level_string_value(as_text(bytes), key);
  if (!at || *at + digest.size() >= bytes.size() || bytes[*at + digest.size()] != '"') return false;
  const std::size_t prefix = digest.find(':') == std::string_view::npos ? 0 : digest.find(':') + 1;
  if (as_text(bytes).substr(*at, prefix) != digest.substr(0, prefix)) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) bytes[*at + i] = static_cast<std::uint8_t>(digest[i]);
  return true;
}

// A record as an object of `fields` in their order, or, positionally, as the array of
// their values.
inline json::Value record(std::vector<std::pair<std::string, json::Value>> fields, bool positional) {
  if (positional) {
    json::Array a;
    for (auto& [key, value] : fields) a.push_back(std::move(value));
    return a;
  }
  json::Object o;
  for (auto& [key, value] : fields) o.set(std::move(key), std::move(value));
  return o;
}

template <class T>
json::Value list(const std::vector<T>& items) {
  json::Array a;
  for (const T& item : items) a.emplace_back(item);
  return a;
}

}  // namespace quarvel::fuzz
