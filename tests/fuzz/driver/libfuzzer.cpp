// The target under libFuzzer (clang -fsanitize=fuzzer), which brings its own time limit,
// allocation ceiling (-malloc_limit_mb), crash handling and artifact naming
// (-artifact_prefix=<dir>/<target>-). Our mutations and the target's repairs run as its
// custom mutator, half of the time after libFuzzer's own.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "driver/common.hpp"
#include "driver/mutate.hpp"
#include "target.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer reads seeds only from corpus directories: the run script asks for them first.
  if (const char* dir = std::getenv("QUARVEL_FUZZ_WRITE_SEEDS")) {
    std::exit(quarvel::fuzz::write_seeds(quarvel::fuzz::the_target(), dir) ? 0 : 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quarvel::fuzz::the_target().run({data, size});
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  using namespace quarvel::fuzz;
  const Target& target = the_target();
  Rng rng(seed);
  const std::size_t limit = std::min(max_size, target.max_len);
  Bytes input;
  if (rng.below(2) == 0) {
    input.assign(data, data + LLVMFuzzerMutate(data, size, max_size));
  } else {
    input.assign(data, data + size);
    mutate(input, limit, rng, MutationSources{{}, target.dictionary, {}});
  }
  if (target.fix != nullptr && rng.below(4) != 0) target.fix(input);
  if (input.size() > max_size) input.resize(max_size);
  std::copy(input.begin(), input.end(), data);
  return input.size();
}
