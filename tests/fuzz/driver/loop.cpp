// The project's own driver, for compilers without libFuzzer: it replays inputs, writes the
// seeds out, or fuzzes for a bounded time with a deterministic mutation loop (the same seed
// gives the same inputs) steered by edge coverage where the libraries were built with
// -fsanitize-coverage=trace-pc,trace-cmp, and by the distinct outcomes the target reports.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "driver/common.hpp"
#include "driver/coverage.hpp"
#include "driver/guard.hpp"
#include "driver/leaks.hpp"
#include "driver/mutate.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

// Once the corpus holds this many inputs, consider() neither adds to it nor writes files through
// keep(). Fuzzing goes on with the entries already there, and new edges and outcomes are still
// recorded.
constexpr std::size_t kMaxCorpus = 20000;
// Each base costs one run of its own on top of these, so a full round is 33 executions. All
// mutants of a round share the comparisons recorded for the base.
constexpr int kMutantsPerBase = 32;
constexpr auto kStatusEvery = std::chrono::seconds(10);

constexpr const char* kUsage =
    "usage: %s [options] [paths...]\n"
    "  --replay            run each input in paths (files, or every file of a directory) once\n"
    "  --seeds             with --replay: the target's seeds first, each of which must be accepted\n"
    "  --write-seeds DIR   write the seeds into DIR and stop\n"
    "  --seconds S         fuzz for S seconds (default 60)\n"
    "  --runs N            or stop after N inputs\n"
    "  --seed N            seed of the mutation loop (default 1)\n"
    "  --corpus DIR        start from the files in DIR too, and keep new finds there\n"
    "  --artifacts DIR     where failing inputs are saved (default .)\n"
    "  --timeout-ms N      time limit of one input (default 10000; 0: none)\n"
    "  --alloc-limit-mb N  ceiling of any single allocation an input makes (default 64)\n"
    "  --rss-limit-mb N    ceiling of the process's resident memory while an input runs (default 0: none)\n"
    "  --leak-check-every N  a leak check after every N inputs, where LeakSanitizer runs (default 1000; 0: none)\n"
    "  --max-len N         largest input a mutation makes (default: the target's)\n"
    "  --verbose           print each replayed input's outcome\n";

// Zero is a marker in several fields: runs 0 leaves only the time limit, and max_len 0 takes the
// target's own. An empty write_seeds or corpus means the option was not given.
struct Options {
  bool replay = false;
  bool seeds = false;
  std::string write_seeds;
  double seconds = 60;
  std::uint64_t runs = 0;
  std::uint64_t seed = 1;
  std::string corpus;
  std::string artifacts = ".";
  guard::Limits limits;
  std::uint64_t leak_check_every = 1000;
  std::size_t max_len = 0;
  bool verbose = false;
  std::vector<std::string> paths;
};

// strtoull reports overflow only through errno, and its result then is also a valid number, so
// errno is cleared first. The end pointer rejects text without digits and trailing characters:
// "12" gives 12, while "" and "12x" give nothing.
std::optional<std::uint64_t> number(const char* text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return v;
}

// Nothing is returned for an unknown option and for a missing or malformed value; main then prints
// the usage. An option given twice keeps its last value, while paths add up.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Moves i past the value, so the loop does not read it again as an option or a path. Whatever
    // follows is taken, even text that starts with "--".
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // On failure the target keeps its old value, and false makes parse give up.
    const auto count = [&](std::uint64_t& out) {
      const char* v = value();
      const auto n = v ? number(v) : std::nullopt;
      if (n) out = *n;
      return n.has_value();
    };
    std::uint64_t n = 0;
    if (a == "--replay") {
      o.replay = true;
    } else if (a == "--seeds") {
      o.seeds = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--write-seeds" || a == "--corpus" || a == "--artifacts") {
      const char* v = value();
      if (v == nullptr) return std::nullopt;
      (a == "--write-seeds" ? o.write_seeds : a == "--corpus" ? o.corpus : o.artifacts) = v;
    } else if (a == "--seconds") {
      if (!count(n)) return std::nullopt;
      o.seconds = static_cast<double>(n);
    } else if (a == "--runs") {
      if (!count(o.runs)) return std::nullopt;
    } else if (a == "--seed") {
      if (!count(o.seed)) return std::nullopt;
    } else if (a == "--timeout-ms") {
      if (!count(o.limits.timeout_ms)) return std::nullopt;
    } else if (a == "--alloc-limit-mb") {
      // The upper bound keeps the shift below from losing bits: 2^40 MiB becomes 2^60 bytes, which
      // still fits in 64 bits. Zero is refused here, while --rss-limit-mb accepts it as no
      // ceiling.
      if (!count(n) || n == 0 || n > (std::uint64_t{1} << 40)) return std::nullopt;
      o.limits.alloc_limit_bytes = n << 20;
    } else if (a == "--rss-limit-mb") {
      if (!count(n) || n > (std::uint64_t{1} << 40)) return std::nullopt;
      o.limits.rss_limit_bytes = n << 20;
    } else if (a == "--leak-check-every") {
      if (!count(o.leak_check_every)) return std::nullopt;
    } else if (a == "--max-len") {
      if (!count(n) || n == 0) return std::nullopt;
      o.max_len = static_cast<std::size_t>(n);
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else {
      o.paths.emplace_back(a);
    }
  }
  return o;
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Nothing means the file could not be opened; an empty file gives an empty input. replay()
  // relies on the difference to tell a missing outcome file from one that expects empty text.
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Beside a regression input, the outcome its replay must give (the file's text, without a
// final line break).
constexpr std::string_view kOutcomeSuffix = ".outcome";

// The files a path names: itself, or the regular files of a directory in name order, outcome
// files aside. A missing path names none (a target may have no regression inputs yet).
std::vector<std::filesystem::path> files_of(const std::string& path) {
  namespace fs = std::filesystem;
  // The overloads taking an error code report failures without throwing, so a path that cannot be
  // examined is treated like a missing one.
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    std::fprintf(stderr, "fuzz: %s does not exist; nothing to replay there\n", path.c_str());
    return {};
  }
  if (!fs::is_directory(path, ec)) return {path};
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(path, ec)) {
    if (e.is_regular_file(ec) && !e.path().string().ends_with(kOutcomeSuffix)) out.push_back(e.path());
  }
  // Directory iteration has no specified order. Sorting keeps the initial corpus, and with it the
  // picks made from a given seed, the same between runs over the same files.
  std::sort(out.begin(), out.end());
  return out;
}

// Outcomes that differ only in their numbers or in what they quote count as one: the class
// is the text before its first quotation, numbers made '#'.
std::string outcome_class(const std::string& outcome) {
  // For example, `bad length 1024 at "x"` becomes `bad length # at `: the first digit turns into
  // '#', the next three are skipped because the text already ends in '#', and the quote stops the
  // loop. The cut at 96 characters bounds what the set of outcomes stores per class.
  std::string out;
  for (const char c : outcome) {
    if (c == '"' || c == '`' || out.size() >= 96) break;
    const bool digit = c >= '0' && c <= '9';
    if (digit && !out.empty() && out.back() == '#') continue;
    out.push_back(digit ? '#' : c);
  }
  return out;
}

// Every input of both modes goes through here, so the guard, coverage and leak accounting always
// nest the same way. Coverage is on only around the target's run, which keeps the driver's own
// work out of it.
std::string run_one(const Target& target, const Bytes& input, leaks::Window& leaks) {
  guard::begin_input(input);
  coverage::begin();
  std::string outcome = target.run(input);
  coverage::end();
  const std::int64_t blocks = guard::end_input();
  // The outcome is a block the target allocated and its caller frees, not one it kept.
  const bool outcome_block = outcome.capacity() > std::string().capacity();
  // The outcome is still alive when the blocks are counted, so its heap block would look like a
  // leak. A short text such as "<ok>" normally sits inside the string object, has no block, and
  // nothing is subtracted. A longer one that leaves a count of 1 is corrected to 0.
  leaks.after(input, blocks - (outcome_block ? 1 : 0));
  return outcome;
}

// What a process replaying inputs to pin a leak on one of them is told besides the inputs.
leaks::Settings leak_settings(const Options& o) {
  const auto number = [](std::uint64_t v) { return std::to_string(v); };
  // The limits are held in bytes but the options take MiB, so the shifts undo those in parse(): 64
  // was stored as 67108864 and is passed on as 64. A new option that changes how an input runs
  // must be added here too, or the replaying process would run under other conditions.
  return {.every = o.leak_check_every,
          .replay_options = {"--artifacts", o.artifacts, "--timeout-ms", number(o.limits.timeout_ms),
                             "--alloc-limit-mb", number(o.limits.alloc_limit_bytes >> 20), "--rss-limit-mb",
                             number(o.limits.rss_limit_bytes >> 20)},
          .artifacts = o.artifacts};
}

// Stops at the first failure with the failure status. Paths that name no files are not a failure:
// the count stays 0 and the replay succeeds.
int replay(const Target& target, const Options& o) {
  std::uint64_t count = 0;
  leaks::Window leaks(leak_settings(o));
  if (o.seeds) {
    for (const Bytes& seed : target.seeds()) {
      const std::string outcome = run_one(target, seed, leaks);
      ++count;
      if (outcome != "<ok>") {
        std::fprintf(stderr, "fuzz: seed %llu of %.*s is refused: %s\n", static_cast<unsigned long long>(count),
                     static_cast<int>(target.name.size()), target.name.data(), outcome.c_str());
        return guard::kFailureExit;
      }
      // A repair must leave a valid input as it is, or it would steer mutants off the format.
      Bytes fixed = seed;
      if (target.fix != nullptr) target.fix(fixed);
      if (fixed != seed) {
        std::fprintf(stderr, "fuzz: the repair of %.*s changes seed %llu\n", static_cast<int>(target.name.size()),
                     target.name.data(), static_cast<unsigned long long>(count));
        return guard::kFailureExit;
      }
    }
  }
  for (const auto& path : o.paths) {
    for (const auto& file : files_of(path)) {
      auto input = read_file(file);
      if (!input) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", file.c_str());
        return guard::kFailureExit;
      }
      const std::string outcome = run_one(target, *input, leaks);
      ++count;
      if (o.verbose) std::printf("%s: %s\n", file.c_str(), outcome.c_str());
      // The outcome file is optional; without one any outcome passes. The comparison is exact, on
      // the full text rather than its outcome_class().
      if (auto expected = read_file(file.string() + std::string(kOutcomeSuffix))) {
        std::string want(expected->begin(), expected->end());
        if (want.ends_with('\n')) want.pop_back();
        if (outcome != want) {
          std::fprintf(stderr, "fuzz: %s gives \"%s\", where its outcome file says \"%s\"\n", file.c_str(),
                       outcome.c_str(), want.c_str());
          return guard::kFailureExit;
        }
      }
    }
  }
  // The inputs since the last periodic check have not been checked yet, so success may only be
  // reported after this.
  leaks.finish();
  std::printf("fuzz %.*s: replayed %llu inputs\n", static_cast<int>(target.name.size()), target.name.data(),
              static_cast<unsigned long long>(count));
  return 0;
}

// The name comes from the content's hash, so keeping the same input again rewrites its file
// instead of adding another.
void keep(const Bytes& input, const std::string& dir) {
  if (dir.empty()) return;
  char name[17];
  hex16(input_hash(input), name);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
}

int fuzz(const Target& target, const Options& o) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Counted from before the corpus is loaded, so reading files and running the initial inputs use
  // up part of the time.
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const std::size_t max_len = o.max_len != 0 ? o.max_len : target.max_len;
  Rng rng(o.seed);
  std::vector<Bytes> corpus = target.seeds();
  if (!o.corpus.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.corpus, ec);
    for (const auto& file : files_of(o.corpus)) {
      // Oversized corpus files are passed over, whereas files named as paths are taken at any
      // size.
      if (auto input = read_file(file); input && input->size() <= max_len) corpus.push_back(std::move(*input));
    }
  }
  for (const auto& path : o.paths) {
    for (const auto& file : files_of(path)) {
      if (auto input = read_file(file)) corpus.push_back(std::move(*input));
    }
  }
  // rng.below() divides by the corpus size, so the corpus must never be empty; a single empty
  // input is enough to start from.
  if (corpus.empty()) corpus.emplace_back();

  std::uint64_t executions = 0;
  leaks::Window leaks(leak_settings(o));
  std::unordered_set<std::string> outcomes;
  std::vector<Bytes> found;
  const auto done = [&] { return (o.runs != 0 && executions >= o.runs) || Clock::now() >= deadline; };
  const auto consider = [&](const Bytes& input, const std::string& outcome, bool always) {
    // Both results are computed before the test below. Joined directly with ||, a new edge would
    // skip the insertion and the outcome would count as new again later.
    const bool fresh_edges = coverage::merge_new() > 0;
    const bool fresh_outcome = outcomes.insert(outcome_class(outcome)).second;
    if ((always || fresh_edges || fresh_outcome) && corpus.size() < kMaxCorpus) {
      corpus.push_back(input);
      keep(input, o.corpus);
    }
  };
  // consider() appends to corpus, which would invalidate a loop over it, so the initial inputs are
  // moved out and added back one at a time as they run.
  const std::vector<Bytes> initial = std::move(corpus);
  corpus.clear();
  for (const Bytes& input : initial) {
    // The argument run_one() finishes before consider() starts, so merge_new() sees the coverage
    // of this very input.
    consider(input, run_one(target, input, leaks), true);
    ++executions;
  }

  auto next_status = start + kStatusEvery;
  const auto status = [&](const char* what) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("fuzz %.*s: %s executions=%llu seconds=%.0f corpus=%zu edges=%zu outcomes=%zu\n",
                static_cast<int>(target.name.size()), target.name.data(), what,
                static_cast<unsigned long long>(executions), elapsed, corpus.size(), coverage::edges_seen(),
                outcomes.size());
    std::fflush(stdout);
  };
  std::vector<Comparison> comparisons;
  while (!done()) {
    // A base is run once on its own to learn what it compared, then mutated many times.
    const Bytes base = corpus[rng.below(corpus.size())];
    (void)run_one(target, base, leaks);
    ++executions;
    (void)coverage::merge_new();
    // Copied out because the mutant runs below go through coverage::begin() again while mutate()
    // still needs the base's operands.
    const auto seen = coverage::comparisons();
    comparisons.assign(seen.begin(), seen.end());
    // Checking done() before each mutant makes --runs exact within a round: with one seed and
    // --runs 10, the seed and the base are two executions and eight mutants follow, if time
    // allows.
    for (int k = 0; k < kMutantsPerBase && !done(); ++k) {
      // Each mutant starts from the base, not from the previous mutant. The base is a copy, since
      // consider() may grow corpus and move its entries.
      Bytes input = base;
      mutate(input, max_len, rng, MutationSources{corpus, target.dictionary, comparisons});
      // About one mutant in four stays unrepaired, so the checks that a repair would satisfy are
      // exercised as well.
      if (target.fix != nullptr && rng.below(4) != 0) target.fix(input);
      consider(input, run_one(target, input, leaks), false);
      ++executions;
    }
    // Looked at once per round, so a line can come late. Adding to the planned time rather than to
    // the current one keeps the ten-second grid.
    if (Clock::now() >= next_status) {
      status("progress");
      next_status += kStatusEvery;
    }
  }
  leaks.finish();
  status("done");
  return 0;
}

}  // namespace
}  // namespace quarvel::fuzz

int main(int argc, char** argv) {
  using namespace quarvel::fuzz;
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  const Target& target = the_target();
  // Writing seeds takes precedence over the other modes and ends the program before the guard is
  // installed.
  if (!options->write_seeds.empty()) return write_seeds(target, options->write_seeds) ? 0 : guard::kFailureExit;
  std::error_code ec;
  std::filesystem::create_directories(options->artifacts, ec);
  // Must come before either mode, since run_one() brackets each input with the guard's calls.
  guard::install(options->artifacts, std::string(target.name), options->limits);
  return options->replay ? replay(target, *options) : fuzz(target, *options);
}
