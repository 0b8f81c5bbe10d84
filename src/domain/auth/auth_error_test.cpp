#include "domain/auth/auth_error.h"

#include <gtest/gtest.h>

namespace corvane::auth {
namespace {

TEST(AuthErrorTest, TextKindsAndRecoverability) {
  base::Error cause("dial tcp 127.0.0.1:1: connect: connection refused");
  base::Error with =
      NewAuthError("network", 0, "network communication failed", base::Wrap(cause, "failed to x"));
  EXPECT_EQ(with.Message(),
            "auth error [network]: network communication failed: failed to x: dial tcp 127.0.0.1:1: connect: "
            "connection refused");
  EXPECT_TRUE(with.Is(cause));  // the cause stays in the chain
  EXPECT_EQ(NewAuthError("forbidden", 403, "failed to get device code").Message(),
            "auth error [forbidden]: failed to get device code");
  EXPECT_EQ(NewNetworkError(cause).Message(),
            "auth error [network]: network communication failed: " + cause.Message());

  struct Case {
    std::string type;
    int status;
    bool auth, recoverable;
  } cases[] = {{"unauthorized", 401, true, true}, {"unauthorized", 0, true, false},
               {"forbidden", 403, true, false},   {"not_found", 404, true, false},
               {"network", 0, false, true},       {"network", 503, false, true},
               {"unknown", 418, false, false}};
  for (const auto& c : cases) {
    auto e = NewAuthError(c.type, c.status, "m");
    const AuthError* a = AsAuthError(e);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->IsAuthenticationError(), c.auth) << c.type << c.status;
    EXPECT_EQ(a->IsRecoverable(), c.recoverable) << c.type << c.status;
  }
}

TEST(AuthErrorTest, MatchesItsKindsValueThroughWraps) {
  auto unauthorized = base::Wrap(NewAuthError("unauthorized", 401, "token refresh failed"), "refresh failed");
  EXPECT_TRUE(base::Is(unauthorized, ErrUnauthorized()));
  EXPECT_FALSE(base::Is(unauthorized, ErrForbidden()));
  EXPECT_TRUE(base::Is(unauthorized, base::Wrap(ErrUnauthorized(), "target that wraps it")));
  EXPECT_TRUE(base::Is(NewAuthError("forbidden", 403, "m"), ErrForbidden()));
  EXPECT_TRUE(base::Is(NewAuthError("not_found", 404, "m"), ErrDeviceNotFound()));
  EXPECT_TRUE(base::Is(NewNetworkError(base::Error("x")), ErrNetworkFailure()));
  EXPECT_FALSE(base::Is(NewAuthError("unknown", 418, "m"), ErrNetworkFailure()));
  // An AuthError deeper in the chain is found under an outer one of another kind.
  auto nested = NewAuthError("unknown", 0, "outer", NewAuthError("network", 0, "inner"));
  EXPECT_TRUE(base::Is(nested, ErrNetworkFailure()));
  EXPECT_FALSE(base::Is(base::Error("unauthorized"), ErrUnauthorized()));  // same text, no identity
  EXPECT_EQ(ErrDeviceNotFound().Message(), "device not found");
  EXPECT_EQ(ErrNetworkFailure().Message(), "network failure");
}

TEST(AuthErrorTest, StatusTable) {
  EXPECT_EQ(TypeForStatus(401), "unauthorized");
  EXPECT_EQ(TypeForStatus(403), "forbidden");
  EXPECT_EQ(TypeForStatus(404), "not_found");
  EXPECT_EQ(TypeForStatus(0), "network");
  EXPECT_EQ(TypeForStatus(500), "network");
  EXPECT_EQ(TypeForStatus(503), "network");
  EXPECT_EQ(TypeForStatus(400), "unknown");
  EXPECT_EQ(TypeForStatus(429), "unknown");
  EXPECT_EQ(TypeForStatus(302), "unknown");
}

}  // namespace
}  // namespace corvane::auth
