// MAVLink to browsers over real data channels: the CPU per frame of a link sending the vehicle's
// frames to the browsers' data channels, against a bare webrtcbin data-channel sender sending the
// same frames, measured in the same run.
//
//   corvane_mavlink_browsers_bench [--browsers 2] [--samples 3] [--seconds 10]
//       at 50 and 1,000 frames/s, the bare sender and the link in turn, --samples times each; each
//       sample is a child process on a loopback port free just before it; prints the medians as
//       "name value" lines
//   corvane_mavlink_browsers_bench agent|bare --in PORT [--browsers 2]
//       one side only, until SIGTERM (then it prints "received <messages at all browsers>")
//
// A side is one process: the UDP port the frames arrive at, the sender and the browsers. Each
// browser is our webrtcbin peer connection in that process, alike for both sides, so what differs
// is the sender. The agent's side is a link (a UDP server, its node and data-channel endpoint) with
// one peer connection per browser and its "mavlink/" channel attached as a viewer's, as a WebRTC
// session has it. The bare side is one webrtcbin per browser with one data channel, and one thread
// that reads the socket (recvmmsg) and sends each datagram on every channel as one message
// (gst_webrtc_data_channel_send_data_full). CPU is the child's (user and system) from the first
// frame to half a second after the last, divided by the frames sent; beside it, that of the side's
// own sending threads alone (the link's threads; the bare reader), where the two sides differ.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domain/mavlink/connection.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "interfaces/datachannel/browser_channels.h"
#include "loopback_ice.h"
#include "mavlink_load.h"

using namespace corvane;
using namespace corvane::bench;
using media::webrtc::DataChannel;
using media::webrtc::DataChannelMessage;
using media::webrtc::ICECandidateInit;
using media::webrtc::PeerConnection;

namespace {

std::atomic<bool> g_stop{false};

// The names the sending threads of each side start with: the link's, and the bare reader's.
constexpr const char* kAgentSenderThreads = "mavlink";
constexpr const char* kBareSenderThread = "bare sender";

logging::Logger QuietLogger() {
  logging::LoggerOptions lo;
  lo.level = logging::Level::kWarning;
  return logging::Logger(std::make_shared<logging::LoggerCore>(lo));
}

media::webrtc::PeerConnectionConfig LoopbackConfig() {
  media::webrtc::PeerConnectionConfig c;
  c.local_addresses = {"127.0.0.1"};
  return c;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A browser: our peer connection, counting the messages on the channels the sender opens. Its
// local candidates are collected until gathering ends.
struct Browser {
  std::shared_ptr<PeerConnection> pc;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> open{false};
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<ICECandidateInit> candidates;
  bool gathered = false;

  bool Make(const logging::Logger& logger) {
    auto made = media::webrtc::NewGstPeerConnection(LoopbackConfig(), logger);
    if (!made) return false;
    pc = *made;
    pc->OnICECandidate([this](const std::optional<ICECandidateInit>& c) {
      std::lock_guard lock(mu);
      if (c) {
        candidates.push_back(*c);
      } else {
        gathered = true;
      }
    });
    pc->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      ch->OnOpen([this] { open = true; });
      ch->OnMessage([this](const DataChannelMessage&) { received.fetch_add(1, std::memory_order_relaxed); });
      std::lock_guard lock(mu);
      channels.push_back(std::move(ch));
    });
    return true;
  }
  bool Gathered() {
    std::lock_guard lock(mu);
    return gathered;
  }
  // Answers `offer`; the answer's text, or nothing.
  std::optional<std::string> Answer(const std::string& offer) {
    if (!pc->SetRemoteDescription({media::webrtc::SDPType::kOffer, offer})) return std::nullopt;
    auto answer = pc->CreateAnswer();
    if (!answer || !pc->SetLocalDescription(*answer)) return std::nullopt;
    return answer->sdp;
  }
};

// ---- the agent's side ----

int RunAgent(int port, int browsers) {
  const auto logger = QuietLogger();
  auto link = mavlink::NewConnection(logger, {"udp-server", "127.0.0.1:" + std::to_string(port), "common"});
  if (!link->initialize(base::Context::Background())) return 1;
  std::vector<std::unique_ptr<Browser>> peers;
  std::vector<std::shared_ptr<PeerConnection>> devices;
  std::vector<std::vector<ICECandidateInit>> device_candidates(static_cast<std::size_t>(browsers));
  std::vector<std::atomic<bool>> device_gathered(static_cast<std::size_t>(browsers));
  std::mutex mu;
  for (int i = 0; i < browsers; ++i) {
    auto browser = std::make_unique<Browser>();
    auto device = media::webrtc::NewGstPeerConnection(LoopbackConfig(), logger);
    if (!browser->Make(logger) || !device) return 1;
    const auto k = static_cast<std::size_t>(i);
    (*device)->OnICECandidate([&, k](const std::optional<ICECandidateInit>& c) {
      std::lock_guard lock(mu);
      if (c) {
        device_candidates[k].push_back(*c);
      } else {
        device_gathered[k] = true;
      }
    });
    if (!datachannel::SetupMavlinkChannelWithRole(logger, *device, link, "viewer")) return 1;
    auto offer = (*device)->CreateOffer();
    if (!offer || !(*device)->SetLocalDescription(*offer)) return 1;
    auto answer = browser->Answer(offer->sdp);
    if (!answer || !(*device)->SetRemoteDescription({media::webrtc::SDPType::kAnswer, *answer})) return 1;
    devices.push_back(*device);
    peers.push_back(std::move(browser));
  }
  for (int i = 0; i < browsers; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (!WaitFor([&] { return device_gathered[k].load() && peers[k]->Gathered(); })) return 1;
    std::lock_guard lock(mu);
    for (const auto& c : device_candidates[k]) (void)peers[k]->pc->AddICECandidate(c);  // one is enough
    std::lock_guard browser_lock(peers[k]->mu);
    for (const auto& c : peers[k]->candidates) (void)devices[k]->AddICECandidate(c);
  }
  for (int i = 0; i < browsers; ++i) {
    const auto k = static_cast<std::size_t>(i);
    auto channel = datachannel::MAVLinkChannelOf(devices[k], link->ID());
    if (!channel || !WaitFor([&] {
          return peers[k]->open.load() && channel->ReadyState() == media::webrtc::DataChannelState::kOpen;
        })) {
      std::fprintf(stderr, "agent: browser %d did not open\n", i);
      return 1;
    }
  }
  std::printf("READY\n");
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(20ms);
  std::uint64_t received = 0;
  for (const auto& p : peers) received += p->received.load();
  std::printf("received %llu\n", static_cast<unsigned long long>(received));
  std::fflush(stdout);
  _exit(0);  // measured already; the tear-down is not
}

// ---- the bare side ----

struct BareSender {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::mutex mu;
  std::vector<ICECandidateInit> candidates;
};

void OnBareCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* s = static_cast<BareSender*>(data);
  std::lock_guard lock(s->mu);
  s->candidates.push_back({candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt});
}

GstStructure* Wait(GstPromise* promise) {
  gst_promise_wait(promise);
  const GstStructure* reply = gst_promise_get_reply(promise);
  return reply != nullptr ? gst_structure_copy(reply) : nullptr;
}

bool MakeBare(BareSender& s, Browser& browser) {
  s.pipeline = gst_pipeline_new(nullptr);
  s.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (s.webrtc == nullptr) return false;
  gst_bin_add(GST_BIN(s.pipeline), s.webrtc);
  g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  AddLoopbackCandidates(s.webrtc);
  g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(OnBareCandidate), &s);
  gst_element_set_state(s.pipeline, GST_STATE_PLAYING);
  g_signal_emit_by_name(s.webrtc, "create-data-channel", "mavlink/bench", nullptr, &s.channel);
  if (s.channel == nullptr) return false;

  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(s.webrtc, "create-offer", nullptr, promise);
  GstStructure* reply = Wait(promise);
  gst_promise_unref(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply != nullptr)
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (reply != nullptr) gst_structure_free(reply);
  if (offer == nullptr) return false;
  promise = gst_promise_new();
  g_signal_emit_by_name(s.webrtc, "set-local-description", offer, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  const std::string offer_text = text;
  g_free(text);
  gst_webrtc_session_description_free(offer);

  auto answer = browser.Answer(offer_text);
  if (!answer) return false;
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(answer->c_str(), &msg) != GST_SDP_OK) return false;
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  promise = gst_promise_new();
  g_signal_emit_by_name(s.webrtc, "set-remote-description", desc, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  return true;
}

int RunBare(int port, int browsers) {
  const auto logger = QuietLogger();
  if (!media::webrtc::InitGStreamer()) return 1;
  std::vector<std::unique_ptr<Browser>> peers;
  std::vector<std::unique_ptr<BareSender>> senders;
  for (int i = 0; i < browsers; ++i) {
    peers.push_back(std::make_unique<Browser>());
    senders.push_back(std::make_unique<BareSender>());
    if (!peers.back()->Make(logger) || !MakeBare(*senders.back(), *peers.back())) return 1;
  }
  for (int i = 0; i < browsers; ++i) {
    auto& s = *senders[static_cast<std::size_t>(i)];
    auto& b = *peers[static_cast<std::size_t>(i)];
    const bool gathered = WaitFor([&] {
      GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
      g_object_get(s.webrtc, "ice-gathering-state", &state, nullptr);
      return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && b.Gathered();
    });
    if (!gathered) return 1;
    std::this_thread::sleep_for(200ms);  // the last candidates' signals
    {
      std::lock_guard lock(s.mu);
      for (const auto& c : s.candidates) (void)b.pc->AddICECandidate(c);
    }
    std::lock_guard lock(b.mu);
    for (const auto& c : b.candidates) {
      g_signal_emit_by_name(s.webrtc, "add-ice-candidate", static_cast<guint>(c.sdp_mline_index.value_or(0)),
                            c.candidate.c_str());
    }
  }
  for (int i = 0; i < browsers; ++i) {
    auto& s = *senders[static_cast<std::size_t>(i)];
    const bool open = WaitFor([&] {
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(s.channel, "ready-state", &state, nullptr);
      return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && peers[static_cast<std::size_t>(i)]->open.load();
    });
    if (!open) {
      std::fprintf(stderr, "bare: browser %d did not open\n", i);
      return 1;
    }
  }
  const int in = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  auto at = Loopback(port);
  if (bind(in, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 1;
  std::thread reader([&] {
    (void)pthread_setname_np(pthread_self(), kBareSenderThread);
    static std::array<std::array<std::uint8_t, 512>, kBatch> bufs;
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    while (!g_stop) {
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      PrepareReceive(bufs, iov, msgs);
      const int n = recvmmsg(in, msgs.data(), kBatch, 0, nullptr);
      for (int k = 0; k < n; ++k) {
        for (auto& s : senders) {
          GBytes* bytes = g_bytes_new(bufs[static_cast<std::size_t>(k)].data(),
                                      msgs[static_cast<std::size_t>(k)].msg_len);
          (void)gst_webrtc_data_channel_send_data_full(s->channel, bytes, nullptr);
          g_bytes_unref(bytes);
        }
      }
    }
  });
  std::printf("READY\n");
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(20ms);
  reader.join();
  std::uint64_t received = 0;
  for (const auto& p : peers) received += p->received.load();
  std::printf("received %llu\n", static_cast<unsigned long long>(received));
  std::fflush(stdout);
  _exit(0);
}

// ---- the driver ----

struct Sample {
  double ms_per_frame = 0;
  double sender_ms_per_frame = 0;  // of the side's own sending threads alone
  double cpu_percent = 0;
  double delivered = 0;  // of the frames sent, the share each browser received
};

// A line of the child's output that starts with `prefix`, waiting at most `bound`.
std::optional<std::string> ReadLine(int fd, const std::string& prefix, std::chrono::seconds bound) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
      if (got.compare(0, prefix.size(), prefix) == 0) return got.substr(prefix.size(), nl - prefix.size());
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<Sample> Measure(const std::string& side, int browsers, double rate, double seconds) {
  const int port = FreePorts().first;
  int pipefd[2];
  if (pipe(pipefd) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    signal(SIGTERM, [](int) { g_stop = true; });
    _exit(side == "agent" ? RunAgent(port, browsers) : RunBare(port, browsers));
  }
  close(pipefd[1]);
  std::optional<Sample> sample;
  if (ReadLine(pipefd[0], "READY", 120s)) {
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    auto to = Loopback(port);
    SendWarmUp(tx, to);
    std::this_thread::sleep_for(1s);
    const char* own = side == "agent" ? kAgentSenderThreads : kBareSenderThread;
    const double cpu0 = ProcessCPU(pid);
    const double own0 = ThreadsCPU(pid, own);
    const auto load = SendPaced(tx, to, rate, seconds);
    const double cpu = ProcessCPU(pid) - cpu0;
    const double own_cpu = ThreadsCPU(pid, own) - own0;
    const std::uint64_t sent = load.sent;
    const double wall = load.wall;
    close(tx);
    kill(pid, SIGTERM);
    if (auto received = ReadLine(pipefd[0], "received ", 30s); received && sent > 0) {
      const double per_browser = (std::stod(*received) - 20.0 * browsers) / browsers;
      sample = Sample{1e3 * cpu / static_cast<double>(sent), 1e3 * own_cpu / static_cast<double>(sent),
                      100.0 * cpu / wall, per_browser / static_cast<double>(sent)};
    }
  } else {
    std::fprintf(stderr, "%s: the side did not start\n", side.c_str());
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  return sample;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "all";
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') {
    mode = argv[1];
    first = 2;
  }
  int port = 0, browsers = 2, samples = 3;
  double seconds = 10;
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--in")
      port = std::stoi(v);
    else if (k == "--browsers")
      browsers = std::max(1, std::stoi(v));
    else if (k == "--samples")
      samples = std::max(1, std::stoi(v));
    else if (k == "--seconds")
      seconds = std::stod(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (mode == "agent" || mode == "bare") {
    if (port == 0) {
      std::fprintf(stderr, "%s needs --in\n", mode.c_str());
      return 2;
    }
    signal(SIGTERM, [](int) { g_stop = true; });
    return mode == "agent" ? RunAgent(port, browsers) : RunBare(port, browsers);
  }
  if (mode != "all") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("browsers %d\nsamples %d\n", browsers, samples);
  for (int rate : {50, 1000}) {
    std::map<std::string, std::vector<double>> ms, own, cpu, delivered;
    for (int i = 0; i < samples; ++i) {
      for (const std::string side : {"bare", "agent"}) {
        auto s = Measure(side, browsers, rate, seconds);
        if (!s) return 1;
        ms[side].push_back(s->ms_per_frame);
        own[side].push_back(s->sender_ms_per_frame);
        cpu[side].push_back(s->cpu_percent);
        delivered[side].push_back(s->delivered);
      }
    }
    for (const std::string side : {"bare", "agent"}) {
      std::printf("%s_%d_ms_per_frame %.4f\n", side.c_str(), rate, Median(ms[side]));
      std::printf("%s_%d_sender_ms_per_frame %.4f\n", side.c_str(), rate, Median(own[side]));
      std::printf("%s_%d_cpu_percent %.1f\n", side.c_str(), rate, Median(cpu[side]));
      std::printf("%s_%d_delivered %.4f\n", side.c_str(), rate, Median(delivered[side]));
    }
    std::fflush(stdout);
  }
  return 0;
}
