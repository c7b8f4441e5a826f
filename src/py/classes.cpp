#include "py/classes.hpp"

namespace quarvel::py {

std::string single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

std::string repr_text(std::string_view class_name, std::initializer_list<ReprField> fields) {
  std::string out(class_name);
  out += '(';
  bool first = true;
  for (const ReprField& field : fields) {
    if (!first) out += ", ";
    first = false;
    out += field.name;
    out += '=';
    out += field.value;
  }
  out += ')';
  return out;
}

}  // namespace quarvel::py
