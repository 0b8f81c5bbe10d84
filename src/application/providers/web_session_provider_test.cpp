#include "application/providers/web_session_provider.h"

#include <gtest/gtest.h>

#include "domain/session/web_session.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {
namespace {

TEST(WebSessionProvider, PublishesOneRegistryBuiltAtTheFirstLookUp) {
  auto container = di::NewContainer(logging::StandardLogger());
  WebSessionProvider provider(logging::StandardLogger());
  EXPECT_EQ(provider.TypeName(), "WebSessionProvider");
  provider.Register(*container);
  ASSERT_TRUE(container->Boot());
  provider.Boot(base::Context::Background(), *container);

  auto first = container->Get(di::kWebSessionManager);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<session::DefaultWebSessionManager>(*first), nullptr);
  auto second = container->Get(di::kWebSessionManager);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  // What the router relies on: look-ups through the interface, which never create.
  EXPECT_EQ((*first)->GetExistingSession("client-1"), nullptr);
  auto made = (*first)->CreateSession("client-1", "");
  EXPECT_EQ((*second)->GetExistingSession("client-1"), made);
  EXPECT_EQ(made->GetUserRole(), "viewer");
  EXPECT_TRUE((*first)->CloseSession("client-1"));
}

}  // namespace
}  // namespace corvane::providers
