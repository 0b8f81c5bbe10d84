#include "domain/media/camera/udev_monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake_camera_tools.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeCameraTools;
using corvane::testing::WaitUntil;

std::vector<UdevEvent> ParseAll(const std::string& text) {
  UdevEventParser parser;
  std::vector<UdevEvent> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::optional<UdevEvent> e = parser.Line(std::string_view(text).substr(start, end - start));
    if (e && e->DevicePath.find("/dev/video") != std::string::npos) out.push_back(*e);
    start = end + 1;
  }
  return out;
}

TEST(UdevParser, Blocks) {
  const std::string header =
      "UDEV  [2045.118213] add      /devices/platform/soc/fe801000.csi/video4linux/video0 (video4linux)\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<UdevEvent> events;
  };
  const Case cases[] = {
      {"a full block",
       header + "ACTION=add\nDEVNAME=/dev/video0\nID_V4L_PRODUCT=unicam\n\n",
       {{"add", "/dev/video0", "video4linux", "unicam"}}},
      {"without DEVNAME the kernel path stays and the filter drops it",
       header + "ID_V4L_PRODUCT=unicam\n\n",
       {}},
      {"the banner opens an event that the filter drops",
       "monitor will print the received events for:\nUDEV - the event which udev sends out after rule "
       "processing\n\n" +
           FakeCameraTools::UdevBlock("remove", 2, "C920"),
       {{"remove", "/dev/video2", "video4linux", "C920"}}},
      {"two headers in a row: the first ends at the second",
       header + "DEVNAME=/dev/video0\nUDEV  [1.0] remove /x (video4linux)\nDEVNAME=/dev/video1\n\n",
       {{"add", "/dev/video0", "video4linux", ""}, {"remove", "/dev/video1", "video4linux", ""}}},
      {"a short header keeps the event under collection",
       header + "UDEV [1.0] add\nDEVNAME=/dev/video4\n\n",
       {{"add", "/dev/video4", "video4linux", ""}}},
      {"an unterminated block is not delivered", header + "DEVNAME=/dev/video0\n", {}},
      {"properties outside a block are ignored", "DEVNAME=/dev/video0\n\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseAll(c.text), c.events);
  }
}

class UdevMonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<UdevMonitor> Make(UdevMonitorOptions o = {}) {
    return std::make_unique<UdevMonitor>(log_.logger(), o);
  }
  // The next event, waiting up to the bound.
  static std::optional<UdevEvent> Next(UdevMonitor& m) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto e = m.Events()->Receive(ctx);
    cancel();
    return e;
  }
  // True once the queue reports its end.
  static bool Closed(UdevMonitor& m) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto e = m.Events()->Receive(ctx);
    const bool closed = !e && !ctx.Done();
    cancel();
    return closed;
  }

  FakeCameraTools tools_;
  testing::CapturedLog log_;
};

TEST_F(UdevMonitorTest, PlugAndUnplugArriveAsEventsUntilStop) {
  tools_.OpenUdev();
  auto m = Make();
  ASSERT_TRUE(m->Start());
  EXPECT_EQ(m->Start().error().Message(), "udev monitor is already running");
  tools_.WriteUdev(FakeCameraTools::UdevBlock("add", 0));
  auto e = Next(*m);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (UdevEvent{"add", "/dev/video0", "video4linux", "unicam"}));
  tools_.WriteUdev(FakeCameraTools::UdevBlock("remove", 1, "C920"));
  e = Next(*m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "remove");
  EXPECT_EQ(e->DevicePath, "/dev/video1");
  EXPECT_EQ(tools_.Runs(),
            (std::vector<std::string>{"udevadm monitor --udev --subsystem-match=video4linux --property"}));

  m->Stop();
  EXPECT_FALSE(m->Running());
  EXPECT_TRUE(Closed(*m));
  EXPECT_TRUE(log_.Has("Udev monitor stopped"));
  EXPECT_FALSE(log_.Has("Udevadm monitor exited with error"));
  // One run per instance.
  auto again = m->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "failed to start udevadm monitor: context canceled");
}

TEST_F(UdevMonitorTest, AConsumerTakesEventsWakesAndTheEndOnTheReaderThread) {
  tools_.OpenUdev();
  auto m = Make();
  std::mutex mu;
  std::vector<UdevEvent> events;
  std::set<std::thread::id> threads;
  int wakes = 0;
  int ends = 0;
  auto seen = [&](auto&& record) {
    std::lock_guard lock(mu);
    record();
    threads.insert(std::this_thread::get_id());
  };
  // Reads under the lock: the reader thread writes them.
  auto count = [&](const auto& read) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(read());
  };
  UdevConsumer consumer;
  consumer.event = [&](const UdevEvent& e) { seen([&] { events.push_back(e); }); };
  consumer.wake = [&] { seen([&] { ++wakes; }); };
  consumer.end = [&] { seen([&] { ++ends; }); };
  ASSERT_TRUE(m->Start(consumer));
  tools_.WriteUdev(FakeCameraTools::UdevBlock("add", 0));
  ASSERT_TRUE(WaitUntil([&] { return count([&] { return events.size(); }) == 1; }));
  m->Wake();
  m->Wake();
  ASSERT_TRUE(WaitUntil([&] { return count([&] { return wakes; }) >= 1; }));
  tools_.WriteUdev(FakeCameraTools::UdevBlock("remove", 1, "C920"));
  ASSERT_TRUE(WaitUntil([&] { return count([&] { return events.size(); }) == 2; }));

  m->Stop();
  ASSERT_TRUE(m->Join(10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<UdevEvent>{{"add", "/dev/video0", "video4linux", "unicam"},
                                            {"remove", "/dev/video1", "video4linux", "C920"}}));
  EXPECT_LE(wakes, 2);
  EXPECT_EQ(ends, 1);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  // Nothing went to the queue, which closed as the reader ended.
  EXPECT_TRUE(Closed(*m));
}

TEST_F(UdevMonitorTest, AToolThatEndsClosesTheQueue) {
  // Without a FIFO the fake prints its banner and exits 0.
  auto m = Make();
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(Closed(*m));
  EXPECT_TRUE(WaitUntil([&] { return !m->Running(); }));
  EXPECT_FALSE(log_.Has("Udevadm monitor exited with error"));
  m->Stop();  // nothing to do
}

TEST_F(UdevMonitorTest, MissingToolAndStopWithoutStart) {
  tools_.Remove("udevadm");
  UdevMonitorOptions o;
  o.program = "corvane-no-such-udevadm";
  auto m = Make(o);
  m->Stop();
  EXPECT_FALSE(log_.Has("Udev monitor stopped"));
  auto st = m->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to start udevadm monitor: ")) << st.error().Message();
  EXPECT_FALSE(m->Running());
}

TEST_F(UdevMonitorTest, AFullQueueDropsAfterTheWait) {
  tools_.OpenUdev();
  UdevMonitorOptions o;
  o.max_line = 100;
  auto m = Make(o);
  ASSERT_TRUE(m->Start());
  // An overlong line is skipped and reading goes on.
  tools_.WriteUdev(std::string(5000, 'U') + "\n");
  std::string burst;
  for (int i = 0; i < 11; ++i) burst += FakeCameraTools::UdevBlock("add", i % 10);
  tools_.WriteUdev(burst);
  EXPECT_TRUE(WaitUntil([&] { return log_.Has("Event channel full, dropping event"); }));
  EXPECT_TRUE(log_.Has("Skipping overlong udevadm output line"));
  int n = 0;
  while (n < 10 && Next(*m)) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_EQ(log_.Count("Event channel full, dropping event"), 1);
}

}  // namespace
}  // namespace corvane::media
