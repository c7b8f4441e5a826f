// The detected features against the operating system's own account of the processor.
#include "platform/cpu_features.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// The words of the first "flags" (x86-64) or "Features" (AArch64) line of /proc/cpuinfo.
std::set<std::string> proc_cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // Blank lines have no colon and are passed over.
    if (colon == std::string::npos) continue;
    std::istringstream key_words(line.substr(0, colon));
    std::string key;
    // Extracting a word drops the padding between the key and the colon, which a plain comparison
    // of the substring would trip over.
    key_words >> key;
    if (key != "flags" && key != "Features") continue;
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    // Returning at the first match means the features are compared with one processor's entry
    // only.
    return flags;
  }
  return {};
}

TEST(CpuFeatures, AgreeWithProcCpuinfo) {
  const CpuFeatures& f = cpu_features();
  // Repeated calls must return the same object, not a fresh detection.
  EXPECT_EQ(&f, &cpu_features());
  const auto flags = proc_cpu_flags();
  // An empty set would make each contains() false and report mismatches on systems without this
  // file.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags here";
#if defined(__x86_64__)
  EXPECT_EQ(f.sse41, flags.contains("sse4_1"));
  EXPECT_EQ(f.avx2, flags.contains("avx2"));
  EXPECT_EQ(f.f16c, flags.contains("f16c"));
  EXPECT_EQ(f.fma, flags.contains("fma"));
  // The single avx512 flag stands for four extensions together; a processor with avx512f alone
  // must report false.
  const bool avx512 = flags.contains("avx512f") && flags.contains("avx512bw") && flags.contains("avx512vl") &&
                      flags.contains("avx512dq");
  EXPECT_EQ(f.avx512, avx512);
  EXPECT_EQ(f.avx512vnni, avx512 && flags.contains("avx512_vnni"));
  EXPECT_FALSE(f.neon);
#elif defined(__aarch64__)
  EXPECT_EQ(f.neon, flags.contains("asimd"));
  EXPECT_FALSE(f.sse41 || f.avx2 || f.f16c || f.fma || f.avx512 || f.avx512vnni);
#endif
}

}  // namespace
}  // namespace quarvel
