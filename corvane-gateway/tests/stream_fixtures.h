// Recorded provider streams under tests/fixtures and helpers to feed them.
#pragma once

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway::testing {

inline std::string read_fixture(std::string_view name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-gateway/tests/fixtures/" + std::string(name),
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `text` cut at the given ascending positions.
inline std::vector<std::string_view> split_at(std::string_view text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> pieces;
  std::size_t prev = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(text.substr(prev, cut - prev));
    prev = cut;
  }
  pieces.push_back(text.substr(prev));
  return pieces;
}

// Random cut positions (ascending, duplicates allowed: empty chunks happen too).
inline std::vector<std::size_t> random_cuts(std::mt19937& rng, std::size_t size, std::size_t count) {
  std::uniform_int_distribution<std::size_t> pos(0, size);
  std::vector<std::size_t> cuts(count);
  for (auto& c : cuts) c = pos(rng);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

}  // namespace corvane::gateway::testing
