// End to end against headless Chromium: each test re-runs itself inside a network namespace of
// its own that has only loopback, with the browser driven by tests/peers/browser/webrtc_peer.js.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "domain/media/consumer/consumer_factory.h"
#include "domain/media/webrtc/browser_support.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "support/proc_status.h"

namespace corvane::media::webrtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kInNamespace = "CORVANE_WEBRTC_NETNS";
using testing::BrowserPeer;

std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Outside the namespace: installs the browser driver, then runs this one test again inside
// `unshare -n`. Returns false (with `why`) when namespaces are not permitted here.
bool RunInsideNamespace(std::string* why, int* status, std::string* output) {
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    *why = "cannot create a network namespace (needs root)";
    return false;
  }
  if (!testing::InstallBrowserDriver()) {
    *status = -1;
    *output = "npm install in tests/peers/browser failed";
    return true;
  }
  char path[] = "/tmp/corvane-browser-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  const std::string cmd = std::string(kInNamespace) +
                          "=1 unshare -n -- sh -c 'ip link set lo up && exec \"$0\" \"$1\"' " + "/proc/" +
                          std::to_string(getpid()) + "/exe --gtest_filter=" + CurrentTestName() + " >" +
                          path + " 2>&1";
  const int rc = std::system(cmd.c_str());
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  *output = ss.str();
  unlink(path);
  return true;
}

// A GStreamer encoder pipeline whose RTP packets go to `sink`.
class RtpSource {
 public:
  RtpSource(const std::string& description, std::function<void(std::span<const std::uint8_t>)> sink)
      : sink_(std::move(sink)) {
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(
        (description + " ! appsink name=out sync=false max-buffers=200 drop=true").c_str(), &err);
    if (err != nullptr) {
      ADD_FAILURE() << "pipeline: " << err->message;
      g_clear_error(&err);
    }
    if (pipeline_ == nullptr) return;
    appsink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    thread_ = std::thread([this] {
      while (!stop_) {
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(appsink_), 100 * GST_MSECOND);
        if (s == nullptr) continue;
        GstBuffer* b = gst_sample_get_buffer(s);
        GstMapInfo map;
        if (b != nullptr && gst_buffer_map(b, &map, GST_MAP_READ)) {
          sink_(std::span<const std::uint8_t>(map.data, map.size));
          gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(s);
      }
    });
  }
  // Asks the element named "enc" for a key frame, as a key-frame request from downstream would.
  void ForceKeyUnit() {
    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline_), "enc");
    ASSERT_NE(enc, nullptr);
    GstPad* pad = gst_element_get_static_pad(enc, "src");
    gst_pad_send_event(
        pad, gst_event_new_custom(
                 GST_EVENT_CUSTOM_UPSTREAM,
                 gst_structure_new("GstForceKeyUnit", "running-time", G_TYPE_UINT64, GST_CLOCK_TIME_NONE,
                                   "all-headers", G_TYPE_BOOLEAN, TRUE, "count", G_TYPE_UINT, 0u, nullptr)));
    gst_object_unref(pad);
    gst_object_unref(enc);
  }
  ~RtpSource() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(appsink_);
      gst_object_unref(pipeline_);
    }
  }

 private:
  std::function<void(std::span<const std::uint8_t>)> sink_;
  GstElement* pipeline_ = nullptr;
  GstElement* appsink_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Groups a source's RTP packets into units as the format processors hand them to readers (one
// access unit per marked packet for video, one packet per unit for audio) and has the consumer
// process them, as its stream reader would.
class UnitFeeder {
 public:
  // The first `skip` units are dropped.
  UnitFeeder(std::shared_ptr<consumer::Consumer> c, bool video, int skip = 0)
      : consumer_(std::move(c)), video_(video), skip_(skip) {}
  void Feed(std::span<const std::uint8_t> bytes) {
    auto p = rtp::Packet::Unmarshal(Bytes::Copy(bytes));
    if (!p) return;
    const bool last = !video_ || p->header.marker;
    pending_.push_back(*p);
    if (!last) return;
    if (skip_ > 0) {
      --skip_;
      pending_.clear();
      return;
    }
    std::shared_ptr<unit::Base> u =
        video_ ? std::shared_ptr<unit::Base>(std::make_shared<unit::H264>()) : std::make_shared<unit::Base>();
    u->RTPPackets = std::move(pending_);
    u->NTP = std::chrono::system_clock::now();
    pending_.clear();
    (void)consumer_->Process(u);
  }

 private:
  std::shared_ptr<consumer::Consumer> consumer_;
  bool video_;
  int skip_;
  std::vector<rtp::Packet> pending_;
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The device side: one peer connection signalled through the browser driver.
//
// The driver's reader thread calls OnBrowser, which writes the members below. The destructor's
// body ends the driver (joining that thread) before any member goes, then closes the connection,
// whose callbacks may run until then: they only write to the stopped driver, which drops what
// they send, and to state of the test declared before the Device.
struct Device {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  json stats;
  std::vector<ICECandidateInit> early_candidates;
  bool tamper_answer = false;
  std::atomic<int> offers{0};
  BrowserPeer browser;

  void Start() {
    PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    auto made = NewGstPeerConnection(config, logging::StandardLogger());
    ASSERT_TRUE(made) << made.error().Message();
    pc = *made;
    pc->OnICECandidate([this](const std::optional<ICECandidateInit>& c) {
      browser.Send({{"type", "candidate"}, {"candidate", c ? json(c->ToJSON()) : json(nullptr)}});
    });
    pc->OnNegotiationNeeded([this] {
      if (pc->GetSignalingState() != SignalingState::kStable) return;
      auto offer = pc->CreateOffer();
      ASSERT_TRUE(offer) << offer.error().Message();
      ASSERT_TRUE(pc->SetLocalDescription(*offer));
      ++offers;
      browser.Send({{"type", "offer"}, {"sdp", offer->sdp}});
    });
    ASSERT_TRUE(browser.Start([this](const json& m) { OnBrowser(m); })) << "browser driver did not start";
  }

  void OnBrowser(const json& m) {
    const std::string type = m.value("type", "");
    if (type == "answer") {
      std::string sdp = m.value("sdp", "");
      if (tamper_answer) {
        const auto pos = sdp.find("a=fingerprint:sha-256 ");
        if (pos != std::string::npos) sdp[pos + 22] = sdp[pos + 22] == 'A' ? 'B' : 'A';
      }
      auto ok = pc->SetRemoteDescription({SDPType::kAnswer, sdp});
      EXPECT_TRUE(ok) << ok.error().Message();
      std::vector<ICECandidateInit> early;
      {
        std::lock_guard lock(mu);
        early.swap(early_candidates);
      }
      for (const auto& c : early) EXPECT_TRUE(pc->AddICECandidate(c));
    } else if (type == "candidate") {
      if (m["candidate"].is_null()) return;
      auto c = ICECandidateInit::FromJSON(m["candidate"]);
      ASSERT_TRUE(c);
      auto ok = pc->AddICECandidate(*c);
      if (!ok && base::Is(ok.error(), ErrNoRemoteDescription())) {
        std::lock_guard lock(mu);
        early_candidates.push_back(*c);
      }
    } else if (type == "stats") {
      std::lock_guard lock(mu);
      stats = m;
    }
  }

  json Stats() {
    std::lock_guard lock(mu);
    return stats;
  }

  // The largest value of `field` among inbound streams with this MIME type.
  std::int64_t Inbound(const std::string& mime, const std::string& field) {
    std::int64_t best = 0;
    const json s = Stats();
    if (!s.contains("inbound")) return 0;
    auto lower = [](std::string t) {
      for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    for (const auto& in : s["inbound"]) {
      if (lower(in.value("mimeType", "")) == lower(mime))
        best = std::max<std::int64_t>(best, in.value(field, std::int64_t{0}));
    }
    return best;
  }

  ~Device() {
    browser.Stop();
    if (pc) (void)pc->Close();
  }
};

#define RUN_IN_NAMESPACE()                                                  \
  do {                                                                      \
    if (std::getenv(kInNamespace) == nullptr) {                             \
      std::string why, output;                                              \
      int status = 0;                                                       \
      if (!RunInsideNamespace(&why, &status, &output)) GTEST_SKIP() << why; \
      EXPECT_EQ(status, 0) << output;                                       \
      return;                                                               \
    }                                                                       \
  } while (0)

TEST(Browser, ReceivesVideoAudioAndDataFromTheDevice) {
  RUN_IN_NAMESPACE();
  std::mutex mu;
  std::vector<DataChannelMessage> got;
  std::atomic<bool> opened{false};
  Device d;
  ASSERT_NO_FATAL_FAILURE(d.Start());
  auto channel = d.pc->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(channel);
  auto ch = *channel;
  ch->OnOpen([&] { opened = true; });
  ch->OnMessage([&](const DataChannelMessage& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
  });
  ASSERT_TRUE(WaitFor([&] { return opened.load(); }, 60s)) << "data channel did not open";
  EXPECT_TRUE(WaitFor([&] { return d.pc->GetConnectionState() == PeerConnectionState::kConnected; }, 60s));
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(ch->Send(std::vector<std::uint8_t>{0xFD, i, 0, 0xFF}));
  // The browser's own message and the five echoes, all binary.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return got.size() >= 6;
      },
      60s));
  {
    std::lock_guard lock(mu);
    for (const auto& m : got) EXPECT_FALSE(m.is_string);
    EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{0xFE, 0x42, 0x00, 0x01}));
  }

  // The stream's consumers: H.264 Constrained Baseline first, on the live connection.
  description::Session desc;
  auto h264 = std::make_shared<format::H264>();
  h264->SafeSetParams(Bytes::Of({0x67, 0x42, 0xe0, 0x1f}), Bytes::Of({0x68, 0xce, 0x3c, 0x80}));
  auto opus_format = std::make_shared<format::Opus>();
  opus_format->channel_count = 2;
  auto pcmu_format = std::make_shared<format::G711>();
  auto media = [](std::string type, std::shared_ptr<format::Format> f) {
    auto m = std::make_shared<description::Media>();
    m->type = std::move(type);
    m->formats = {std::move(f)};
    return std::shared_ptr<const description::Media>(m);
  };
  desc.medias = {media("video", h264), media("audio", opus_format), media("audio", pcmu_format)};
  auto consumers = consumer::ConsumerFactory().CreateAllConsumers(logging::StandardLogger(), desc);
  ASSERT_TRUE(consumers);
  ASSERT_EQ(consumers->size(), 3u);
  auto video = (*consumers)[0];
  auto opus = (*consumers)[1];
  auto pcmu = (*consumers)[2];
  ASSERT_TRUE(video->OutgoingTrack()->Setup(*d.pc));
  UnitFeeder video_feed(video, true);
  RtpSource camera(
      "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc "
      "tune=zerolatency "
      "speed-preset=ultrafast key-int-max=15 bitrate=500 ! video/x-h264,profile=constrained-baseline ! "
      "rtph264pay "
      "pt=96 mtu=1400 config-interval=-1 aggregate-mode=zero-latency",
      [&](std::span<const std::uint8_t> p) { video_feed.Feed(p); });
  EXPECT_TRUE(WaitFor([&] { return d.Inbound("video/H264", "framesDecoded") > 15; }, 60s))
      << "frames decoded: " << d.Inbound("video/H264", "framesDecoded") << " stats " << d.Stats().dump();

  // Two more tracks on the live connection: Opus and PCMU.
  ASSERT_TRUE(opus->OutgoingTrack()->Setup(*d.pc));
  ASSERT_TRUE(pcmu->OutgoingTrack()->Setup(*d.pc));
  UnitFeeder opus_feed(opus, false);
  UnitFeeder pcmu_feed(pcmu, false);
  RtpSource mic1(
      "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=96",
      [&](std::span<const std::uint8_t> p) { opus_feed.Feed(p); });
  RtpSource mic2(
      "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay pt=0",
      [&](std::span<const std::uint8_t> p) { pcmu_feed.Feed(p); });
  EXPECT_TRUE(WaitFor(
      [&] {
        return d.Inbound("audio/opus", "packetsReceived") > 20 &&
               d.Inbound("audio/PCMU", "packetsReceived") > 20;
      },
      60s))
      << d.Stats().dump();
  EXPECT_GE(d.offers.load(), 3);
  const json stats = d.Stats();
  ASSERT_TRUE(stats.contains("tracks"));
  EXPECT_EQ(stats["tracks"].size(), 3u) << stats.dump();
  for (const auto& t : stats["tracks"]) EXPECT_EQ(t.value("stream", ""), "corvane-one") << stats.dump();
  EXPECT_EQ(stats["tracks"][0].value("id", ""), "video");
  EXPECT_EQ(stats["tracks"][1].value("id", ""), "audio");
  EXPECT_GT(d.Inbound("video/H264", "framesDecoded"), 15);
}

// The page's own channels: each one's state by the order it was opened in, as last reported.
std::vector<std::string> OwnStates(const json& stats) {
  std::vector<std::string> out;
  if (stats.contains("own")) {
    for (const auto& st : stats["own"]["states"]) out.push_back(st.get<std::string>());
  }
  return out;
}

// Channels the browser opens on its own: only the labels the device takes stay open (one of each
// at a time), every other one is closed at once; a flood of refused channels costs the device no
// threads, and channels it took give their threads back when the browser closes them.
TEST(Browser, OnlyTheChannelsTheDeviceTakesStayOpenAndClosedOnesGiveBackTheirThreads) {
  RUN_IN_NAMESPACE();
  std::mutex mu;
  std::vector<std::string> adopted;
  std::atomic<bool> take_all{false};
  Device d;
  ASSERT_NO_FATAL_FAILURE(d.Start());
  d.pc->AcceptDataChannels([&](const std::string& label) {
    return take_all.load() || label == "corvane-rtt" || label == "mavlink/known";
  });
  d.pc->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    std::lock_guard lock(mu);
    adopted.push_back(ch->Label());
  });
  auto own = d.pc->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(own);
  ASSERT_TRUE(WaitFor([&] { return (*own)->ReadyState() == DataChannelState::kOpen; }, 60s));

  struct Case {
    const char* label;
    bool stays_open;
  };
  const std::vector<Case> table = {
      {"corvane-rtt", true},       // the browser's own round-trip channel
      {"corvane-rtt", false},      // a second one of a label it holds
      {"mavlink/known", true},     // a link the device has
      {"mavlink/unknown", false},  // no such link
      {"mavlink/", false},
      {"MAVLINK/known", false},
      {"corvane-rtt ", false},
      {"", false},
      {"junk", false},
  };
  json labels = json::array();
  for (const auto& c : table) labels.push_back(c.label);
  d.browser.Send({{"type", "open-channels"}, {"labels", labels}});
  auto settled = [&] {
    const auto states = OwnStates(d.Stats());
    if (states.size() != table.size()) return false;
    for (std::size_t i = 0; i < table.size(); ++i)
      if (states[i] != (table[i].stays_open ? "open" : "closed")) return false;
    return true;
  };
  EXPECT_TRUE(WaitFor(settled, 60s)) << d.Stats()["own"].dump();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(adopted, (std::vector<std::string>{"corvane-rtt", "mavlink/known"}));
  }
  d.browser.Send({{"type", "close-channels"}});
  ASSERT_TRUE(
      WaitFor([&] { return d.Stats()["own"].value("closed", 0) == static_cast<int>(table.size()); }, 60s));

  // A flood of refused channels, then one of channels that are taken and then closed.
  // (Chromium takes up to 510 at once; GStreamer 1.22 closes a few hundred at a time reliably.)
  constexpr int kRefused = 100;
  constexpr int kTaken = 100;
  auto flood = [&](const std::string& prefix, int n) {
    json many = json::array();
    for (int i = 0; i < n; ++i) many.push_back(prefix + std::to_string(i));
    d.browser.Send({{"type", "open-channels"}, {"labels", many}});
  };
  const auto own_count = [&] { return static_cast<int>(OwnStates(d.Stats()).size()); };
  const auto closed = [&] { return d.Stats()["own"].value("closed", 0); };
  const auto opened = [&] { return d.Stats()["own"].value("open", 0); };
  // The figures once the device has let go of what it no longer holds.
  const auto before = ::corvane::testing::ReadProcessFigures(getpid());
  const auto settle = [&] {
    ::corvane::testing::ProcessFigures now;
    WaitFor(
        [&] {
          now = ::corvane::testing::ReadProcessFigures(getpid());
          return now.threads <= before.threads + 20 && DataChannelCount(*d.pc) == 1u;  // its own only
        },
        60s);
    return now;
  };
  flood("junk-", kRefused);
  const int expected_closed = static_cast<int>(table.size()) + kRefused;
  EXPECT_TRUE(WaitFor([&] { return closed() == expected_closed; }, 120s))
      << closed() << " of " << own_count();
  const auto refused = settle();

  take_all = true;
  flood("taken-", kTaken);
  EXPECT_TRUE(WaitFor([&] { return opened() == kTaken; }, 120s)) << opened() << " open";
  const auto taken = ::corvane::testing::ReadProcessFigures(getpid());
  d.browser.Send({{"type", "close-channels"}});
  EXPECT_TRUE(WaitFor([&] { return closed() == expected_closed + kTaken; }, 120s)) << closed();
  const auto after = settle();
  std::printf("browser channels: before %s; %d refused, then %s; %d taken %s; all closed %s\n",
              ::testing::PrintToString(before).c_str(), kRefused, ::testing::PrintToString(refused).c_str(),
              kTaken, ::testing::PrintToString(taken).c_str(), ::testing::PrintToString(after).c_str());
  EXPECT_EQ(DataChannelCount(*d.pc), 1u);
  EXPECT_LE(refused.threads, before.threads + 20);
  EXPECT_LE(after.threads, before.threads + 20);
  EXPECT_LE(after.descriptors, before.descriptors + 20);
  EXPECT_EQ((*own)->ReadyState(), DataChannelState::kOpen);  // the device's own channel lives on
}

// A browser that closes its connection (a page closed or reloaded) is seen gone at once, while the
// connection still reads "connected" (ICE takes about 50 seconds to notice).
TEST(Browser, ABrowserThatClosesItsConnectionIsSeenGoneAtOnce) {
  RUN_IN_NAMESPACE();
  Device d;
  ASSERT_NO_FATAL_FAILURE(d.Start());
  auto own = d.pc->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(own);
  ASSERT_TRUE(WaitFor([&] { return (*own)->ReadyState() == DataChannelState::kOpen; }, 60s));
  EXPECT_FALSE(d.pc->RemotePeerLeft());
  d.browser.Send({{"type", "close"}});
  EXPECT_TRUE(WaitFor([&] { return d.pc->RemotePeerLeft(); }, 20s))
      << "connection " << ToString(d.pc->GetConnectionState());
}

// Chromium asks for a key frame when its video starts without one. The request reaches the
// sender, spaced as its contract says, and the key frame the camera then makes is decoded.
TEST(Browser, AKeyFrameRequestOfTheBrowserReachesTheSender) {
  RUN_IN_NAMESPACE();
  std::atomic<bool> opened{false};
  Device d;
  ASSERT_NO_FATAL_FAILURE(d.Start());
  auto channel = d.pc->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(channel);
  (*channel)->OnOpen([&] { opened = true; });
  ASSERT_TRUE(WaitFor([&] { return opened.load(); }, 60s)) << "data channel did not open";

  description::Session desc;
  auto h264 = std::make_shared<format::H264>();
  auto media = std::make_shared<description::Media>();
  media->type = "video";
  media->formats = {h264};
  desc.medias = {media};
  auto consumers = consumer::ConsumerFactory().CreateAllConsumers(logging::StandardLogger(), desc);
  ASSERT_TRUE(consumers);
  ASSERT_EQ(consumers->size(), 1u);
  auto video = (*consumers)[0];
  ASSERT_TRUE(video->OutgoingTrack()->Setup(*d.pc));
  auto sender = video->OutgoingTrack()->Sender();
  ASSERT_TRUE(sender);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> requests;
  sender->OnKeyFrameRequest([&] {
    std::lock_guard lock(mu);
    requests.push_back(std::chrono::steady_clock::now());
  });
  auto request_count = [&] {
    std::lock_guard lock(mu);
    return requests.size();
  };

  // The camera's first picture, its only key frame for minutes, never reaches the browser.
  UnitFeeder feed(video, true, 1);
  RtpSource camera(
      "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc name=enc "
      "tune=zerolatency speed-preset=ultrafast key-int-max=10000 bitrate=500 ! "
      "video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1400 config-interval=-1 "
      "aggregate-mode=zero-latency",
      [&](std::span<const std::uint8_t> p) { feed.Feed(p); });
  ASSERT_TRUE(WaitFor([&] { return request_count() >= 2; }, 60s))
      << "key-frame requests: " << request_count() << " stats " << d.Stats().dump();
  EXPECT_EQ(d.Inbound("video/H264", "framesDecoded"), 0) << d.Stats().dump();
  {
    // The times are the handler's: each request is admitted on a streaming thread and handed to the
    // handler through the connection's event thread, whose delay a loaded machine varies by tens of
    // milliseconds. Chromium asks about four times a second when nothing gates it.
    constexpr auto kHandOverJitter = std::chrono::milliseconds(150);
    std::lock_guard lock(mu);
    for (std::size_t i = 1; i < requests.size(); ++i)
      EXPECT_GE(requests[i] - requests[i - 1], kKeyFrameRequestInterval - kHandOverJitter);
  }

  camera.ForceKeyUnit();
  EXPECT_TRUE(WaitFor([&] { return d.Inbound("video/H264", "framesDecoded") > 15; }, 60s))
      << "frames decoded: " << d.Inbound("video/H264", "framesDecoded") << " stats " << d.Stats().dump();
}

TEST(Browser, RefusesATamperedFingerprint) {
  RUN_IN_NAMESPACE();
  std::atomic<bool> failed{false};
  std::atomic<bool> opened{false};
  std::atomic<int> messages{0};
  Device d;
  d.tamper_answer = true;
  ASSERT_NO_FATAL_FAILURE(d.Start());
  d.pc->OnConnectionStateChange([&](PeerConnectionState s) {
    if (s == PeerConnectionState::kFailed) failed = true;
  });
  auto channel = d.pc->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(channel);
  (*channel)->OnOpen([&] { opened = true; });
  (*channel)->OnMessage([&](const DataChannelMessage&) { ++messages; });
  EXPECT_TRUE(WaitFor([&] { return failed.load(); }, 60s))
      << "state " << ToString(d.pc->GetConnectionState());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(messages.load(), 0);
  EXPECT_EQ(d.pc->GetConnectionState(), PeerConnectionState::kFailed);
}

}  // namespace
}  // namespace corvane::media::webrtc
