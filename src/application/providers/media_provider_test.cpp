#include "application/providers/media_provider.h"

#include <gtest/gtest.h>

#include "application/providers/stream_provider.h"
#include "application/providers/validator_provider.h"
#include "application/providers/web_session_provider.h"
#include "domain/media/media_factory.h"
#include "domain/media/source_manager.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {
namespace {

TEST(MediaProvider, PublishesTheStreamServiceWithItsDependencies) {
  auto container = di::NewContainer(logging::StandardLogger());
  auto streams = NewStreamProvider(logging::StandardLogger());
  ValidatorProvider validator(logging::StandardLogger());
  MediaProvider media(logging::StandardLogger());
  WebSessionProvider web(logging::StandardLogger());
  EXPECT_EQ(media.TypeName(), "MediaProvider");
  validator.Register(*container);
  streams->Register(*container);
  media.Register(*container);  // before the web-session provider: looked up lazily
  web.Register(*container);
  ASSERT_TRUE(container->Boot());
  media.Boot(base::Context::Background(), *container);

  auto service = container->Get(di::kMediaStreamService);
  ASSERT_TRUE(service) << service.error().Message();
  ASSERT_NE(*service, nullptr);
  EXPECT_TRUE((*service)->ListStreams().empty());
  auto again = container->Get(di::kMediaStreamService);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *service);
  auto factory = container->Get(di::kMediaFactory);
  ASSERT_TRUE(factory);
  corvanedb::MediaDestination row;
  row.Type = "webrtc";
  row.Config = "{}";
  EXPECT_TRUE((*factory)->CreateMediaDestination(row));
  auto sources = container->Get(di::kSourceManager);
  ASSERT_TRUE(sources);
  EXPECT_EQ((*sources)->Count(), 0u);
}

}  // namespace
}  // namespace corvane::providers
