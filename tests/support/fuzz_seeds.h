// Runs a libFuzzer entry in the plain test build: each file of its seed folder as it is, then
// seeded mutations of them, so the sanitizer builds exercise the entry where libFuzzer is absent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::testing {

// The files of `dir` in name order; empty when the folder is missing.
inline std::vector<std::string> ReadSeedFolder(const std::string& dir) {
  std::vector<std::filesystem::path> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> seeds;
  for (const auto& name : names) {
    std::ifstream in(name, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// One to eight edits of `input`: a byte replaced, a bit flipped, a cut, a byte inserted, or a
// stretch copied elsewhere (which repeats tokens, fields and packets).
inline std::string Mutate(std::string input, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits && !input.empty(); ++e) {
    const std::size_t at = rng() % input.size();
    switch (rng() % 5) {
      case 0:
        input[at] = static_cast<char>(rng());
        break;
      case 1:
        input[at] = static_cast<char>(input[at] ^ (1 << (rng() % 8)));
        break;
      case 2:
        input.resize(at);
        break;
      case 3:
        input.insert(at, 1, static_cast<char>(rng()));
        break;
      default: {
        const std::size_t from = rng() % input.size();
        const std::size_t n = std::min<std::size_t>(1 + rng() % 64, input.size() - from);
        input.insert(at, input.substr(from, n));
        break;
      }
    }
  }
  return input;
}

// Calls `entry` with every seed, `rounds` mutations of them and `rounds / 4` random inputs of up to
// 2 KiB. Each failed Status is a test failure naming the rule and the input's first bytes; after
// five the run stops.
template <typename Entry>
void RunSeedsAndMutations(const std::vector<std::string>& seeds, int rounds, Entry&& entry) {
  int failures = 0;
  auto run = [&](const std::string& input) {
    base::Status s = entry(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    if (!s) {
      ++failures;
      ADD_FAILURE() << s.error().Message() << " for " << ::testing::PrintToString(input.substr(0, 512));
    }
    return failures < 5;
  };
  for (const auto& seed : seeds) {
    if (!run(seed)) return;
  }
  std::mt19937 rng(20261216);
  for (int round = 0; round < rounds && !seeds.empty(); ++round) {
    if (!run(Mutate(seeds[static_cast<std::size_t>(round) % seeds.size()], rng))) return;
  }
  for (int round = 0; round < rounds / 4; ++round) {
    std::string noise(rng() % 2048, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    if (!run(noise)) return;
  }
}

}  // namespace corvane::testing
