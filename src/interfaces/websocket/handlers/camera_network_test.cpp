#include "interfaces/websocket/handlers/camera_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/websocket/handlers/catalog_test_support.h"

namespace corvane::handlers {
namespace {

using testing::ErrorReply;
using testing::HandlerCase;
using testing::HandlerHarness;
using testing::Json;
using testing::Reply;

// A TCP socket on a loopback address: listening with `backlog`, or only bound when it is negative.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(const std::string& address = "127.0.0.1", int backlog = 16, int port = 0) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
      len = sizeof(*in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
      len = sizeof(*in);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (backlog >= 0 && ::listen(fd_, backlog) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~LoopbackSocket() {
    for (int fd : clients_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }  // 0 when the socket could not be set up

  // Connects clients that are never accepted until the accept queue is full, so that the next
  // connection attempt is left unanswered.
  bool FillAcceptQueue() {
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<std::uint16_t>(port_));
      ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
      clients_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0) continue;
      if (errno != EINPROGRESS) return false;
      // A queue with room completes the handshake at once on loopback.
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

Json Reachability(bool reachable, std::int64_t ms, const std::string& error, const std::string& route) {
  Json out = {{"reachable", reachable}, {"response_time_ms", ms}};
  if (!error.empty()) out["error"] = error;
  out["network_route"] = route;
  return out;
}

class CameraReachabilityTest : public ::testing::Test {
 protected:
  Json Check(Json payload) {
    HandlerCase c{"check", "network.camera.check_reachability", std::move(payload), nullptr, {}};
    auto sent = h_.Dispatch(c, 1);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : sent.front();
  }
  // The reply's record with `response_time_ms` set to `ms` after checking it is at most `max_ms`.
  Json Result(Json payload, std::int64_t max_ms = 1000) {
    Json env = Check(std::move(payload));
    EXPECT_EQ(env.value("type", ""), "response") << env.dump();
    Json r = env["payload"]["camera_reachability"];
    EXPECT_TRUE(r["response_time_ms"].is_number_integer()) << r.dump();
    EXPECT_GE(r["response_time_ms"].get<std::int64_t>(), 0);
    EXPECT_LE(r["response_time_ms"].get<std::int64_t>(), max_ms);
    r["response_time_ms"] = 0;
    return r;
  }
  HandlerHarness h_;
};

TEST_F(CameraReachabilityTest, ConnectsOverLoopbackInBothFamiliesAndByName) {
  LoopbackSocket v4;
  ASSERT_NE(v4.Port(), 0);
  EXPECT_EQ(Result({{"ip", "127.0.0.1"}, {"port", v4.Port()}}),
            Reachability(true, 0, "", "private_network_no_route"));
  EXPECT_EQ(h_.Log().With("Camera is reachable").size(), 1u);

  // An IPv6 literal is joined as "[::1]:port" and connects.
  LoopbackSocket v6("::1");
  if (v6.Port() != 0) {
    EXPECT_EQ(Result({{"ip", "::1"}, {"port", v6.Port()}}),
              Reachability(true, 0, "", "private_network_no_route"));
  }
  // A name goes through the resolver; its route class is "invalid_ip".
  EXPECT_EQ(Result({{"ip", "localhost"}, {"port", v4.Port()}}), Reachability(true, 0, "", "invalid_ip"));
}

TEST_F(CameraReachabilityTest, RefusedIsASuccessReplyWithTheFailureText) {
  LoopbackSocket bound("127.0.0.1", -1);  // bound, not listening: refused
  ASSERT_NE(bound.Port(), 0);
  const std::string port = std::to_string(bound.Port());
  EXPECT_EQ(Result({{"ip", "127.0.0.1"}, {"port", bound.Port()}}),
            Reachability(false, 0, "dial tcp 127.0.0.1:" + port + ": connect: connection refused",
                         "private_network_no_route"));
  EXPECT_EQ(h_.Log().With("Camera not reachable").size(), 1u);

  LoopbackSocket bound6("::1", -1);
  if (bound6.Port() != 0) {
    EXPECT_EQ(
        Result({{"ip", "::1"}, {"port", bound6.Port()}}),
        Reachability(false, 0,
                     "dial tcp [::1]:" + std::to_string(bound6.Port()) + ": connect: connection refused",
                     "private_network_no_route"));
  }
}

TEST_F(CameraReachabilityTest, PortOutsideTheRangeBecomes554) {
  // A listener of our own on port 554 of a loopback address nobody else uses.
  LoopbackSocket rtsp("127.0.0.83", 16, 554);
  if (rtsp.Port() != 554) GTEST_SKIP() << "port 554 of 127.0.0.83 cannot be bound here";
  const Json reachable = Reachability(true, 0, "", "private_network_no_route");
  for (const Json& payload :
       {Json{{"ip", "127.0.0.83"}}, Json{{"ip", "127.0.0.83"}, {"port", 0}},
        Json{{"ip", "127.0.0.83"}, {"port", -1}}, Json{{"ip", "127.0.0.83"}, {"port", 70000}}}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(Result(payload), reachable);
  }
  // 65535 is used unchanged: nothing listens there on this address.
  EXPECT_EQ(Result({{"ip", "127.0.0.83"}, {"port", 65535}}),
            Reachability(false, 0, "dial tcp 127.0.0.83:65535: connect: connection refused",
                         "private_network_no_route"));
}

TEST_F(CameraReachabilityTest, UnansweredConnectionGivesUpAfterFiveSeconds) {
  LoopbackSocket full("127.0.0.1", 0);
  ASSERT_NE(full.Port(), 0);
  if (!full.FillAcceptQueue())
    GTEST_SKIP() << "the accept queue of a loopback listener cannot be filled here";
  const auto start = std::chrono::steady_clock::now();
  Json env = Check({{"ip", "127.0.0.1"}, {"port", full.Port()}});
  const auto took = std::chrono::steady_clock::now() - start;
  Json r = env["payload"]["camera_reachability"];
  const auto ms = r["response_time_ms"].get<std::int64_t>();
  EXPECT_GE(ms, 4990);
  EXPECT_LE(ms, 6000);
  EXPECT_LT(took, std::chrono::seconds(8));
  r["response_time_ms"] = 0;
  EXPECT_EQ(r, Reachability(false, 0, "dial tcp 127.0.0.1:" + std::to_string(full.Port()) + ": i/o timeout",
                            "private_network_no_route"));
}

TEST_F(CameraReachabilityTest, PayloadErrors) {
  h_.RunCases({
      {"no ip",
       "network.camera.check_reachability",
       Json{{"port", 554}},
       nullptr,
       {ErrorReply("network.camera.check_reachability", "INVALID_PAYLOAD", "ip address is required")}},
      {"no payload",
       "network.camera.check_reachability",
       std::nullopt,
       nullptr,
       {ErrorReply("network.camera.check_reachability", "INVALID_PAYLOAD", "ip address is required")}},
      {"suggestion without camera_ip",
       "network.suggest_configuration",
       Json::object(),
       nullptr,
       {ErrorReply("network.suggest_configuration", "INVALID_PAYLOAD", "camera_ip is required")}},
  });
  for (const char* action : {"network.camera.check_reachability", "network.suggest_configuration"}) {
    HandlerCase c{action, action, Json{{"ip", 5}, {"port", "x"}, {"camera_ip", 7}}, nullptr, {}};
    auto sent = h_.Dispatch(c, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["error"]["code"], "INVALID_PAYLOAD");
    EXPECT_TRUE(sent[0]["error"]["message"].get<std::string>().starts_with("failed to unmarshal payload: "));
  }
}

Json Plan(const char* method, const char* ip, const char* mask, const char* gw, const char* dns1,
          const char* dns2, const std::string& reasoning) {
  return {{"network_suggestion",
           {{"method", method},
            {"ip_address", ip},
            {"netmask", mask},
            {"gateway", gw},
            {"dns1", dns1},
            {"dns2", dns2},
            {"reasoning", reasoning}}}};
}

TEST(NetworkSuggestionTest, PlansFromTheCameraAddress) {
  const std::string external = "External camera IP detected, DHCP should work";
  struct Case {
    const char* camera;
    Json plan;
  };
  auto fixed = [](const char* camera, const char* ip, const char* gw, const char* net) {
    return Plan("static", ip, "255.255.255.0", gw, "8.8.8.8", "8.8.4.4",
                std::string("Camera at ") + camera + " requires static IP in same subnet " + net + ".0/24");
  };
  const Case cases[] = {
      {"192.168.1.10", fixed("192.168.1.10", "192.168.1.11", "192.168.1.1", "192.168.1")},
      {"192.168.1.100", fixed("192.168.1.100", "192.168.1.101", "192.168.1.1", "192.168.1")},
      {"192.168.1.101", fixed("192.168.1.101", "192.168.1.100", "192.168.1.1", "192.168.1")},
      {"192.168.1.255", fixed("192.168.1.255", "192.168.1.254", "192.168.1.1", "192.168.1")},
      {"10.0.0.0", fixed("10.0.0.0", "10.0.0.1", "10.0.0.1", "10.0.0")},
      {"172.31.4.7", fixed("172.31.4.7", "172.31.4.8", "172.31.4.1", "172.31.4")},
      {"169.254.3.4", fixed("169.254.3.4", "169.254.3.5", "169.254.3.1", "169.254.3")},
      // An IPv4 address in IPv6 form counts as IPv4; the reasoning names it as received.
      {"::ffff:192.168.1.10", fixed("::ffff:192.168.1.10", "192.168.1.11", "192.168.1.1", "192.168.1")},
      {"8.8.4.4", Plan("dhcp", "", "", "", "8.8.8.8", "8.8.4.4", external)},
      {"172.32.0.1", Plan("dhcp", "", "", "", "8.8.8.8", "8.8.4.4", external)},
      {"100.64.0.1", Plan("dhcp", "", "", "", "8.8.8.8", "8.8.4.4", external)},
      {"fe80::1", Plan("dhcp", "", "", "", "8.8.8.8", "8.8.4.4", external)},
      {"::1", Plan("dhcp", "", "", "", "8.8.8.8", "8.8.4.4", external)},
      {"camera.local", Plan("dhcp", "", "", "", "", "", "Invalid IP address format")},
      {"192.168.1.300", Plan("dhcp", "", "", "", "", "", "Invalid IP address format")},
  };
  HandlerHarness h;
  for (const auto& c : cases) {
    h.Run({c.camera,
           "network.suggest_configuration",
           Json{{"Camera_IP", c.camera}},
           nullptr,
           {Reply("network.suggest_configuration", c.plan)}});
  }
  EXPECT_EQ(h.Log().With("Suggesting network configuration").size(), std::size(cases));
}

IPAddress IP(const char* text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IPAddress{});
}

TEST(CameraNetworkTest, PrivateAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true}, {"::1", true},
      {"169.254.0.1", true},     {"fe80::1", true},     {"febf::1", true},
      {"fec0::1", false},        {"224.0.0.251", true}, {"224.0.1.1", false},
      {"ff02::1", true},         {"ff12::fb", true},    {"ff05::2", false},
      {"10.1.2.3", true},        {"172.16.0.1", true},  {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.0.1", true}, {"192.169.0.1", false},
      {"100.64.0.1", false},     {"fd00::1", false},    {"8.8.8.8", false},
      {"::ffff:10.0.0.1", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isPrivateIP(IP(text)), want) << text;
  EXPECT_FALSE(ParseIP("fe80::1%eth0").has_value());
  EXPECT_FALSE(ParseIP("camera").has_value());
  EXPECT_TRUE(IP("::ffff:1.2.3.4").v4);
}

TEST(CameraNetworkTest, RouteClassFromTheInterfaces) {
  std::vector<NetworkInterfaceAddresses> interfaces = {
      {"lo",
       true,
       true,
       {{IP("127.0.0.1"), IP("255.0.0.0")}, {IP("::1"), IP("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}}},
      {"eth9", false, false, {{IP("10.9.0.2"), IP("255.255.0.0")}}},  // down
      {"wlan0", true, false, {{IP("192.168.4.1"), std::nullopt}, {IP("172.20.0.5"), IP("255.255.0.0")}}},
      {"eth0",
       true,
       false,
       {{IP("192.168.1.5"), IP("255.255.255.0")}, {IP("fe80::1"), IP("ffff:ffff:ffff:ffff::")}}},
      {"eth1", true, false, {{IP("192.168.0.0"), IP("255.255.0.0")}}},
  };
  const base::Result<std::vector<NetworkInterfaceAddresses>> listed = interfaces;
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.77", "local_subnet_via_eth0"},  // first match wins over eth1's /16
      {"192.168.2.1", "local_subnet_via_eth1"},
      {"172.20.9.9", "local_subnet_via_wlan0"},
      {"192.168.4.9", "local_subnet_via_eth1"},  // wlan0's address without a mask is skipped
      {"fe80::abcd", "local_subnet_via_eth0"},
      {"::ffff:192.168.1.8", "local_subnet_via_eth0"},
      {"10.9.1.1", "private_network_no_route"},   // only the down interface holds it
      {"127.0.0.1", "private_network_no_route"},  // loopback interfaces are skipped
      {"8.8.8.8", "external_network"},
      {"2001:db8::1", "external_network"},
      {"camera.local", "invalid_ip"},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(analyzeNetworkRoute(ip, listed), want) << ip;
  const base::Result<std::vector<NetworkInterfaceAddresses>> failed = base::Fail("getifaddrs: no memory");
  EXPECT_EQ(analyzeNetworkRoute("camera.local", failed), "unknown");
  EXPECT_EQ(analyzeNetworkRoute("192.168.1.77", failed), "unknown");

  // The real list of this machine has the loopback interface, up and flagged as loopback.
  auto real = ListInterfaceAddresses();
  ASSERT_TRUE(real) << real.error().Message();
  bool saw_lo = false;
  for (const auto& i : *real) saw_lo = saw_lo || (i.loopback && i.up && !i.addresses.empty());
  EXPECT_TRUE(saw_lo);
}

TEST(CameraNetworkTest, NameLookUpIsBoundedByTheLimit) {
  // A resolver that hangs until the test lets it go.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool returned = false;
  };
  auto gate = std::make_shared<Gate>();
  NameLookup hanging = [gate](const char*, const char*, const addrinfo*, addrinfo** res) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    *res = nullptr;
    gate->returned = true;
    gate->cv.notify_all();
    return EAI_AGAIN;
  };
  const auto start = std::chrono::steady_clock::now();
  auto st = DialTCP("camera.example", 554, std::chrono::milliseconds(300), hanging);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dial tcp: lookup camera.example: i/o timeout");
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(3));

  // The abandoned look-up finishes by itself once the resolver returns.
  std::unique_lock lock(gate->mu);
  gate->open = true;
  gate->cv.notify_all();
  EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->returned; }));

  // A failing look-up is reported with its reason; a literal never reaches the resolver.
  NameLookup unknown = [](const char*, const char*, const addrinfo*, addrinfo** res) {
    *res = nullptr;
    return EAI_NONAME;
  };
  EXPECT_EQ(DialTCP("camera.example", 554, std::chrono::milliseconds(300), unknown).error().Message(),
            "dial tcp: lookup camera.example: no such host");
  LoopbackSocket bound("127.0.0.1", -1);
  auto refused = DialTCP("127.0.0.1", bound.Port(), std::chrono::seconds(2), unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(bound.Port()) + ": connect: connection refused");
}

TEST(CameraNetworkTest, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("fe80::1", 554), "[fe80::1]:554");
  EXPECT_EQ(JoinHostPort("10.0.0.2", 554), "10.0.0.2:554");
  EXPECT_EQ(JoinHostPort("cam.local", 8554), "cam.local:8554");
}

}  // namespace
}  // namespace corvane::handlers
