#include "domain/media/pipeline.h"

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "domain/media/media_fakes_test_support.h"
#include "domain/media/stream/test_support.h"
#include "support/wait.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeDestination;
using testing::FakeSource;
using testing::FakeWaitingSource;
using testing::Gate;
using testing::TestLog;

// Limits that a loaded machine meets when nothing hangs.
MediaPipelineOptions Short() {
  MediaPipelineOptions o;
  o.source_start = 5s;
  o.stream_wait = 5s;
  o.poll_interval = 20ms;
  o.destination_stop = 5s;
  o.rollback_stop = 5s;
  return o;
}

// Limits for the cases that wait one out.
MediaPipelineOptions Quick() {
  MediaPipelineOptions o = Short();
  o.source_start = 1s;
  o.stream_wait = 300ms;
  o.destination_stop = 200ms;
  return o;
}

struct Fixture {
  TestLog log;
  std::shared_ptr<MediaPipeline> p;
  explicit Fixture(MediaPipelineOptions o = Short()) : p(NewMediaPipeline(log.logger, o)) {}
};

TEST(MediaPipeline, StartsAndStopsWithoutStoppingTheSharedSource) {
  Fixture f;
  EXPECT_EQ(f.p->GetSourceStatus(), "none");
  EXPECT_TRUE(f.p->GetDestinationStatuses().empty());
  auto src = std::make_shared<FakeSource>();
  auto journal = std::make_shared<std::vector<std::string>>();
  std::vector<std::shared_ptr<FakeDestination>> dests;
  for (const char* n : {"0", "1", "2"}) dests.push_back(std::make_shared<FakeDestination>(journal, n));
  ASSERT_TRUE(f.p->SetSource(src));
  for (auto& d : dests) ASSERT_TRUE(f.p->AddDestination(d));
  auto dup = f.p->AddDestination(dests[0]);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "destination already exists in pipeline");
  EXPECT_EQ(f.p->GetDestinations().size(), 3u);

  ASSERT_TRUE(f.p->Start(base::Context::Background()));
  EXPECT_EQ(f.p->GetStatus(), "active");
  EXPECT_EQ(f.p->GetSourceStatus(), "streaming");
  EXPECT_EQ(f.p->GetDestinationStatuses(),
            (std::map<int, std::string>{{0, "active"}, {1, "active"}, {2, "active"}}));
  auto again = f.p->Start(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrPipelineAlreadyActive()));
  EXPECT_TRUE(f.p->SetSource(src).error().Is(ErrPipelineAlreadyActive()));

  dests[1]->stop_error = base::Error("stuck");
  journal->clear();
  auto st = f.p->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pipeline stopped with 1 errors: [destination 1: stuck]");
  EXPECT_EQ(*journal, (std::vector<std::string>{"2stop", "1stop", "0stop"}));
  EXPECT_EQ(f.p->GetStatus(), "stopped");
  EXPECT_EQ(src->stops.load(), 0);  // the registry stops the source, not the pipeline
  EXPECT_EQ(src->GetStatus(), "streaming");
  EXPECT_TRUE(f.p->Stop());
  EXPECT_EQ(f.log.hook->With("pipeline stop requested but not active").size(), 1u);
}

TEST(MediaPipeline, AStreamingSourceIsNotStartedAgain) {
  Fixture f;
  auto src = std::make_shared<FakeSource>();
  src->MakeStream();
  ASSERT_TRUE(f.p->SetSource(src));
  ASSERT_TRUE(f.p->AddDestination(std::make_shared<FakeDestination>()));
  ASSERT_TRUE(f.p->Start(base::Context::Background()));
  EXPECT_EQ(src->starts.load(), 0);
  EXPECT_EQ(f.log.hook->With("media stream available immediately").size(), 1u);
}

TEST(MediaPipeline, RefusalsLeaveTheStatus) {
  Fixture f;
  EXPECT_TRUE(f.p->Start(base::Context::Background()).error().Is(ErrNoSourceConfigured()));
  EXPECT_EQ(f.p->SetSource(nullptr).error().Message(), "source cannot be nil");
  ASSERT_TRUE(f.p->SetSource(std::make_shared<FakeSource>()));
  EXPECT_TRUE(f.p->Start(base::Context::Background()).error().Is(ErrNoDestinationsConfigured()));
  EXPECT_EQ(f.p->AddDestination(nullptr).error().Message(), "destination cannot be nil");
  EXPECT_EQ(f.p->RemoveDestination(std::make_shared<FakeDestination>()).error().Message(),
            "destination not found in pipeline");
  EXPECT_EQ(f.p->GetStatus(), "idle");
}

TEST(MediaPipeline, FailedStartsAndTheirCauses) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<FakeSource>()> source;
    std::string error;
  };
  auto cause = base::Error("camera refused");
  const std::vector<Case> cases = {
      {"source start fails",
       [&] {
         auto s = std::make_shared<FakeSource>();
         s->start_error = cause;
         return s;
       },
       "failed to start source: camera refused"},
      {"source start exceeds its limit",
       [&] {
         auto s = std::make_shared<FakeSource>();
         s->start_gate = std::make_shared<Gate>();
         return s;
       },
       "failed to start source: source start timeout after 1s"},
      {"polling times out",
       [&] {
         auto s = std::make_shared<FakeSource>();
         s->stream_on_start = false;
         return s;
       },
       "media stream not available: timeout waiting for media stream after 300ms"},
      {"shared source already failed before the pipeline looked",
       [&] {
         auto s = std::make_shared<FakeWaitingSource>();
         s->SetStatus(kSourceError);
         s->wait_error = cause;
         return s;
       },
       "media stream not available: camera refused"},
      {"waiter fails",
       [&] {
         auto s = std::make_shared<FakeWaitingSource>();
         s->stream_on_start = false;
         s->wait_error = cause;
         return s;
       },
       "media stream not available: camera refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Quick());
    auto src = c.source();
    auto d = std::make_shared<FakeDestination>();
    ASSERT_TRUE(f.p->SetSource(src));
    ASSERT_TRUE(f.p->AddDestination(d));
    auto st = f.p->Start(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    if (c.error.find("camera refused") != std::string::npos) {
      EXPECT_TRUE(st.error().Is(cause));
    }
    EXPECT_EQ(f.p->GetStatus(), "failed");
    EXPECT_EQ(d->GetStatus(), "idle");
    EXPECT_EQ(src->stops.load(), 0);
    if (src->GetStatus() == kSourceError && !src->start_error) {
      EXPECT_EQ(src->starts.load(), 0);
    }
    if (src->start_gate) {
      src->start_gate->Open();  // the late result is dropped
      EXPECT_TRUE(corvane::testing::WaitUntil([&] { return src->GetStatus() == "streaming"; }));
      EXPECT_EQ(f.p->GetStatus(), "failed");
    }
  }
}

TEST(MediaPipeline, PollingFindsTheStreamOrStopsAtAnError) {
  {
    Fixture f;
    auto src = std::make_shared<FakeSource>();
    src->stream_on_start = false;
    ASSERT_TRUE(f.p->SetSource(src));
    ASSERT_TRUE(f.p->AddDestination(std::make_shared<FakeDestination>()));
    std::thread later([&] {
      // The stream appears while the pipeline polls.
      if (f.log.hook->WaitFor("polling for media stream availability", 10s)) src->MakeStream();
    });
    auto st = f.p->Start(base::Context::Background());
    later.join();
    ASSERT_TRUE(st) << st.error().Message();
    auto lines = f.log.hook->With("media stream ready via polling");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GE(std::stoi(lines[0].fields.at("poll_count").Text()), 1);
  }
  {
    MediaPipelineOptions o = Short();
    o.stream_wait = 30s;
    Fixture f(o);
    auto src = std::make_shared<FakeSource>();
    src->stream_on_start = false;
    ASSERT_TRUE(f.p->SetSource(src));
    ASSERT_TRUE(f.p->AddDestination(std::make_shared<FakeDestination>()));
    std::thread later([&] {
      if (f.log.hook->WaitFor("polling for media stream availability", 10s)) src->SetStatus("error");
    });
    const auto began = std::chrono::steady_clock::now();
    auto st = f.p->Start(base::Context::Background());
    later.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "media stream not available: source failed while waiting for media stream");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  }
}

TEST(MediaPipeline, DestinationFailureRollsBackTheStartedOnes) {
  Fixture f;
  auto journal = std::make_shared<std::vector<std::string>>();
  auto d0 = std::make_shared<FakeDestination>(journal, "0");
  auto d1 = std::make_shared<FakeDestination>(journal, "1");
  d1->start_error = base::Error("no tracks");
  ASSERT_TRUE(f.p->SetSource(std::make_shared<FakeSource>()));
  ASSERT_TRUE(f.p->AddDestination(d0));
  ASSERT_TRUE(f.p->AddDestination(d1));
  auto st = f.p->Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start destinations: destination 1 failed to start: no tracks");
  EXPECT_EQ(*journal, (std::vector<std::string>{"0start", "1start", "0stop"}));
  EXPECT_EQ(f.p->GetStatus(), "failed");
  // A failed pipeline may start again.
  d1->start_error.reset();
  ASSERT_TRUE(f.p->Start(base::Context::Background()));
  EXPECT_EQ(f.p->GetStatus(), "active");
}

TEST(MediaPipeline, AHangingDestinationStopIsAbandonedAtItsLimit) {
  MediaPipelineOptions o = Short();
  o.destination_stop = 200ms;
  Fixture f(o);
  auto d = std::make_shared<FakeDestination>();
  ASSERT_TRUE(f.p->SetSource(std::make_shared<FakeSource>()));
  ASSERT_TRUE(f.p->AddDestination(d));
  ASSERT_TRUE(f.p->Start(base::Context::Background()));
  d->stop_gate = std::make_shared<Gate>();
  auto st = f.p->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "pipeline stopped with 1 errors: [destination 0: destination stop timeout after 200ms]");
  EXPECT_EQ(f.p->GetStatus(), "stopped");
  d->stop_gate->Open();
  EXPECT_TRUE(corvane::testing::WaitUntil([&] { return d->GetStatus() == "stopped"; }));
}

TEST(MediaPipeline, AddAndRemoveOnAnActivePipeline) {
  Fixture f;
  ASSERT_TRUE(f.p->SetSource(std::make_shared<FakeSource>()));
  ASSERT_TRUE(f.p->AddDestination(std::make_shared<FakeDestination>()));
  ASSERT_TRUE(f.p->Start(base::Context::Background()));
  auto late = std::make_shared<FakeDestination>();
  ASSERT_TRUE(f.p->AddDestination(late));
  EXPECT_EQ(late->GetStatus(), "active");
  auto bad = std::make_shared<FakeDestination>();
  bad->start_error = base::Error("refused");
  auto st = f.p->AddDestination(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start destination: refused");
  EXPECT_EQ(f.p->GetDestinations().size(), 2u);
  ASSERT_TRUE(f.p->RemoveDestination(late));
  EXPECT_EQ(late->GetStatus(), "stopped");
  EXPECT_EQ(f.p->GetDestinations().size(), 1u);
}

TEST(MediaPipeline, DefaultLimitsPrintAsTheProductSaysThem) {
  MediaPipelineOptions o;
  EXPECT_EQ(o.source_start, 15s);
  EXPECT_EQ(o.stream_wait, 30s);
  EXPECT_EQ(o.destination_stop, 5s);
  EXPECT_EQ(o.rollback_stop, 3s);
  EXPECT_EQ(o.poll_interval, 200ms);
  EXPECT_EQ(base::FormatDuration(o.source_start), "15s");  // as the limits print in errors
  EXPECT_EQ(base::FormatDuration(o.poll_interval), "200ms");
}

}  // namespace
}  // namespace corvane::media
