// What the end-to-end tests share: each test re-runs itself inside a network namespace of its own
// that has only loopback (e2e_main.cpp is their main).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "domain/media/webrtc/browser_support.h"
#include "e2e/e2e_support.h"

namespace corvane::e2e {

inline std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace corvane::e2e

// Outside the namespace: runs this test again inside one, and returns with its result.
#define RUN_IN_NAMESPACE()                                                                                   \
  do {                                                                                                       \
    if (!::corvane::e2e::InNamespace()) {                                                                    \
      if (!::corvane::e2e::NamespacesPermitted())                                                            \
        GTEST_SKIP() << "cannot create a network namespace (root)";                                          \
      ASSERT_TRUE(::corvane::media::webrtc::testing::InstallBrowserDriver()) << "npm install failed";        \
      std::string output;                                                                                    \
      EXPECT_EQ(                                                                                             \
          ::corvane::e2e::RunInNamespace("--gtest_filter=" + ::corvane::e2e::CurrentTestName(), &output), 0) \
          << output;                                                                                         \
      return;                                                                                                \
    }                                                                                                        \
  } while (0)
