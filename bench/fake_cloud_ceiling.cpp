// The ceiling of the agent's request-rate benchmark: the same fake cloud and cloud-side driver
// (CloudLink::EchoMany), with a bare Boost.Beast client in the agent's place that answers every
// request envelope with its payload. What the agent's figure cannot exceed on this machine.
//
//   corvane_fake_cloud_ceiling [--requests N] [--window W]
//
// Output: one "name value" line per figure.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "agent_harness.h"
#include "cloud_rate.h"
#include "echo_envelope.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Connects to the fake cloud and answers requests until the connection ends.
void Answer(unsigned short port, const std::string& token) {
  try {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& request) { request.set("Authorization", "Bearer " + token); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/device/ws");
    ws.text(true);
    corvane::bench::AnswerEchoes(ws);
  } catch (const std::exception&) {
    // The cloud closed the connection.
  }
}

double Rate(corvane::e2e::CloudLink& link, int n, int window) {
  return corvane::bench::EchoRate(link, n, window);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 5000;
  int window = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--requests")
      requests = std::atoi(argv[i + 1]);
    else if (flag == "--window")
      window = std::atoi(argv[i + 1]);
  }
  corvane::testing::FakeCloud cloud;
  if (!cloud.Ok()) {
    std::fprintf(stderr, "%s\n", cloud.Error().c_str());
    return 1;
  }
  std::jthread client([port = cloud.Port()] { Answer(port, corvane::testing::FakeCloudOptions{}.token); });
  auto session = cloud.NextSession(10s);
  if (!session) {
    std::fprintf(stderr, "the client did not connect\n");
    return 1;
  }
  corvane::e2e::CloudLink link(session);
  Rate(link, 200, 1);  // warm-up
  double serial = Rate(link, requests, 1);
  double pipelined = Rate(link, requests, window);
  session->Close(1000);
  std::printf("requests_per_second_1 %.0f\n", serial);
  std::printf("requests_per_second_%d %.0f\n", window, pipelined);
  return (serial > 0 && pipelined > 0) ? 0 : 1;
}
