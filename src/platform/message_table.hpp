// The message tables: their compile-time checks and the one way to read them. Every module
// keeps its texts in one array indexed by an error enum; a new enumerator without a row
// would read past the table, and a row added without an enumerator would shift every text
// after it. Beside each table:
//
//   static_assert(message_table_covers<Error::Kind>(kMessages));
//
// so that either mistake fails to build; `message_row` and `message_text` read a row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/text.hpp"

namespace quarvel {

namespace message_table_detail {

// GCC and Clang spell a template argument that names an enumerator as its qualified name
// ("V = quarvel::NnError::Kind::Backend") and any other value of the enum as a cast
// ("V = (quarvel::NnError::Kind)12").
template <auto V>
consteval bool names_an_enumerator() {
  const std::string_view signature = __PRETTY_FUNCTION__;
  const std::size_t start = signature.find("V = ");
  if (start == std::string_view::npos) return false;
  std::string_view value = signature.substr(start + 4);
  value = value.substr(0, value.find_first_of("];"));
  if (value.empty() || value.front() != '(') return true;
  // "(anonymous namespace)::Msg::Open" is a name; "((anonymous namespace)::Msg)7" is not.
  const std::string_view tail = value.substr(value.rfind(')') + 1);
  if (tail.empty()) return true;
  for (const char c : tail) {
    if ((c < '0' || c > '9') && c != '-') return true;
  }
  return false;
}

}  // namespace message_table_detail

// How many enumerators Kind has from First on, counting First, First + 1, ... up to the
// first value that is none (the error enums here have no gaps).
template <class Kind, std::underlying_type_t<Kind> First = 0, std::size_t Seen = 0>
consteval std::size_t enumerator_count() {
  constexpr auto next = static_cast<Kind>(First + Seen);
  if constexpr (Seen < 256 && message_table_detail::names_an_enumerator<next>()) {
    return enumerator_count<Kind, First, Seen + 1>();
  } else {
    return Seen;
  }
}

// Whether `table` has exactly one row, and no empty one, per enumerator of Kind from First.
template <class Kind, std::underlying_type_t<Kind> First = 0, std::size_t N>
consteval bool message_table_covers(const std::string_view (&table)[N]) {
  if (N != enumerator_count<Kind, First>()) return false;
  for (const std::string_view row : table) {
    if (row.empty()) return false;
  }
  return true;
}

// The row of `table` for the enumerator `kind`, the table's first row being First's: its
// message, or the entry of a column kept beside the messages in the same order (the kind
// of error each message raises, say).
template <class Kind, std::underlying_type_t<Kind> First = 0, class Row, std::size_t N>
  requires std::is_enum_v<Kind>
constexpr Row message_row(const Row (&table)[N], Kind kind) {
  return table[static_cast<std::size_t>(static_cast<std::underlying_type_t<Kind>>(kind) - First)];
}

// That row with its fields filled from `args` in order (`format_message`).
template <class Kind, std::underlying_type_t<Kind> First = 0, std::size_t N, class... Args>
  requires std::is_enum_v<Kind>
std::string message_text(const std::string_view (&table)[N], Kind kind, const Args&... args) {
  return format_message(message_row<Kind, First>(table, kind), args...);
}

// The message of an error's wrapped cause, or nothing when it wraps none: the `{0}` of a
// table row whose kind carries a lower layer's error.
template <class... Causes>
std::string cause_message(const std::variant<std::monostate, Causes...>& cause) {
  return std::visit(
      [](const auto& c) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {
          return {};
        } else {
          return c.message();
        }
      },
      cause);
}

}  // namespace quarvel
