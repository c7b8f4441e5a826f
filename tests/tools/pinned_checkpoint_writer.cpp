// A checkpoint of the pinned Qwen3.6-27B geometry for Python tests that admit the pinned
// source: real shard headers, data left as holes, one small tensor with real bytes.
//   pinned_checkpoint_writer DIR   -> writes config.json and the shards into DIR
#include <fstream>

#include "../cpp/support/pinned_checkpoint.hpp"
#include "driver_main.hpp"

int main(int argc, char** argv) {
  using namespace quarvel;
  return testing::driver_main<std::string>(
      argc, argv,
      [](const std::string& dir) -> std::string {
        const auto places = testing::write_sparse_checkpoint(dir, testing::pinned_sparse_tensors());
        // So that not every tensor's digest is that of zeros.
        const auto& norm = places.at("model.language_model.norm.weight");
        std::fstream f(norm.file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(norm.offset));
        for (std::uint64_t i = 0; i < norm.length; ++i) f.put(static_cast<char>(i * 31 + 7));
        return f ? std::string() : "cannot write " + norm.file;
      },
      "DIR");
}
