// Prints the legacy GGUF model's logits for the last token of one prefill, so Python tests
// can hold them against numpy and transformers references:
//   legacy_logits_driver PATH TOKEN... -> {"logits_bits": [u32 ...]}   or   {"error": message}
#include <bit>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "../cpp/support/file_contents.hpp"
#include "nn/model/legacy_runner.hpp"
#include "platform/json.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::vector<std::uint8_t> bytes = quarvel::testing::read_file(argv[1]);
  std::vector<std::uint32_t> tokens;
  std::vector<std::uint64_t> positions;
  for (int i = 2; i < argc; ++i) {
    tokens.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    positions.push_back(static_cast<std::uint64_t>(i - 2));
  }
  quarvel::json::Object out;
  auto runner = quarvel::ModelRunner::load_cpu(bytes);
  if (!runner) {
    out.set("error", runner.error().message());
  } else if (auto logits = runner->forward_inner(tokens, positions); !logits) {
    out.set("error", logits.error().message());
  } else {
    quarvel::json::Array bits;
    for (const float v : *logits) bits.push_back(std::bit_cast<std::uint32_t>(v));
    out.set("logits_bits", bits);
  }
  auto text = quarvel::json::write(quarvel::json::Value(out));
  if (!text) return 3;
  std::cout << *text << "\n";
  return 0;
}
