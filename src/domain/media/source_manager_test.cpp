#include "domain/media/source_manager.h"

#include <gtest/gtest.h>

#include "domain/media/media_fakes_test_support.h"
#include "domain/media/stream/test_support.h"

namespace corvane::media {
namespace {

using testing::FakeFactory;
using testing::FakeSource;
using testing::TestLog;

corvanedb::MediaSource Row(std::string id, std::string type, std::string config) {
  corvanedb::MediaSource r;
  r.ID = std::move(id);
  r.Type = std::move(type);
  r.Config = std::move(config);
  return r;
}

TEST(CameraResourceManager, ClaimsByPriority) {
  TestLog log;
  auto m = NewCameraResourceManager(log.logger);
  EXPECT_TRUE(m->ListAllocations().empty());
  const CameraResource cam0{"raspberrypi", "rpi-camera-0", true};
  const CameraResource video0{"usb", "/dev/video0", true};
  const CameraResource rtsp{"rtsp", "rtsp://admin:hunter2@cam/live", false};

  ASSERT_TRUE(m->AllocateResource("A", cam0, 100));
  auto tie = m->AllocateResource("B", cam0, 100);
  ASSERT_FALSE(tie);
  EXPECT_EQ(
      tie.error().Message(),
      "camera resource raspberrypi:rpi-camera-0 is already allocated to source A (priority: 100 vs 100)");
  EXPECT_EQ(m->GetResourceOwner(cam0), (std::pair<std::string, bool>{"A", true}));
  EXPECT_FALSE(m->IsResourceAvailable(cam0));
  const auto before = m->ListAllocations();
  ASSERT_TRUE(m->AllocateResource("A", cam0, 1));  // the holder again: nothing changes
  const auto after = m->ListAllocations();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Priority, 100);
  EXPECT_EQ(after[0].AllocatedAt, before[0].AllocatedAt);

  ASSERT_TRUE(m->AllocateResource("A", video0, 90));
  ASSERT_TRUE(m->AllocateResource("B", video0, 100));  // a higher priority takes it over
  auto wrong = m->ReleaseResource("A", video0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "camera resource usb:/dev/video0 is allocated to different source B, cannot release");
  ASSERT_TRUE(m->ReleaseResource("B", video0));
  EXPECT_FALSE(m->GetResourceOwner(video0).second);

  ASSERT_TRUE(m->AllocateResource("R1", rtsp, 80));
  ASSERT_TRUE(m->AllocateResource("R2", rtsp, 80));  // shared: no entry of its own
  EXPECT_TRUE(m->IsResourceAvailable(rtsp));
  EXPECT_EQ(m->GetResourceOwner(rtsp).first, "R1");
  ASSERT_TRUE(m->ReleaseResource("R1", rtsp));
  ASSERT_TRUE(m->ReleaseResource("R2", rtsp));
  EXPECT_EQ(log.hook->With("Camera resource not allocated, nothing to release").size(), 1u);
  for (const auto& e : log.hook->Entries()) {
    for (const auto& [k, v] : e.fields)
      EXPECT_EQ(v.Text().find("hunter2"), std::string::npos) << e.message << " " << k;
  }
}

TEST(CameraResourceManager, ResourceOfARow) {
  struct Case {
    std::string type;
    const char* config;
    std::string key;
    bool exclusive;
  };
  const std::vector<Case> cases = {
      {"raspberrypi", R"({"camera_index":1.9})", "raspberrypi:rpi-camera-1", true},
      {"raspberrypi", R"({"camera_index":"1"})", "raspberrypi:rpi-camera-0", true},
      {"raspberrypi", R"({"camera_index":1e300})", "raspberrypi:rpi-camera-0", true},
      {"raspberrypi", R"({})", "raspberrypi:rpi-camera-0", true},
      {"usb", R"({})", "usb:/dev/video0", true},
      {"usb", R"({"device_path":"/dev/video2"})", "usb:/dev/video2", true},
      {"rtsp", R"({"url":"rtsp://cam/live"})", "rtsp:rtsp://cam/live", false},
      {"rtsp", R"({"url":5})", "rtsp:", false},
      {"udp", R"({"host":"0.0.0.0"})", "network:udp", false},
      {"RTSP", R"({"url":"rtsp://cam/live"})", "network:RTSP", false},
  };
  for (const auto& c : cases) {
    auto r = GetCameraResourceForSource(c.type, nlohmann::json::parse(c.config));
    EXPECT_EQ(r.Type + ":" + r.Identifier, c.key) << c.type << " " << c.config;
    EXPECT_EQ(r.ExclusiveUse, c.exclusive) << c.type << " " << c.config;
  }
}

TEST(SourceManager, SharesCountsAndStopsAtTheLastRelease) {
  TestLog log;
  FakeFactory factory;
  std::shared_ptr<FakeSource> made;
  factory.make_source = [&](const corvanedb::MediaSource&) -> base::Result<std::shared_ptr<MediaSource>> {
    made = std::make_shared<FakeSource>();
    return made;
  };
  auto reg = NewSourceManager(log.logger);
  auto row = Row("s1", "raspberrypi", R"({"camera_index":0})");
  auto a = reg->GetOrCreateSource(row, factory);
  auto b = reg->GetOrCreateSource(row, factory);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(factory.sources.load(), 1);
  EXPECT_EQ(made->starts.load(), 1);

  // Another row for the same board camera is refused before the factory is asked.
  auto clash = reg->GetOrCreateSource(Row("s2", "raspberrypi", R"({"camera_index":0})"), factory);
  ASSERT_FALSE(clash);
  EXPECT_EQ(
      clash.error().Message(),
      "failed to allocate camera resource: camera resource raspberrypi:rpi-camera-0 is already allocated to "
      "source s1 (priority: 100 vs 100)");
  EXPECT_EQ(factory.sources.load(), 1);

  ASSERT_TRUE(reg->ReleaseSource("s1"));
  EXPECT_EQ(made->stops.load(), 0);
  ASSERT_TRUE(reg->ReleaseSource("s1"));
  EXPECT_EQ(made->stops.load(), 1);
  EXPECT_EQ(reg->Count(), 0u);
  EXPECT_EQ(reg->ReleaseSource("s1").error().Message(), "source s1 not found");
  // The claim was given back: the other row gets the camera now.
  ASSERT_TRUE(reg->GetOrCreateSource(Row("s2", "raspberrypi", R"({"camera_index":0})"), factory));
  reg->StopAll();
  EXPECT_EQ(reg->Count(), 0u);
  EXPECT_EQ(reg->ReleaseSource("s2").error().Message(), "source s2 not found");
}

TEST(SourceManager, FailedRestartRestoresTheCount) {
  TestLog log;
  FakeFactory factory;
  std::shared_ptr<FakeSource> made;
  factory.make_source = [&](const corvanedb::MediaSource&) -> base::Result<std::shared_ptr<MediaSource>> {
    made = std::make_shared<FakeSource>();
    return made;
  };
  auto reg = NewSourceManager(log.logger);
  auto row = Row("s1", "rtsp", R"({"url":"rtsp://cam/live","transport":"tcp"})");
  ASSERT_TRUE(reg->GetOrCreateSource(row, factory));
  made->SetStatus("idle");  // a run that ended by itself
  made->start_error = base::Error("camera busy");
  auto again = reg->GetOrCreateSource(row, factory);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "failed to start existing media source: camera busy");
  ASSERT_TRUE(reg->ReleaseSource("s1"));  // the count is back at 1: this release drops it
  EXPECT_EQ(reg->Count(), 0u);
}

// A join that finds the row's source failed, before that source's users have released it, gets a
// fresh run: a new source in its place. The failed run's users' releases count the new one down;
// the last release stops it.
TEST(SourceManager, AJoinAfterAFailedRunGetsAFreshSource) {
  TestLog log;
  FakeFactory factory;
  std::vector<std::shared_ptr<testing::FakeEndingSource>> made;
  std::optional<base::Error> next_start_error;
  factory.make_source = [&](const corvanedb::MediaSource&) -> base::Result<std::shared_ptr<MediaSource>> {
    auto s = std::make_shared<testing::FakeEndingSource>();
    s->start_error = next_start_error;
    made.push_back(s);
    return std::shared_ptr<MediaSource>(s);
  };
  auto reg = NewSourceManager(log.logger);
  auto row = Row("s1", "raspberrypi", R"({"camera_index":0})");
  ASSERT_TRUE(reg->GetOrCreateSource(row, factory));
  ASSERT_TRUE(reg->GetOrCreateSource(row, factory));  // two users of the first run
  made[0]->EndRun(base::Error("camera unplugged"));

  // A new source that cannot start leaves the failed one and the count as they were.
  next_start_error = base::Error("camera busy");
  auto refused = reg->GetOrCreateSource(row, factory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to start media source: camera busy");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]->stops.load(), 1);  // nothing of the refused start keeps running

  next_start_error.reset();
  auto fresh = reg->GetOrCreateSource(row, factory);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(*fresh, made[2]);
  EXPECT_EQ((*fresh)->GetStatus(), "streaming");
  EXPECT_GE(made[0]->stops.load(), 1);  // the failed run was waited for
  // The board camera's claim stayed with the row: another row cannot take it.
  EXPECT_FALSE(reg->GetOrCreateSource(Row("s2", "raspberrypi", R"({"camera_index":0})"), factory));
  ASSERT_EQ(made.size(), 3u);
  auto shared = reg->GetOrCreateSource(row, factory);  // a streaming source is shared again
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, made[2]);

  // The failed run's two users release; the new run's two users keep it.
  ASSERT_TRUE(reg->ReleaseSource("s1"));
  ASSERT_TRUE(reg->ReleaseSource("s1"));
  EXPECT_EQ(made[2]->stops.load(), 0);
  EXPECT_EQ(reg->Count(), 1u);
  ASSERT_TRUE(reg->ReleaseSource("s1"));
  ASSERT_TRUE(reg->ReleaseSource("s1"));
  EXPECT_EQ(made[2]->stops.load(), 1);
  EXPECT_EQ(reg->Count(), 0u);
  EXPECT_TRUE(reg->GetOrCreateSource(Row("s2", "raspberrypi", R"({"camera_index":0})"), factory));
}

TEST(SourceManager, CreationFailuresGiveTheClaimBack) {
  struct Case {
    corvanedb::MediaSource row;
    bool start_fails;
    std::string error;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {Row("u1", "usb", R"({})"), false, "failed to create media source: unsupported media type: usb", {}},
      {Row("n1", "udp", "[1,2]"),
       false,
       "failed to create media source: unsupported media type: udp",
       {"Failed to parse source config for resource allocation",
        "Failed to parse source config for resource release"}},
      {Row("p1", "raspberrypi", R"({"camera_index":1})"),
       true,
       "failed to start media source: camera busy",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.ID);
    TestLog log;
    FakeFactory factory;
    std::shared_ptr<FakeSource> made;
    factory.make_source =
        [&](const corvanedb::MediaSource& row) -> base::Result<std::shared_ptr<MediaSource>> {
      if (!c.start_fails) return base::Fail("unsupported media type: " + row.Type);
      made = std::make_shared<FakeSource>();
      made->start_error = base::Error("camera busy");
      return made;
    };
    auto reg = NewSourceManager(log.logger);
    auto got = reg->GetOrCreateSource(c.row, factory);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(reg->Count(), 0u);
    if (made) {
      EXPECT_EQ(made->stops.load(), 1);  // nothing of the failed start keeps running
    }
    for (const auto& w : c.warnings) EXPECT_EQ(log.hook->With(w).size(), 1u) << w;
    // The claim is free again for another row of the same camera.
    factory.make_source = [](const corvanedb::MediaSource&) -> base::Result<std::shared_ptr<MediaSource>> {
      return std::make_shared<FakeSource>();
    };
    auto other = c.row;
    other.ID += "-other";
    EXPECT_TRUE(reg->GetOrCreateSource(other, factory));
  }
}

TEST(SourceManager, PriorityByType) {
  EXPECT_EQ(GetSourcePriority("raspberrypi"), 100);
  EXPECT_EQ(GetSourcePriority("usb"), 90);
  EXPECT_EQ(GetSourcePriority("rtsp"), 80);
  EXPECT_EQ(GetSourcePriority("udp"), 50);
  EXPECT_EQ(GetSourcePriority("Rtsp"), 50);
}

}  // namespace
}  // namespace corvane::media
