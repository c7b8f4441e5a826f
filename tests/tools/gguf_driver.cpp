// Prints what read_gguf makes of a file, as JSON, so Python tests can hold it against gguf-py:
//   gguf_driver PATH -> {"version", "data_offset", "tensors": [[name, dims, type, offset, n_bytes]],
//                        "metadata": {key: value}}   or   {"error": message}
#include <iostream>
#include <vector>

#include "../cpp/support/file_contents.hpp"
#include "format/gguf.hpp"
#include "platform/json.hpp"

namespace {

// Visits the variant inside one parsed metadata value; an array recurses into each item, so nested
// arrays become nested JSON arrays. main parses the file once, fills one object from either the
// error or the parsed fields, and serialises it only at the end. A file the parser rejects
// therefore still exits with status 0, and the caller has to look for the error key.
quarvel::json::Value to_json(const quarvel::GgufValue& value) {
  return std::visit(
      [](const auto& v) -> quarvel::json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, quarvel::GgufArray>) {
          quarvel::json::Array items;
          for (const auto& item : v.items) items.push_back(to_json(item));
          return items;
        } else if constexpr (std::is_same_v<T, float>) {
          // Each finite float is exactly representable as a double, so widening loses nothing:
          // 0.1f becomes about 0.10000000149.
          return static_cast<double>(v);
        } else {
          return v;
        }
      },
      value.v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<std::uint8_t> bytes = quarvel::testing::read_file(argv[1]);
  auto file = quarvel::read_gguf(bytes);
  quarvel::json::Object out;
  if (!file) {
    out.set("error", file.error().message());
  } else {
    out.set("version", file->version);
    out.set("data_offset", file->data_offset);
    quarvel::json::Array tensors;
    for (const auto& t : file->tensors) {
      quarvel::json::Array dims;
      for (auto d : t.dims) dims.push_back(d);
      tensors.push_back(quarvel::json::Array{t.name, dims, t.ggml_type, t.offset, t.n_bytes});
    }
    out.set("tensors", tensors);
    quarvel::json::Object metadata;
    for (const auto& [key, value] : file->metadata) metadata.set(key, to_json(value));
    out.set("metadata", metadata);
  }
  // Nothing has been printed yet, so status 3 comes with empty standard output.
  auto text = quarvel::json::write(quarvel::json::Value(out));
  if (!text) return 3;
  std::cout << *text << "\n";
  return 0;
}
