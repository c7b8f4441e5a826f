// Reads cases from stdin, one per line, and prints what the exact sums and the uniform
// planner make of them. Doubles travel as 16 hex digits of their bit pattern.
//   sum N x1..xN                  -> "ok <to_f64 bits|none> <value hex>" or "fail <index>"
//   sub N a1..aN M b1..bM         -> "<(sum a - sum b) hex>" or "none"
//   cmp m1 s1 m2 s2               -> "-1", "0" or "1" (ExactReduction order)
//   plan G BUDGET PROFILE c1..cG (d1 d2 d3)xG
//                                 -> "ok <plane digits> <added> <distortion bits> <present>" or "err <message>"
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "quantize/exact_distortion.hpp"
#include "quantize/uniform_rate_planner.hpp"

namespace {

using quarvel::ExactDistortion;

double read_double(std::istream& in) {
  std::string hex;
  in >> hex;
  return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
}

std::string bits_hex(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
  return buf;
}

std::string value_hex(const ExactDistortion& v) {
  std::string out;
  char buf[32];
  for (std::size_t i = ExactDistortion::kLimbs; i-- > 0;) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%llx" : "%016llx", static_cast<unsigned long long>(v.limb(i)));
    if (!out.empty() || v.limb(i) != 0) out += buf;
  }
  return out.empty() ? "0" : out;
}

bool read_sum(std::istream& in, ExactDistortion& sum, std::size_t& failed) {
  std::size_t n;
  in >> n;
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = read_double(in);
    if (ok && !sum.checked_add_f64(x)) ok = false, failed = i;
  }
  return ok;
}

void plan(std::istream& in, std::ostream& out) {
  std::size_t groups, budget;
  int profile;
  in >> groups >> budget >> profile;
  auto floor = quarvel::PackedPlaneCounts::all_one(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    int planes;
    in >> planes;
    (void)floor->set(g, static_cast<std::uint8_t>(planes));
  }
  auto planner = quarvel::PackedUniformProfilePlanner::create(*floor, groups, budget,
                                                              static_cast<quarvel::DravV2Profile>(profile));
  if (!planner) {
    out << "err " << planner.error().message() << '\n';
    return;
  }
  std::string error;
  for (std::size_t g = 0; g < groups; ++g) {
    std::array<double, 3> curve{read_double(in), read_double(in), read_double(in)};
    if (auto r = planner->push(curve); !r && error.empty()) error = r.error().message();
  }
  if (!error.empty()) {
    out << "err " << error << '\n';
    return;
  }
  auto selection = std::move(*planner).finish();
  if (!selection) {
    out << "err " << selection.error().message() << '\n';
    return;
  }
  std::string digits;
  for (std::size_t g = 0; g < groups; ++g) digits += static_cast<char>('0' + selection->planes.planes(g));
  out << "ok " << digits << ' ' << selection->added_planes << ' ' << bits_hex(selection->distortion) << ' '
      << selection->present_planes << '\n';
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "sum") {
      ExactDistortion sum;
      std::size_t failed = 0;
      if (!read_sum(in, sum, failed)) {
        std::cout << "fail " << failed << '\n';
        continue;
      }
      const auto rounded = sum.to_f64();
      std::cout << "ok " << (rounded ? bits_hex(*rounded) : "none") << ' ' << value_hex(sum) << '\n';
    } else if (op == "sub") {
      ExactDistortion a, b;
      std::size_t failed = 0;
      (void)read_sum(in, a, failed);
      (void)read_sum(in, b, failed);
      const auto d = ExactDistortion::checked_sub(a, b);
      std::cout << (d ? value_hex(*d) : "none") << '\n';
    } else if (op == "cmp") {
      const double m1 = read_double(in), s1 = read_double(in), m2 = read_double(in), s2 = read_double(in);
      const auto order = quarvel::ExactReduction{m1, s1}.cmp(quarvel::ExactReduction{m2, s2});
      std::cout << (order < 0 ? -1 : order > 0 ? 1 : 0) << '\n';
    } else if (op == "plan") {
      plan(in, std::cout);
    } else if (!op.empty()) {
      std::cout << "unknown\n";
    }
    std::cout.flush();
  }
  return 0;
}
