// Reads the numpy reference records of tests/data/quantize/joint_vectors.txt: one record a
// line, a tag and fields separated by " | " into groups of whitespace-separated tokens.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::testing {

struct Record {
  std::vector<std::vector<std::string>> groups;  // groups[0] starts with the tag

  const std::string& tag() const { return groups[0][0]; }
  // Index 0 is the tag itself, so sizes start at k = 1.
  std::size_t header_size(std::size_t k) const { return std::stoull(groups[0][k]); }
  // strtod turns a token that is not a number into 0, whereas ints() throws on one.
  std::vector<double> f64(std::size_t g) const {
    std::vector<double> v;
    for (const auto& s : groups[g]) v.push_back(std::strtod(s.c_str(), nullptr));
    return v;
  }
  std::vector<float> f32(std::size_t g) const {
    std::vector<float> v;
    for (double d : f64(g)) v.push_back(static_cast<float>(d));
    return v;
  }
  std::vector<int> ints(std::size_t g) const {
    std::vector<int> v;
    for (const auto& s : groups[g]) v.push_back(std::stoi(s));
    return v;
  }
};

// A file that cannot be opened gives an empty result, just as an unmatched tag does.
inline std::vector<Record> joint_vectors(const std::string& tag) {
  std::ifstream in(std::string(QUARVEL_TEST_DATA_DIR) + "/quantize/joint_vectors.txt");
  std::vector<Record> records;
  std::string line;
  while (std::getline(in, line)) {
    Record r;
    // The first group exists before any token is read, so back() is valid from the start.
    r.groups.emplace_back();
    std::istringstream tokens(line);
    std::string token;
    while (tokens >> token) {
      // A bar separates groups only as a token of its own: "t 2 | 1 -1" becomes {t, 2} and {1,
      // -1}.
      if (token == "|") {
        r.groups.emplace_back();
      } else {
        r.groups.back().push_back(token);
      }
    }
    // A blank line leaves groups[0] empty, so that check must precede tag().
    if (!r.groups[0].empty() && r.tag() == tag) records.push_back(std::move(r));
  }
  return records;
}

}  // namespace quarvel::testing
