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

namespace receipt_testing {
namespace {

struct Made {
  std::string_view name;
  PyObject* (*blank)();
};

// Every receipt class made in this extension module; only read and written with the
// interpreter lock held.
std::vector<Made>& made() {
  static std::vector<Made> classes;
  return classes;
}

}  // namespace

void remember(std::string_view name, PyObject* (*blank)()) {
  for (const Made& m : made()) {
    if (m.name == name) return;
  }
  try {
    made().push_back({name, blank});
  } catch (...) {
    // Only the test seam loses the class: the module itself does not need the list.
  }
}

PyObject* blank(std::string_view name) {
  for (const Made& m : made()) {
    if (m.name == name) return m.blank();
  }
  return raise_value_error(fmt::format("no receipt class {} in this module", name));
}

}  // namespace receipt_testing

}  // namespace quarvel::py
