// Runs a browser script that writes one JSON line per check ({check, ok, detail}) and a last line
// {done: true}; every check that did not hold is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace corvane::webui::testing {

// The number of checks the script reported; `what` names the run in failures.
inline int RunBrowserChecks(const corvane::testing::ProcessOptions& script, const std::string& what,
                            std::chrono::seconds bound = std::chrono::seconds(240)) {
  auto result = corvane::testing::RunProcess(script, bound);
  EXPECT_EQ(result.status, 0) << what << ": " << result.err;
  int checks = 0;
  bool done = false;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.value("done", false)) done = true;
    if (!j.contains("check")) continue;
    ++checks;
    EXPECT_TRUE(j.value("ok", false))
        << what << ": " << j.value("check", "") << ": " << j.value("detail", "");
  }
  EXPECT_TRUE(done) << what << ": " << result.out << result.err;
  return checks;
}

}  // namespace corvane::webui::testing
