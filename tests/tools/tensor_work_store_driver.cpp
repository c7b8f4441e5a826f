// One put into a tensor work store, for Python tests that watch it from outside (strace, a
// small tmpfs):
//   tensor_work_store_driver put ROOT BYTES [ignore]
// writes BYTES pseudo-random payload bytes in 4096-byte pieces as one record. With `ignore`
// the payload step ignores every failed write and reports success, as a careless step would.
// Prints "ok <content id>" or "error <message>", then " tmp=<n> records=<n>": what the
// store holds afterwards.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "store/tensor_work_store/tensor_work_store.hpp"

namespace {

using namespace quarvel;

struct PassThrough {
  Result<void, TensorWorkError> try_push(std::span<const std::uint8_t>) { return {}; }
  Result<bool, TensorWorkError> finish() && { return true; }
};

std::size_t count_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    n += it->is_regular_file() ? 1 : 0;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "put") return 2;
  const std::string root = argv[2];
  const std::uint64_t bytes = std::stoull(argv[3]);
  const bool ignore = argc > 4 && std::string(argv[4]) == "ignore";

  std::string outcome;
  auto store = TensorWorkStore::open(root);
  if (!store) {
    std::cout << "error " << store.error().message() << "\n";
    return 0;
  }
  Digest32 kind{};
  kind.fill(1);
  auto spec = TensorRecordSpec::create(kind, kind, kind, "driver.payload", {bytes}, {}, bytes);
  if (!spec) return 2;
  std::vector<std::uint8_t> piece(4096);
  std::uint32_t x = 0x9e3779b9u;
  auto step = [&](TensorPayloadWriter& w) -> Result<void, TensorWorkError> {
    for (std::uint64_t done = 0; done < bytes;) {
      for (auto& b : piece) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), bytes - done));
      auto r = w.write_all(std::span(piece).first(n));
      if (!r && !ignore) return unexpected(TensorWorkError::work_io("driver payload", r.error()));
      done += n;
    }
    return {};
  };
  auto put = store->put_validated_checked(*spec, PassThrough{}, step);
  outcome = put ? "ok " + put->receipt.content_id.to_string() : "error " + put.error().message();
  std::cout << outcome << " tmp=" << count_files(store->temporary()) << " records=" << count_files(store->objects())
            << "\n";
  return 0;
}
